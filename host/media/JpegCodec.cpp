// JPEG through libjpeg-turbo: the format's record. libjpeg's error
// handling and the struct that owns its state are JpegStruct.h's; a
// picture of more than one strip is compressed on several threads
// (JpegStrips.h).
#include "JpegStruct.h"
// After jpeglib.h, which it needs.
#include <jerror.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Exif.h"
#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"
#include "JpegStrips.h"
#include "PictureFormat.h"

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;

// The warnings that mean pixels were lost or are wrong, which libjpeg
// would fill with grey or garbage and go on: data cut short (the end of
// the file, or a marker in the middle of a scan, as where a cut file has an
// EOI appended), codes that decode to nothing, restart markers out of
// order, refinement bits for a precision never sent. A profile whose
// pieces do not fit together is dropped, with a warning of the host's own.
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
        case JWRN_BOGUS_PROGRESSION: return true;
        default: return false;
    }
}

void jpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_BOGUS_ICC) {
        reinterpret_cast<JpegFailure*>(cinfo->err)->bogusProfile = true;
    }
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

bool isIccMarker(const jpeg_saved_marker_ptr m) {
    static const char kIccTag[] = "ICC_PROFILE";  // and its NUL: 12 bytes
    return m->marker == JPEG_APP0 + 2 && m->data_length >= 14 &&
           std::memcmp(m->data, kIccTag, sizeof(kIccTag)) == 0;
}

// The TIFF data of the first APP1 EXIF marker, past its "Exif\0\0".
void readExif(const jpeg_saved_marker_ptr markers, std::vector<uint8_t>* exif) {
    for (jpeg_saved_marker_ptr m = markers; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            exif->assign(m->data + 6, m->data + m->data_length);
            return;
        }
    }
}

// The profile, assembled by libjpeg only when its pieces come within the
// limit: the markers are held already, the whole would be held once more.
void readProfile(j_decompress_ptr cinfo, const JpegFailure& failure, DecodedPicture* metadata) {
    size_t pieces = 0;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
        pieces += isIccMarker(m) ? m->data_length - 14 : 0;  // less the tag and numbers
    }
    if (pieces > kMaxColourProfileBytes) {
        metadata->profileProblem = colourProfileOverTheLimit();
        return;
    }
    JOCTET* profile = nullptr;
    unsigned int profileLength = 0;
    if (jpeg_read_icc_profile(cinfo, &profile, &profileLength) != 0) {
        metadata->iccProfile.assign(profile, profile + profileLength);
        std::free(profile);
    } else if (failure.bogusProfile) {
        metadata->profileProblem =
            "its colour profile is dropped: its pieces (APP2 markers) do not fit together";
    }
}

// The file's bytes as libjpeg reads them: `head` in place, then what
// `tail` reads, a buffer at a time. At the end libjpeg is given an EOI
// marker and a warning, which the host takes for "truncated", as libjpeg's
// own memory source does.
struct JpegSource {
    jpeg_source_mgr manager;
    const uint8_t* head;
    size_t headSize;
    const FileTail* tail;
    uint64_t offset;  // of the byte after those given to libjpeg
    JOCTET buffer[1 << 16];
};

void jpegSourceStart(j_decompress_ptr /*cinfo*/) {}
void jpegSourceEnd(j_decompress_ptr /*cinfo*/) {}

boolean jpegSourceFill(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
    if (source->offset < source->headSize) {
        source->manager.next_input_byte = source->head + source->offset;
        source->manager.bytes_in_buffer = source->headSize - source->offset;
        source->offset = source->headSize;
        return TRUE;
    }
    const long n = source->tail != nullptr
                       ? source->tail->read(source->offset, source->buffer, sizeof(source->buffer))
                       : 0;
    if (n < 0) {
        auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
        std::snprintf(failure->message, sizeof(failure->message), "%s", std::strerror(errno));
        std::longjmp(failure->jump, 1);
    }
    if (n == 0) {
        WARNMS(cinfo, JWRN_JPEG_EOF);
        source->buffer[0] = 0xff;
        source->buffer[1] = JPEG_EOI;
        source->manager.next_input_byte = source->buffer;
        source->manager.bytes_in_buffer = 2;
        return TRUE;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = static_cast<size_t>(n);
    source->offset += static_cast<uint64_t>(n);
    return TRUE;
}

void jpegSourceSkip(j_decompress_ptr cinfo, long count) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
    if (count <= 0) {
        return;
    }
    const auto skip = static_cast<size_t>(count);
    if (skip <= source->manager.bytes_in_buffer) {
        source->manager.next_input_byte += skip;
        source->manager.bytes_in_buffer -= skip;
        return;
    }
    source->offset += skip - source->manager.bytes_in_buffer;
    source->manager.bytes_in_buffer = 0;
}

