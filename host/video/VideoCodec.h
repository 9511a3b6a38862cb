#ifndef HOST_VIDEO_CODEC_H
#define HOST_VIDEO_CODEC_H

#include <cstddef>
#include <cstdint>

// What filter-host-video.so, the video module, gives filter-host: FFmpeg,
// and nothing else. FFmpeg's libraries (well over a hundred with what they
// link) load with the module, which `video` alone opens, so the other
// commands start in a fraction of the time. The executable keeps everything
// of its own: the workers, the frame pipeline, the output file, its signal
// handlers and crash report. The module decodes a video file's frames to
// RGBA and encodes and muxes the filtered ones, and reaches the executable
// only through the classes below, which each side implements for the
// other; it links nothing of the host's core, so there is one copy of it,
// the executable's.
//
// Both sides are built together, but a module from another build may lie
// beside filter-host: the entry's VideoModule says which interface it
// implements, and filter-host refuses a module of another version or size.
// Strings cross as const char*, and the module's failures as exceptions
// derived from std::exception whose what() is the line for the user
// (without "filter-host: "); the executable catches them as std::exception
// only, never by a class of the module's.

// Where the muxer's bytes go: the executable's output file. None of its
// functions throws.
class VideoByteSink {
public:
    // All of `bytes`; false when they could not be written, error() then
    // saying why.
    virtual bool write(const uint8_t* bytes, size_t size) = 0;
    // As lseek(2): the new offset, or a negative errno.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    // False for a pipe, a FIFO, a terminal: the muxer must not go back.
    virtual bool canSeek() = 0;
    // The last failure's line, naming the output.
    virtual const char* error() const = 0;

protected:
    ~VideoByteSink() = default;
};

// Lines for the user that do not stop the run; the executable prefixes and
// prints them. Called from whichever thread reads the frames.
class VideoWarnings {
public:
    virtual void warn(const char* line) = 0;

protected:
    ~VideoWarnings() = default;
};

// The encoder and the streams asked for; empty strings and a negative crf:
// the default.
struct VideoEncoderChoice {
    const char* codec = "";
    int crf = -1;
    const char* bitrate = "";
    const char* preset = "";
    const char* audioCodec = "";  // the sound re-encoded with it
    bool audio = true;            // false: the sound left out
    bool subtitles = true;        // false: the subtitles left out
    bool verbose = false;         // the encoders' own lines on stderr
};

// The file read and the part of it. `path` "-" is standard input.
struct VideoSourceChoice {
    const char* path = "";
    int stream = -1;  // the video stream to filter; -1: the first
    // Frames that cannot be decoded, and a file that ends before the time
    // it declares, written as far as they go instead of failing the run.
    bool skipDamaged = false;
    double start = 0;      // seconds from the file's start
    double duration = -1;  // seconds; negative: to the end
};

// The filtered frames turned back to the input's pixel format (where the
// encoder takes it), matrix and range, encoded and muxed with the input's
// other streams, metadata, chapters, side data (HDR10's too), aspect ratio,
// colour tags and timestamps; a stream the container cannot hold left out
// or, sound, re-encoded, each said to the source's warnings. Every failure
// throws, naming the output.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    // "libx264 yuv420p", for the summary; lives as long as the sink.
    virtual const char* description() const = 0;
    // An RGBA frame converted for the encoder in `slot`: from any thread,
    // frames of different slots side by side.
    virtual void prepare(size_t slot, const uint8_t* rgba) = 0;
    // The frame in `slot` encoded with the input's timestamps, in order,
    // from one thread at a time.
    virtual void put(size_t slot, int64_t pts, int64_t duration) = 0;
    // The encoder's last frames and the trailer written, and flushed to
    // the byte sink, which the caller then commits.
    virtual void finish() = 0;
};

// A video file's video stream decoded into RGBA frames. Every failure
// throws, naming the file.
class VideoFrameSource {
public:
    virtual ~VideoFrameSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The frames the container says it holds, or 0.
    virtual uint64_t expectedFrames() const = 0;
    // Whether frames lose bits on their way to RGBA.
    virtual bool deeperThan8Bits() const = 0;
    // The decoder, which starts threads of its own: call it after the
    // process has forked whatever it forks.
    virtual void openDecoder() = 0;
    // The file written from this one to `bytes`, `path` naming it in
    // errors and choosing its container; `slots` frames may be between
    // prepare and put at once. The packets of this file's other streams
    // go to it from then on. The source must outlive it, and `bytes` too.
    virtual VideoFrameSink* openSink(VideoByteSink& bytes, const char* path,
                                     const VideoEncoderChoice& encoding, size_t slots) = 0;
    // The next frame as RGBA (width x height x 4 bytes) and its timestamps
    // in the stream's time base, counted from the start asked for; false
    // after the last. A file that ends early throws, or with skipDamaged
    // says so to the warnings and ends.
    virtual bool next(uint8_t* rgba, int64_t* pts, int64_t* duration) = 0;
    // `pts` of next() in seconds of the file; from any thread.
    virtual double seconds(int64_t pts) const = 0;
};

class VideoCodec {
public:
    // The file opened and its streams read, no decoder yet. The frames
    // and the end left out (skipDamaged) are said to `warnings`, which
    // must outlive the source.
    virtual VideoFrameSource* openSource(const VideoSourceChoice& choice,
                                         VideoWarnings& warnings) const = 0;

protected:
    ~VideoCodec() = default;
};

// What the entry returns; checked before `codec` is touched.
struct VideoModule {
    uint32_t version;
    uint32_t size;  // sizeof(VideoModule)
    const VideoCodec* codec;
};

// Raised with any change to the classes above.
constexpr uint32_t kVideoModuleVersion = 2;

// The module's file name, and its one export.
constexpr const char* kVideoModuleName = "filter-host-video.so";
constexpr const char* kVideoModuleEntry = "filterHostVideoModule";
extern "C" {
using VideoModuleEntry = const VideoModule* (*)();
}

#endif  // HOST_VIDEO_CODEC_H
