// The video module's side of VideoCodec.h: VideoReader and VideoWriter
// behind the interface the executable drives, and the module's one export.
// Nothing here installs a handler or touches the process's state: that is
// the executable's, once, for every command.
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "VideoCodec.h"
#include "VideoReader.h"
#include "VideoWriter.h"

namespace {

class EncodingSink final : public VideoFrameSink {
public:
    EncodingSink(VideoByteSink& bytes, const std::string& path, const VideoReader& input,
                 const VideoEncoderChoice& encoding, size_t slots, VideoWarnings& warnings)
        : writer_(bytes, path, input, encoding, slots, warnings),
          description_(writer_.description()) {}
    const char* description() const override { return description_.c_str(); }
    void prepare(size_t slot, const uint8_t* rgba) override { writer_.prepareFrame(slot, rgba); }
    void put(size_t slot, int64_t pts, int64_t duration) override {
        writer_.writeFrame(slot, pts, duration);
    }
    void finish() override { writer_.finish(); }
    VideoWriter& writer() { return writer_; }

private:
    VideoWriter writer_;
    std::string description_;
};

class DecodingSource final : public VideoFrameSource {
public:
    DecodingSource(const VideoSourceChoice& choice, VideoWarnings& warnings)
        : reader_(choice, warnings), warnings_(warnings) {}
    int width() const override { return reader_.width(); }
    int height() const override { return reader_.height(); }
    uint64_t expectedFrames() const override { return reader_.expectedFrames(); }
    bool deeperThan8Bits() const override { return reader_.deeperThan8Bits(); }
    void openDecoder() override {
        reader_.openDecoder();
        reader_.prime();
    }
    VideoFrameSink* openSink(VideoByteSink& bytes, const char* path,
                             const VideoEncoderChoice& encoding, size_t slots) override {
        auto sink =
            std::make_unique<EncodingSink>(bytes, path, reader_, encoding, slots, warnings_);
        muxer_ = &sink->writer();
        return sink.release();
    }
    bool next(uint8_t* rgba, int64_t* pts, int64_t* duration) override {
        return reader_.next(rgba, pts, duration, [this](AVPacket* packet) {
            // Before a sink is open there is nowhere to copy them to.
            if (muxer_ != nullptr) {
                muxer_->copyPacket(packet);
            }
        });
    }
    double seconds(int64_t pts) const override { return reader_.seconds(pts); }

private:
    VideoReader reader_;
    VideoWarnings& warnings_;
    VideoWriter* muxer_ = nullptr;
};

class FfmpegCodec final : public VideoCodec {
public:
    VideoFrameSource* openSource(const VideoSourceChoice& choice,
                                 VideoWarnings& warnings) const override {
        // FFmpeg's own messages would be lines of their own; ours name the
        // file and the reason.
        av_log_set_level(AV_LOG_QUIET);
        return new DecodingSource(choice, warnings);
    }
};

const FfmpegCodec kCodec;
const VideoModule kModule{kVideoModuleVersion, sizeof(VideoModule), &kCodec};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VideoModule* filterHostVideoModule() {
    return &kModule;
}
