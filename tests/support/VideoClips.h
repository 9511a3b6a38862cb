#ifndef SEPIA_TESTS_SUPPORT_VIDEO_CLIPS_H
#define SEPIA_TESTS_SUPPORT_VIDEO_CLIPS_H

// Clips made and read back with FFmpeg's libraries, for the tests of
// filter-host video: what goes in is known to the pixel, and what comes out
// is read as a player would.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Image.h"

constexpr int kClipWidth = 64;
constexpr int kClipHeight = 48;

struct ClipRecipe {
    const char* file = "in.mp4";
    AVColorSpace space = AVCOL_SPC_BT709;
    AVColorRange range = AVCOL_RANGE_MPEG;
    AVRational timeBase{1, 90000};
    std::vector<int64_t> pts{0, 3000, 6000, 9000, 12000, 15000};
    double rotation = 0;  // degrees, as a display matrix
    bool sound = false;
    bool subtitles = false;
    bool data = false;  // a stream of bin_data packets, as a phone's MP4 carries
    double soundSeconds = 0.2;
    // Lossless either way; FFmpeg's H.264 decoder calls a full range
    // yuvj420p, its FFV1 decoder yuv420p with the container's range.
    const char* encoder = "libx264";
};

// Throws, naming `what`, when an FFmpeg call failed.
void checkAv(int error, const char* what);

// A kClipWidth x kClipHeight clip of lossless H.264 (the frames are exactly
// the pixels painted), with AAC sound, 3GPP text subtitles and a data
// stream where asked.
void makeClip(const std::string& path, const ClipRecipe& recipe);

// HDR10's metadata as a test sets and reads it: the mastering display's
// peak luminance in cd/m2 (0: none) and the content's light levels.
struct HdrTags {
    int peakNits = 0;
    unsigned maxCll = 0;
    unsigned maxFall = 0;
};

// A clip of 10-bit HEVC (libx265, yuv420p10le, BT.2020 and PQ tags) whose
// SEI carries `tags`, and its stream too unless `seiOnly`.
void makeHdrClip(const std::string& path, const HdrTags& tags, bool seiOnly = false);

// What `path`'s video stream says of HDR10 (its side data), and what its
// first decoded frame says.
struct HdrFound {
    HdrTags stream;
    HdrTags frame;
};
HdrFound readHdr(const std::string& path);

struct Packet {
    int64_t pts;  // in microseconds
    std::vector<uint8_t> data;
    bool operator==(const Packet& other) const { return pts == other.pts && data == other.data; }
};

// What the tests compare of a file: each stream's packets (for those that
// are copied), the video's frames as RGBA and its frame times.
struct ClipContents {
    std::vector<std::vector<Packet>> packets;  // by stream
    std::vector<AVMediaType> types;
    std::vector<Image> frames;
    std::vector<int64_t> frameTimes;  // microseconds, exactly as rational
    std::vector<AVRational> frameTimesExact;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    double rotation = 0;
};

// Decoded with the matrix and range `clip` is tagged with.
ClipContents readClip(const std::string& path);

// What decodeVideo hands on: the file, its first video stream and the
// decoder it opened for it.
struct OpenClip {
    AVFormatContext* format = nullptr;
    int video = -1;
    AVCodecContext* decoder = nullptr;
};

// Every packet of `path` to `packet` in the order read, every frame of its
// first video stream decoded to `frame`; `opened` is called once, before
// either. Everything is freed on return.
void decodeVideo(const std::string& path, const std::function<void(const OpenClip&)>& opened,
                 const std::function<void(const OpenClip&, const AVPacket&)>& packet,
                 const std::function<void(const OpenClip&, const AVFrame&)>& frame);

// MP4's muxer fills the gaps between subtitles with empty samples of its
// own (two bytes of zero length), more of them when the samples it is given
// already hold its fillers: what the streams say is the rest.
std::vector<Packet> withoutFillers(const std::vector<Packet>& packets);

#endif  // SEPIA_TESTS_SUPPORT_VIDEO_CLIPS_H
