/*
 * Draws pictures through a filter plug-in with GL and reads the results back. The fragment shader
 * the plug-in loads is linked with the host's vertex shader, and the linked program is handed to
 * its setUniforms. Each draw then goes in a fixed order: upload the input, bind the target, the
 * plug-in's draw, the host's quad, confirm, read back. A single picture drops its input early to
 * save memory, while a run of frames keeps one input texture and may be cut into pieces. The
 * session's context must be current throughout, teardown included.
 */
#include "Renderer.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    ~ScopeExit() { release_(); }
    // A copy would run the release twice, the second time on a name GL may have given out again.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Release release_;
};

// Takes tightly packed RGBA rows and leaves the new texture bound; the caller owns the name.
GLuint makeTexture2D(int width, int height, const void* pixels) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The alignment is context state, so it is set at each upload. Left at 8, a row 3 pixels wide
    // (12 bytes) would be read as 16 and the picture would shear.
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

}  // namespace

// The input as the filter samples it: an ordinary texture, or an external
// image made from one. Its pixels can be replaced, frame after frame, with
// no new GL object; an external image sees them through the texture it was
// made from.
class InputTexture {
public:
    InputTexture(EglSession& session, int width, int height, const void* pixels, TextureKind kind)
        : session_(session), width_(width), height_(height) {
        texture2D_ = makeTexture2D(width, height, pixels);
        if (kind == TextureKind::Texture2D) {
            target_ = GL_TEXTURE_2D;
            name_ = texture2D_;
            return;
        }
        makeExternal();
    }
    // Undoes makeExternal backwards: the external texture, the image it shows, then the texture
    // the image was made from. For a plain texture name_ is only another copy of texture2D_, so
    // one delete is enough.
    ~InputTexture() {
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
    int width() const { return width_; }
    int height() const { return height_; }

    // Replaces the pixels in place, so `pixels` must hold width_ x height_ RGBA pixels. It writes
    // to texture2D_ even when the filter samples the external name.
    void update(const void* pixels) {
        glBindTexture(GL_TEXTURE_2D, texture2D_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }

private:
    void makeExternal() {
        // Asked before the entry points are looked up, because eglGetProcAddress may return a
        // pointer for a function the driver does not support.
        if (!session_.hasEglExtension("EGL_KHR_gl_texture_2D_image") ||
            !hasGlExtension("GL_OES_EGL_image_external")) {
            // This runs inside the constructor, and a throw there skips the destructor, so the
            // texture must be deleted by hand; the same goes for the failed image below.
            glDeleteTextures(1, &texture2D_);
            throw HostError(
                "external-image textures need EGL_KHR_gl_texture_2D_image and "
                "GL_OES_EGL_image_external, which this GL does not offer");
        }
        auto createImage =
            reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        // Kept in a member since the destructor needs it, and set before image_ so that an image
        // never exists without the means to destroy it.
        destroyImage_ =
            reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        auto targetTexture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"));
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
        targetTexture(GL_TEXTURE_EXTERNAL_OES, image_);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        target_ = GL_TEXTURE_EXTERNAL_OES;
        name_ = external_;
    }

    EglSession& session_;
    int width_;
    int height_;
    GLuint texture2D_ = 0;
    GLuint external_ = 0;
    EGLImageKHR image_ = EGL_NO_IMAGE_KHR;
    PFNEGLDESTROYIMAGEKHRPROC destroyImage_ = nullptr;
    GLenum target_ = GL_TEXTURE_2D;
    GLuint name_ = 0;
};

// The target is a texture the viewport must cover whole, so the tightest limit counts: textures of
// 8192 with a viewport of 4096x8192 give 4096.
int maxRenderableSide() {
    GLint maxTexture = 0;
    GLint maxRenderbuffer = 0;
    GLint maxViewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
    return std::min({maxTexture, maxRenderbuffer, maxViewport[0], maxViewport[1]});
}

// Both sides must lie in 1 to `limit`, the limit included: with 4096, 4096x4096 passes and 4097x1
// throws.
void checkSizeWithin(int width, int height, int limit) {
    if (width < 1 || height < 1 || width > limit || height > limit) {
        throw HostError("too large: " + std::to_string(width) + "x" + std::to_string(height) +
                        " is more than GL's " + std::to_string(limit) + " a side");
    }
}

void checkRenderableSize(int width, int height) {
    checkSizeWithin(width, height, maxRenderableSide());
}

// The order matters: load gives the shader, the link makes the program, and only a linked program
// has uniform locations for setUniforms to find. Any failure throws, and nothing of a half-built
// program is kept.
PluginProgram::PluginProgram(FilterPluginTable* table, TextureKind kind)
    : table_(table), kind_(kind) {
    int32_t fragmentShader = 0;
    {
        const PluginStep step("load");
        fragmentShader = table->load(table, kind == TextureKind::Texture2D);
    }
    if (fragmentShader <= 0) {
        throw HostError("the plug-in's load returned " + std::to_string(fragmentShader) +
                        ": it could not create or compile its fragment shader (see its log)");
    }
    // The shaders go once linked; the program stays for every frame.
    const auto fragment = static_cast<GLuint>(fragmentShader);
    const ScopeExit deleteFragment([fragment] { glDeleteShader(fragment); });
    // A link of an uncompiled shader says only that; the compiler's log says why.
    GLint compiled = 0;
    glGetShaderiv(fragment, GL_COMPILE_STATUS, &compiled);
    if (compiled == 0) {
        throw HostError("the plug-in's load returned shader " + std::to_string(fragment) +
                        ", which did not compile: " + shaderLog(fragment));
    }
    const GLuint vertex = compileHostVertexShader();
    const ScopeExit deleteVertex([vertex] { glDeleteShader(vertex); });
    program_ = linkProgram(vertex, fragment);

    EglProgramInfo info{};
    info.program = program_;
    int32_t captured = 0;
    {
        const PluginStep step("setUniforms");
        captured = table->setUniforms(table, &info);
    }
    if (captured != FILTER_OK) {
        // The destructor does not run for a constructor that throws, so the linked program is
        // deleted here.
        glDeleteProgram(program_);
        throw HostError("the plug-in's setUniforms returned " + std::to_string(captured));
    }
}

PluginProgram::~PluginProgram() {
    // GL only marks a program for deletion while it is current, so it is put aside first.
    glUseProgram(0);
    glDeleteProgram(program_);
}

void PluginProgram::draw(GLuint texture, int width, int height) {
    // The plug-in shares this context and may leave state changed, so blending, program, texture
    // unit and binding are set for each draw. With blending on, the result would mix with what the
    // target held before.
    glDisable(GL_BLEND);
    glUseProgram(program_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(kind_ == TextureKind::Texture2D ? GL_TEXTURE_2D : GL_TEXTURE_EXTERNAL_OES,
                  texture);
    int32_t drawn = 0;
    {
        // Written into a member, not a local, because the same text names the step later, when the
        // target is confirmed and read after this call has returned.
        std::snprintf(drawStep_, sizeof(drawStep_), "draw(%d, %d)", width, height);
        const PluginStep step(drawStep_);
        drawn = table_->draw(table_, width, height, kind_ == TextureKind::Texture2D);
    }
    if (drawn != FILTER_OK) {
        throw HostError("the plug-in's draw returned " + std::to_string(drawn));
    }
    // The plug-in's draw only prepares state; the pixels come from this quad, drawn once it has
    // answered FILTER_OK.
    drawFullScreenQuad();
}

void releasePlugin(FilterPluginTable* table) {
    uint32_t* names = nullptr;
    int32_t count = 0;
    const PluginStep step("release");
    table->release(table, &names, &count);
}

FrameRenderer::FrameRenderer(EglSession& session, FilterPluginTable* table, TextureKind kind)
    : session_(session),
      table_(table),
      kind_(kind),
      program_(std::make_unique<PluginProgram>(table, kind)),
      target_(session) {}

// The plug-in lets go first, while the host's program and textures still exist.
FrameRenderer::~FrameRenderer() {
    releasePlugin(table_);
    deleteGlObjects();
}

// Leaves null pointers and zero names behind, so the members' own destructors find nothing to
// delete again.
void FrameRenderer::deleteGlObjects() {
    frameInput_.reset();
    program_.reset();
    target_.release();
}

// bind() comes first because after a spoilt frame it restores the context and the texture that the
// rest relies on. Confirming before any readback keeps stale pixels from passing as a result.
void FrameRenderer::drawInput(const InputTexture& texture) {
    target_.bind(texture.width(), texture.height());
    glViewport(0, 0, texture.width(), texture.height());
    program_->draw(texture.name(), texture.width(), texture.height());
    target_.confirmDrawn(program_->drawStep());
}

void FrameRenderer::readInto(uint8_t* out, int width, int height) {
    target_.read(out, width, height, program_->drawStep());
}

Frame FrameRenderer::renderSingle(Frame input) {
    checkRenderableSize(input.width, input.height);
    {
        // The input first and its pixels freed, then the framebuffer: no
        // more than two pictures' worth of memory at any time.
        const InputTexture texture(session_, input.width, input.height, input.rgba.data(), kind_);
        // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
        // The width and height stay usable.
        std::vector<uint8_t>().swap(input.rgba);
        drawInput(texture);
        // A renderer that defers its work (llvmpipe does) holds the input
        // until the frame is drawn: drawn now, so that deleting it below
        // lets it go.
        glFinish();
    }
    // Mesa keeps the textures of the last draw until the next draw checks
    // its state, deleted or not: a draw that covers no pixel lets the input
    // go now, before the readback takes memory of its own. A picture's worth
    // less at the peak; on other drivers it does nothing.
    glBindTexture(GL_TEXTURE_2D, 0);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 0, 0);
    drawFullScreenQuad();
    // Left on, the empty scissor box would clip every later draw to nothing.
    glDisable(GL_SCISSOR_TEST);

    Frame output;
    output.width = input.width;
    output.height = input.height;
    // Widened before multiplying: 20000x30000 at 4 bytes is 2400000000, beyond a 32-bit int.
    output.rgba.resize(static_cast<size_t>(input.width) * input.height * 4);
    readInto(output.rgba.data(), output.width, output.height);
    return output;
}

// A piecePixels_ of 0 means never split. With 1000000, a 1000x1000 frame still goes whole and
// 1001x1000 goes in pieces, as does a frame with a side beyond GL's limit.
void FrameRenderer::renderFrame(const uint8_t* pixels, int width, int height, uint8_t* out) {
    const uint64_t frame = static_cast<uint64_t>(std::max(width, 0)) * std::max(height, 0);
    if (piecePixels_ == 0 ||
        (frame <= piecePixels_ && std::max(width, height) <= maxRenderableSide())) {
        renderWhole(pixels, width, height, out);
    } else {
        renderPieces(pixels, width, height, out);
    }
}

// Spreads the rows evenly over the fewest pieces of at most `most` rows. For 1080 rows and 500 at
// most: 3 pieces of 360, not 500, 500 and 80, so one input texture fits them all. Both arguments
// must be at least 1.
int balancedRows(int height, int most) {
    const int pieces = (height + most - 1) / most;
    return (height + pieces - 1) / pieces;
}

void FrameRenderer::renderPieces(const uint8_t* pixels, int width, int height, uint8_t* out) {
    const int side = maxRenderableSide();
    const int columns = std::min(width, side);
    // The clamp keeps at least one row a piece, or the loop would not advance. Take 5000x1000, a
    // side of 4096 and 2000000 pixels: 4096 columns, at most 488 rows, balanced to 334. That makes
    // columns of 4096 and 904, and rows of 334, 334 and 332.
    const int rows = balancedRows(
        height, static_cast<int>(std::clamp<uint64_t>(piecePixels_ / static_cast<uint64_t>(columns),
                                                      1, static_cast<uint64_t>(side))));
    const auto offset = [width](int x, int y) {
        return (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    };
    for (int y = 0; y < height; y += rows) {
        const int pieceRows = std::min(rows, height - y);
        for (int x = 0; x < width; x += columns) {
            const int pieceColumns = std::min(columns, width - x);
            if (pieceColumns == width) {
                // A strip: its rows lie together in the frame already. The
                // upload copies them before the readback may replace them.
                renderWhole(pixels + offset(0, y), width, pieceRows, out + offset(0, y));
                continue;
            }
            const size_t rowBytes = static_cast<size_t>(pieceColumns) * 4;
            // A piece narrower than the frame has its rows scattered, so they are gathered here.
            // The buffer serves as input and output in turn, and being a member it keeps its
            // storage between pieces.
            tile_.resize(rowBytes * static_cast<size_t>(pieceRows));
            for (int row = 0; row < pieceRows; ++row) {
                std::memcpy(&tile_[rowBytes * static_cast<size_t>(row)],
                            pixels + offset(x, y + row), rowBytes);
            }
            renderWhole(tile_.data(), pieceColumns, pieceRows, tile_.data());
            for (int row = 0; row < pieceRows; ++row) {
                std::memcpy(out + offset(x, y + row), &tile_[rowBytes * static_cast<size_t>(row)],
                            rowBytes);
            }
        }
    }
}

void FrameRenderer::renderWhole(const uint8_t* pixels, int width, int height, uint8_t* out) {
    if (!frameInput_ || frameInput_->width() != width || frameInput_->height() != height) {
        checkRenderableSize(width, height);
        // The old texture goes before the new one is made, so the two never take memory together.
        // Should the new one throw, the pointer is null and the next frame starts afresh.
        frameInput_.reset();
        frameInput_ = std::make_unique<InputTexture>(session_, width, height, pixels, kind_);
    } else {
        frameInput_->update(pixels);
    }
    drawInput(*frameInput_);
    readInto(out, width, height);
}

// For one picture: once the renderer is built, its destructor calls the plug-in's release on
// return and on a throw alike, so the table cannot go on drawing without another load.
Frame renderThroughPlugin(EglSession& session, FilterPluginTable* table, Frame input,
                          TextureKind kind) {
    FrameRenderer renderer(session, table, kind);
    return renderer.renderSingle(std::move(input));
}
