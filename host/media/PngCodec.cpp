// PNG through libpng: the format's record. libpng reports errors by
// longjmp: each setjmp sits in a function of its own whose locals are plain
// C but for libpng's own structs, made before it, and the C++ objects they
// fill belong to the caller, so that nothing is skipped over on the way back.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"
#include "PictureFormat.h"
#include "PngImageData.h"

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;

// The file's bytes as libpng reads them, less one chunk skipped unread
// (skipFrom to skipTo; SIZE_MAX for none): `data`, then what `tail` reads.
struct PngSource {
    const uint8_t* data;
    size_t size;
    size_t offset;
    size_t skipFrom;
    size_t skipTo;
    const FileTail* tail;
};

struct PngFailure {
    jmp_buf jump;
    char message[kMessageSize];
    // Reading: the last thing libpng said of the profile, or of the EXIF
    // block, as it dropped it.
    char profileWarning[kMessageSize];
    char exifWarning[kMessageSize];
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    while (length > 0) {
        if (source->offset == source->skipFrom) {
            source->offset = source->skipTo;
        }
        const size_t end = source->offset < source->skipFrom ? source->skipFrom : SIZE_MAX;
        size_t piece = 0;
        if (source->offset < source->size) {
            piece = std::min(length, std::min(end, source->size) - source->offset);
            std::memcpy(out, source->data + source->offset, piece);
        } else if (source->tail != nullptr) {
            const long n =
                source->tail->read(source->offset, out, std::min(length, end - source->offset));
            if (n < 0) {
                png_error(png, std::strerror(errno));
            }
            piece = static_cast<size_t>(n);
        }
        if (piece == 0) {
            png_error(png, "truncated");
        }
        source->offset += piece;
        out += piece;
        length -= piece;
    }
}

void pngFail(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof(failure->message), "%s", message);
    std::longjmp(failure->jump, 1);
}

// libpng drops a damaged profile, or one over png_set_chunk_malloc_max, and
// an EXIF block that is not TIFF data, with a warning and goes on without
// them; the host tells the user why. Other
// warnings lose no pixels.
void pngReadWarn(png_structp png, png_const_charp message) {
    if (std::strncmp(message, "iCCP: ", 6) == 0) {
        auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
        std::snprintf(failure->profileWarning, sizeof(failure->profileWarning), "%s", message + 6);
    } else if (std::strncmp(message, "eXIf: ", 6) == 0) {
        auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
        std::snprintf(failure->exifWarning, sizeof(failure->exifWarning), "%s", message + 6);
    }
}

void pngWarn(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng's structs for one read or one write, destroyed on every way out.
// Made before the setjmp of the function that uses them, and living on
// after it, so that a longjmp back there skips no destructor.
class PngStructs {
public:
    enum class Use { Read, Write };

    PngStructs(Use use, PngFailure* failure, png_error_ptr warn)
        : use_(use),
          png_(use == Use::Read
                   ? png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, pngFail, warn)
                   : png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, pngFail, warn)),
          info_(png_ != nullptr ? png_create_info_struct(png_) : nullptr) {}
    ~PngStructs() {
        if (use_ == Use::Read) {
            png_destroy_read_struct(&png_, &info_, nullptr);
        } else {
            png_destroy_write_struct(&png_, &info_);
        }
    }
    PngStructs(const PngStructs&) = delete;
    PngStructs& operator=(const PngStructs&) = delete;

    // False when libpng could not allocate them.
    bool made() const { return info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    Use use_;
    png_structp png_;
    png_infop info_;
};

// Deflate's overhead on a profile that does not compress, and the chunk's
// name: an iCCP chunk of a profile at the limit is this much larger.
constexpr size_t kCompressedProfileSlack = size_t{4} << 10;

// An iCCP chunk too large to hold a profile within the limit: libpng
// refuses any chunk over png_set_chunk_malloc_max as a fatal error, so it
// is skipped before libpng sees it. Sets source->skipFrom and skipTo.
void skipOversizedProfile(PngSource* source) {
    size_t offset = 8;  // after the signature
    while (offset + 8 <= source->size) {
        const uint8_t* chunk = source->data + offset;
        const size_t length = png_get_uint_32(chunk);
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            return;
        }
        if (std::memcmp(chunk + 4, "iCCP", 4) == 0 &&
            length > kMaxColourProfileBytes + kCompressedProfileSlack) {
            source->skipFrom = offset;
            source->skipTo = offset + 12 + length;  // may lie past the end: "truncated"
            return;
        }
        offset += 12 + length;
    }
}

// What libpng says of a profile, without the profile's name and the value
// it found, which mean nothing to a user ("profile 'x': 1F4h: reason").
std::string pngProfileReason(const char* message) {
    const char* colon = std::strrchr(message, ':');
    return std::string("libpng: ") + (colon != nullptr ? colon + 2 : message);
}

