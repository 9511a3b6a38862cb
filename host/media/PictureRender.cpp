/*
 * Wraps a picture as a single frame, runs it through a FrameRenderer and unwraps the result, while
 * the colour profile goes around the renderer.
 */
#include "PictureRender.h"

#include <utility>

Image renderPicture(FrameRenderer& renderer, Image input) {
    Frame frame;
    frame.width = input.width;
    frame.height = input.height;
    // Moves only the pixels out of `input`; its profile stays there for the output below.
    frame.rgba = std::move(input.rgba);
    Frame rendered = renderer.renderSingle(std::move(frame));
    Image output;
    output.width = rendered.width;
    output.height = rendered.height;
    output.rgba = std::move(rendered.rgba);
    output.iccProfile = std::move(input.iccProfile);
    return output;
}

Image renderThroughPlugin(EglSession& session, FilterPluginTable* table, Image input,
                          TextureKind kind) {
    FrameRenderer renderer(session, table, kind);
    return renderPicture(renderer, std::move(input));
}
