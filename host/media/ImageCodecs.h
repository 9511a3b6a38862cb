#ifndef HOST_IMAGE_CODECS_H
#define HOST_IMAGE_CODECS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Image.h"
#include "PictureFormat.h"

// The records behind PictureFormat.h, one file a format, for the table
// alone, and what the files share. Every decoder takes its rows through a
// RowWindow, top to bottom: PNG and JPEG a row at a time as libpng and
// libjpeg give them, TIFF a strip, or a band of tiles, at a time, so that a
// picture can go through them in strips; WebP and HEIC/AVIF decode the
// whole picture first (into the window itself where it is one block) and
// hand its rows over after. PNG, JPEG and TIFF encode rows as they come
// through their window; WebP takes the whole picture at once.
//
// Where libpng and libjpeg report errors by longjmp, the setjmp sits in a
// function of its own whose locals are plain C and returns false with the
// reason in a buffer of kCodecMessageSize bytes; the record's decode and
// encode turn that into the HostError every format throws.

const PictureFormat& pngFormat();
const PictureFormat& jpegFormat();
const PictureFormat& webpFormat();
const PictureFormat& tiffFormat();
const PictureFormat& heifFormat();

constexpr size_t kCodecMessageSize = 256;

// The warning for a profile over kMaxColourProfileBytes, in every format:
// such a profile is not read, and the decoder goes on without it.
std::string colourProfileOverTheLimit();

// True when libpng would write `profile` into an RGB PNG, and so when any
// output can carry it; else false with libpng's reason in `reason`. The
// profiles libpng knows as incorrect sRGB ones (Hewlett-Packard's, which most
// photographs carry) pass: the pixels were made for them.
bool pngAcceptsProfile(const std::vector<uint8_t>& profile, std::string* reason);

inline bool startsWith(const std::vector<uint8_t>& bytes, const char* signature, size_t length) {
    return bytes.size() >= length && std::memcmp(bytes.data(), signature, length) == 0;
}

inline uint32_t bigEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

inline uint32_t littleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    uint32_t value = 0;
    for (size_t i = length; i > 0; --i) {
        value = value << 8 | bytes[offset + i - 1];
    }
    return value;
}

#endif  // HOST_IMAGE_CODECS_H