// The profile and EXIF block libpng read, or why it dropped them. Nothing
// here can fail: libpng has read the chunks already.
void readPngMetadata(png_structp png, png_infop info, const PngSource& source,
                     const PngFailure& failure, DecodedPicture* metadata) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    const bool read = png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0;
    // libpng's limit leaves room for the slack a compressed one needs.
    if (read && profileLength <= kMaxColourProfileBytes) {
        metadata->iccProfile.assign(profile, profile + profileLength);
    } else if (read || source.skipFrom < source.size) {
        metadata->profileProblem = colourProfileOverTheLimit();
    } else if (std::strstr(failure.profileWarning, "exceeds application limits") != nullptr) {
        // Said of the size in the profile's header, before a byte is inflated:
        // random bytes say billions.
        metadata->profileProblem =
            "its colour profile is dropped: its header gives a size over "
            "the limit of " +
            std::to_string(kMaxColourProfileBytes) + " bytes";
    } else if (failure.profileWarning[0] != '\0') {
        metadata->profileProblem =
            "its colour profile is dropped: " + pngProfileReason(failure.profileWarning);
    }
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0) {
        metadata->exif.assign(exif, exif + exifLength);
    } else if (failure.exifWarning[0] != '\0') {
        metadata->exifProblem =
            std::string("its EXIF block is dropped: libpng: ") + failure.exifWarning;
    }
}

// Reads the header and the chunks before the pixels. With `rows`, decodes
// the picture as RGBA into them as well. Returns false with the reason.
bool pngDecode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows, char* reason) {
    // Nothing to skip: skipFrom never reached.
    PngSource source{input.bytes.data(), input.bytes.size(), 0, SIZE_MAX, SIZE_MAX, input.tail};
    skipOversizedProfile(&source);
    PngFailure failure{};
    const PngStructs structs(PngStructs::Use::Read, &failure, pngReadWarn);
    if (!structs.made()) {
        std::snprintf(reason, kMessageSize, "out of memory");
        return false;
    }
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    png_structp png = structs.png();
    png_infop info = structs.info();
    png_set_read_fn(png, &source, pngRead);
    // Without limits libpng allocates what a chunk's length declares before
    // reading a byte of it: 2 GB for a file of a few dozen bytes. Every
    // ancillary chunk's data and the inflated profile stay within a
    // profile's limit (IDAT is not held whole, and libpng bounds it by the
    // picture's size), and the chunks the host never reads are skipped
    // unread. The host checks sides against GL and its budget itself.
    static const png_byte kUnread[] = "tEXt\0zTXt\0iTXt\0sPLT";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnread, 4);
    png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
    png_set_chunk_malloc_max(png, kMaxColourProfileBytes + kCompressedProfileSlack);
    png_set_chunk_cache_max(png, kMaxPngStoredChunks);
    // Whether a profile is sRGB matters to no one here, and the check
    // hashes every profile it might be.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_read_info(png, info);
    picture->width = static_cast<int>(png_get_image_width(png, info));
    picture->height = static_cast<int>(png_get_image_height(png, info));
    readPngMetadata(png, info, source, failure, picture);
    const png_byte colour = png_get_color_type(png, info);
    picture->opaqueRowsInOrder = png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
                                 (colour & PNG_COLOR_MASK_ALPHA) == 0 &&
                                 png_get_valid(png, info, PNG_INFO_tRNS) == 0;
    if (rows != nullptr) {
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) != static_cast<size_t>(picture->width) * 4) {
            png_error(png, "unexpected row layout after conversion to RGBA");
        }
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < picture->height; ++y) {
                png_bytep row = rows->row(y);
                if (row == nullptr) {
                    png_error(png, "stopped");
                }
                png_read_row(png, row, nullptr);
            }
        }
    }
    return true;
}

bool pngProfileTaken(const std::vector<uint8_t>& profile, char* reason) {
    PngFailure failure{};
    const PngStructs structs(PngStructs::Use::Write, &failure, pngWarn);
    if (!structs.made()) {
        std::snprintf(reason, kMessageSize, "out of memory");
        return false;
    }
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kMessageSize, "%s", pngProfileReason(failure.message).c_str());
        return false;
    }
    png_structp png = structs.png();
    png_infop info = structs.info();
    // The checks png_set_iCCP makes are those png_write_info makes again:
    // an RGB picture, as every output of the host is, and nothing written.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                 static_cast<png_uint_32>(profile.size()));
    if ((png_get_valid(png, info, PNG_INFO_iCCP) & PNG_INFO_iCCP) == 0) {
        std::snprintf(reason, kMessageSize, "libpng: the profile was not taken");
        return false;
    }
    return true;
}

}  // namespace

bool pngAcceptsProfile(const std::vector<uint8_t>& profile, std::string* reason) {
    char message[kMessageSize] = {};
    if (!pngProfileTaken(profile, message)) {
        *reason = message;
        return false;
    }
    return true;
}

