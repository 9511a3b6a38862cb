// The checks that hold the plug-in's renders to reference pictures the
// author recorded: the pixels a filter gives, not only that it gives some.
#include <string>

#include "CheckHelpers.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCompare.h"
#include "PictureRender.h"
#include "Renderer.h"
#include "TestCard.h"

namespace {

// Where a picture about `reference` goes: beside it, "ref-diff-2d.png" or
// "ref-render-external.png".
std::string besideReference(const std::string& reference, const char* what, TextureKind kind) {
    const size_t slash = reference.find_last_of('/');
    const size_t dot = reference.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? reference.substr(0, dot)
                                 : reference;
    return stem + "-" + what + "-" + (useTexture2D(kind) ? "2d" : "external") + ".png";
}

std::string checkPixels(CheckContext& context, TextureKind kind) {
    const CheckOptions& options = context.options();
    if (options.reference.empty() && options.record.empty()) {
        throw CheckSkip{"no reference picture: give --reference IMAGE (--record IMAGE writes one)"};
    }
    FilterPluginTable* table = context.table();
    skipWithoutExternalImages(kind);
    Image rendered;
    try {
        rendered = renderThroughPlugin(context.session(), table, makeTestCard(), kind);
    } catch (const HostError& error) {
        fail(std::string("rendering the test card failed: ") + error.what());
    }
    // Recording writes the 2D render; the external-image one is then held to it.
    if (!options.record.empty() && useTexture2D(kind)) {
        try {
            writeImage(options.record, rendered);
        } catch (const HostError& error) {
            fail(error.what());
        }
        return "wrote the test card's 2D render to " + options.record;
    }
    const std::string& path = options.record.empty() ? options.reference : options.record;
    Image reference;
    try {
        reference = readImage(path);
    } catch (const HostError& error) {
        fail(error.what());
    }
    if (reference.width != rendered.width || reference.height != rendered.height) {
        fail("the reference " + path + " is " + std::to_string(reference.width) + "x" +
             std::to_string(reference.height) + ", the test card " +
             std::to_string(rendered.width) + "x" + std::to_string(rendered.height));
    }
    const ImageDifference difference = compareImages(reference, rendered, options.tolerance);
    std::string figures = describeDifference(difference, options.tolerance);
    if (!difference.within()) {
        // The render itself goes beside the difference, to look at or to
        // take as the new reference.
        const std::string picture = besideReference(path, "diff", kind);
        const std::string render = besideReference(path, "render", kind);
        std::string where = "difference picture " + picture + ", render " + render;
        try {
            writeImage(picture, differencePicture(reference, rendered, options.tolerance));
            writeImage(render, rendered);
        } catch (const HostError& error) {
            where = std::string("no difference picture: ") + error.what();
        }
        fail("the " + std::string(kindName(kind)) + " render differs from " + path + ": " +
             figures + "; " + where);
    }
    return figures;
}

}  // namespace

std::string checkPixels2D(CheckContext& context) {
    return checkPixels(context, TextureKind::Texture2D);
}
std::string checkPixelsExternal(CheckContext& context) {
    return checkPixels(context, TextureKind::External);
}
