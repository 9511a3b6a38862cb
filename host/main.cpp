// filter-host: renders images through any filter plug-in of this ABI, the
// way a device's filter host drives one, on a headless EGL context.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <GLES2/gl2.h>

#include "EglSession.h"
#include "Image.h"
#include "PluginLibrary.h"
#include "Renderer.h"
#include "TestCard.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: filter-host COMMAND [ARGS]\n"
    "\n"
    "Renders images through a filter plug-in (a shared object exporting Create\n"
    "and Destroy) on a headless OpenGL ES 2 context.\n"
    "\n"
    "commands:\n"
    "  info PLUGIN                     what the plug-in says about itself\n"
    "  render PLUGIN IN OUT [--external]\n"
    "                                  turn image IN into OUT through the plug-in\n"
    "  testcard OUT                    write a test image\n"
    "\n"
    "'filter-host COMMAND --help' tells more about each command.\n";

const char* const kInfoUsage =
    "usage: filter-host info PLUGIN\n"
    "\n"
    "Loads PLUGIN, creates a filter and prints its vendor, name, validity,\n"
    "primary-program flag, fixed code and program-binary format, and the GL\n"
    "renderer in use.\n";

const char* const kRenderUsage =
    "usage: filter-host render PLUGIN IN OUT [--external]\n"
    "\n"
    "Reads IN (PNG or JPEG), renders one frame of it through PLUGIN and writes\n"
    "OUT as PNG or JPEG by its extension (.png, .jpg, .jpeg). The frame keeps\n"
    "the input's size, orientation and alpha (JPEG drops alpha).\n"
    "\n"
    "  --external   sample the input as an external-image texture\n"
    "               (GL_TEXTURE_EXTERNAL_OES over an EGLImage), as camera and\n"
    "               video frames arrive, instead of an ordinary 2D texture\n";

const char* const kTestCardUsage =
    "usage: filter-host testcard OUT\n"
    "\n"
    "Writes a 640x480 test image to OUT (PNG or JPEG by extension): colour bars,\n"
    "a grey ramp, a colour ramp and an alpha ramp.\n";

// A wrong command line; main points the user at the matching --help.
struct UsageError {
    std::string message;
};

bool wantsHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

const char* orNone(const char* text) { return text != nullptr ? text : "(none)"; }

int runInfo(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        throw UsageError{"info takes one argument, the plug-in"};
    }
    const PluginLibrary library(args[0]);
    EglSession session;
    const PluginInstance instance(library);
    FilterPluginTable* table = instance.table();
    const int32_t binaryFormat = table->getBinaryFormat(table);
    std::printf("plug-in:         %s\n", library.path().c_str());
    std::printf("vendor:          %s\n", orNone(table->getVendor(table)));
    std::printf("name:            %s\n", orNone(table->getName(table)));
    std::printf("valid:           %s\n", table->isValid(table) == 1 ? "yes" : "no");
    std::printf("primary program: %s\n", table->usePrimaryProgram(table) ? "yes" : "no");
    std::printf("fixed code:      %d\n", table->getFixedCode(table));
    std::printf("binary format:   0x%x (%d)\n", static_cast<unsigned>(binaryFormat), binaryFormat);
    std::printf("GL renderer:     %s (%s, EGL %s)\n",
                orNone(reinterpret_cast<const char*>(glGetString(GL_RENDERER))),
                orNone(reinterpret_cast<const char*>(glGetString(GL_VERSION))),
                session.platform().c_str());
    return 0;
}

int runRender(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    TextureKind kind = TextureKind::Texture2D;
    for (const auto& arg : args) {
        if (arg == "--external") {
            kind = TextureKind::External;
        } else if (arg.size() > 1 && arg[0] == '-') {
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
    const PluginLibrary library(pluginPath);
    EglSession session;
    checkRenderableSize(width, height);
    const Image input = readImage(inputPath);
    const PluginInstance instance(library);
    const Image output = renderThroughPlugin(session, instance.table(), input, kind);
    writeImage(outputPath, output);
    std::printf("%s: %dx%d, %s texture, through %s\n", outputPath.c_str(), output.width,
                output.height, kind == TextureKind::External ? "external-image" : "2D",
                pluginPath.c_str());
    return 0;
}

int runTestCard(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        throw UsageError{"testcard takes one argument, the output file"};
    }
    writeImage(args[0], makeTestCard());
    std::printf("%s: 640x480 test card\n", args[0].c_str());
    return 0;
}

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* usage;
};

const Command kCommands[] = {{"info", runInfo, kInfoUsage},
                             {"render", runRender, kRenderUsage},
                             {"testcard", runTestCard, kTestCardUsage}};

const Command* findCommand(const std::string& name) {
    const auto* found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&name](const Command& c) { return name == c.name; });
    return found != std::end(kCommands) ? found : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string& command = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    try {
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const Command* entry = findCommand(command);
        if (entry == nullptr) {
            throw UsageError{"unknown command " + command};
        }
        if (wantsHelp(args)) {
            std::fputs(entry->usage, stdout);
            return 0;
        }
        return entry->run(args);
    } catch (const UsageError& error) {
        const std::string help = findCommand(command) != nullptr
                                     ? "filter-host " + command + " --help"
                                     : std::string("filter-host --help");
        std::fprintf(stderr, "filter-host: %s (see '%s')\n", error.message.c_str(), help.c_str());
        return kExitUsage;
    } catch (const std::exception& error) {
        // HostError and anything else: the one line says what went wrong.
        std::fprintf(stderr, "filter-host: %s\n", error.what());
        return kExitFailure;
    }
}
