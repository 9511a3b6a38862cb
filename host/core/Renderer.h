#ifndef HOST_RENDERER_H
#define HOST_RENDERER_H

#include <GLES2/gl2.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "EglSession.h"
#include "FilterPluginTable.h"
#include "RenderTarget.h"

enum class TextureKind {
    Texture2D,  // an ordinary GL_TEXTURE_2D
    External,   // GL_TEXTURE_EXTERNAL_OES over an EGLImage, as camera and video frames come
};

// [gl-thread] Throws HostError ("too large: ...") unless the current
// context can take a texture and a framebuffer of this size.
void checkRenderableSize(int width, int height);

// [gl-thread] The largest side the current context takes for a texture, a
// framebuffer and a viewport alike.
int maxRenderableSide();

// Throws HostError ("too large: ...") unless both sides are 1 to `limit`.
void checkSizeWithin(int width, int height, int limit);

// The rows a piece of a `height`-row frame takes when a piece may take at
// most `most`: as few pieces as `most` allows, all as tall but the last,
// which is shorter by less than a row for each piece. A frame the
// picture does not have (one row of a 1025x1024 picture, say) never comes
// of cutting it.
int balancedRows(int height, int most);

// 8-bit RGBA pixels, top row first, no padding: what the renderer takes and
// gives. Pictures, with their metadata, are the media layer's.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// [gl-thread] A table's program for one kind of input: the plug-in's load,
// the link with the host's vertex shader, setUniforms with the program at
// byte 16 of the record; then frame after frame the program current, the
// input on texture unit 0, the plug-in's draw and the host's draw call into
// whatever framebuffer is bound. Deletes the program when it goes; release
// is the table owner's, once, after the last program. Every front end draws
// through this, so they all drive a table alike.
class PluginProgram {
public:
    // Throws HostError when the shader does not come, compile or link, or
    // setUniforms answers anything but 0.
    PluginProgram(FilterPluginTable* table, TextureKind kind);
    ~PluginProgram();
    PluginProgram(const PluginProgram&) = delete;
    PluginProgram& operator=(const PluginProgram&) = delete;

    TextureKind kind() const { return kind_; }
    GLuint program() const { return program_; }

    // One frame of `texture` (a GL_TEXTURE_2D or GL_TEXTURE_EXTERNAL_OES
    // name, as the kind says) into the bound framebuffer, whose viewport the
    // caller set. Throws HostError when the plug-in's draw answers anything
    // but 0.
    void draw(GLuint texture, int width, int height);
    // The last draw's step with its arguments, "draw(1025, 1)", as a failure
    // of that frame names it.
    const char* drawStep() const { return drawStep_; }

private:
    FilterPluginTable* table_;
    TextureKind kind_;
    GLuint program_ = 0;
    // The step a crash in draw is named by, with the call's arguments:
    // "draw(1025, 1)".
    char drawStep_[40] = {};
};

// [gl-thread] The table's release, under its step's name, the GL object
// names it hands back left alone: the ABI does not say of which kind they
// are, so the host cannot delete them for it.
void releasePlugin(FilterPluginTable* table);

class InputTexture;

// [gl-thread] The host's side of one table and one kind of input: made once
// (load, link with the host's vertex shader, setUniforms), then fed frame
// after frame, each drawn with the program current and the input on texture
// unit 0, the plug-in's draw before the host's draw call. The framebuffer is
// kept from frame to frame while the size stays, and confirmed after each
// draw (RenderTarget): a frame the plug-in's draw sent elsewhere fails
// rather than reads back what the framebuffer held. Goes with release and every
// GL object the host made deleted. The table must come from Create with
// `session`'s context current, and must outlive this.
class FrameRenderer {
public:
    // Throws HostError when the shader does not come, compile or link.
    FrameRenderer(EglSession& session, FilterPluginTable* table, TextureKind kind);
    ~FrameRenderer();
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // A frame on its own, as a picture is, for the least memory: its input
    // texture made for it and deleted before the readback, the input's
    // pixels freed once GL has them, so that a large frame is never held
    // twice; always whole, whatever renderInPieces says. Returns the frame,
    // top row first, the size of the input. Throws HostError.
    Frame renderSingle(Frame input);

    // One frame of a stream, for speed: `pixels` (RGBA, `width` x `height`,
    // top row first) through the plug-in into `out`, of the same size, which
    // may be `pixels` itself. The input texture and the framebuffer are kept
    // from frame to frame while the size stays, so that a frame costs no GL
    // object and no allocation; in pieces once renderInPieces says so.
    // Throws HostError.
    void renderFrame(const uint8_t* pixels, int width, int height, uint8_t* out);

    // Frames from now on in pieces of at most `pixels` pixels: strips of the
    // frame's width and as many rows as fit (tiles where the width is past
    // GL's limit), each uploaded, drawn with the plug-in told the piece's
    // size, and read back into its place in `out`. GL then holds a piece and
    // never the frame, and any size renders. For a filter that is per pixel
    // the pixels are those of the whole frame; one that looks at a pixel's
    // neighbours or place sees each piece as a frame, so pieces are only for
    // a plug-in that probePixelLocality (LocalityProbe.h) has passed. 0, the
    // default: whole frames, refused past GL's limit.
    void renderInPieces(size_t pixels) { piecePixels_ = pixels; }

    // Lets go of the rows of a tile kept from frame to frame, up to a
    // piece's worth, between pictures. The textures stay: made anew for
    // every picture they would cost a tenth more CPU (faults and zeroing),
    // and a frame of another size replaces them at its own.
    void releaseScratch() { std::vector<uint8_t>().swap(tile_); }

private:
    void renderWhole(const uint8_t* pixels, int width, int height, uint8_t* out);
    void renderPieces(const uint8_t* pixels, int width, int height, uint8_t* out);
    void drawInput(const InputTexture& texture);
    void readInto(uint8_t* out, int width, int height);
    void deleteGlObjects();

    EglSession& session_;
    FilterPluginTable* table_;
    TextureKind kind_;
    std::unique_ptr<PluginProgram> program_;
    RenderTarget target_;
    std::unique_ptr<InputTexture> frameInput_;
    size_t piecePixels_ = 0;
    std::vector<uint8_t> tile_;  // a piece narrower than the frame, its rows together
};

// [gl-thread] One frame of `input` through a FrameRenderer of its own: the
// whole order from load to release for a single frame. Throws HostError.
Frame renderThroughPlugin(EglSession& session, FilterPluginTable* table, Frame input,
                          TextureKind kind);

#endif  // HOST_RENDERER_H
