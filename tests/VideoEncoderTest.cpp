// filter-host video's encoders: HDR10's mastering display and light
// levels reach the output's stream and, through x265's own options, its
// SEI; x265 says nothing unless --verbose; a refused setting is named with
// its value; no encoder prints on a job that goes well; AVI's header has
// the clip's rate and frame count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "FilterHostTest.h"
#include "VideoClips.h"

namespace {

class VideoEncoderTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out,
                        const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"video", SEPIA_LIBRARY_PATH, in, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(args);
    }
    static size_t countOf(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
            ++count;
        }
        return count;
    }
};

void expectTags(const HdrTags& got, const HdrTags& want, const char* where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(got.peakNits, want.peakNits);
    EXPECT_EQ(got.maxCll, want.maxCll);
    EXPECT_EQ(got.maxFall, want.maxFall);
}

TEST_F(VideoEncoderTest, HdrTenMetadataReachesTheOutput) {
    const HdrTags tags{1000, 800, 300};
    // The last in its SEI alone, as x265 writes it: its frames say it.
    for (const char* file : {"in.mp4", "in.mkv", "sei.mkv"}) {
        SCOPED_TRACE(file);
        const bool seiOnly = file[0] == 's';
        makeHdrClip(path(file), tags, seiOnly);
        const HdrFound in = readHdr(path(file));
        expectTags(in.stream, seiOnly ? HdrTags{} : tags, "the clip's stream");
        expectTags(in.frame, tags, "the clip's SEI");
        const std::string out = path(std::string("out-") + file);
        const ProcessResult r = video(path(file), out, {"--progress"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("libx265 yuv420p10le"), std::string::npos) << r.err;
        const HdrFound found = readHdr(out);
        expectTags(found.stream, tags, "the output's stream");
        expectTags(found.frame, tags, "the output's SEI, from x265");
        // x265's own lines only with --verbose.
        EXPECT_EQ(countOf(r.err, "x265 [info]"), 0U) << r.err;
    }
    const ProcessResult verbose = video(path("in.mkv"), path("loud.mkv"), {"--verbose"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_GT(countOf(verbose.err, "x265 [info]"), 3U) << verbose.err;
}

// Each library encoder this FFmpeg has, some of which print on their own
// (x265, SVT-AV1): a job that goes well says nothing.
TEST_F(VideoEncoderTest, EveryEncoderIsQuietOnAJobThatGoesWell) {
    // SVT-AV1 takes nothing under 64 rows.
    const ProcessResult made =
        runProcess({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=128x96:rate=10", "-t", "0.5", "-c:v", "ffv1", path("in.mkv")},
                   {}, path(""));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* codec : {"libx264", "libx265", "libvpx-vp9", "libaom-av1", "libsvtav1",
                              "librav1e", "libtheora", "libxvid"}) {
        if (avcodec_find_encoder_by_name(codec) == nullptr) {
            continue;
        }
        SCOPED_TRACE(codec);
        const std::string out = path(std::string("out-") + codec + ".mkv");
        const ProcessResult r = video(path("in.mkv"), out, {"--codec", codec});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(VideoEncoderTest, ARefusedSettingIsNamedWithItsValue) {
    makeClip(path("in.mp4"), {});
    const struct {
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {{"--codec", "libx265", "--preset", "bogus"},
         "filter-host: cannot encode with libx265: --preset bogus is not one it takes\n"},
        {{"--preset", "bogus"},
         "filter-host: cannot encode with libx264: --preset bogus is not one it takes\n"},
        {{"--codec", "libx265", "--crf", "60"},
         "filter-host: cannot encode with libx265: --crf 60 is not one it takes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult r = video(path("in.mp4"), path("out.mp4"), c.extra);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
    }
}

TEST_F(VideoEncoderTest, AnAviHeaderHasTheClipsRateAndFrames) {
    ClipRecipe recipe;  // 6 frames at 30 a second, in 1/90000
    makeClip(path("in.mp4"), recipe);
    const ProcessResult r = video(path("in.mp4"), path("out.avi"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    AVFormatContext* format = nullptr;
    checkAv(avformat_open_input(&format, path("out.avi").c_str(), nullptr, nullptr), "open");
    checkAv(avformat_find_stream_info(format, nullptr), "info");
    const AVStream* stream = format->streams[0];
    EXPECT_EQ(av_cmp_q(stream->avg_frame_rate, AVRational{30, 1}), 0)
        << stream->avg_frame_rate.num << "/" << stream->avg_frame_rate.den;
    EXPECT_EQ(stream->nb_frames, 6);
    avformat_close_input(&format);
    EXPECT_EQ(readClip(path("out.avi")).frames.size(), 6U);
}

}  // namespace
