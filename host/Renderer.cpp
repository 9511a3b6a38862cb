/*
 * Draws one picture through a plug-in's fragment shader into an offscreen texture and reads the
 * pixels back. The input is uploaded as a 2D texture, which for the external kind is also wrapped
 * in an EGLImage and bound to a second texture. The plug-in supplies the shader and sets its
 * uniforms, while the host links the program, owns the framebuffer and issues the draw call. Each
 * GL object is tied to a scope as it is made, so a throw at a later step unwinds them in reverse
 * order. All of it needs a current context.
 */
#include "Renderer.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "CrashReport.h"
#include "GlProgram.h"
#include "HostError.h"

namespace {

// Runs `release` when the scope ends, so every early throw still deletes
// what was made up to there.
template <typename Release>
class ScopeExit {
public:
    explicit ScopeExit(Release release) : release_(std::move(release)) {}
    // Runs during unwinding too, so the release must not throw. Copying is deleted because a copy
    // would release the same object twice.
    ~ScopeExit() { release_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Release release_;
};

// Null pixels allocate storage with undefined contents, as wanted for a render target. The new
// texture stays bound to GL_TEXTURE_2D on return.
GLuint makeTexture2D(int width, int height, const void* pixels) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows are tightly packed. A row of 3 pixels is 12 bytes, which a leftover alignment of 8
    // would step over as 16.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // One texel per fragment: nearest sampling reproduces every input pixel,
    // and no mipmaps keeps a non-power-of-two texture complete in ES 2.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
}

// The input as the filter samples it: an ordinary texture, or an external
// image made from one.
class InputTexture {
public:
    InputTexture(EglSession& session, const Image& input, TextureKind kind) : session_(session) {
        // GL reads width * height * 4 bytes from rgba, so the buffer must hold that many: 640x480
        // takes 1228800.
        texture2D_ = makeTexture2D(input.width, input.height, input.rgba.data());
        if (kind == TextureKind::Texture2D) {
            target_ = GL_TEXTURE_2D;
            name_ = texture2D_;
            return;
        }
        makeExternal();
    }
    ~InputTexture() {
        // The external texture and the image go before the 2D texture they were made from. For the
        // 2D kind both are unset and only texture2D_ is deleted; name_ is just an alias and is not
        // deleted separately.
        if (external_ != 0) {
            glDeleteTextures(1, &external_);
        }
        if (image_ != EGL_NO_IMAGE_KHR) {
            destroyImage_(session_.display(), image_);
        }
        glDeleteTextures(1, &texture2D_);
    }
    InputTexture(const InputTexture&) = delete;
    InputTexture& operator=(const InputTexture&) = delete;

    GLenum target() const { return target_; }
    GLuint name() const { return name_; }

private:
    // Runs inside the constructor, so a throw here skips the destructor; each failing branch
    // therefore deletes texture2D_ itself first.
    void makeExternal() {
        if (!session_.hasEglExtension("EGL_KHR_gl_texture_2D_image") ||
            !hasGlExtension("GL_OES_EGL_image_external")) {
            glDeleteTextures(1, &texture2D_);
            throw HostError(
                "external-image textures need EGL_KHR_gl_texture_2D_image and "
                "GL_OES_EGL_image_external, which this GL does not offer");
        }
        // Looked up only after the extension check, because eglGetProcAddress may return a
        // non-null pointer even for a function the driver does not support.
        auto createImage =
            reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        destroyImage_ =
            reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        auto targetTexture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        // Level 0 is the one level makeTexture2D uploads.
        const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
        image_ = createImage(session_.display(), session_.context(), EGL_GL_TEXTURE_2D_KHR,
                             // EGL takes the texture name in the pointer-sized client buffer.
                             // NOLINTNEXTLINE(performance-no-int-to-ptr)
                             reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(texture2D_)),
                             attributes);
        if (image_ == EGL_NO_IMAGE_KHR) {
            glDeleteTextures(1, &texture2D_);
            throw HostError(eglErrorText("cannot make an EGLImage from the input texture"));
        }
        glGenTextures(1, &external_);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, external_);
        // Makes the external texture share the image's storage, so no pixels are copied by the
        // host.
        targetTexture(GL_TEXTURE_EXTERNAL_OES, image_);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        target_ = GL_TEXTURE_EXTERNAL_OES;
        name_ = external_;
    }

    // Used again in the destructor for the display, so the session must outlive this object.
    EglSession& session_;
    GLuint texture2D_ = 0;
    GLuint external_ = 0;
    EGLImageKHR image_ = EGL_NO_IMAGE_KHR;
    // Set before image_ is, so it is there whenever the destructor finds an image to destroy.
    PFNEGLDESTROYIMAGEKHRPROC destroyImage_ = nullptr;
    GLenum target_ = GL_TEXTURE_2D;
    GLuint name_ = 0;
};

}  // namespace

