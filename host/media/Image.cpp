// Pictures through the field's own libraries: libpng, libjpeg-turbo and
// libexif. Both decoders report errors by longjmp; each setjmp sits in a
// function of its own whose locals are plain C, and the C++ objects they
// fill belong to the caller, so that nothing is skipped over on the way back.
#include "Image.h"

#include <fcntl.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "FileOutput.h"
#include "HostError.h"

const char* const kSupportedFormats = "PNG, JPEG";

namespace {

constexpr size_t kMessageSize = 256;

std::string cannotDecode(const std::string& path, const std::string& reason) {
    return "cannot decode image " + (path == "-" ? std::string("from standard input") : path) +
           ": " + reason;
}

// --- Reading the file -------------------------------------------------------

bool startsWith(const std::vector<uint8_t>& bytes, const char* signature, size_t length) {
    return bytes.size() >= length && std::memcmp(bytes.data(), signature, length) == 0;
}

uint32_t bigEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

// What the first bytes of a file say, before its body is read.
struct Declared {
    ImageFormat format = ImageFormat::Png;
    uint32_t width = 0;  // 0: the header gives no size; the decoder will say why
    uint32_t height = 0;
    uint64_t profileBytes = 0;       // JPEG: the ICC_PROFILE markers' data
    bool metadataOverLimit = false;  // JPEG: no first scan within the metadata limit
};

// `have(n)`: true when `bytes` holds at least n bytes, reading more first
// when it can. The walk looks no further than kPictureMetadataBytes.
using Have = std::function<bool(size_t)>;

bool isJpegFrame(uint8_t marker) {
    // SOF0 to SOF15 but DHT, JPG and DAC, which share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The markers up to the first scan: the frame's size, and the profile's
// bytes that jpeg_read_icc_profile would gather in memory.
void scanJpegMarkers(const Have& have, const std::vector<uint8_t>& bytes, Declared* declared) {
    static const char kIccTag[] = "ICC_PROFILE";  // and its NUL: 12 bytes
    size_t offset = 2;
    for (;;) {
        if (offset + 4 > kPictureMetadataBytes) {
            declared->metadataOverLimit = true;
            return;
        }
        if (!have(offset + 4) || bytes[offset] != 0xff) {
            return;  // the decoder names what is wrong
        }
        const uint8_t marker = bytes[offset + 1];
        if (marker == 0xff) {  // a fill byte before the marker
            ++offset;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) {
            return;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
            offset += 2;
            continue;
        }
        const size_t length = bigEndian(bytes, offset + 2, 2);
        if (isJpegFrame(marker) && have(offset + 9)) {
            declared->height = bigEndian(bytes, offset + 5, 2);
            declared->width = bigEndian(bytes, offset + 7, 2);
        }
        if (marker == JPEG_APP0 + 2 && length >= 16 && have(offset + 16) &&
            std::memcmp(&bytes[offset + 4], kIccTag, sizeof(kIccTag)) == 0) {
            declared->profileBytes += length - 16;  // less the tag and sequence numbers
        }
        offset += 2 + length;
    }
}

std::string tooLarge(const std::string& path, const Declared& declared) {
    const uint64_t limit = pictureFileLimit(declared.width, declared.height);
    const std::string picture = declared.width == 0 || declared.height == 0
                                    ? std::string("a header that gives no size")
                                    : "a " + std::to_string(declared.width) + "x" +
                                          std::to_string(declared.height) + " picture";
    return cannotDecode(path, "the file holds more than its header allows: at most " +
                                  std::to_string(limit) + " bytes for " + picture);
}

// The format and size from the first bytes. Throws HostError for what is
// not a picture this host reads, or carries a profile over the limit.
Declared declaredHeader(const std::string& path, const Have& have,
                        const std::vector<uint8_t>& bytes) {
    Declared declared;
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) {
        declared.format = ImageFormat::Png;
        // IHDR comes first: its length, its name, then width and height.
        if (have(24) && std::memcmp(&bytes[12], "IHDR", 4) == 0) {
            declared.width = bigEndian(bytes, 16, 4);
            declared.height = bigEndian(bytes, 20, 4);
        }
    } else if (startsWith(bytes, "\xff\xd8\xff", 3)) {
        declared.format = ImageFormat::Jpeg;
        scanJpegMarkers(have, bytes, &declared);
    } else {
        throw HostError(cannotDecode(path, bytes.empty()
                                               ? std::string("the file is empty")
                                               : std::string("not a picture format this host "
                                                             "reads (it reads ") +
                                                     kSupportedFormats + ")"));
    }
    if (declared.metadataOverLimit) {
        throw HostError(cannotDecode(path,
                                     "its markers before the first scan take more than "
                                     "the limit of " +
                                         std::to_string(kPictureMetadataBytes) + " bytes"));
    }
    if (declared.profileBytes > kMaxColourProfileBytes) {
        throw HostError(cannotDecode(path, "its colour profile is larger than the limit of " +
                                               std::to_string(kMaxColourProfileBytes) + " bytes"));
    }
    return declared;
}

// A file or standard input read in steps, never past what the caller asks.
class BoundedReader {
public:
    explicit BoundedReader(const std::string& path)
        : path_(path),
          standardInput_(path == "-"),
          fd_(standardInput_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw HostError("cannot read image " + path + ": " + std::strerror(errno));
        }
        struct stat status {};
        if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
            close();
            throw HostError("cannot read image " + path + ": " + std::strerror(EISDIR));
        }
        if (S_ISREG(status.st_mode)) {
            regularSize_ = static_cast<uint64_t>(status.st_size);
        }
    }
    ~BoundedReader() { close(); }
    BoundedReader(const BoundedReader&) = delete;
    BoundedReader& operator=(const BoundedReader&) = delete;

    // Reads until `size` bytes are there or the file ends; true when they are.
    bool fill(size_t size) {
        while (bytes_.size() < size && !ended_) {
            const size_t had = bytes_.size();
            bytes_.resize(std::min(size, had + kStep));
            const ssize_t n = ::read(fd_, bytes_.data() + had, bytes_.size() - had);
            const int error = errno;
            bytes_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && error == EINTR) {
                continue;
            }
            if (n < 0) {
                throw HostError("cannot read image " + path_ + ": " + std::strerror(error));
            }
            ended_ = n == 0;
        }
        return bytes_.size() >= size;
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }
    // The size of a regular file; no bound otherwise.
    uint64_t regularSize() const { return regularSize_; }

