#ifndef HOST_VIDEO_WRITER_H
#define HOST_VIDEO_WRITER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
#include <libswscale/swscale.h>
}

#include "AudioTranscoder.h"
#include "VideoCodec.h"
#include "VideoReader.h"

// An option for the encoder, and the command line's flag that asked for it
// (empty: the host's own choice).
struct EncoderSetting {
    std::string key;
    std::string value;
    std::string flag;
};

// Whether `container` can hold `id`; a muxer that cannot tell is taken at
// its word when the header is written.
inline bool containerTakes(const AVOutputFormat* container, AVCodecID id) {
    return avformat_query_codec(container, id, FF_COMPLIANCE_NORMAL) != 0;
}

// HDR10's mastering display and content light levels of the video: the
// stream's, else its first frame's (from the SEI of HEVC); null where it
// has none.
struct HdrMetadata {
    const AVMasteringDisplayMetadata* display = nullptr;
    const AVContentLightMetadata* light = nullptr;
};
HdrMetadata hdrOf(const VideoReader& input);

// An encoder of this id that runs on the CPU, or null.
const AVCodec* softwareEncoder(AVCodecID id);

// A video file written from a VideoReader's: the filtered RGBA frames turned
// back to the input's pixel format (where the encoder takes it), matrix and
// range, encoded and muxed with every other stream's packets as they came,
// the container's metadata and chapters and each stream's side data (its
// rotation, HDR10's mastering display and light levels), aspect ratio,
// colour tags and timestamps kept. A stream the container cannot hold is
// left out, sound it cannot hold re-encoded, each said to the warnings. The bytes go to
// a VideoByteSink, the executable's output file, which commits them once
// finish() is done; an output that cannot seek (a FIFO, a pipe) gets a
// fragmented MP4 or MOV, which needs no going back. Every failure throws
// HostError naming the output.
class VideoWriter {
public:
    // `slots`: the frames that may be between prepareFrame and writeFrame
    // at once, each with a buffer and a conversion of its own.
    VideoWriter(VideoByteSink& bytes, const std::string& path, const VideoReader& input,
                const VideoEncoderChoice& encoding, size_t slots, VideoWarnings& warnings);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // "libx264 yuv420p", for the summary.
    std::string description() const;

    // A filtered frame turned back into the encoder's pixel format in
    // `slot`: from any thread, frames of different slots side by side.
    void prepareFrame(size_t slot, const uint8_t* rgba);
    // The frame in `slot` encoded, with the timestamps the input gave it,
    // in order, from one thread at a time.
    void writeFrame(size_t slot, int64_t pts, int64_t duration);
    // A packet of another input stream, as read; from any thread.
    void copyPacket(AVPacket* packet);
    // The encoder's last frames and the trailer, flushed to the byte sink.
    void finish();

private:
    void chooseFormat(const VideoReader& input);
    const AVCodec* chooseEncoder(const std::string& name, AVCodecID input) const;
    void openEncoder(const VideoReader& input, const VideoEncoderChoice& encoding);
    void configure(AVCodecContext* encoder, const VideoReader& input) const;
    void apply(AVCodecContext* encoder, const std::vector<EncoderSetting>& settings,
               const EncoderSetting* without) const;
    [[noreturn]] void refused(const AVCodec& codec, const VideoReader& input,
                              const std::vector<EncoderSetting>& settings, int error) const;
    void openScaler(const AVCodecParameters& in, AVPixelFormat format);
    void addStreams(const VideoReader& input, const VideoEncoderChoice& encoding);
    // Whether to write `from`, and with which encoder if it is sound to
    // re-encode (else null: copied).
    bool keepStream(const AVStream& from, const VideoEncoderChoice& encoding,
                    const AVCodec** audio) const;
    void addChapters(const VideoReader& input);
    void openOutput();
    void drainEncoder();
    void mux(AVPacket* packet);
    [[noreturn]] void fail(const std::string& what, int error);
    void release();

    friend int writeVideoBytes(void* opaque, uint8_t* bytes, int size);
    friend int64_t seekVideoBytes(void* opaque, int64_t offset, int whence);

    VideoByteSink& bytes_;
    std::string path_;
    VideoWarnings& warnings_;
    std::string ioError_;
    const AVOutputFormat* container_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    std::vector<AVFrame*> frames_;  // a slot each
    std::vector<SwsContext*> scalers_;
    AVPacket* packet_ = nullptr;
    int videoOut_ = -1;
    std::vector<int> streamMap_;  // input stream -> output stream, or -1
    std::vector<AVRational> inputTimeBases_;
    std::vector<std::unique_ptr<AudioTranscoder>> transcoders_;  // by input stream
    // The frames' timestamps go from the input's time base to the
    // encoder's, which is 1/rate for a container without timestamps of its
    // own (AVI), and stay increasing.
    AVRational frameBase_{1, 1};
    int64_t lastFramePts_ = AV_NOPTS_VALUE;
    std::map<int64_t, int64_t> durations_;  // by pts, until encoded
    std::mutex muxing_;
};

#endif  // HOST_VIDEO_WRITER_H
