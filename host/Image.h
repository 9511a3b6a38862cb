#ifndef HOST_IMAGE_H
#define HOST_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

// 8-bit RGBA pixels, rows from the top, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    uint8_t* pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* pixel(int x, int y) const {
        return &rgba[(static_cast<size_t>(y) * width + x) * 4];
    }
};

enum class ImageFormat { Png, Jpeg };

// PNG or JPEG (or anything else stb_image reads). Throws HostError naming the
// file and the reason.
Image readImage(const std::string& path);

// The size of the picture in `path`, read from its header without decoding
// it. Throws HostError as readImage does.
void readImageSize(const std::string& path, int* width, int* height);

// The format that `path`'s extension asks for (.png, .jpg, .jpeg, any case).
// Throws HostError for any other extension, before anything is written.
ImageFormat outputFormatFor(const std::string& path);

// Encodes into memory, writes a temporary file beside `path` and renames it
// into place, so a failure never leaves a partial file under `path`. JPEG
// drops alpha. Throws HostError.
void writeImage(const std::string& path, const Image& image);

#endif  // HOST_IMAGE_H
