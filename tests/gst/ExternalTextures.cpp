/*
 * Turns pictures in memory into GL_TEXTURE_EXTERNAL_OES textures and feeds them to a GStreamer
 * pipeline without a copy. Textures and images are made and deleted on the application context's
 * thread, because GL and EGL calls act on whatever is current there. A pipeline needs the shared
 * context before it plays, then caps for the frame's target and size, then buffers that wrap the
 * textures. Those buffers only borrow the textures, so the frames must outlast the pipeline's use
 * of them.
 */
#include "ExternalTextures.h"

#include <GLES2/gl2ext.h>
#include <gst/app/gstappsrc.h>

#include <cstdint>

// Failures go into frame->error, since a callback on the GL thread can return nothing. An early
// return leaves external at 0 and image at EGL_NO_IMAGE_KHR, which deleteExternal accepts.
void makeExternal(GstGLContext*, gpointer data) {
    auto* frame = static_cast<ExternalFrame*>(data);
    const Image& picture = *frame->picture;
    glGenTextures(1, &frame->source);
    glBindTexture(GL_TEXTURE_2D, frame->source);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.width, picture.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, picture.rgba.data());
    // The default minifying filter wants mipmaps; with level 0 alone the texture would be
    // incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    auto createImage =
        reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto targetTexture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (createImage == nullptr || targetTexture == nullptr) {
        frame->error = "no EGLImage entry points";
        return;
    }
    const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    // The image shares the storage of source rather than copying it, so both textures show the
    // same pixels.
    frame->image = createImage(
        eglGetCurrentDisplay(), eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(frame->source)), attributes);
    if (frame->image == EGL_NO_IMAGE_KHR) {
        frame->error = "eglCreateImageKHR failed";
        return;
    }
    glGenTextures(1, &frame->external);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, frame->external);
    targetTexture(GL_TEXTURE_EXTERNAL_OES, frame->image);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Waits until the upload is done, so that another context sharing these textures does not
    // sample them half-written.
    glFinish();
}

// Also takes a half-made frame: glDeleteTextures ignores the name 0.
void deleteExternal(GstGLContext*, gpointer data) {
    auto* frame = static_cast<ExternalFrame*>(data);
    glDeleteTextures(1, &frame->external);
    if (frame->image != EGL_NO_IMAGE_KHR) {
        auto destroyImage =
            reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        destroyImage(eglGetCurrentDisplay(), frame->image);
    }
    glDeleteTextures(1, &frame->source);
}

// The caller owns the returned buffer. Freeing it leaves the texture alone, and with no notify
// callback nothing tells when GStreamer is done with it.
GstBuffer* wrapTexture(GstGLContext* context, GstGLTextureTarget target, GLuint texture, int width,
                       int height) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_RGBA, width, height);
    GstGLVideoAllocationParams* params = gst_gl_video_allocation_params_new_wrapped_texture(
        context, nullptr, &info, 0, nullptr, target, GST_GL_RGBA, texture, nullptr, nullptr);
    GstGLMemoryAllocator* allocator = gst_gl_memory_allocator_get_default(context);
    GstGLBaseMemory* memory = gst_gl_base_memory_alloc(
        GST_GL_BASE_MEMORY_ALLOCATOR(allocator), reinterpret_cast<GstGLAllocationParams*>(params));
    gst_gl_allocation_params_free(reinterpret_cast<GstGLAllocationParams*>(params));
    gst_object_unref(allocator);
    GstBuffer* buffer = gst_buffer_new();
    // The buffer takes over the memory's reference, so it is not released here.
    gst_buffer_append_memory(buffer, GST_MEMORY_CAST(memory));
    gst_buffer_add_video_meta(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_RGBA, width,
                              height);
    return buffer;
}

// Setting a context on a pipeline passes it to the elements inside. TRUE makes it persistent, so
// it survives a return to the NULL state.
void shareContext(GstElement* pipeline, GstGLDisplay* display, GstGLContext* context) {
    GstContext* displayContext = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
    gst_context_set_gl_display(displayContext, display);
    gst_element_set_context(pipeline, displayContext);
    gst_context_unref(displayContext);
    GstContext* appContext = gst_context_new("gst.gl.app_context", TRUE);
    gst_structure_set(gst_context_writable_structure(appContext), "context", GST_TYPE_GL_CONTEXT,
                      context, nullptr);
    gst_element_set_context(pipeline, appContext);
    gst_context_unref(appContext);
}

// display_ is declared before context_, so it is already set when the context is made from it.
AppGlContext::AppGlContext()
    : display_(gst_gl_display_new()), context_(gst_gl_context_new(display_)) {
    GError* error = nullptr;
    if (!gst_gl_context_create(context_, nullptr, &error)) {
        error_ = error != nullptr ? error->message : "gst_gl_context_create failed";
    }
    if (error != nullptr) {
        g_error_free(error);
    }
}

AppGlContext::~AppGlContext() {
    gst_object_unref(context_);
    gst_object_unref(display_);
}

// For an external 8x6 frame the caps end in "width=8, height=6, framerate=30/1,
// texture-target=external-oes".
void setGlMemoryCaps(GstElement* source, GstGLTextureTarget target, int width, int height) {
    const std::string caps =
        "video/x-raw(memory:GLMemory), format=RGBA, width=" + std::to_string(width) +
        ", height=" + std::to_string(height) +
        ", framerate=30/1, texture-target=" + gst_gl_texture_target_to_string(target);
    GstCaps* parsed = gst_caps_from_string(caps.c_str());
    gst_app_src_set_caps(GST_APP_SRC(source), parsed);
    gst_caps_unref(parsed);
}

// frames_ gets its full size first, so the addresses given to the GL thread stay valid. Each call
// waits for makeExternal to return, so error() is settled once construction ends.
ExternalFrames::ExternalFrames(const AppGlContext& app, const std::vector<Image>& pictures)
    : app_(app), frames_(pictures.size()) {
    for (size_t i = 0; i < pictures.size(); ++i) {
        frames_[i].picture = &pictures[i];
        gst_gl_context_thread_add(app_.context(), makeExternal, &frames_[i]);
    }
}

ExternalFrames::~ExternalFrames() {
    for (ExternalFrame& frame : frames_) {
        gst_gl_context_thread_add(app_.context(), deleteExternal, &frame);
    }
}

std::string ExternalFrames::error() const {
    for (const ExternalFrame& frame : frames_) {
        if (!frame.error.empty()) {
            return frame.error;
        }
    }
    return "";
}
