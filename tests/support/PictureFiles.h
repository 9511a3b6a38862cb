#ifndef TESTS_PICTURE_FILES_H
#define TESTS_PICTURE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

// Picture files made with the real encoders (libpng, libjpeg-turbo), in the
// forms the host must read: every PNG colour type and depth, interlaced,
// with transparency; JPEG baseline and progressive, grey, colour and CMYK,
// with an EXIF orientation and a colour profile; WebP (libwebp) lossy and
// lossless with its chunks; TIFF (libtiff) of every layout the host reads;
// HEIC and AVIF (libheif).

struct PngRecipe {
    int colourType = 0;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk (palette, grey and RGB)
    std::vector<uint8_t> iccProfile;
};

// A small PNG of `recipe` whose pixels are a pattern of the colour type's
// values; `expectedRgba` receives what they are in 8-bit RGBA.
std::vector<uint8_t> makePng(const PngRecipe& recipe, int width, int height,
                             std::vector<uint8_t>* expectedRgba);

enum class JpegKind { Rgb, Progressive, Grey, Cmyk };

// A JPEG at quality 100 made of flat blocks of the given colours, one block
// `block` pixels square for each entry, `columns` to a row; CMYK is written
// inverted, as Adobe writes it, with its marker. `orientation` 0 writes no
// EXIF, 1 to 8 an APP1 EXIF block with that orientation.
std::vector<uint8_t> makeJpeg(JpegKind kind, const std::vector<std::vector<uint8_t>>& colours,
                              int columns, int block, int orientation,
                              const std::vector<uint8_t>& iccProfile = {});

// A minimal, well-formed ICC profile (display class, RGB, XYZ), as libpng
// accepts one.
std::vector<uint8_t> minimalIccProfile();

// The profile stored in a PNG's iCCP chunk, empty for none.
std::vector<uint8_t> pngIccProfile(const std::vector<uint8_t>& png);

// `png` with the size in its header changed (and the header's CRC mended),
// its pixels as they were.
std::vector<uint8_t> withPngSize(std::vector<uint8_t> png, uint32_t width, uint32_t height);

// The colour type in a PNG's header.
int pngColourType(const std::vector<uint8_t>& png);

struct WebpRecipe {
    bool lossless = false;
    int quality = 90;
    std::vector<uint8_t> iccProfile;  // an ICCP chunk when not empty
    std::vector<uint8_t> exif;        // an EXIF chunk when not empty
};

// A WebP of `rgba` (8-bit RGBA, width x height, no padding).
std::vector<uint8_t> makeWebp(const WebpRecipe& recipe, int width, int height, const uint8_t* rgba);

struct TiffRecipe {
    int bitsPerSample = 8;         // 8 or 16
    int channels = 3;              // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    bool tiled = false;            // 16 x 16 tiles, else strips of 5 rows
    int orientation = 0;           // 0: no orientation tag
    bool associatedAlpha = false;  // colours stored premultiplied, rounded
    std::vector<uint8_t> iccProfile;
};

// A deflate-compressed TIFF of `rgba` in `recipe`'s layout (grey takes the
// red channel; 16 bits scale each value by 257, which reads back exactly);
// `expectedRgba` receives the 8-bit RGBA it holds, in stored order (for
// associated alpha, the colours before they were premultiplied).
std::vector<uint8_t> makeTiff(const TiffRecipe& recipe, int width, int height, const uint8_t* rgba,
                              std::vector<uint8_t>* expectedRgba);

// A HEIC (HEVC through x265) or an AVIF (AV1 through libaom) of `rgba`,
// lossy, with alpha and the profile, made with libheif.
std::vector<uint8_t> makeHeif(bool avif, int width, int height, const uint8_t* rgba,
                              const std::vector<uint8_t>& iccProfile = {});

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

#endif  // TESTS_PICTURE_FILES_H
