#ifndef HOST_IMAGE_H
#define HOST_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

// 8-bit RGBA pixels, rows from the top, no padding, and the colour profile
// the picture came with (empty for none).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> iccProfile;

    uint8_t* pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* pixel(int x, int y) const {
        return &rgba[(static_cast<size_t>(y) * width + x) * 4];
    }
};

// Pixels and a profile owned elsewhere (memory shared with a worker, say),
// as the encoders read them: 8-bit RGBA, rows from the top, no padding.
struct ImageView {
    int width = 0;
    int height = 0;
    const uint8_t* rgba = nullptr;
    const std::vector<uint8_t>* iccProfile = nullptr;  // null for none
};

enum class ImageFormat { Png, Jpeg };

// "PNG, JPEG": what the host reads and writes, for messages.
extern const char* const kSupportedFormats;

// A picture file read once (so that a pipe or standard input works) and its
// header parsed, nothing decoded yet: what it is and how large it will be.
struct EncodedImage {
    std::string path;  // for messages; "-" is standard input
    ImageFormat format = ImageFormat::Png;
    std::vector<uint8_t> bytes;
    int width = 0;  // upright, after the EXIF orientation
    int height = 0;
    int orientation = 1;  // EXIF orientation of a JPEG, 1 to 8
};

// Reads `path` ("-": standard input) and parses its header. Throws
// HostError naming the file and the reason: missing, a folder, not a format
// the host reads (with the list of those it does), or a header the decoder
// refuses.
EncodedImage readEncodedImage(const std::string& path);

// The same for a file's bytes already in memory; `path` names it in messages.
EncodedImage parseEncodedImage(const std::string& path, std::vector<uint8_t> bytes);

// The pixel limit of the host's own memory budget: 4 bytes a pixel, in the
// decoded picture and again in the render. --max-pixels raises it.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 27;  // 134 million

// Throws HostError ("too large: ...") when the picture has more pixels than
// `maxPixels`, before any pixel memory is allocated.
void checkPixelBudget(const EncodedImage& image, uint64_t maxPixels);

// Decodes into RGBA: PNG of every colour type and bit depth (16 bits scaled
// to 8), interlaced or not, with transparency; baseline and progressive JPEG,
// grey, colour and CMYK. A JPEG is turned upright by its EXIF orientation.
// The colour profile is kept. Throws HostError with the decoder's reason.
Image decodeImage(const EncodedImage& encoded);

// readEncodedImage, then decodeImage.
Image readImage(const std::string& path);

// The format that `path`'s extension asks for (.png, .jpg, .jpeg, any case).
// Throws HostError for any other extension, before anything is written.
ImageFormat outputFormatFor(const std::string& path);

// `requested` ("png" or "jpeg") when given, else the format `path`'s
// extension asks for; PNG for "-", standard output. Throws HostError.
ImageFormat formatFor(const std::string& path, const std::string& requested);

constexpr int kDefaultJpegQuality = 92;

// Encodes: an opaque picture without an alpha channel, a JPEG always
// without (it has none); the colour profile goes along. Then writes it
// through writeFileReplacing ("-": standard output). Throws HostError.
void writeImage(const std::string& path, const Image& image, ImageFormat format,
                int jpegQuality = kDefaultJpegQuality);

void writeImage(const std::string& path, const ImageView& image, ImageFormat format,
                int jpegQuality = kDefaultJpegQuality);

// The format by `path`'s extension.
void writeImage(const std::string& path, const Image& image);

#endif  // HOST_IMAGE_H
