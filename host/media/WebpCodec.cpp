// WebP through libwebp, its chunks (colour profile, EXIF) through
// libwebpmux: the format's record. libwebp needs the whole bitstream in
// memory either way, and a WebP is at most 16383 pixels a side, so the
// encoded file is assembled in memory before it goes to the output, and the
// picture is decoded whole before its rows are handed over.
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCodecs.h"
#include "PictureFormat.h"

namespace {

constexpr int kMaxWebpSide = 16383;
// What JPEG's APP1 carries before the TIFF data; some writers put it in
// the EXIF chunk too.
constexpr char kExifPrefix[] = "Exif\0\0";
constexpr size_t kExifPrefixSize = 6;

uint32_t littleEndian32(const uint8_t* bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

struct MuxDeleter {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using MuxPtr = std::unique_ptr<WebPMux, MuxDeleter>;

// The profile (when `profile`) and the EXIF of `bytes` into `picture`.
void readChunks(const std::vector<uint8_t>& bytes, bool profile, DecodedPicture* picture) {
    const WebPData data{bytes.data(), bytes.size()};
    const MuxPtr mux(WebPMuxCreate(&data, 0));
    if (mux == nullptr) {
        throw HostError("its RIFF chunks are damaged");
    }
    WebPData chunk{};
    if (profile && WebPMuxGetChunk(mux.get(), "ICCP", &chunk) == WEBP_MUX_OK) {
        if (chunk.size > kMaxColourProfileBytes) {
            // Dropped, not held: the picture goes on without it.
            picture->profileProblem = colourProfileOverTheLimit();
        } else {
            picture->iccProfile.assign(chunk.bytes, chunk.bytes + chunk.size);
        }
    }
    if (WebPMuxGetChunk(mux.get(), "EXIF", &chunk) == WEBP_MUX_OK) {
        size_t skip = 0;
        if (chunk.size >= kExifPrefixSize &&
            std::memcmp(chunk.bytes, kExifPrefix, kExifPrefixSize) == 0) {
            skip = kExifPrefixSize;
        }
        picture->exif.assign(chunk.bytes + skip, chunk.bytes + chunk.size);
    }
}

// The pixels, into the window where it is one block, else into a picture
// of their own whose rows are then handed over.
void decodePixels(const std::vector<uint8_t>& bytes, int width, int height, RowWindow& rows) {
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> scratch;
    uint8_t* target = rows.whole();
    if (target == nullptr) {
        scratch.resize(stride * static_cast<size_t>(height));
        target = scratch.data();
    }
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), target, stride * height,
                           static_cast<int>(stride)) == nullptr) {
        throw HostError("libwebp cannot decode its bitstream");
    }
    for (int y = 0; y < height && !scratch.empty(); ++y) {
        uint8_t* row = rows.row(y);
        if (row == nullptr) {
            throw HostError("stopped");
        }
        std::memcpy(row, scratch.data() + y * stride, stride);
    }
}

void webpDecode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) {
    const std::vector<uint8_t>& bytes = input.bytes;
    // libwebp reads a RIFF size larger than the file as a file still
    // arriving; a whole file that falls short of it is damaged.
    if (bytes.size() < 12 || littleEndian32(&bytes[4]) > bytes.size() - 8) {
        const uint32_t declared = bytes.size() < 12 ? 0U : littleEndian32(&bytes[4]) + 8;
        throw HostError("its RIFF header declares " + std::to_string(declared) +
                        " bytes, more than the file's " + std::to_string(bytes.size()));
    }
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        throw HostError("its WebP headers are damaged");
    }
    if (features.has_animation != 0) {
        throw HostError(
            "an animated WebP; this host renders still pictures (write its first frame as a "
            "still WebP)");
    }
    picture->width = features.width;
    picture->height = features.height;
    readChunks(bytes, input.profile, picture);
    if (rows != nullptr) {
        decodePixels(bytes, picture->width, picture->height, *rows);
    }
}

struct PictureDeleter {
    void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};

// The bitstream alone, VP8 or VP8L with its alpha.
std::vector<uint8_t> encodeBitstream(const ImageView& image, const WriteSettings& settings,
                                     const std::string& path) {
    WebPConfig config;
    WebPPicture picture;
    if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) {
        throw HostError("cannot encode " + path + ": libwebp's version does not match");
    }
    config.lossless = settings.lossless ? 1 : 0;
    config.quality = settings.lossless ? 75.0F : static_cast<float>(settings.quality);
    // Lossless keeps the colour under fully transparent pixels as well.
    config.exact = settings.lossless ? 1 : 0;
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    const std::unique_ptr<WebPPicture, PictureDeleter> owned(&picture);
    if (WebPPictureImportRGBA(&picture, image.rgba, image.width * 4) == 0) {
        throw HostError("cannot encode " + path + ": out of memory");
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture) != 0;
    std::vector<uint8_t> encoded(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) {
        throw HostError("cannot encode " + path + ": libwebp fails with error " +
                        std::to_string(picture.error_code));
    }
    return encoded;
}

