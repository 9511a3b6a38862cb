#ifndef HOST_PNG_IMAGE_DATA_H
#define HOST_PNG_IMAGE_DATA_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Image.h"

// A PNG's pixels, its IDAT chunks, filtered and deflated on several threads
// at once. The rows are cut into blocks of a few hundred kilobytes; each
// block is filtered and deflated on its own, primed with the last 32 KB of
// the block before (so that it loses almost nothing to the cut), and ends
// on a byte boundary without ending the stream (a sync flush), but the last.
// The blocks one after the other are then one zlib stream, as a single
// deflate would have made, whose check value is the blocks' combined.

// Filtered bytes a block, at least (the last may be shorter): large enough
// that what a block loses by starting over (its first matches found only
// in the window it was given) and what it costs to prime are a small part
// of it.
constexpr size_t kPngBlockBytes = size_t{256} << 10;

struct PngImageLayout {
    int width = 0;
    int height = 0;
    bool alpha = false;                  // RGBA, else RGB: the fourth byte of each pixel dropped
    int level = kFastestPngCompression;  // zlib's; above the fastest, adaptive filters
    unsigned threads = 0;                // as WriteSettings::threads
};

// Writes the IDAT chunks of `layout`'s picture, its RGBA rows taken from
// `rows` top to bottom, through `write`, a chunk a call, in order. Returns
// false when `rows` gave no row (the caller stopped it); nothing more is
// written then. What `write` throws goes on to the caller, as does
// std::bad_alloc; the threads are stopped first.
bool writePngImageData(const PngImageLayout& layout, RowWindow& rows,
                       const std::function<void(const uint8_t*, size_t)>& write);

#endif  // HOST_PNG_IMAGE_DATA_H
