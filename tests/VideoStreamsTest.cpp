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
