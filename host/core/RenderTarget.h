#ifndef HOST_RENDER_TARGET_H
#define HOST_RENDER_TARGET_H

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>

#include "EglSession.h"

// What a plug-in's draw may have done to the host's side of the render, as
// the end of a phrase that starts with the entry: "left no EGL context
// current", "left framebuffer 0 bound instead of the host's", "changed the
// host's framebuffer texture to 1x1". "" when it left all as it found it.
// The host draws its frame into its own framebuffer in its own context; a
// plug-in that leaves either changed has the frame drawn into something
// else, and a readback of the host's framebuffer would give back whatever
// it held before, as if rendered.

// [gl-thread] Whether `session`'s context is current on this thread, on its
// display and surface, with OpenGL ES the bound API.
std::string contextLeft(const EglSession& session);

// [gl-thread] Whether `framebuffer` is bound and complete, with level 0 of
// `texture` as its colour attachment. Call with the host's context current.
std::string framebufferLeft(GLuint framebuffer, GLuint texture);

// [gl-thread] Whether the bound framebuffer still reaches `width` x
// `height`: a texture re-specified smaller while attached keeps its name and
// its framebuffer complete, and only its pixels tell.
std::string extentLeft(int width, int height);

// [gl-thread] The host's framebuffer and the texture it renders into, kept
// from frame to frame while the size stays, and confirmed after each draw.
// A frame that cannot be confirmed fails; the next one finds the context
// current again and the texture re-specified and attached anew.
class RenderTarget {
public:
    explicit RenderTarget(EglSession& session) : session_(session) {}
    ~RenderTarget() { release(); }
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    // Binds the framebuffer with a `width` x `height` texture. Throws
    // HostError when GL cannot render into one.
    void bind(int width, int height);
    // After the plug-in's `step` ("draw(640, 480)") and the host's draw
    // call: throws HostError "the plug-in's STEP left ..." when the context
    // or the framebuffer is not as bind() left them.
    void confirmDrawn(const char* step);
    // The `width` x `height` pixels drawn, bottom row first, into `out`.
    // Throws HostError for a GL error pending, and as confirmDrawn for a
    // texture that no longer has them.
    void read(uint8_t* out, int width, int height, const char* step);
    void release();

private:
    void make(int width, int height);
    void restoreContext();
    [[noreturn]] void spoilt(const char* step, const std::string& what);

    EglSession& session_;
    GLuint framebuffer_ = 0;
    GLuint texture_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool spoilt_ = false;
};

#endif  // HOST_RENDER_TARGET_H