// The bitstream with its profile and EXIF in a VP8X container.
std::vector<uint8_t> withChunks(std::vector<uint8_t> bitstream, const ImageView& image,
                                const std::string& path) {
    const bool profile = image.iccProfile != nullptr && !image.iccProfile->empty();
    const bool exif = image.exif != nullptr && !image.exif->empty();
    if (!profile && !exif) {
        return bitstream;
    }
    const WebPData data{bitstream.data(), bitstream.size()};
    const MuxPtr mux(WebPMuxCreate(&data, 0));
    bool ok = mux != nullptr;
    if (ok && profile) {
        const WebPData chunk{image.iccProfile->data(), image.iccProfile->size()};
        ok = WebPMuxSetChunk(mux.get(), "ICCP", &chunk, 1) == WEBP_MUX_OK;
    }
    if (ok && exif) {
        const WebPData chunk{image.exif->data(), image.exif->size()};
        ok = WebPMuxSetChunk(mux.get(), "EXIF", &chunk, 1) == WEBP_MUX_OK;
    }
    WebPData assembled{};
    ok = ok && WebPMuxAssemble(mux.get(), &assembled) == WEBP_MUX_OK;
    if (!ok) {
        WebPDataClear(&assembled);
        throw HostError("cannot encode " + path + ": libwebpmux cannot add the metadata");
    }
    std::vector<uint8_t> file(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return file;
}

// The canvas of a WebP: VP8X gives it, else the one bitstream's header.
DeclaredHeader scanWebpHeader(const HeaderBytes& header) {
    DeclaredHeader declared;
    if (!header.have(30)) {
        return declared;
    }
    const std::vector<uint8_t>& bytes = header.bytes;
    if (std::memcmp(&bytes[12], "VP8X", 4) == 0) {
        declared.width = littleEndian(bytes, 24, 3) + 1;
        declared.height = littleEndian(bytes, 27, 3) + 1;
    } else if (std::memcmp(&bytes[12], "VP8L", 4) == 0 && bytes[20] == 0x2f) {
        const uint32_t bits = littleEndian(bytes, 21, 4);
        declared.width = (bits & 0x3fff) + 1;
        declared.height = (bits >> 14 & 0x3fff) + 1;
    } else if (std::memcmp(&bytes[12], "VP8 ", 4) == 0 && bytes[23] == 0x9d && bytes[24] == 0x01 &&
               bytes[25] == 0x2a) {
        declared.width = littleEndian(bytes, 26, 2) & 0x3fff;
        declared.height = littleEndian(bytes, 28, 2) & 0x3fff;
    }
    return declared;
}

class WebpFormat final : public PictureFormat {
public:
    WebpFormat()
        : PictureFormat(
              ImageFormat::Webp, {"WebP"}, {"webp"}, {"webp"},
              FormatAbilities(kWrites | kAlpha | kQuality | kLossless | kIccProfile | kExif)) {}

    bool sniff(const std::vector<uint8_t>& head) const override {
        return startsWith(head, "RIFF", 4) && head.size() >= 12 &&
               std::memcmp(&head[8], "WEBP", 4) == 0;
    }

    DeclaredHeader scanHeader(const HeaderBytes& header) const override {
        return scanWebpHeader(header);
    }

    void decode(const DecodeInput& input, DecodedPicture* picture, RowWindow* rows) const override {
        webpDecode(input, picture, rows);
    }

    // The whole picture at once, from image.rgba; libwebp keeps alpha
    // where the picture has any.
    void encode(const ImageView& image, const WriteSettings& settings, bool /*alpha*/,
                RowWindow& /*rows*/, OutputFile& file, const std::string& path) const override {
        if (image.width > kMaxWebpSide || image.height > kMaxWebpSide) {
            throw HostError("cannot encode " + path + ": " + std::to_string(image.width) + "x" +
                            std::to_string(image.height) + " is larger than WebP's " +
                            std::to_string(kMaxWebpSide) + " pixels a side");
        }
        const std::vector<uint8_t> encoded =
            withChunks(encodeBitstream(image, settings, path), image, path);
        file.write(encoded.data(), encoded.size());
    }
};

}  // namespace

const PictureFormat& webpFormat() {
    static const WebpFormat format;
    return format;
}
