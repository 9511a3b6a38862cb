// WebP through libwebp, its chunks (colour profile, EXIF) through
// libwebpmux. libwebp needs the whole bitstream in memory either way, and a
// WebP is at most 16383 pixels a side, so the encoded file is assembled in
// memory before it goes to the output.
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

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;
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

// The profile and the EXIF of `bytes`, as the decoder reports them.
bool readChunks(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* icc,
                std::vector<uint8_t>* exif, char* reason) {
    const WebPData data{bytes.data(), bytes.size()};
    const MuxPtr mux(WebPMuxCreate(&data, 0));
    if (mux == nullptr) {
        std::snprintf(reason, kMessageSize, "its RIFF chunks are damaged");
        return false;
    }
    WebPData chunk{};
    if (icc != nullptr && WebPMuxGetChunk(mux.get(), "ICCP", &chunk) == WEBP_MUX_OK) {
        if (chunk.size > kMaxColourProfileBytes) {
            // Dropped, not held: the picture goes on without it.
            std::snprintf(reason, kMessageSize, "%s", colourProfileOverTheLimit().c_str());
        } else {
            icc->assign(chunk.bytes, chunk.bytes + chunk.size);
        }
    }
    if (exif != nullptr && WebPMuxGetChunk(mux.get(), "EXIF", &chunk) == WEBP_MUX_OK) {
        size_t skip = 0;
        if (chunk.size >= kExifPrefixSize &&
            std::memcmp(chunk.bytes, kExifPrefix, kExifPrefixSize) == 0) {
            skip = kExifPrefixSize;
        }
        exif->assign(chunk.bytes + skip, chunk.bytes + chunk.size);
    }
    return true;
}

// Whether the rows are one block, as the decoder writes them.
bool contiguous(uint8_t** rows, int width, int height) {
    const size_t stride = static_cast<size_t>(width) * 4;
    return height < 2 || rows[height - 1] == rows[0] + (height - 1) * stride;
}

bool decodePixels(const std::vector<uint8_t>& bytes, int width, int height, uint8_t** rows,
                  char* reason) {
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> scratch;
    uint8_t* target = rows[0];
    if (!contiguous(rows, width, height)) {
        scratch.resize(stride * static_cast<size_t>(height));
        target = scratch.data();
    }
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), target, stride * height,
                           static_cast<int>(stride)) == nullptr) {
        std::snprintf(reason, kMessageSize, "libwebp cannot decode its bitstream");
        return false;
    }
    if (!scratch.empty()) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(rows[y], scratch.data() + y * stride, stride);
        }
    }
    return true;
}

}  // namespace

bool webpDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
                std::vector<uint8_t>* icc, std::vector<uint8_t>* exif, uint8_t** rows,
                char* reason) {
    // libwebp reads a RIFF size larger than the file as a file still
    // arriving; a whole file that falls short of it is damaged.
    if (bytes.size() < 12 || littleEndian32(&bytes[4]) > bytes.size() - 8) {
        std::snprintf(reason, kMessageSize,
                      "its RIFF header declares %u bytes, more than the file's %zu",
                      bytes.size() < 12 ? 0U : littleEndian32(&bytes[4]) + 8, bytes.size());
        return false;
    }
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        std::snprintf(reason, kMessageSize, "its WebP headers are damaged");
        return false;
    }
    if (features.has_animation != 0) {
        std::snprintf(reason, kMessageSize,
                      "an animated WebP; this host renders still pictures (write its first "
                      "frame as a still WebP)");
        return false;
    }
    *width = features.width;
    *height = features.height;
    if (!readChunks(bytes, icc, exif, reason)) {
        return false;
    }
    return rows == nullptr || decodePixels(bytes, *width, *height, rows, reason);
}

namespace {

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
std::vector<uint8_t> withChunks(std::vector<uint8_t> bitstream, const ImageView& image, bool strip,
                                const std::string& path) {
    const bool profile = image.iccProfile != nullptr && !image.iccProfile->empty();
    const bool exif = !strip && image.exif != nullptr && !image.exif->empty();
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

}  // namespace

void writeWebp(const ImageView& image, const WriteSettings& settings, OutputFile& file,
               const std::string& path) {
    if (image.width > kMaxWebpSide || image.height > kMaxWebpSide) {
        throw HostError("cannot encode " + path + ": " + std::to_string(image.width) + "x" +
                        std::to_string(image.height) + " is larger than WebP's " +
                        std::to_string(kMaxWebpSide) + " pixels a side");
    }
    const std::vector<uint8_t> encoded =
        withChunks(encodeBitstream(image, settings, path), image, settings.strip, path);
    file.write(encoded.data(), encoded.size());
}
