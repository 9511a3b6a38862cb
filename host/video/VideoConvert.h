#ifndef HOST_VIDEO_CONVERT_H
#define HOST_VIDEO_CONVERT_H

#include <cstdint>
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
// way) with `colour`'s matrix and range, made once for the run. With
// `threads` above one, convertToRgba cuts each frame into as many slices,
// converted side by side. Null when libswscale has none.
SwsContext* makeConverter(int width, int height, AVPixelFormat yuv, bool toRgba,
                          const VideoColour& colour, int threads = 1);

// The threads worth a frame's conversion at `width` x `height`: a 4K frame
// takes 18 ms on one, a slice of a small one less than waking a thread.
int converterThreads(int width, int height);

// `from` (a frame of makeConverter's `yuv`) into `rgba`, packed rows in
// memory of the caller's, through `converter`'s slices: byte for byte what
// sws_scale makes of the whole frame at once, since each slice is scaled
// from the whole source at its own place in the frame. A negative FFmpeg
// error where it fails.
int convertToRgba(SwsContext* converter, const AVFrame& from, uint8_t* rgba);

// An FFmpeg error code in words.
std::string avError(int code);

#endif  // HOST_VIDEO_CONVERT_H
