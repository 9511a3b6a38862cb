#ifndef HOST_EGL_SESSION_H
#define HOST_EGL_SESSION_H

#include <EGL/egl.h>

#include <string>

// An OpenGL ES 2 context made current on the calling thread, with no window
// system: Mesa's surfaceless platform where it exists, otherwise the default
// display. Either way a small pbuffer backs the context; frames are rendered
// into framebuffer objects. Sessions may live side by side, one a thread:
// they share the process's one display, which the last to go terminates.
class EglSession {
public:
    // Throws HostError when no display or no context can be had.
    EglSession();
    ~EglSession();
    EglSession(const EglSession&) = delete;
    EglSession& operator=(const EglSession&) = delete;

    // Both throw HostError when EGL refuses.
    void makeCurrent();
    void releaseCurrent();

    EGLDisplay display() const { return display_; }
    EGLContext context() const { return context_; }
    EGLSurface surface() const { return surface_; }
    // "surfaceless" or "default display".
    const std::string& platform() const { return platform_; }
    bool hasEglExtension(const char* name) const;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    EGLSurface surface_ = EGL_NO_SURFACE;
    std::string platform_;
};

// `what`, followed by the calling thread's last EGL error in hexadecimal.
std::string eglErrorText(const char* what);

// Whether the current GL context lists `name` among its extensions.
bool hasGlExtension(const char* name);

#endif  // HOST_EGL_SESSION_H
