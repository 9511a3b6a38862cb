#ifndef HOST_PICTURE_RENDER_H
#define HOST_PICTURE_RENDER_H

#include "EglSession.h"
#include "FilterPluginTable.h"
#include "Image.h"
#include "Renderer.h"

// [gl-thread] A picture through the renderer as one frame: the output has the
// input's size and colour profile (the filter changes colours, not the space
// they are in). The input's pixels are moved, never copied. Throws HostError.
Image renderPicture(FrameRenderer& renderer, Image input);

// [gl-thread] One picture through a FrameRenderer of its own: the whole order
// from load to release. Throws HostError.
Image renderThroughPlugin(EglSession& session, FilterPluginTable* table, Image input,
                          TextureKind kind);

#endif  // HOST_PICTURE_RENDER_H
