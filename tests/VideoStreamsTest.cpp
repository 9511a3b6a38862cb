// filter-host video's streams as ffmpeg's default mapping makes them: a
// stream the output's container cannot hold is left out with a line that
// names it, sound it cannot hold is re-encoded to the container's own codec
// with a line, and --no-audio, --no-subtitles and --audio-codec choose.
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

// The codec of each stream of `path`, in order.
std::vector<std::string> codecsOf(const std::string& path) {
    AVFormatContext* format = nullptr;
    checkAv(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    checkAv(avformat_find_stream_info(format, nullptr), "info");
    std::vector<std::string> codecs;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        codecs.emplace_back(avcodec_get_name(format->streams[i]->codecpar->codec_id));
    }
    avformat_close_input(&format);
    return codecs;
}

class VideoStreamsTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out,
                        const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"video", SEPIA_LIBRARY_PATH, in, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(args);
    }
    static std::vector<std::string> hostLines(const std::string& err) {
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(err)) {
            if (line.rfind("filter-host: ", 0) == 0) {
                lines.push_back(line.substr(13));
            }
        }
        return lines;
    }
};

TEST_F(VideoStreamsTest, StreamsTheContainerCannotHoldAreLeftOutOrReEncoded) {
    ClipRecipe everything;
    everything.sound = true;
    everything.subtitles = true;
    everything.data = true;
    makeClip(path("in.mp4"), everything);
    ASSERT_EQ(codecsOf(path("in.mp4")),
              (std::vector<std::string>{"h264", "aac", "mov_text", "bin_data"}));
    const struct {
        const char* out;
        std::vector<std::string> extra;
        std::vector<std::string> codecs;
        std::vector<std::string> lines;
    } cases[] = {
        {"out.mov",
         {},
         {"h264", "aac", "mov_text"},
         {"left out stream 3 (bin_data): a mov file cannot hold it"}},
        {"out.mkv",
         {},
         {"h264", "aac"},
         {"left out stream 2 (mov_text): a matroska file cannot hold it",
          "left out stream 3 (bin_data): a matroska file cannot hold it"}},
        {"out.webm",
         {},
         {"vp9", "opus"},
         {"re-encoded stream 1 (aac) to opus: a webm file cannot hold aac",
          "left out stream 2 (mov_text): a webm file cannot hold it",
          "left out stream 3 (bin_data): a webm file cannot hold it"}},
        {"asked.mp4", {"--no-audio", "--no-subtitles"}, {"h264", "bin_data"}, {}},
        {"asked.mkv",
         {"--audio-codec", "libopus", "--no-subtitles"},
         {"h264", "opus"},
         {"left out stream 3 (bin_data): a matroska file cannot hold it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const ProcessResult r = video(path("in.mp4"), path(c.out), c.extra);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(hostLines(r.err), c.lines) << r.err;
        EXPECT_EQ(codecsOf(path(c.out)), c.codecs);
        EXPECT_EQ(readClip(path(c.out)).frames.size(), everything.pts.size());
    }
}

// The sound re-encoded is as long as it was, and starts where it did.
TEST_F(VideoStreamsTest, ReEncodedSoundKeepsItsTime) {
    ClipRecipe recipe;
    recipe.sound = true;
    makeClip(path("in.mp4"), recipe);
    const ProcessResult r = video(path("in.mp4"), path("out.webm"), {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ClipContents before = readClip(path("in.mp4"));
    const ClipContents after = readClip(path("out.webm"));
    ASSERT_EQ(after.types.size(), 2U);
    ASSERT_FALSE(after.packets[1].empty());
    const auto span = [](const std::vector<Packet>& packets) {
        return packets.back().pts - packets.front().pts;
    };
    EXPECT_NEAR(static_cast<double>(after.packets[1].front().pts),
                static_cast<double>(before.packets[1].front().pts), 25000.0);
    EXPECT_NEAR(static_cast<double>(span(after.packets[1])),
                static_cast<double>(span(before.packets[1])), 30000.0);
}

// Copied sound keeps its times in seconds when the output's container
// keeps them in another time base: MP4 counts AAC in samples (1/48000),
// Matroska in milliseconds.
TEST_F(VideoStreamsTest, CopiedSoundKeepsItsTimesAcrossTimeBases) {
    const struct {
        const char* in;
        const char* out;
        int outBase;  // the output's sound time base, 1/outBase s
    } cases[] = {{"in.mp4", "out.mkv", 1000}, {"in.mkv", "out.mp4", 48000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " to " + c.out);
        ClipRecipe recipe;
        recipe.file = c.in;
        recipe.sound = true;
        makeClip(path(c.in), recipe);
        const ProcessResult r = video(path(c.in), path(c.out), {});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        AVFormatContext* format = nullptr;
        checkAv(avformat_open_input(&format, path(c.out).c_str(), nullptr, nullptr), "open");
        ASSERT_EQ(format->nb_streams, 2U);
        const AVRational base = format->streams[1]->time_base;
        avformat_close_input(&format);
        ASSERT_EQ(av_cmp_q(base, AVRational{1, c.outBase}), 0) << base.num << "/" << base.den;

        const std::vector<Packet> before = readClip(path(c.in)).packets[1];
        const std::vector<Packet> after = readClip(path(c.out)).packets[1];
        ASSERT_EQ(after.size(), before.size());
        ASSERT_FALSE(before.empty());
        EXPECT_GT(before.back().pts - before.front().pts, 100000) << "a tenth of a second";
        // MP4's edit list starts AAC one packet early, where Matroska starts
        // at 0: the sound may move by that packet as a whole, and no more.
        EXPECT_NEAR(static_cast<double>(after.front().pts), static_cast<double>(before.front().pts),
                    22000.0);
        for (size_t i = 0; i < before.size(); ++i) {
            // Milliseconds round a time by half of one at most.
            EXPECT_NEAR(static_cast<double>(after[i].pts - after.front().pts),
                        static_cast<double>(before[i].pts - before.front().pts), 1000.0)
                << "packet " << i;
            EXPECT_EQ(after[i].data, before[i].data) << "packet " << i;
        }
    }
}

TEST_F(VideoStreamsTest, AnAudioEncoderThatIsNoneGivesOneLine) {
    ClipRecipe recipe;
    recipe.sound = true;
    makeClip(path("in.mp4"), recipe);
    const ProcessResult r = video(path("in.mp4"), path("out.mp4"), {"--audio-codec", "nosuch"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(hostLines(r.err),
              (std::vector<std::string>{"there is no audio encoder nosuch in this FFmpeg"}));
    EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
}

}  // namespace