namespace {

// Encoded bytes go straight to the output file, never all of them into
// memory. A write that fails is turned into the codec's own error, which
// returns by longjmp; the reason is kept for the message.
struct PngSink {
    OutputFile* file;
    char writeError[kMessageSize];
    Limit writeLimit;  // the bound the write reached, if any
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->file->write(data, length);
    } catch (const HostError& error) {
        std::snprintf(sink->writeError, sizeof(sink->writeError), "%s", error.what());
        sink->writeLimit = error.limit();
        failed = true;
    }
    // Out of the handler first: a longjmp from inside it would leave the
    // exception caught for ever.
    if (failed) {
        png_error(png, sink->writeError);
    }
}

void pngFlush(png_structp /*png*/) {}

// The signature and the chunks before the pixels, through libpng: the
// pixels' own chunks are written after it, on several threads.
bool pngEncodeHead(const ImageView& image, bool alpha, PngSink* sink, char* reason) {
    PngFailure failure{};
    const PngStructs structs(PngStructs::Use::Write, &failure, pngWarn);
    if (!structs.made()) {
        std::snprintf(reason, kMessageSize, "out of memory");
        return false;
    }
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    png_structp png = structs.png();
    png_infop info = structs.info();
    png_set_write_fn(png, sink, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A profile libpng knows as an incorrect sRGB one is still the one the
    // pixels were made for, carried byte for byte: an sRGB chunk in its
    // place would be a different profile, and the JPEG outputs carry it.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    if (image.iccProfile != nullptr && !image.iccProfile->empty()) {
        png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, image.iccProfile->data(),
                     static_cast<png_uint_32>(image.iccProfile->size()));
    }
    if (image.exif != nullptr && !image.exif->empty()) {
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(image.exif->size()),
                       const_cast<png_bytep>(image.exif->data()));
    }
    png_write_info(png, info);
    return true;
}

// A write the sink failed, as libpng's path through pngWrite words it.
void writeToSink(PngSink& sink, const uint8_t* data, size_t size) {
    try {
        sink.file->write(data, size);
    } catch (const HostError& error) {
        std::snprintf(sink.writeError, sizeof(sink.writeError), "%s", error.what());
        throw HostError(sink.writeError, error.limit());
    }
}

// The pixels' chunks and the closing one, after pngEncodeHead.
void pngEncodeImage(const ImageView& image, bool alpha, const WriteSettings& settings,
                    RowWindow& rows, PngSink& sink, const std::string& path) {
    const PngImageLayout layout{image.width, image.height, alpha, settings.compression,
                                settings.threads};
    const std::function<void(const uint8_t*, size_t)> write =
        [&sink](const uint8_t* data, size_t size) { writeToSink(sink, data, size); };
    bool written = false;
    try {
        written = writePngImageData(layout, rows, write);
    } catch (const HostError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw HostError("cannot encode " + path + ": out of memory");
    } catch (const std::exception& error) {
        throw HostError("cannot encode " + path + ": " + error.what());
    }
    if (!written) {
        throw HostError("cannot encode " + path + ": stopped");
    }
    static const uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    writeToSink(sink, kEnd, sizeof(kEnd));
}

class PngFormat final : public PictureFormat {
public:
    PngFormat()
        : PictureFormat(ImageFormat::Png, {"PNG"}, {"png"}, {"png"},
                        FormatAbilities(kReadsTail | kRowsInOrder | kWrites | kEncodesRows |
                                        kAlpha | kCompression | kIccProfile | kExif)) {}

    bool sniff(const std::vector<uint8_t>& head) const override {
        return startsWith(head, "\x89PNG\r\n\x1a\n", 8);
    }

    DeclaredHeader scanHeader(const HeaderBytes& header) const override {
        DeclaredHeader declared;
        // IHDR comes first: its length, its name, then width and height.
        if (header.have(24) && std::memcmp(&header.bytes[12], "IHDR", 4) == 0) {
            declared.width = bigEndian(header.bytes, 16, 4);
            declared.height = bigEndian(header.bytes, 20, 4);
        }
        return declared;
    }

    void decode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) const override {
        char reason[kMessageSize] = {};
        if (!pngDecode(input, picture, rows, reason)) {
            throw HostError(reason);
        }
    }

    void encode(const ImageView& image, const WriteSettings& settings, bool alpha, RowWindow& rows,
                OutputFile& file, const std::string& path) const override {
        char reason[kMessageSize] = {};
        PngSink sink{&file, {}, Limit::None};
        if (!pngEncodeHead(image, alpha, &sink, reason)) {
            if (sink.writeError[0] != '\0') {
                throw HostError(sink.writeError, sink.writeLimit);
            }
            throw HostError("cannot encode " + path + ": " + reason);
        }
        pngEncodeImage(image, alpha, settings, rows, sink, path);
    }
};

}  // namespace

const PictureFormat& pngFormat() {
    static const PngFormat format;
    return format;
}