void useSource(j_decompress_ptr cinfo, JpegSource* source) {
    source->manager.init_source = jpegSourceStart;
    source->manager.fill_input_buffer = jpegSourceFill;
    source->manager.skip_input_data = jpegSourceSkip;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = jpegSourceEnd;
    source->manager.bytes_in_buffer = 0;
    source->manager.next_input_byte = nullptr;
    cinfo->src = &source->manager;
}

// One row of CMYK, as libjpeg gives it, into RGBA in place.
void toRgba(JSAMPROW p, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x, p += 4) {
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

// The header, the profile and the EXIF block; with `rows`, the pixels as
// RGBA, not yet turned upright. Returns false with the reason.
bool jpegDecode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows, char* reason) {
    // Large (64 KB of buffer, for a tail), and made before the setjmp, so
    // that a return through it still finds it and frees it.
    const std::unique_ptr<JpegSource> source(
        new JpegSource{{}, input.bytes.data(), input.bytes.size(), input.tail, 0, {}});
    JpegStruct<jpeg_decompress_struct> jpeg;
    JpegFailure& failure = jpeg.failure();
    failure.manager.emit_message = jpegMessage;
    failure.progress.progress_monitor = jpegProgress;
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    j_decompress_ptr cinfo = jpeg.get();
    jpeg_create_decompress(cinfo);
    cinfo->progress = &failure.progress;
    useSource(cinfo, source.get());
    // Each marker up to its largest, 64 KB; all of them together within the
    // metadata the file's header walk allowed, the profile's within its limit.
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(cinfo, TRUE);
    picture->width = static_cast<int>(cinfo->image_width);
    picture->height = static_cast<int>(cinfo->image_height);
    readExif(cinfo->marker_list, &picture->exif);
    readProfile(cinfo, failure, picture);
    // Markers between the scans of a progressive JPEG are not the header's:
    // skipped, not kept, whatever their number.
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0);
    picture->opaqueRowsInOrder = true;
    if (rows != nullptr) {
        const bool cmyk =
            cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
        cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(cinfo);
        // Adobe writes CMYK inverted, which is how nearly every CMYK JPEG
        // comes; without its marker the values are plain ink.
        const bool inverted = cinfo->saw_Adobe_marker != 0;
        while (cinfo->output_scanline < cinfo->output_height) {
            JSAMPROW row = rows->row(static_cast<int>(cinfo->output_scanline));
            if (row == nullptr) {
                std::snprintf(failure.message, sizeof(failure.message), "stopped");
                std::longjmp(failure.jump, 1);
            }
            jpeg_read_scanlines(cinfo, &row, 1);
            if (cmyk) {
                toRgba(row, cinfo->output_width, inverted);
            }
        }
        jpeg_finish_decompress(cinfo);
    }
    return true;
}

struct JpegSink {
    jpeg_destination_mgr manager;
    OutputFile* file;
    JpegFailure* failure;
    bool writeFailed;
    Limit writeLimit;                 // the bound the write reached, if any
    const std::vector<JOCTET>* app1;  // the APP1 marker's data, "Exif\0\0" and on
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
        sink->writeLimit = error.limit();
        std::snprintf(sink->failure->message, sizeof(sink->failure->message), "%s", error.what());
    }
    // Out of the handler first: a longjmp from inside it would leave the
    // exception caught for ever.
    if (sink->writeFailed) {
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
bool jpegEncode(const ImageView& image, const WriteSettings& settings, RowWindow& rows,
                JpegSink* sink, char* reason) {
    JpegStruct<jpeg_compress_struct> jpeg;
    JpegFailure& failure = jpeg.failure();
    sink->failure = &failure;
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kMessageSize, "%s", failure.message);
        return false;
    }
    j_compress_ptr cinfo = jpeg.get();
    jpeg_create_compress(cinfo);
    sink->manager.init_destination = jpegSinkStart;
    sink->manager.empty_output_buffer = jpegSinkFull;
    sink->manager.term_destination = jpegSinkEnd;
    cinfo->dest = &sink->manager;
    setUpJpegCompressor(cinfo, image.width, image.height, settings.quality);
    jpeg_start_compress(cinfo, TRUE);
    writeJpegMetadata(cinfo, sink->app1, image.iccProfile);
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = rows.row(static_cast<int>(cinfo->next_scanline));
        if (row == nullptr) {
            std::snprintf(failure.message, sizeof(failure.message), "stopped");
            std::longjmp(failure.jump, 1);
        }
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