private:
    static constexpr size_t kStep = size_t{1} << 16;

    void close() {
        if (!standardInput_ && fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

    std::string path_;
    bool standardInput_;
    int fd_;
    uint64_t regularSize_ = 0;
    bool ended_ = false;
    std::vector<uint8_t> bytes_;
};

// The head first, refused unless it is a picture; then the body, no
// further than the header allows. A regular file too large is refused by
// its size, unread.
std::string overBudget(const std::string& path, uint64_t width, uint64_t height,
                       uint64_t maxPixels) {
    return cannotDecode(path, "too large: " + std::to_string(width) + "x" + std::to_string(height) +
                                  " is " + std::to_string(width * height) +
                                  " pixels, more than the limit of " + std::to_string(maxPixels) +
                                  " (--max-pixels raises it)");
}

std::vector<uint8_t> readBounded(const std::string& path, uint64_t maxPixels) {
    BoundedReader reader(path);
    reader.fill(kPictureHeadBytes);
    const Declared declared = declaredHeader(
        path, [&](size_t size) { return size <= kPictureMetadataBytes && reader.fill(size); },
        reader.bytes());
    // A picture over the budget is refused before its body is read. The
    // sides are as stored; an EXIF turn does not change the count.
    if (declared.width * declared.height > maxPixels && declared.width <= kMaxPictureSide &&
        declared.height <= kMaxPictureSide) {
        throw HostError(overBudget(path, declared.width, declared.height, maxPixels));
    }
    const uint64_t limit = pictureFileLimit(declared.width, declared.height);
    if (reader.regularSize() > limit || reader.fill(static_cast<size_t>(limit) + 1)) {
        throw HostError(tooLarge(path, declared));
    }
    return reader.take();
}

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

// Reads the header and the chunks before the pixels. With `rows`, decodes
// the picture as RGBA into them as well. Returns false with the reason.
bool pngDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
               std::vector<uint8_t>* icc, png_bytep* rows, char* reason) {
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

// --- JPEG ---------------------------------------------------------------------

struct JpegFailure {
    jpeg_error_mgr manager;
    jpeg_progress_mgr progress;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
}

// The warnings that mean pixels were lost or are wrong, which libjpeg
// would fill with grey or garbage and go on: data cut short (the end of
// the file, or a marker in the middle of a scan, as where a cut file has an
// EOI appended), codes that decode to nothing, restart markers out of
// order, refinement bits for a precision never sent, and a profile whose
// pieces do not fit together (the host promises to keep the profile).
// Others lose nothing: bytes skipped before a marker come after every
// block of the scan was read, SOS parameters a sequential decoder ignores,
// an unknown JFIF revision or Adobe transform code.
bool losesData(int code) {
    switch (code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_BOGUS_ICC: return true;
        default: return false;
    }
}

void jpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && losesData(cinfo->err->msg_code)) {
        auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
        if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
            std::snprintf(failure->message, sizeof(failure->message), "truncated");
        } else {
            (*cinfo->err->format_message)(cinfo, failure->message);
        }
        std::longjmp(failure->jump, 1);
    }
}

