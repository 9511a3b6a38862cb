#include "RenderTarget.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HostError.h"

namespace {

std::string hexText(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// Whether the bound framebuffer has a pixel at (x, y). GL ES leaves what a
// read outside the framebuffer gives undefined, and Mesa writes nothing
// there: a pixel that comes back as each of two presets was never read.
bool hasPixel(int x, int y) {
    for (const uint32_t preset : {0x00000000U, 0xffffffffU}) {
        uint32_t pixel = preset;
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
        if (pixel != preset) {
            return true;
        }
    }
    return false;
}

// How far the bound framebuffer reaches along a row (or a column), up to
// `limit`: it starts at 0, so the pixels it has come first.
int reach(int limit, bool alongRow) {
    int low = 0;  // pixels known to be there
    int high = limit;
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (alongRow ? hasPixel(middle - 1, 0) : hasPixel(0, middle - 1)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

}  // namespace

std::string contextLeft(const EglSession& session) {
    if (eglQueryAPI() != EGL_OPENGL_ES_API) {
        return "left EGL bound to another API than OpenGL ES";
    }
    const EGLContext current = eglGetCurrentContext();
    if (current == EGL_NO_CONTEXT) {
        return "left no EGL context current";
    }
    if (current != session.context() || eglGetCurrentDisplay() != session.display()) {
        return "left another EGL context current instead of the host's";
    }
    if (eglGetCurrentSurface(EGL_DRAW) != session.surface() ||
        eglGetCurrentSurface(EGL_READ) != session.surface()) {
        return "left the host's EGL context current with another surface";
    }
    return "";
}

std::string framebufferLeft(GLuint framebuffer, GLuint texture) {
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    if (static_cast<GLuint>(bound) != framebuffer) {
        return "left framebuffer " + std::to_string(bound) + " bound instead of the host's";
    }
    const auto attachment = [](GLenum parameter) {
        GLint value = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, parameter,
                                              &value);
        return value;
    };
    const GLint type = attachment(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE);
    if (type == GL_NONE) {
        return "took the host's framebuffer texture away (deleted or detached)";
    }
    const GLint name = attachment(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME);
    if (type != GL_TEXTURE) {
        return "attached renderbuffer " + std::to_string(name) +
               " to the host's framebuffer in place of its texture";
    }
    if (static_cast<GLuint>(name) != texture) {
        return "attached texture " + std::to_string(name) +
               " to the host's framebuffer in place of its own";
    }
    const GLint level = attachment(GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL);
    if (level != 0) {
        return "attached level " + std::to_string(level) +
               " of the host's framebuffer texture in place of level 0";
    }
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return "left the host's framebuffer incomplete (status " + hexText(status) + ")";
    }
    return "";
}

std::string extentLeft(int width, int height) {
    if (hasPixel(width - 1, height - 1)) {
        return "";
    }
    return "changed the host's framebuffer texture to " + std::to_string(reach(width, true)) + "x" +
           std::to_string(reach(height, false));
}

void RenderTarget::bind(int width, int height) {
    if (spoilt_) {
        // Whatever the plug-in left, the next frame starts from the host's
        // own: its context, and its texture specified and attached anew.
        restoreContext();
        spoilt_ = false;
        width_ = 0;
        height_ = 0;
    }
    if (width != width_ || height != height_) {
        make(width, height);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
}

void RenderTarget::make(int width, int height) {
    // The names are kept while GL knows them: a plug-in that deleted one may
    // have been given the same name back for an object of its own.
    if (texture_ == 0 || glIsTexture(texture_) == GL_FALSE) {
        glGenTextures(1, &texture_);
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (framebuffer_ == 0 || glIsFramebuffer(framebuffer_) == GL_FALSE) {
        glGenFramebuffers(1, &framebuffer_);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    width_ = width;
    height_ = height;
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        width_ = 0;
        height_ = 0;
        throw HostError("cannot render into a " + std::to_string(width) + "x" +
                        std::to_string(height) + " framebuffer");
    }
}

void RenderTarget::confirmDrawn(const char* step) {
    const std::string context = contextLeft(session_);
    if (!context.empty()) {
        // Now, not at the next frame: the teardown that may follow this
        // failure deletes the host's objects in the host's context.
        try {
            restoreContext();
        } catch (const HostError&) {
            // The next frame tries again, and fails with EGL's reason.
        }
        spoilt(step, context);
    }
    const std::string framebuffer = framebufferLeft(framebuffer_, texture_);
    if (!framebuffer.empty()) {
        spoilt(step, framebuffer);
    }
}

void RenderTarget::read(uint8_t* out, int width, int height, const char* step) {
    // Texture row 0 is the image's top row and sits at v_texcoord.y == 0, the
    // bottom of the framebuffer, which glReadPixels returns first: the rows
    // come back top row first with no flip.
    uint8_t* corner = out + ((static_cast<size_t>(height) - 1) * static_cast<size_t>(width) +
                             static_cast<size_t>(width) - 1) *
                                4;
    static const uint8_t kPreset[4] = {0x5a, 0xa5, 0x3c, 0xc3};
    std::memcpy(corner, kPreset, sizeof(kPreset));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        // One frame's errors are its own: none is left for the next.
        while (glGetError() != GL_NO_ERROR) {
        }
        throw HostError("rendering failed with GL error " + hexText(error));
    }
    // The far corner as the preset: drawn so, or never read. Only then is
    // the framebuffer asked, pixel by pixel.
    if (std::memcmp(corner, kPreset, sizeof(kPreset)) == 0) {
        const std::string extent = extentLeft(width, height);
        if (!extent.empty()) {
            spoilt(step, extent);
        }
    }
}

void RenderTarget::release() {
    if (framebuffer_ == 0 && texture_ == 0) {
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
    framebuffer_ = 0;
    texture_ = 0;
    width_ = 0;
    height_ = 0;
}

void RenderTarget::restoreContext() {
    eglBindAPI(EGL_OPENGL_ES_API);
    if (!contextLeft(session_).empty()) {
        session_.makeCurrent();
    }
}

void RenderTarget::spoilt(const char* step, const std::string& what) {
    spoilt_ = true;
    throw HostError(std::string("the plug-in's ") + step + " " + what);
}
