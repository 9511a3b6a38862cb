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

// The EXIF a TIFF file (`file`, the whole of it, classic or BigTIFF) keeps
// in its own first directory (Make, Model, DateTime, Artist ...) and in the
// EXIF, GPS and interoperability directories that one points to, as a block
// of TIFF data of its own for exifToCarry. Left out: the tags that describe
// the file's pixels (sizes, strips, compression), its orientation (applied
// to the pixels) and profile (carried as such), XMP, IPTC and Photoshop's
// blocks (dropped from every input), and tags libexif does not know, as
// from any block. `block` is empty when nothing is left. Returns false with
// the reason in `problem` when a tag kept or a directory lies outside the
// file, or the tags take more than kMaxExifBytes.
bool exifFromTiffFile(const std::vector<uint8_t>& file, std::vector<uint8_t>* block,
                      std::string* problem);

#endif  // HOST_EXIF_H