bool isJpegFrame(uint8_t marker) {
    // SOF0 to SOF15 but DHT, JPG and DAC, which share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The markers up to the first scan, for the frame's size; they are to fit
// within the metadata a file may carry.
DeclaredHeader scanJpegMarkers(const HeaderBytes& header) {
    DeclaredHeader declared;
    const std::vector<uint8_t>& bytes = header.bytes;
    size_t offset = 2;
    for (;;) {
        if (offset + 4 > kPictureMetadataBytes) {
            declared.refusal = "its markers before the first scan take more than the limit of " +
                               std::to_string(kPictureMetadataBytes) + " bytes";
            return declared;
        }
        if (!header.have(offset + 4) || bytes[offset] != 0xff) {
            return declared;  // the decoder names what is wrong
        }
        const uint8_t marker = bytes[offset + 1];
        if (marker == 0xff) {  // a fill byte before the marker
            ++offset;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) {
            return declared;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
            offset += 2;
            continue;
        }
        const size_t length = bigEndian(bytes, offset + 2, 2);
        if (isJpegFrame(marker) && header.have(offset + 9)) {
            declared.height = bigEndian(bytes, offset + 5, 2);
            declared.width = bigEndian(bytes, offset + 7, 2);
        }
        offset += 2 + length;
    }
}

class JpegFormat final : public PictureFormat {
public:
    JpegFormat()
        : PictureFormat(ImageFormat::Jpeg, {"JPEG"}, {"jpeg", "jpg"}, {"jpg", "jpeg"},
                        FormatAbilities(kReadsTail | kRowsInOrder | kWrites | kEncodesRows |
                                        kQuality | kIccProfile | kExif)) {}

    bool sniff(const std::vector<uint8_t>& head) const override {
        return startsWith(head, "\xff\xd8\xff", 3);
    }

    DeclaredHeader scanHeader(const HeaderBytes& header) const override {
        return scanJpegMarkers(header);
    }

    void decode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) const override {
        char reason[kMessageSize] = {};
        if (!jpegDecode(input, picture, rows, reason)) {
            throw HostError(reason);
        }
    }

    void encode(const ImageView& image, const WriteSettings& settings, bool /*alpha*/,
                RowWindow& rows, OutputFile& file, const std::string& path) const override {
        std::vector<JOCTET> app1;
        if (image.exif != nullptr && !image.exif->empty() && image.exif->size() <= kMaxExifBytes) {
            static constexpr JOCTET kExifTag[] = {'E', 'x', 'i', 'f', 0, 0};
            app1.reserve(sizeof(kExifTag) + image.exif->size());
            app1.assign(std::begin(kExifTag), std::end(kExifTag));
            app1.insert(app1.end(), image.exif->begin(), image.exif->end());
        }
        const JpegLayout layout{image.width, image.height,     settings.quality,
                                &app1,       image.iccProfile, settings.threads};
        if (writesJpegInStrips(layout)) {
            std::string reason;
            // A failed write throws its own HostError, as the one pass says it.
            if (!writeJpegStrips(
                    layout, rows,
                    [&file](const uint8_t* bytes, size_t size) { file.write(bytes, size); },
                    &reason)) {
                throw HostError("cannot encode " + path + ": " + reason);
            }
            return;
        }
        char reason[kMessageSize] = {};
        // Large: 64 KB of buffer.
        auto sink = std::make_unique<JpegSink>();
        sink->file = &file;
        sink->app1 = &app1;
        if (!jpegEncode(image, settings, rows, sink.get(), reason)) {
            if (sink->writeFailed) {
                throw HostError(reason, sink->writeLimit);
            }
            throw HostError("cannot encode " + path + ": " + reason);
        }
    }
};

}  // namespace

const PictureFormat& jpegFormat() {
    static const JpegFormat format;
    return format;
}
