#ifndef TESTS_GST_EXTERNAL_TEXTURES_H
#define TESTS_GST_EXTERNAL_TEXTURES_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gst/gl/gl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Image.h"

// An external-image texture as camera and video decoders hand them over: an
// EGLImage over an ordinary texture that holds the frame, bound to
// GL_TEXTURE_EXTERNAL_OES, made on the application's own GL context, which
// the pipeline's elements share.
struct ExternalFrame {
    const Image* picture = nullptr;
    GLuint source = 0;
    GLuint external = 0;
    EGLImageKHR image = EGL_NO_IMAGE_KHR;
    std::string error;
};

// [gl-thread] For gst_gl_context_thread_add on the frame's context: the
// textures and the image made from frame->picture, and deleted again.
void makeExternal(GstGLContext* context, gpointer frame);
void deleteExternal(GstGLContext* context, gpointer frame);

// A texture of ours as GL memory of that target, in a buffer.
GstBuffer* wrapTexture(GstGLContext* context, GstGLTextureTarget target, GLuint texture, int width,
                       int height);

// The application's display and context, handed to the pipeline as
// GStreamer applications share theirs.
void shareContext(GstElement* pipeline, GstGLDisplay* display, GstGLContext* context);

// The appsrc's caps for GL memory of that target and size.
void setGlMemoryCaps(GstElement* source, GstGLTextureTarget target, int width, int height);

// The application's own display and GL context, with a thread of its own.
class AppGlContext {
public:
    AppGlContext();
    ~AppGlContext();
    AppGlContext(const AppGlContext&) = delete;
    AppGlContext& operator=(const AppGlContext&) = delete;

    GstGLDisplay* display() const { return display_; }
    GstGLContext* context() const { return context_; }
    // Why the context could not be made, or "".
    const std::string& error() const { return error_; }

private:
    GstGLDisplay* display_ = nullptr;
    GstGLContext* context_ = nullptr;
    std::string error_;
};

// An external frame of each picture, made on `app`'s context and deleted
// there when this goes, whatever the test did meanwhile. The pictures must
// outlive it.
class ExternalFrames {
public:
    ExternalFrames(const AppGlContext& app, const std::vector<Image>& pictures);
    ~ExternalFrames();
    ExternalFrames(const ExternalFrames&) = delete;
    ExternalFrames& operator=(const ExternalFrames&) = delete;

    const ExternalFrame& operator[](size_t index) const { return frames_[index]; }
    // The first error making one, or "".
    std::string error() const;

private:
    const AppGlContext& app_;
    std::vector<ExternalFrame> frames_;
};

#endif  // TESTS_GST_EXTERNAL_TEXTURES_H
