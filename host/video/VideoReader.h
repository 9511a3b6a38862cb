#ifndef HOST_VIDEO_READER_H
#define HOST_VIDEO_READER_H

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "VideoCodec.h"

// A video file read for the filter: its video stream decoded and turned
// into RGBA frames, every other stream's packets handed on untouched.
// Every failure throws HostError with one line naming the file.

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

class VideoReader {
public:
    // `stream`: the stream to filter, -1 for the first video stream. The
    // damaged frames left out are said to `warnings`.
    VideoReader(const std::string& path, int stream, bool skipDamaged, VideoWarnings& warnings);
    ~VideoReader();
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // The decoder, with threads of its own: after the workers are forked.
    void openDecoder();

    AVFormatContext* format() const { return format_; }
    int videoStream() const { return video_; }
    const AVCodecParameters& parameters() const { return *format_->streams[video_]->codecpar; }
    int width() const { return parameters().width; }
    int height() const { return parameters().height; }
    // The frames the container says it holds, or 0.
    uint64_t expectedFrames() const;
    // Whether frames lose bits on their way to RGBA.
    bool deeperThan8Bits() const;

    // The next frame as RGBA (width x height x 4 bytes) and its timestamps
    // in the stream's time base; false after the last. The packets of the
    // other streams read on the way go to `other`.
    bool next(uint8_t* rgba, int64_t* pts, int64_t* duration,
              const std::function<void(AVPacket*)>& other);
    // Frames that could not be decoded and were skipped (--skip-damaged).
    uint64_t skipped() const { return skipped_; }

private:
    void release();
    bool receive(uint8_t* rgba, int64_t* pts, int64_t* duration);
    void convert(const AVFrame* frame, uint8_t* rgba);
    void damaged(int64_t pts, int error);
    std::string at(int64_t pts) const;

    std::string path_;
    bool skipDamaged_;
    VideoWarnings& warnings_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int scalerFormat_ = -1;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int video_ = -1;
    bool ended_ = false;
    int64_t lastPts_ = AV_NOPTS_VALUE;
    int64_t lastPacketPts_ = AV_NOPTS_VALUE;
    uint64_t skipped_ = 0;
};

// An FFmpeg error code in words.
std::string avError(int code);

#endif  // HOST_VIDEO_READER_H
