#ifndef HOST_PICTURE_STRIPS_H
#define HOST_PICTURE_STRIPS_H

#include <cstddef>
#include <functional>
#include <memory>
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
    // encoder. Enough to go on decoding while the worker starts and probes
    // the plug-in: with 4, a 4000x3000 JPEG's decoder stood waiting for
    // a slot, and the picture was written 15 to 30 ms later than with 8.
    int slots = 8;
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

// A picture's decoder set going before the worker that renders it is
// ready, while GL and the plug-in start, for renderInStrips to take over:
// the decoder fills the ring meanwhile. It starts only where the picture
// can go in strips (rendersInStrips, and `allowed`), with a header that
// decodes, and with no more than kLargestCopiedHead bytes read into memory,
// which it keeps a copy of: a picture read whole (from standard input) is
// decoded from there when it is rendered. Destroyed untaken, it stops its
// decoder and says nothing of it: a failure is renderInStrips' to say.
class StripDecoding {
public:
    static constexpr size_t kLargestCopiedHead = size_t{16} << 20;

    StripDecoding(const EncodedImage& encoded, const std::string& output, ImageFormat format,
                  bool allowed, const StripPlan& plan = {});
    ~StripDecoding();
    StripDecoding(const StripDecoding&) = delete;
    StripDecoding& operator=(const StripDecoding&) = delete;

    struct Decoder;

private:
    friend StripOutcome renderInStrips(PluginWorker&, const EncodedImage&, const Image&,
                                       const std::string&, ImageFormat, const WriteSettings&,
                                       const StripPlan&, const std::function<bool()>&,
                                       StripDecoding*, const std::function<void()>&);
    std::unique_ptr<Decoder> decoder_;
};

// Renders `encoded` (rendersInStrips) through `worker` (ready, and free of
// frames) into `output`, committed. `header` is decodeHeader(encoded): the
// size and the metadata the output carries. Throws HostError with the
// decoder's, the worker's or the encoder's reason, the first that came;
// nothing is written then, and a worker still alive is free of frames.
// `mayGoInStrips`, when given, is asked before the first strip goes to the
// worker, while the decoder has started; false gives NeedsWholePicture, and
// a HostError it throws is the worker's failure. `started`, when given and
// started for the same picture and plan, is the decoder taken over.
// `whenRendered`, when given, is called on the calling thread as soon as
// the worker has rendered every strip and the encoder has found them all
// opaque, while the encoder goes on: from then on the picture is written
// in strips or fails, and the worker is asked for nothing more (it may
// begin to tear down).
StripOutcome renderInStrips(PluginWorker& worker, const EncodedImage& encoded, const Image& header,
                            const std::string& output, ImageFormat format,
                            const WriteSettings& settings, const StripPlan& plan = {},
                            const std::function<bool()>& mayGoInStrips = {},
                            StripDecoding* started = nullptr,
                            const std::function<void()>& whenRendered = {});

#endif  // HOST_PICTURE_STRIPS_H
