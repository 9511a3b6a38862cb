#ifndef HOST_EXIF_H
#define HOST_EXIF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// EXIF blocks through libexif, as TIFF data from their "II*" or "MM*" on
// (without JPEG's "Exif\0\0"), the way PNG's eXIf chunk stores them.

// The most an output can carry: a JPEG APP1 marker holds 65533 bytes, less
// the 6 of "Exif\0\0". A larger block is not carried into any output, so
// that what a render keeps does not depend on the format it writes.
constexpr size_t kMaxExifBytes = 65527;

// The orientation tag of `tiff`, 1 to 8; 1 when there is none or the block
// cannot be read.
int exifOrientation(const std::vector<uint8_t>& tiff);

// What of `tiff` an output carries once its pixels are upright: every tag
// libexif knows but the orientation, without the thumbnail (IFD1 and the
// JPEG it points to, a picture of the stored pixels that no longer match).
// `carried` is empty when no tag is left. Returns false with the reason in
// `problem` when the block cannot be read or is larger than kMaxExifBytes.
bool exifToCarry(const std::vector<uint8_t>& tiff, std::vector<uint8_t>* carried,
                 std::string* problem);

#endif  // HOST_EXIF_H