void checkRenderableSize(int width, int height) {
    GLint maxTexture = 0;
    GLint maxRenderbuffer = 0;
    GLint maxViewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
    // The picture is both a texture and the framebuffer's size, so the smallest limit counts for
    // both sides. With textures to 8192, renderbuffers to 4096 and viewports to 8192, the limit is
    // 4096: 4096x4096 passes and 5000x100 is refused.
    const int limit = std::min({maxTexture, maxRenderbuffer, maxViewport[0], maxViewport[1]});
    if (width < 1 || height < 1 || width > limit || height > limit) {
        throw HostError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                        " is larger than this GL renders (at most " + std::to_string(limit) + "x" +
                        std::to_string(limit) + ", GL_MAX_TEXTURE_SIZE " +
                        std::to_string(maxTexture) + ")");
    }
}

Image renderThroughPlugin(EglSession& session, FilterPluginTable* table, const Image& input,
                          TextureKind kind) {
    checkRenderableSize(input.width, input.height);
    // Declared before the scope guards, so the input texture is deleted after everything they
    // release.
    const InputTexture texture(session, input, kind);

    int32_t fragmentShader = 0;
    {
        // The inner braces end the step as soon as the plug-in returns, so the host's own work
        // falls outside it.
        const PluginStep step("load");
        fragmentShader = table->load(table, kind == TextureKind::Texture2D);
    }
    // Zero is what glCreateShader gives on failure and a negative value is no name at all; past
    // this check the cast to GLuint keeps the value.
    if (fragmentShader <= 0) {
        throw HostError("the plug-in's load returned " + std::to_string(fragmentShader) +
                        ": it could not create or compile its fragment shader (see its log)");
    }
    const auto fragment = static_cast<GLuint>(fragmentShader);
    // The host takes over the shader load returned. On unwinding the program goes before both
    // shaders; a shader deleted while still attached would only be marked for deletion.
    const ScopeExit deleteFragment([fragment] { glDeleteShader(fragment); });
    const GLuint vertex = compileHostVertexShader();
    const ScopeExit deleteVertex([vertex] { glDeleteShader(vertex); });
    const GLuint program = linkProgram(vertex, fragment);
    const ScopeExit deleteProgram([program] {
        // A program that is still current is only marked for deletion, so it is made not current
        // first.
        glUseProgram(0);
        glDeleteProgram(program);
    });

    // The braces zero every field the host does not fill in.
    EglProgramInfo info{};
    info.program = program;
    int32_t captured = 0;
    {
        const PluginStep step("setUniforms");
        captured = table->setUniforms(table, &info);
    }
    if (captured != FILTER_OK) {
        throw HostError("the plug-in's setUniforms returned " + std::to_string(captured));
    }

    GLuint target = makeTexture2D(input.width, input.height, nullptr);
    const ScopeExit deleteTarget([&target] { glDeleteTextures(1, &target); });
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    // Made after deleteTarget and so run before it: the framebuffer is gone before the texture
    // attached to it.
    const ScopeExit deleteFramebuffer([&framebuffer] {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
    });
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        throw HostError("cannot render into a " + std::to_string(input.width) + "x" +
                        std::to_string(input.height) + " framebuffer");
    }
    glViewport(0, 0, input.width, input.height);
    // With blending on, the filter's colour and alpha would be mixed with the target's undefined
    // contents instead of stored as they are.
    glDisable(GL_BLEND);

    // One frame.
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    // makeTexture2D left the render target bound, so for the 2D kind the filter would otherwise
    // sample the very texture it draws into.
    glBindTexture(texture.target(), texture.name());
    int32_t drawn = 0;
    {
        const PluginStep step("draw");
        // Comes after glUseProgram, since glUniform calls act on the current program, and before
        // the quad, which uses the values. The last flag is the same one load was given.
        drawn = table->draw(table, input.width, input.height, kind == TextureKind::Texture2D);
    }
    if (drawn != FILTER_OK) {
        throw HostError("the plug-in's draw returned " + std::to_string(drawn));
    }
    drawFullScreenQuad();

    // Texture row 0 is the image's top row and sits at v_texcoord.y == 0, the
    // bottom of the framebuffer, which glReadPixels returns first: the rows
    // come back top row first with no flip.
    Image output;
    output.width = input.width;
    output.height = input.height;
    output.rgba.resize(input.rgba.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, input.width, input.height, GL_RGBA, GL_UNSIGNED_BYTE, output.rgba.data());
    // GL keeps an error flag until it is read, so this one check also catches failures of earlier
    // calls whose flag nobody has read yet.
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        char text[64];
        std::snprintf(text, sizeof(text), "rendering failed with GL error 0x%x", error);
        throw HostError(text);
    }

    // The filter may hand back GL objects, but the ABI does not say of which
    // kind, so the host cannot delete them for it.
    uint32_t* names = nullptr;
    int32_t count = 0;
    // The last object declared and so the first destroyed: the step is over before the guards
    // above delete the host's objects.
    const PluginStep step("release");
    table->release(table, &names, &count);
    return output;
}
