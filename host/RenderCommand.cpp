// filter-host render: one picture through a plug-in.
#include <cstdio>

#include "Command.h"
#include "EglSession.h"
#include "Image.h"
#include "PluginLibrary.h"
#include "Renderer.h"

namespace {

const char* const kUsage =
    "usage: filter-host render PLUGIN IN OUT [--external]\n"
    "\n"
    "Reads IN (PNG or JPEG), renders one frame of it through PLUGIN and writes\n"
    "OUT as PNG or JPEG by its extension (.png, .jpg, .jpeg). The frame keeps\n"
    "the input's size, orientation and alpha (JPEG drops alpha).\n"
    "\n"
    "  --external   sample the input as an external-image texture\n"
    "               (GL_TEXTURE_EXTERNAL_OES over an EGLImage), as camera and\n"
    "               video frames arrive, instead of an ordinary 2D texture\n";

// Sorts the arguments before any work, so the option may stand anywhere: PLUGIN --external IN OUT
// still gives three positionals, with kind External. Wrong usage leaves as a UsageError.
int runRender(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    TextureKind kind = TextureKind::Texture2D;
    for (const auto& arg : args) {
        if (arg == "--external") {
            kind = TextureKind::External;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone - has size 1 and counts as a positional, while a file called -a.png has to be
            // given as ./-a.png.
            throw UsageError{"render: unknown option " + arg};
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3) {
        throw UsageError{"render takes PLUGIN IN OUT"};
    }
    const std::string& pluginPath = positional[0];
    const std::string& inputPath = positional[1];
    const std::string& outputPath = positional[2];

    // Cheap checks first: a bad argument costs no GL start-up, and a picture
    // too large for GL is refused before it is decoded into memory.
    outputFormatFor(outputPath);
    int width = 0;
    int height = 0;
    readImageSize(inputPath, &width, &height);
    // The order of these declarations sets the teardown. The instance goes first, while the
    // session still exists for Destroy, then the session, and the library last, since Destroy is
    // code inside it and must still be mapped when called.
    const PluginLibrary library(pluginPath);
    EglSession session;
    // The limits are asked of GL, so this cannot move above the session.
    checkRenderableSize(width, height);
    const Image input = readImage(inputPath);
    const PluginInstance instance(library);
    const Image output = renderThroughPlugin(session, instance.table(), input, kind);
    // A failed render throws out of renderThroughPlugin, so nothing is written for it here.
    writeImage(outputPath, output);
    std::printf("%s: %dx%d, %s texture, through %s\n", outputPath.c_str(), output.width,
                output.height, kind == TextureKind::External ? "external-image" : "2D",
                pluginPath.c_str());
    return 0;
}

}  // namespace

const Command kRenderCommand = {"render", kUsage, runRender};
