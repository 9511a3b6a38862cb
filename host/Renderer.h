#ifndef HOST_RENDERER_H
#define HOST_RENDERER_H

#include "EglSession.h"
#include "FilterPluginTable.h"
#include "Image.h"

enum class TextureKind {
    Texture2D,  // an ordinary GL_TEXTURE_2D
    External,   // GL_TEXTURE_EXTERNAL_OES over an EGLImage, as camera and video frames come
};

// [gl-thread] Throws HostError unless the current context can take a texture
// and a framebuffer of this size.
void checkRenderableSize(int width, int height);

// [gl-thread] Renders one frame of `input` through the plug-in's table, in the
// order a device's filter host follows: load the fragment shader for `kind`,
// link it with the host's vertex shader, setUniforms, then per frame make the
// program current, bind the input to texture unit 0, draw, and the host's
// draw call; finally release. The table must come from Create with
// `session`'s context current. Returns the frame, top row first, the size of
// the input. Every GL object the host made is deleted again. Throws HostError.
Image renderThroughPlugin(EglSession& session, FilterPluginTable* table, const Image& input,
                          TextureKind kind);

#endif  // HOST_RENDERER_H
