// filter-host video's --start and --duration, and standard input as IN:
// the range starts at the first frame from --start on, its timestamps from
// 0, the sound cut alike; a pipe, which cannot seek, is read through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "VideoClips.h"

namespace {

class VideoRangeTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out,
                        const std::vector<std::string>& extra,
                        const std::string& stdinPath = "/dev/null") const {
        std::vector<std::string> args{"video",   SEPIA_LIBRARY_PATH, in,      out,
                                      "--codec", "libx264",          "--crf", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(args, {}, stdinPath);
    }
};

// A second at 30 frames a second, and a second of sound.
ClipRecipe secondClip(const char* file) {
    ClipRecipe recipe;
    recipe.file = file;
    recipe.pts.clear();
    for (int i = 0; i < 30; ++i) {
        recipe.pts.push_back(int64_t{i} * 3000);
    }
    recipe.sound = true;
    recipe.soundSeconds = 1.0;
    return recipe;
}

TEST_F(VideoRangeTest, ARangeStartsAtItsFirstFrameAndTheSoundWithIt) {
    const struct { const char* file; } cases[] = {{"in.mp4"}, {"in.mkv"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        makeClip(path(c.file), secondClip(c.file));
        const std::string suffix = std::string(c.file).substr(2);
        const std::string whole = path("whole" + suffix);
        const std::string part = path("part" + suffix);
        ASSERT_EQ(video(path(c.file), whole, {}).exitCode, 0);
        // 0.49 s lies between frames 14 and 15; 0.3 s on, 0.79 s, between
        // frames 23 and 24.
        const ProcessResult r = video(path(c.file), part, {"--start", "0.49", "--duration", "0.3"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const ClipContents all = readClip(whole);
        const ClipContents cut = readClip(part);
        ASSERT_EQ(all.frames.size(), 30U);
        ASSERT_EQ(cut.frames.size(), 9U);
        for (size_t i = 0; i < cut.frames.size(); ++i) {
            EXPECT_EQ(cut.frames[i].rgba, all.frames[15 + i].rgba) << "frame " << i;
            EXPECT_NEAR(static_cast<double>(cut.frameTimes[i]),
                        static_cast<double>(all.frameTimes[15 + i] - all.frameTimes[15]), 1000.0)
                << "frame " << i;
        }
        EXPECT_EQ(cut.frameTimes[0], 0);
        ASSERT_EQ(cut.types.size(), 2U);
        const std::vector<Packet>& sound = cut.packets[1];
        ASSERT_FALSE(sound.empty());
        // AAC's packets are 1024 samples, 21 ms at 48 kHz: the sound starts
        // within one of the picture, and ends within one of the range.
        EXPECT_GE(sound.front().pts, 0);
        EXPECT_LT(sound.front().pts, 22000);
        EXPECT_LT(sound.back().pts, 300000);
        EXPECT_GT(sound.back().pts, 300000 - 2 * 22000);
    }
}

TEST_F(VideoRangeTest, StandardInputIsReadAsAPipe) {
    makeClip(path("in.mkv"), secondClip("in.mkv"));
    const ProcessResult r = video("-", path("out.mkv"), {}, path("in.mkv"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ClipContents out = readClip(path("out.mkv"));
    EXPECT_EQ(out.frames.size(), 30U);
    EXPECT_EQ(readClip(path("in.mkv")).packets[1], out.packets[1]) << "the sound as it was";

    const ProcessResult ranged =
        video("-", path("part.mkv"), {"--start", "0.49", "--duration", "0.3"}, path("in.mkv"));
    ASSERT_EQ(ranged.exitCode, 0) << ranged.err;
    EXPECT_EQ(readClip(path("part.mkv")).frames.size(), 9U);

    const ProcessResult empty = video("-", path("none.mkv"), {});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_NE(empty.err.find("filter-host: cannot read standard input: "), std::string::npos)
        << empty.err;
}

TEST_F(VideoRangeTest, AStartPastTheEndGivesOneLine) {
    makeClip(path("in.mkv"), secondClip("in.mkv"));
    const ProcessResult r = video(path("in.mkv"), path("out.mkv"), {"--start", "5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("filter-host: cannot filter " + path("in.mkv") +
                         ": it has no frame from 5.00 s on (--start)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.mkv")));
}

}  // namespace
