#ifndef HOST_VIDEO_READER_H
#define HOST_VIDEO_READER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "VideoCodec.h"
#include "VideoConvert.h"

// A video file read for the filter: its video stream decoded and turned
// into RGBA frames, every other stream's packets handed on untouched, all
// of it within the time range asked for. Every failure throws HostError
// with one line naming the file.
class VideoReader {
public:
    // The damaged frames and the early end left out are said to `warnings`.
    VideoReader(const VideoSourceChoice& choice, VideoWarnings& warnings);
    ~VideoReader();
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // The decoder, with threads of its own: after the workers are forked.
    void openDecoder();
    // The range's first frame decoded ahead, for what only frames carry
    // (HDR10's metadata in the stream's SEI); the other streams' packets
    // read on the way wait for next().
    void prime();
    // That frame, until next() hands it on; else null.
    const AVFrame* firstFrame() const { return held_ ? frame_ : nullptr; }

    // The file in the user's words: its path, or "standard input".
    const std::string& name() const { return name_; }
    AVFormatContext* format() const { return format_; }
    int videoStream() const { return video_; }
    const AVCodecParameters& parameters() const { return *format_->streams[video_]->codecpar; }
    int width() const { return parameters().width; }
    int height() const { return parameters().height; }
    // The frames the container says it holds (within the range), or 0.
    uint64_t expectedFrames() const;
    // Whether frames lose bits on their way to RGBA.
    bool deeperThan8Bits() const;
    // The range asked for, in seconds: its start and its duration
    // (negative: to the end).
    double rangeStart() const { return startSeconds_; }
    double rangeDuration() const { return durationSeconds_; }
    // A pts of next()'s, in seconds of the file.
    double seconds(int64_t pts) const;

    // The next frame as RGBA (width x height x 4 bytes; null: kept
    // undecoded, as prime() does) and its timestamps
    // in the stream's time base, counted from the range's first frame;
    // false after the last. The packets of the other streams read on the
    // way go to `other`, those within the range only, shifted alike.
    bool next(uint8_t* rgba, int64_t* pts, int64_t* duration,
              const std::function<void(AVPacket*)>& other);
    // Frames that could not be decoded and were skipped (--skip-damaged).
    uint64_t skipped() const { return skipped_; }

private:
    void open(const VideoSourceChoice& choice);
    void seekToStart();
    void release();
    bool receive(uint8_t* rgba, int64_t* pts, int64_t* duration);
    bool keep(int64_t time);
    void convert(const AVFrame* frame, uint8_t* rgba);
    void damaged(int64_t pts, int error);
    std::string at(int64_t pts) const;
    void noteRead(const AVPacket& packet);
    void handOn(AVPacket* packet, const std::function<void(AVPacket*)>& other);
    void handOnWaiting(const std::function<void(AVPacket*)>& other);
    bool shift(AVPacket* packet) const;
    void readPastTheEnd(const std::function<void(AVPacket*)>& other);
    bool endedEarly() const;
    void checkEnd();

    std::string path_;
    std::string name_;
    VideoWarnings& warnings_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t lastPts_ = AV_NOPTS_VALUE;
    int64_t lastPacketPts_ = AV_NOPTS_VALUE;
    uint64_t skipped_ = 0;
    uint64_t frames_ = 0;  // handed on
    int scalerFormat_ = -1;
    int video_ = -1;
    bool skipDamaged_;
    bool ended_ = false;

    // The range, in the video stream's time base: frames from `first_`
    // (AV_NOPTS_VALUE: from the start) up to `last_` (excluded; INT64_MAX:
    // to the end). Its first frame's pts is `offset_`, taken off every
    // timestamp; until it is known the other streams' packets wait, as
    // they do while prime() holds the first frame.
    double startSeconds_ = 0;
    double durationSeconds_ = -1;
    int64_t first_ = AV_NOPTS_VALUE;
    int64_t last_ = INT64_MAX;
    int64_t offset_ = 0;
    int64_t heldPts_ = 0;
    int64_t heldDuration_ = 0;
    std::deque<AVPacket*> waiting_;
    bool offsetKnown_ = true;
    bool pastTheEnd_ = false;
    bool holding_ = false;  // prime(): every packet waits
    bool held_ = false;     // frame_ is the primed frame
    bool endChecked_ = false;

    // How far the file went, for telling an early end from the last frame:
    // the latest end of a packet read (microseconds), and whether the
    // demuxer met a cut packet or an error at the end.
    int64_t reached_ = AV_NOPTS_VALUE;
    int readError_ = 0;
    bool cutAtTheEnd_ = false;
};

#endif  // HOST_VIDEO_READER_H
