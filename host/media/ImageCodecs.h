#ifndef HOST_IMAGE_CODECS_H
#define HOST_IMAGE_CODECS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "Image.h"

// The codecs behind Image.h, one file a format, for Image.cpp alone. A
// decoder reads the header (the size, the profile, a JPEG's orientation)
// and, given `rows` (one pointer a row of width x 4 bytes), the pixels as
// 8-bit RGBA, not yet turned upright; it returns false with the reason in
// `reason` (kCodecMessageSize bytes). An encoder writes `rows` of `image`
// into `file`, not committed, and throws HostError naming `path`.

constexpr size_t kCodecMessageSize = 256;

bool pngDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
               std::vector<uint8_t>* icc, uint8_t** rows, char* reason);
void writePng(const ImageView& image, uint8_t** rows, OutputFile& file, const std::string& path);

bool jpegDecode(const std::vector<uint8_t>& bytes, int* width, int* height, int* orientation,
                std::vector<uint8_t>* icc, uint8_t** rows, char* reason);
void writeJpeg(const ImageView& image, int quality, uint8_t** rows, OutputFile& file,
               const std::string& path);

// WebP's colour profile and EXIF come from its ICCP and EXIF chunks; the
// encoder takes the whole picture at once and writes them back.
bool webpDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
                std::vector<uint8_t>* icc, std::vector<uint8_t>* exif, uint8_t** rows,
                char* reason);
void writeWebp(const ImageView& image, const WriteSettings& settings, OutputFile& file,
               const std::string& path);

// TIFF: the first directory only; `orientation` is its orientation tag.
bool tiffDecode(const std::vector<uint8_t>& bytes, int* width, int* height, int* orientation,
                std::vector<uint8_t>* icc, uint8_t** rows, char* reason);
void writeTiff(const ImageView& image, uint8_t** rows, OutputFile& file, const std::string& path);

// HEIC and AVIF: the primary picture, already upright; nothing is written.
bool heifDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
                std::vector<uint8_t>* icc, uint8_t** rows, char* reason);

#endif  // HOST_IMAGE_CODECS_H
