// PNG through libpng. libpng reports errors by longjmp: each setjmp sits in
// a function of its own whose locals are plain C, and the C++ objects they
// fill belong to the caller, so that nothing is skipped over on the way back.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;

// --- PNG ----------------------------------------------------------------------

struct PngSource {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

struct PngFailure {
    jmp_buf jump;
    char message[kMessageSize];
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (source->size - source->offset < length) {
        png_error(png, "truncated");
    }
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

void pngFail(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof(failure->message), "%s", message);
    std::longjmp(failure->jump, 1);
}

// libpng drops a profile over png_set_chunk_malloc_max with a warning and
// goes on; the host promises to keep the profile, so it is an error here,
// as in a JPEG. Other warnings lose no pixels.
void pngReadWarn(png_structp png, png_const_charp message) {
    if (std::strncmp(message, "iCCP: ", 6) == 0 &&
        std::strstr(message, "exceeds application limits") != nullptr) {
        auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
        std::snprintf(failure->message, sizeof(failure->message),
                      "its colour profile is larger than the limit of %zu bytes",
                      kMaxColourProfileBytes);
        std::longjmp(failure->jump, 1);
    }
}

void pngWarn(png_structp /*png*/, png_const_charp /*message*/) {}

}  // namespace

// Reads the header and the chunks before the pixels. With `rows`, decodes
// the picture as RGBA into them as well. Returns false with the reason.
bool pngDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
               std::vector<uint8_t>* icc, uint8_t** rows, char* reason) {
    PngSource source{bytes.data(), bytes.size(), 0};
    PngFailure failure{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, pngFail, pngReadWarn);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(reason, kMessageSize, "out of memory");
        return false;
    }
    if (setjmp(failure.jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    png_set_read_fn(png, &source, pngRead);
    // Without limits libpng allocates what a chunk's length declares before
    // reading a byte of it: 2 GB for a file of a few dozen bytes. Every
    // ancillary chunk's data and the inflated profile stay within a
    // profile's limit (IDAT is not held whole, and libpng bounds it by the
    // picture's size), and the chunks the host never reads are skipped
    // unread. The host checks sides against GL and its budget itself.
    static const png_byte kUnread[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnread, 5);
    png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
    png_set_chunk_malloc_max(png, kMaxColourProfileBytes);
    png_set_chunk_cache_max(png, kMaxPngStoredChunks);
    png_read_info(png, info);
    *width = static_cast<int>(png_get_image_width(png, info));
    *height = static_cast<int>(png_get_image_height(png, info));
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    if (icc != nullptr &&
        png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0) {
        icc->assign(profile, profile + profileLength);
    }
    if (rows != nullptr) {
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) != static_cast<size_t>(*width) * 4) {
            png_error(png, "unexpected row layout after conversion to RGBA");
        }
        png_read_image(png, rows);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

namespace {

// Encoded bytes go straight to the output file, never all of them into
// memory. A write that fails is turned into the codec's own error, which
// returns by longjmp; the reason is kept for the message.
struct PngSink {
    OutputFile* file;
    char writeError[kMessageSize];
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    try {
        sink->file->write(data, length);
    } catch (const HostError& error) {
        std::snprintf(sink->writeError, sizeof(sink->writeError), "%s", error.what());
        png_error(png, sink->writeError);
    }
}

void pngFlush(png_structp /*png*/) {}

bool pngEncode(const ImageView& image, bool alpha, png_bytep* rows, PngSink* sink, char* reason) {
    PngFailure failure{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, pngFail, pngWarn);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(reason, kMessageSize, "out of memory");
        return false;
    }
    if (setjmp(failure.jump) != 0) {
        png_destroy_write_struct(&png, &info);
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    png_set_write_fn(png, sink, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.iccProfile != nullptr && !image.iccProfile->empty()) {
        png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, image.iccProfile->data(),
                     static_cast<png_uint_32>(image.iccProfile->size()));
    }
    // One filter for every row, and zlib's plain strategy at a fast level:
    // measured on photographs, libpng's trial of all five filters a row and
    // its filtered strategy cost twice the time for a few per cent of size,
    // and level 3 writes within a few per cent of level 6 in half the time.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    if (!alpha) {
        // The rows stay RGBA; libpng drops the fourth byte.
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool isOpaque(const ImageView& image) {
    const size_t size = static_cast<size_t>(image.width) * image.height * 4;
    for (size_t i = 3; i < size; i += 4) {
        if (image.rgba[i] != 255) {
            return false;
        }
    }
    return true;
}

}  // namespace

void writePng(const ImageView& image, uint8_t** rows, OutputFile& file, const std::string& path) {
    char reason[kMessageSize] = {};
    PngSink sink{&file, {}};
    if (!pngEncode(image, !isOpaque(image), rows, &sink, reason)) {
        if (sink.writeError[0] != '\0') {
            throw HostError(sink.writeError);
        }
        throw HostError("cannot encode " + path + ": " + reason);
    }
}
