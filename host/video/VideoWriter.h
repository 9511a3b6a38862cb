#ifndef HOST_VIDEO_WRITER_H
#define HOST_VIDEO_WRITER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "VideoCodec.h"
#include "VideoReader.h"

// A video file written from a VideoReader's: the filtered RGBA frames turned
// back to the input's pixel format (where the encoder takes it), matrix and
// range, encoded and muxed with every other stream's packets as they came,
// the container's metadata and chapters and each stream's side data (its
// rotation), aspect ratio, colour tags and timestamps kept. The bytes go to
// a VideoByteSink, the executable's output file, which commits them once
// finish() is done; an output that cannot seek (a FIFO, a pipe) gets a
// fragmented MP4 or MOV, which needs no going back. Every failure throws
// HostError naming the output.
class VideoWriter {
public:
    // `slots`: the frames that may be between prepareFrame and writeFrame
    // at once, each with a buffer and a conversion of its own.
    VideoWriter(VideoByteSink& bytes, const std::string& path, const VideoReader& input,
                const VideoEncoderChoice& encoding, size_t slots);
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
    void openScaler(const AVCodecParameters& in, AVPixelFormat format);
    void addStreams(const VideoReader& input);
    void openOutput();
    void drainEncoder();
    void mux(AVPacket* packet);
    [[noreturn]] void fail(const std::string& what, int error);
    void release();

    friend int writeVideoBytes(void* opaque, uint8_t* bytes, int size);
    friend int64_t seekVideoBytes(void* opaque, int64_t offset, int whence);

    VideoByteSink& bytes_;
    std::string path_;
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
    std::map<int64_t, int64_t> durations_;  // by pts, until encoded
    std::mutex muxing_;
};

#endif  // HOST_VIDEO_WRITER_H
