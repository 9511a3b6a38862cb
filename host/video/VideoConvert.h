#ifndef HOST_VIDEO_CONVERT_H
#define HOST_VIDEO_CONVERT_H

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

// What the reader and the writer share of FFmpeg: the frames' way between
// YUV and RGBA, and FFmpeg's errors in words.

// How a stream's YUV maps to RGB: the matrix and range it is tagged with,
// or, untagged, what players assume (BT.709 from 720 lines, BT.601 below;
// limited range unless the pixel format is a full-range one).
struct VideoColour {
    int swsMatrix = SWS_CS_ITU601;
    bool fullRange = false;
};
VideoColour colourOf(const AVCodecParameters& parameters);

// A conversion of `width` x `height` frames between RGBA and `yuv` (either
// way) with `colour`'s matrix and range, made once for the run. Null when
// libswscale has none.
SwsContext* makeConverter(int width, int height, AVPixelFormat yuv, bool toRgba,
                          const VideoColour& colour);

// An FFmpeg error code in words.
std::string avError(int code);

#endif  // HOST_VIDEO_CONVERT_H