// libjpeg calls this between steps of reading the input, scans included.
void jpegProgress(j_common_ptr cinfo) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > kMaxJpegScans) {
        auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
        std::snprintf(failure->message, sizeof(failure->message),
                      "more than %d scans, the limit of this host", kMaxJpegScans);
        std::longjmp(failure->jump, 1);
    }
}

// The orientation in an APP1 EXIF marker, 1 when there is none.
int exifOrientation(const jpeg_saved_marker_ptr markers) {
    for (jpeg_saved_marker_ptr m = markers; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 ||
            std::memcmp(m->data, "Exif\0\0", 6) != 0) {
            continue;
        }
        ExifData* exif = exif_data_new_from_data(m->data, m->data_length);
        if (exif == nullptr) {
            return 1;
        }
        int orientation = 1;
        ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
        if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1) {
            orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        }
        exif_data_unref(exif);
        return orientation >= 1 && orientation <= 8 ? orientation : 1;
    }
    return 1;
}

// As pngDecode: the header, the profile and the orientation; with `rows`,
// the pixels as RGBA, not yet turned upright.
bool jpegDecode(const std::vector<uint8_t>& bytes, int* width, int* height, int* orientation,
                std::vector<uint8_t>* icc, JSAMPROW* rows, char* reason) {
    jpeg_decompress_struct cinfo{};
    JpegFailure failure{};
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFail;
    failure.manager.emit_message = jpegMessage;
    failure.progress.progress_monitor = jpegProgress;
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &failure.progress;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // Each marker up to its largest, 64 KB; all of them together within the
    // metadata the file's header walk allowed, the profile's within its limit.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    *width = static_cast<int>(cinfo.image_width);
    *height = static_cast<int>(cinfo.image_height);
    *orientation = exifOrientation(cinfo.marker_list);
    JOCTET* profile = nullptr;
    unsigned int profileLength = 0;
    if (icc != nullptr && jpeg_read_icc_profile(&cinfo, &profile, &profileLength) != 0) {
        icc->assign(profile, profile + profileLength);
        std::free(profile);
    }
    // Markers between the scans of a progressive JPEG are not the header's:
    // skipped, not kept, whatever their number.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0);
    if (rows != nullptr) {
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            jpeg_read_scanlines(&cinfo, rows + cinfo.output_scanline,
                                cinfo.output_height - cinfo.output_scanline);
        }
        if (cmyk) {
            // Adobe writes CMYK inverted, which is how nearly every CMYK
            // JPEG comes; without its marker the values are plain ink.
            const bool inverted = cinfo.saw_Adobe_marker != 0;
            for (JDIMENSION y = 0; y < cinfo.output_height; ++y) {
                JSAMPROW p = rows[y];
                for (JDIMENSION x = 0; x < cinfo.output_width; ++x, p += 4) {
                    const int c = inverted ? p[0] : 255 - p[0];
                    const int m = inverted ? p[1] : 255 - p[1];
                    const int ye = inverted ? p[2] : 255 - p[2];
                    const int k = inverted ? p[3] : 255 - p[3];
                    p[0] = static_cast<JSAMPLE>((c * k + 127) / 255);
                    p[1] = static_cast<JSAMPLE>((m * k + 127) / 255);
                    p[2] = static_cast<JSAMPLE>((ye * k + 127) / 255);
                    p[3] = 255;
                }
            }
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

struct JpegSink {
    jpeg_destination_mgr manager;
    OutputFile* file;
    JpegFailure* failure;
    bool writeFailed;
    JOCTET buffer[1 << 16];
};

void jpegSinkStart(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    sink->manager.next_output_byte = sink->buffer;
    sink->manager.free_in_buffer = sizeof(sink->buffer);
}

void jpegSinkWrite(JpegSink* sink, size_t length) {
    try {
        sink->file->write(sink->buffer, length);
    } catch (const HostError& error) {
        sink->writeFailed = true;
        std::snprintf(sink->failure->message, sizeof(sink->failure->message), "%s", error.what());
        std::longjmp(sink->failure->jump, 1);
    }
}

boolean jpegSinkFull(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    jpegSinkWrite(sink, sizeof(sink->buffer));
    jpegSinkStart(cinfo);
    return TRUE;
}

void jpegSinkEnd(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    jpegSinkWrite(sink, sizeof(sink->buffer) - sink->manager.free_in_buffer);
}

// `sink` is the caller's: nothing that changes after the setjmp lives in
// this frame but the codec's own state.
bool jpegEncode(const ImageView& image, int quality, JSAMPROW* rows, JpegSink* sink, char* reason) {
    jpeg_compress_struct cinfo{};
    JpegFailure failure{};
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFail;
    sink->failure = &failure;
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    sink->manager.init_destination = jpegSinkStart;
    sink->manager.empty_output_buffer = jpegSinkFull;
    sink->manager.term_destination = jpegSinkEnd;
    cinfo.dest = &sink->manager;
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    // The fourth byte of every pixel is skipped: JPEG keeps no alpha.
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (image.iccProfile != nullptr && !image.iccProfile->empty()) {
        jpeg_write_icc_profile(&cinfo, image.iccProfile->data(),
                               static_cast<unsigned int>(image.iccProfile->size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline,
                             cinfo.image_height - cinfo.next_scanline);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// --- Pixels -------------------------------------------------------------------

std::vector<uint8_t*> rowPointers(std::vector<uint8_t>& rgba, int width, int height) {
    std::vector<uint8_t*> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        rows[static_cast<size_t>(y)] = rgba.data() + static_cast<size_t>(y) * width * 4;
    }
    return rows;
}

// Turns a picture upright by its EXIF orientation: where source pixel (x, y)
// of a W x H picture lands.
Image upright(Image image, int orientation) {
    if (orientation == 1) {
        return image;
    }
    const int w = image.width;
    const int h = image.height;
    const bool transposed = orientation >= 5;
    Image turned;
    turned.width = transposed ? h : w;
    turned.height = transposed ? w : h;
    turned.iccProfile = std::move(image.iccProfile);
    turned.rgba.resize(image.rgba.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int tx = x;
            int ty = y;
            switch (orientation) {
                case 2: tx = w - 1 - x; break;
                case 3:
                    tx = w - 1 - x;
                    ty = h - 1 - y;
                    break;
                case 4: ty = h - 1 - y; break;
                case 5:
                    tx = y;
                    ty = x;
                    break;
                case 6:
                    tx = h - 1 - y;
                    ty = x;
                    break;
                case 7:
                    tx = h - 1 - y;
                    ty = w - 1 - x;
                    break;
                default:
                    tx = y;
                    ty = w - 1 - x;
                    break;  // 8
            }
            std::memcpy(turned.pixel(tx, ty), image.pixel(x, y), 4);
        }
    }
    return turned;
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

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

uint64_t pictureFileLimit(uint64_t width, uint64_t height) {
    const uint64_t pixelRoom =
        (kMaxPictureFileBytes - kPictureMetadataBytes) / kPictureBytesPerPixel;
    // Compared before multiplying: two sides of 2^32 would overflow.
    if (width != 0 && height > pixelRoom / width) {
        return kMaxPictureFileBytes;
    }
    return kPictureMetadataBytes + width * height * kPictureBytesPerPixel;
}

EncodedImage readEncodedImage(const std::string& path, uint64_t maxPixels) {
    EncodedImage image = parseEncodedImage(path, readBounded(path, maxPixels));
    checkPixelBudget(image, maxPixels);
    return image;
}

EncodedImage parseEncodedImage(const std::string& path, std::vector<uint8_t> bytes) {
    EncodedImage image;
    image.path = path;
    image.bytes = std::move(bytes);
    const std::vector<uint8_t>& held = image.bytes;
    const Declared declared = declaredHeader(
        path, [&](size_t size) { return size <= kPictureMetadataBytes && held.size() >= size; },
        held);
    if (held.size() > pictureFileLimit(declared.width, declared.height)) {
        throw HostError(tooLarge(path, declared));
    }
    image.format = declared.format;
    char reason[kMessageSize] = {};
    bool ok = false;
    if (image.format == ImageFormat::Png) {
        ok = pngDecode(held, &image.width, &image.height, nullptr, nullptr, reason);
    } else {
        ok = jpegDecode(held, &image.width, &image.height, &image.orientation, nullptr, nullptr,
                        reason);
        if (ok && image.orientation >= 5) {
            std::swap(image.width, image.height);
        }
    }
    if (!ok) {
        throw HostError(cannotDecode(path, reason));
    }
    if (image.width < 1 || image.height < 1) {
        throw HostError(cannotDecode(path, "the picture has no pixels"));
    }
    return image;
}

void checkPixelBudget(const EncodedImage& image, uint64_t maxPixels) {
    const uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
    if (pixels > maxPixels) {
        throw HostError(overBudget(image.path, static_cast<uint64_t>(image.width),
                                   static_cast<uint64_t>(image.height), maxPixels));
    }
}

Image decodeImage(const EncodedImage& encoded) {
    // Stored size: before the EXIF orientation turns it.
    const bool transposed = encoded.format == ImageFormat::Jpeg && encoded.orientation >= 5;
    Image image;
    image.width = transposed ? encoded.height : encoded.width;
    image.height = transposed ? encoded.width : encoded.height;
    image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
    std::vector<uint8_t*> rows = rowPointers(image.rgba, image.width, image.height);
    char reason[kMessageSize] = {};
    int width = 0;
    int height = 0;
    int orientation = 1;
    const bool ok =
        encoded.format == ImageFormat::Png
            ? pngDecode(encoded.bytes, &width, &height, &image.iccProfile, rows.data(), reason)
            : jpegDecode(encoded.bytes, &width, &height, &orientation, &image.iccProfile,
                         rows.data(), reason);
    if (!ok) {
        throw HostError(cannotDecode(encoded.path, reason));
    }
    return upright(std::move(image), encoded.orientation);
}

Image readImage(const std::string& path) { return decodeImage(readEncodedImage(path)); }

ImageFormat outputFormatFor(const std::string& path) {
    const std::string extension = lowerExtension(path);
    if (extension == "png") {
        return ImageFormat::Png;
    }
    if (extension == "jpg" || extension == "jpeg") {
        return ImageFormat::Jpeg;
    }
    throw HostError("cannot write " + path + ": unsupported output extension '" + extension +
                    "' (use .png, .jpg or .jpeg)");
}

ImageFormat formatFor(const std::string& path, const std::string& requested) {
    if (requested == "png" || (requested.empty() && path == "-")) {
        return ImageFormat::Png;
    }
    if (requested == "jpeg" || requested == "jpg") {
        return ImageFormat::Jpeg;
    }
    return outputFormatFor(path);
}

void writeImage(const std::string& path, const Image& image, ImageFormat format, int jpegQuality) {
    writeImage(path, ImageView{image.width, image.height, image.rgba.data(), &image.iccProfile},
               format, jpegQuality);
}

void writeImage(const std::string& path, const ImageView& image, ImageFormat format,
                int jpegQuality) {
    // The encoders take rows; they only read through these pointers.
    std::vector<uint8_t*> rows(static_cast<size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        rows[static_cast<size_t>(y)] =
            const_cast<uint8_t*>(image.rgba + static_cast<size_t>(y) * image.width * 4);
    }
    OutputFile file(path);
    char reason[kMessageSize] = {};
    bool ok = false;
    if (format == ImageFormat::Png) {
        PngSink sink{&file, {}};
        ok = pngEncode(image, !isOpaque(image), rows.data(), &sink, reason);
        if (!ok && sink.writeError[0] != '\0') {
            throw HostError(sink.writeError);
        }
    } else {
        // Large: 64 KB of buffer.
        auto sink = std::make_unique<JpegSink>();
        sink->file = &file;
        ok = jpegEncode(image, jpegQuality, rows.data(), sink.get(), reason);
        if (!ok && sink->writeFailed) {
            throw HostError(reason);
        }
    }
    if (!ok) {
        throw HostError("cannot encode " + path + ": " + reason);
    }
    file.commit();
}

void writeImage(const std::string& path, const Image& image) {
    writeImage(path, image, outputFormatFor(path));
}
