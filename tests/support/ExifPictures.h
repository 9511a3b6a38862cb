#ifndef TESTS_EXIF_PICTURES_H
#define TESTS_EXIF_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

// Pictures that carry EXIF each in their own way, made with the real
// libraries as cameras and phones use them: a HEIC (x265) or AVIF (aom)
// through libheif with an EXIF item, a TIFF through libtiff with the tags
// of its first directory and an EXIF directory of its own; and the EXIF
// read back from what the host writes (JPEG APP1, PNG eXIf, WebP EXIF),
// through libexif.

// The tags a photograph's owner misses first.
struct PhotoTags {
    std::string make;              // IFD0 Make; empty for none
    std::string dateTimeOriginal;  // EXIF DateTimeOriginal; empty for none
    int orientation = 0;           // IFD0 Orientation; 0 for none
};

// `tags` as an EXIF block of TIFF data (from "MM*", without "Exif\0\0").
std::vector<uint8_t> exifBlock(const PhotoTags& tags);

// A HEIC, or an AVIF, of `rgba` (8-bit, width x height) at `path`, with
// `exif` (TIFF data; none when empty) as its EXIF item, and turned by
// `orientation` (1 to 8) through the irot and imir boxes libheif writes.
// With `rawExif`, `exif` is stored as it is, its 4-byte offset included,
// for a block no encoder would write.
void writeHeif(const std::string& path, bool avif, int width, int height, const uint8_t* rgba,
               const std::vector<uint8_t>& exif, int orientation, bool rawExif = false);

// An 8-bit RGB TIFF of `rgba` at `path`: Make and Orientation in its first
// directory, DateTimeOriginal in an EXIF directory written after it, as a
// camera's raw converter writes them. `exifDirectory` overrides the offset
// the first directory points to (an EXIF directory outside the file, say);
// 0 writes the real one.
void writeTiff(const std::string& path, int width, int height, const uint8_t* rgba,
               const PhotoTags& tags, uint32_t exifDirectory = 0);

// The EXIF block of a JPEG (APP1), PNG (eXIf) or WebP (EXIF chunk) file as
// TIFF data; empty for none.
std::vector<uint8_t> exifOfFile(const std::vector<uint8_t>& file);

// What `tiff` (TIFF data) says, through libexif; `found` false when
// libexif reads nothing of it.
struct ReadTags {
    bool found = false;
    PhotoTags tags;
};
ReadTags readTags(const std::vector<uint8_t>& tiff);

#endif  // TESTS_EXIF_PICTURES_H
