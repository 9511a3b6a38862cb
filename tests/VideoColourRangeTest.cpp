// A video's colour range as filter-host video reads and writes it: a clip
// tagged full range is read as full range whatever its pixel format says
// (plain yuv420p, not only the yuvj formats), and the output's container
// carries the input's range, not only the encoder's bitstream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "FilterHostTest.h"
#include "SepiaMatrix.h"
#include "VideoClips.h"

namespace {

// The range `path`'s container says of its video stream, as read from its
// header alone: avformat_find_stream_info would take the decoder's word
// from the bitstream in its place.
AVColorRange containerRange(const std::string& path) {
    AVFormatContext* format = nullptr;
    checkAv(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            range = format->streams[i]->codecpar->color_range;
            break;
        }
    }
    avformat_close_input(&format);
    return range;
}

// The share of `output`'s pixels more than 8 steps from the sepia of
// `input`'s: the conversions' rounding and 4:2:0's chroma put 3% of them
// there, a range taken for the other puts 40% and more.
double shareOff(const Image& input, const Image& output) {
    int off = 0;
    for (int y = 0; y < input.height; ++y) {
        for (int x = 0; x < input.width; ++x) {
            const Rgba want = expectedSepia(at(input, x, y));
            const Rgba got = at(output, x, y);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(want[c] - got[c]) > 8) {
                    ++off;
                    break;
                }
            }
        }
    }
    return static_cast<double>(off) / (input.width * input.height);
}

class VideoColourRangeTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out) const {
        return runHost({"video", SEPIA_LIBRARY_PATH, in, out, "--codec", "libx264", "--crf", "0"});
    }
};

struct RangeCase {
    const char* name;
    const char* in;
    const char* encoder;
    const char* out;
    AVColorRange range;
};

// FFV1 is the clip whose decoded format is plain yuv420p whatever its range.
const RangeCase kRangeCases[] = {
    {"FFV1 full range in Matroska", "in.mkv", "ffv1", "out.mkv", AVCOL_RANGE_JPEG},
    {"FFV1 full range, Matroska to MP4", "in.mkv", "ffv1", "out.mp4", AVCOL_RANGE_JPEG},
    {"FFV1 limited range in Matroska", "in.mkv", "ffv1", "out.mkv", AVCOL_RANGE_MPEG},
    {"H.264 full range in MP4", "in.mp4", "libx264", "out.mp4", AVCOL_RANGE_JPEG},
};

// The clip's pixels are painted over the whole of its range: read as
// the other range, its darkest and brightest pixels are clipped on the way
// in and come out some 16 steps off, while the middle of the scale goes
// back as it came and an overall measure hardly moves.
TEST_F(VideoColourRangeTest, TheTaggedRangeIsTheRangeRead) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.name);
        ClipRecipe recipe;
        recipe.file = c.in;
        recipe.range = c.range;
        recipe.encoder = c.encoder;
        makeClip(path(c.in), recipe);
        const ClipContents before = readClip(path(c.in));
        ASSERT_EQ(before.range, c.range);

        const ProcessResult r = video(path(c.in), path(c.out));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const ClipContents after = readClip(path(c.out));
        ASSERT_EQ(after.frames.size(), before.frames.size());
        for (size_t i = 0; i < before.frames.size(); ++i) {
            EXPECT_LT(shareOff(before.frames[i], after.frames[i]), 0.1) << "frame " << i;
        }
        std::filesystem::remove(path(c.out));
    }
}

// Matroska keeps the range in its own header; a reader that takes the
// container's word, as a player may, must find it there too.
TEST_F(VideoColourRangeTest, TheOutputsContainerIsTaggedWithTheInputsRange) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.name);
        ClipRecipe recipe;
        recipe.file = c.in;
        recipe.range = c.range;
        recipe.encoder = c.encoder;
        makeClip(path(c.in), recipe);
        ASSERT_EQ(readClip(path(c.in)).range, c.range);

        const ProcessResult r = video(path(c.in), path("out.mkv"));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const AVColorRange tagged = containerRange(path("out.mkv"));
        EXPECT_EQ(tagged, c.range) << av_color_range_name(tagged);
        std::filesystem::remove(path("out.mkv"));
    }
}

}  // namespace
