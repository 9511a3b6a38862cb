/*
 * Opens a windowless OpenGL ES 2 context through EGL and tears it down again. A constructor takes
 * the shared display, chooses a config, creates a context and a pbuffer, and makes them current on
 * the calling thread; a failure at a later step undoes the earlier ones before the HostError
 * leaves. The display, its platform name and a user count are process-wide and guarded by one
 * mutex, so each session that took the display must give it back once. The extension queries share
 * one word-by-word list search.
 */
#include "EglSession.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstring>
#include <mutex>
#include <sstream>

#include "HostError.h"

namespace {

// Compares whole space-separated words, so that asking for EGL_KHR_image does not match a list
// holding only EGL_KHR_image_base, as a substring search would. A null list, which EGL and GL
// return when a query fails, counts as having no extensions.
bool listHas(const char* list, const char* name) {
    if (list == nullptr) {
        return false;
    }
    std::istringstream words(list);
    std::string word;
    while (words >> word) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

// EGL_NO_DISPLAY means that the platform cannot be had here, and sends acquireDisplay on to the
// default display. The client extensions are asked for first, since eglGetProcAddress may return a
// non-null pointer even for a function that is not supported.
EGLDisplay openSurfacelessDisplay() {
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!listHas(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        return EGL_NO_DISPLAY;
    }
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) {
        return EGL_NO_DISPLAY;
    }
    return getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

// EGL hands out one display per platform and process, and eglTerminate ends
// it for every context on it: sessions share the display and the last one
// to go terminates it.
std::mutex displayMutex;
EGLDisplay sharedDisplay = EGL_NO_DISPLAY;
std::string sharedPlatform;
// Raised only once a display is initialised: a throw in acquireDisplay leaves it at 0, and the
// next session tries both displays afresh.
int displayUsers = 0;

// Throws HostError when neither display can be initialised.
EGLDisplay acquireDisplay(std::string* platform) {
    const std::lock_guard<std::mutex> lock(displayMutex);
    if (displayUsers == 0) {
        EGLDisplay display = openSurfacelessDisplay();
        sharedPlatform = "surfaceless";
        if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) == EGL_FALSE) {
            display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
            sharedPlatform = "default display";
            if (display == EGL_NO_DISPLAY ||
                eglInitialize(display, nullptr, nullptr) == EGL_FALSE) {
                throw HostError(
                    eglErrorText("no EGL display: neither the surfaceless platform nor the default "
                                 "display could be initialised"));
            }
        }
        sharedDisplay = display;
    }
    ++displayUsers;
    *platform = sharedPlatform;
    return sharedDisplay;
}

// Pairs with one successful acquireDisplay. The lock is held through eglTerminate, so that a
// session starting on another thread cannot pick up the display while it is being ended.
void releaseDisplay() {
    const std::lock_guard<std::mutex> lock(displayMutex);
    if (--displayUsers == 0) {
        eglTerminate(sharedDisplay);
        sharedDisplay = EGL_NO_DISPLAY;
    }
}

}  // namespace

EglSession::EglSession() {
    display_ = acquireDisplay(&platform_);

    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_ES2_BIT,
                                       EGL_SURFACE_TYPE,
                                       EGL_PBUFFER_BIT,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_ALPHA_SIZE,
                                       8,
                                       EGL_NONE};
    // Undoes whatever was made so far, then reports `what`.
    const auto fail = [this](const char* what) {
        // The text is made before the cleanup, because each EGL call below replaces the error that
        // eglGetError would report.
        const std::string message = eglErrorText(what);
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface_ != EGL_NO_SURFACE) {
            eglDestroySurface(display_, surface_);
        }
        if (context_ != EGL_NO_CONTEXT) {
            eglDestroyContext(display_, context_);
        }
        // The destructor does not run for an object whose constructor throws, so this session's
        // share of the display is given back here.
        releaseDisplay();
        throw HostError(message);
    };
    EGLConfig config = nullptr;
    EGLint configCount = 0;
    // eglChooseConfig succeeds even when nothing matches, with a count of 0, so both results are
    // checked.
    if (eglChooseConfig(display_, configAttributes, &config, 1, &configCount) == EGL_FALSE ||
        configCount < 1) {
        fail("no EGL config for OpenGL ES 2 with a pbuffer");
    }
    // The bound API is state of the calling thread and decides which kind of context
    // eglCreateContext makes.
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttributes);
    if (context_ == EGL_NO_CONTEXT) {
        fail("no OpenGL ES 2 context");
    }
    const EGLint pbufferAttributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, pbufferAttributes);
    if (surface_ == EGL_NO_SURFACE) {
        fail("no EGL pbuffer surface");
    }
    if (eglMakeCurrent(display_, surface_, surface_, context_) == EGL_FALSE) {
        fail("cannot make the EGL context current");
    }
}

EglSession::~EglSession() {
    // Unbound first, since EGL puts off destroying a surface or context for as long as it is
    // current.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(display_, surface_);
    eglDestroyContext(display_, context_);
    releaseDisplay();
}

void EglSession::makeCurrent() {
    if (eglMakeCurrent(display_, surface_, surface_, context_) == EGL_FALSE) {
        throw HostError(eglErrorText("cannot make the EGL context current"));
    }
}

void EglSession::releaseCurrent() {
    if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_FALSE) {
        throw HostError(eglErrorText("cannot release the EGL context"));
    }
}

bool EglSession::hasEglExtension(const char* name) const {
    return listHas(eglQueryString(display_, EGL_EXTENSIONS), name);
}

// Reading the error also resets it, so a second call straight after reports 0x3000, EGL_SUCCESS.
std::string eglErrorText(const char* what) {
    std::ostringstream text;
    text << what << " (EGL error 0x" << std::hex << eglGetError() << ")";
    return text.str();
}

bool hasGlExtension(const char* name) {
    return listHas(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)), name);
}
