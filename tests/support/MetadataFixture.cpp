// The photos of MetadataFixture.h, their EXIF block and colour profile put
// by hand where each format keeps them.
#include "MetadataFixture.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Image.h"
#include "PictureFiles.h"

std::vector<uint8_t> ascii(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

namespace {

void appendChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> chunk(4);
    const auto length = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const auto crc =
        static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4)));
    for (int i = 0; i < 4; ++i) {
        chunk.push_back(static_cast<uint8_t>(crc >> (24 - 8 * i)));
    }
    png->insert(png->end(), chunk.begin(), chunk.end());
}

// `png` with a chunk put right after its header: libpng's own writer
// refuses a damaged profile, a file may hold one all the same.
std::vector<uint8_t> withChunkAfterHeader(const std::vector<uint8_t>& png, const char* type,
                                          const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(png.begin(), png.begin() + 33);  // the signature and IHDR
    appendChunk(&out, type, data);
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

std::vector<uint8_t> iccpChunk(const std::vector<uint8_t>& profile) {
    uLongf size = compressBound(static_cast<uLong>(profile.size()));
    std::vector<uint8_t> compressed(size);
    compress2(compressed.data(), &size, profile.data(), static_cast<uLong>(profile.size()), 9);
    compressed.resize(size);
    std::vector<uint8_t> data = ascii("ICC Profile");
    data.push_back(0);  // zlib
    data.insert(data.end(), compressed.begin(), compressed.end());
    return data;
}

std::vector<uint8_t> jpegExifMarker(const std::vector<uint8_t>& tiff) {
    std::vector<uint8_t> data = kExifHeader;
    data.insert(data.end(), tiff.begin(), tiff.end());
    return data;
}

}  // namespace

std::vector<uint8_t> withMarker(const std::vector<uint8_t>& jpeg, uint8_t marker,
                                const std::vector<uint8_t>& data) {
    // Laid out in place: GCC 12 takes growing a vector of the two bytes of
    // the SOI for a write past their end (-Warray-bounds, and at -O3
    // -Wstringop-overflow).
    const size_t length = data.size() + 2;
    std::vector<uint8_t> out(jpeg.size() + length + 2);
    auto at = std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());
    *at++ = 0xff;
    *at++ = marker;
    *at++ = static_cast<uint8_t>(length >> 8);
    *at++ = static_cast<uint8_t>(length);
    at = std::copy(data.begin(), data.end(), at);
    std::copy(jpeg.begin() + 2, jpeg.end(), at);
    return out;
}

std::vector<uint8_t> profileIn(const std::string& path) {
    const std::vector<uint8_t> file = readBytes(path);
    return file[0] == 0x89 ? pngIccProfile(file) : readImage(path).iccProfile;
}

std::vector<uint8_t> photo(const std::string& format, const std::vector<uint8_t>& exif,
                           const std::vector<uint8_t>& profile) {
    if (format == "jpg") {
        std::vector<uint8_t> jpeg = makeJpeg(JpegKind::Rgb, kBlocks, 2, 8, 0, profile);
        return exif.empty() ? jpeg : withMarker(jpeg, 0xe1, jpegExifMarker(exif));
    }
    std::vector<uint8_t> unused;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    std::vector<uint8_t> png = makePng(rgb, 16, 8, &unused);
    if (!profile.empty()) {
        png = withChunkAfterHeader(png, "iCCP", iccpChunk(profile));
    }
    return exif.empty() ? png : withChunkAfterHeader(png, "eXIf", exif);
}
