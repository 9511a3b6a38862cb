#ifndef HOST_IMAGE_CODECS_H
#define HOST_IMAGE_CODECS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "Image.h"

// The codecs behind Image.h, one file a format, for Image.cpp alone. A
// decoder reads the header (the size, the metadata) and, given `rows`, the
// pixels as 8-bit RGBA, not yet turned upright; it returns false with the
// reason in `reason` (kCodecMessageSize bytes). PNG and JPEG decode their
// rows through a RowWindow, top to bottom, so that a picture can go through
// them in strips; the others take one pointer a row of the whole picture,
// TIFF among them, as a strip or a tile of its file fills several rows at
// once, a tile only part of each. An encoder writes the rows of `image` into
// `file`, not committed, and throws HostError naming `path`; PNG, JPEG and
// TIFF take those rows through a RowWindow, WebP the whole picture at once.
// With `alpha`, PNG and TIFF keep an alpha channel.

constexpr size_t kCodecMessageSize = 256;

// What a decoder found besides the pixels, as the file stores it.
struct DecodedMetadata {
    std::vector<uint8_t> iccProfile;  // empty for none, or none read
    // Why a profile the file carries was not read (damaged, over
    // kMaxColourProfileBytes); empty when it was, or there is none.
    std::string profileProblem;
    std::vector<uint8_t> exif;  // TIFF data; empty for none
    std::string exifProblem;    // as profileProblem, for the EXIF block
    // As EncodedImage::opaqueRowsInOrder.
    bool opaqueRowsInOrder = false;
};

// The warning for a profile over kMaxColourProfileBytes, in every format.
std::string colourProfileOverTheLimit();

// PNG and JPEG read the file's bytes past `bytes` from `tail`, when there
// is one.
bool pngDecode(const std::vector<uint8_t>& bytes, const FileTail* tail, int* width, int* height,
               DecodedMetadata* metadata, RowWindow* rows, char* reason);
void writePng(const ImageView& image, bool alpha, const WriteSettings& settings, RowWindow& rows,
              OutputFile& file, const std::string& path);

// True when libpng would write `profile` into an RGB PNG, and so when any
// output can carry it; else false with libpng's reason in `reason`. The
// profiles libpng knows as incorrect sRGB ones (Hewlett-Packard's, which most
// photographs carry) pass: the pixels were made for them.
bool pngAcceptsProfile(const std::vector<uint8_t>& profile, char* reason);

bool jpegDecode(const std::vector<uint8_t>& bytes, const FileTail* tail, int* width, int* height,
                DecodedMetadata* metadata, RowWindow* rows, char* reason);
void writeJpeg(const ImageView& image, const WriteSettings& settings, RowWindow& rows,
               OutputFile& file, const std::string& path);

// WebP, TIFF and HEIC/AVIF: a colour profile over kMaxColourProfileBytes is
// not read, and the decoder goes on with colourProfileOverTheLimit() in
// `reason`.
//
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
void writeTiff(const ImageView& image, bool alpha, RowWindow& rows, OutputFile& file,
               const std::string& path);

// HEIC and AVIF: the primary picture, already upright; nothing is written.
bool heifDecode(const std::vector<uint8_t>& bytes, int* width, int* height,
                std::vector<uint8_t>* icc, uint8_t** rows, char* reason);

#endif  // HOST_IMAGE_CODECS_H
