#ifndef HOST_JPEG_STRIPS_H
#define HOST_JPEG_STRIPS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Image.h"

// A JPEG compressed on several threads at once. The rows are cut into
// strips of eight MCU rows; each strip is compressed as a JPEG of its own,
// with the picture's width and quality and a restart marker after every
// MCU row, as soon as its rows have come. The file is then the first
// strip's header (its height made the picture's) and the strips' scans one
// after the other, an RST7 marker between two: a strip's own markers count
// RST0 to RST6, so that the picture's restart markers come in order as one
// compression would number them. Colour conversion, downsampling and the
// DCT work on groups of whole MCU rows, and only the last strip reaches the
// bottom edge that libjpeg pads: the coefficients, and so the decoded
// pixels, are those of the one-pass file, which differs only by its
// restart markers.

struct JpegLayout {
    int width = 0;
    int height = 0;
    int quality = kDefaultQuality;
    // The APP1 marker's data, "Exif\0\0" and the TIFF data; null for none.
    const std::vector<uint8_t>* app1 = nullptr;
    const std::vector<uint8_t>* iccProfile = nullptr;  // null for none
    unsigned threads = 0;                              // as WriteSettings::threads
};

// Rows a strip holds at `quality`: eight rows of MCUs of the compressor
// libjpeg sets up, 128 for its 4:2:0. 0 when libjpeg cannot set one up.
int jpegStripRows(int quality);

// Whether `layout` is written in strips: more than one of them, more than
// one thread to compress them on, and sides libjpeg takes (it refuses the
// others with its own words, in one pass).
bool writesJpegInStrips(const JpegLayout& layout);

// Writes `layout`'s JPEG, its RGBA rows taken from `rows` top to bottom,
// through `write`, in order, on the calling thread. Returns false with the
// reason when a strip failed in libjpeg or `rows` gave no row ("stopped");
// nothing more is written then. What `write` throws goes on to the caller,
// as does std::bad_alloc; the threads are stopped first.
bool writeJpegStrips(const JpegLayout& layout, RowWindow& rows,
                     const std::function<void(const uint8_t*, size_t)>& write, std::string* reason);

#endif  // HOST_JPEG_STRIPS_H
