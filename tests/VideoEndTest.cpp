// filter-host video on a file that ends before the time its header
// declares, as a download cut short does: it fails with where it ended and
// writes nothing, unless --skip-damaged, which writes what there is and
// says so in one line. A whole file whose sound outlasts its picture is no
// such file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "PictureFiles.h"
#include "VideoClips.h"

namespace {

class VideoEndTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out,
                        const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"video", SEPIA_LIBRARY_PATH, in, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(args);
    }
    // The host's lines: those starting "filter-host: ".
    static std::vector<std::string> hostLines(const std::string& err) {
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(err)) {
            if (line.rfind("filter-host: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

// 57 frames at 30 a second, with sound as long.
ClipRecipe longClip(const char* file) {
    ClipRecipe recipe;
    recipe.file = file;
    recipe.timeBase = {1, 1000};
    recipe.pts.clear();
    for (int i = 0; i < 57; ++i) {
        recipe.pts.push_back(int64_t{i} * 1000 / 30);
    }
    recipe.sound = true;
    recipe.soundSeconds = 1.9;
    return recipe;
}

TEST_F(VideoEndTest, AFileCutShortFailsWithItsTimesUnlessSkipped) {
    makeClip(path("whole.mkv"), longClip("whole.mkv"));
    const std::vector<uint8_t> whole = readBytes(path("whole.mkv"));
    // As `head -c`: the first quarter of the bytes, the header's duration
    // still 1.9 s.
    writeBytes(
        path("cut.mkv"),
        std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 4)));

    const ProcessResult failed = video(path("cut.mkv"), path("out.mkv"));
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    const std::vector<std::string> lines = hostLines(failed.err);
    ASSERT_EQ(lines.size(), 1U) << failed.err;
    EXPECT_NE(lines[0].find(path("cut.mkv") + " ended at 0."), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" s of 1.9"), std::string::npos) << lines[0];
    // Matroska's header holds no count of frames: 1.9 s at 30 a second.
    EXPECT_NE(lines[0].find(" of 5"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" frames; nothing written (--skip-damaged writes what there is)"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(std::filesystem::exists(path("out.mkv")));

    const ProcessResult skipped = video(path("cut.mkv"), path("out.mkv"), {"--skip-damaged"});
    ASSERT_EQ(skipped.exitCode, 0) << skipped.err;
    const std::vector<std::string> said = hostLines(skipped.err);
    ASSERT_EQ(said.size(), 1U) << skipped.err;
    EXPECT_NE(said[0].find(" frames written (--skip-damaged)"), std::string::npos) << said[0];
    const size_t written = readClip(path("out.mkv")).frames.size();
    EXPECT_GT(written, 3U);
    EXPECT_LT(written, 30U);
    EXPECT_NE(said[0].find(": " + std::to_string(written) + " of 5"), std::string::npos) << said[0];
}

// Whole files whose declared duration is not their picture's: sound a
// second longer than the video, and no sound at all, each written without
// a word.
TEST_F(VideoEndTest, WholeFilesAreNotTakenForCutOnes) {
    ClipRecipe longerSound = longClip("sound.mkv");
    longerSound.soundSeconds = 3.0;
    ClipRecipe silent = longClip("silent.mp4");
    silent.sound = false;
    for (const ClipRecipe& recipe : {longerSound, silent}) {
        SCOPED_TRACE(recipe.file);
        makeClip(path(recipe.file), recipe);
        const std::string out = path(std::string("out") + std::strrchr(recipe.file, '.'));
        const ProcessResult r = video(path(recipe.file), out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(hostLines(r.err).empty()) << r.err;
        EXPECT_EQ(readClip(out).frames.size(), readClip(path(recipe.file)).frames.size());
    }
}

}  // namespace
