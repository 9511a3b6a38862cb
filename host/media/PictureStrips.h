#ifndef HOST_PICTURE_STRIPS_H
#define HOST_PICTURE_STRIPS_H

#include <cstddef>
#include <functional>
#include <string>

#include "Image.h"
#include "Worker.h"

// A picture through a worker in strips, decoded, rendered and encoded at
// once. The decoder fills strips of rows into a ring of memory shared with
// the worker, the worker renders each strip in place once it is filled, and
// the encoder writes each rendered strip out and hands its memory back to
// the decoder. The host holds the ring, a few strips, whatever the
// picture's height, and the three steps overlap. What the codecs hold
// themselves is theirs: libjpeg keeps a progressive JPEG's coefficients
// for the whole picture, and a TIFF is encoded into memory before it is
// written.

struct StripPlan {
    // Pixels a strip: a whole number of rows, at least one.
    size_t stripPixels = size_t{1} << 20;
    // Strips the ring holds: the decoder may run this far ahead of the
    // encoder.
    int slots = 4;
};

// Whether `encoded` can go to `output` as `format` in strips: its rows come
// in order and opaque, it is upright as stored, the format's encoder takes
// rows (every one but WebP's), and the output is an ordinary file, which is
// seen whole or not at all. Elsewhere (a FIFO, standard output) a picture
// that failed halfway would have been written in part.
bool rendersInStrips(const EncodedImage& encoded, const std::string& output, ImageFormat format);

enum class StripOutcome {
    Written,
    // The plug-in gave a pixel that is not opaque: whether the output keeps
    // an alpha channel is known only from the whole picture; or
    // `mayGoInStrips` said no. The caller renders it whole. Nothing was
    // written.
    NeedsWholePicture,
};

// Renders `encoded` (rendersInStrips) through `worker` (ready, and free of
// frames) into `output`, committed. `header` is decodeHeader(encoded): the
// size and the metadata the output carries. Throws HostError with the
// decoder's, the worker's or the encoder's reason, the first that came;
// nothing is written then, and a worker still alive is free of frames.
// `mayGoInStrips`, when given, is asked before the first strip goes to the
// worker, while the decoder has started; false gives NeedsWholePicture, and
// a HostError it throws is the worker's failure.
StripOutcome renderInStrips(PluginWorker& worker, const EncodedImage& encoded, const Image& header,
                            const std::string& output, ImageFormat format,
                            const WriteSettings& settings, const StripPlan& plan = {},
                            const std::function<bool()>& mayGoInStrips = {});

#endif  // HOST_PICTURE_STRIPS_H
