// A plug-in whose draw takes the host's render away from it (no context
// current, another context, another framebuffer, the host's texture made
// 1x1 behind bindings put back) draws the frame into something else: the
// host's framebuffer still holds what it held, the input itself where a
// frame is rendered in place. Every front end fails such a frame, names
// what the plug-in changed, and writes nothing; check's gl-state says the
// same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CheckRun.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "TestCard.h"
#include "VideoClips.h"

namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 24;

struct TakenCase {
    const char* name;
    const char* plugin;
    std::string change;  // what follows "draw(W, H) " in the failure
    std::string then;    // and comes after it, past a GL name the test cannot know
};

void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

const TakenCase kCases[] = {
    {"NoContext", GL_STATE_NO_CONTEXT_PATH, "left no EGL context current", ""},
    {"OwnContext", GL_STATE_OWN_CONTEXT_PATH,
     "left another EGL context current instead of the host's", ""},
    {"FramebufferZero", GL_STATE_FRAMEBUFFER_ZERO_PATH,
     "left framebuffer 0 bound instead of the host's", ""},
    {"OwnFramebuffer", GL_STATE_OWN_FRAMEBUFFER_PATH, "left framebuffer ",
     " bound instead of the host's"},
    {"TextureShrunk", GL_STATE_SHRINK_TARGET_PATH, "changed the host's framebuffer texture to 1x1",
     ""},
};

class RenderConfirmTest : public CheckTest, public ::testing::WithParamInterface<TakenCase> {
protected:
    // The one line the host said, which names the draw and the change.
    void expectFailureLine(const ProcessResult& r, int width, int height) const {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string draw = "the plug-in's draw(" + std::to_string(width) + ", " +
                                 std::to_string(height) + ") " + GetParam().change;
        EXPECT_NE(r.err.find(draw), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(GetParam().then), std::string::npos) << r.err;
    }

    // No output, whole or temporary, beside the input.
    void expectOnly(const std::string& input) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{input});
    }
};

TEST_P(RenderConfirmTest, RenderFailsAndWritesNothing) {
    writeImage(path("in.png"), makeTestCard(kWidth, kHeight));
    const ProcessResult r = runHost({"render", GetParam().plugin, path("in.png"), path("out.png")});
    expectFailureLine(r, kWidth, kHeight);
    expectOnly("in.png");
}

TEST_P(RenderConfirmTest, StreamFailsAndWritesNoFrame) {
    const Image card = makeTestCard(kWidth, kHeight);
    std::vector<uint8_t> frames;
    for (int i = 0; i < 4; ++i) {
        frames.insert(frames.end(), card.rgba.begin(), card.rgba.end());
    }
    writeBytes(path("in.rgba"), frames);
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const ProcessResult r =
            runHost({"stream", GetParam().plugin, "--size",
                     std::to_string(kWidth) + "x" + std::to_string(kHeight), "--jobs", jobs},
                    {}, path("in.rgba"));
        expectFailureLine(r, kWidth, kHeight);
        EXPECT_EQ(r.out.size(), 0U);
    }
}

TEST_P(RenderConfirmTest, VideoFailsAndWritesNothing) {
    makeClip(path("in.mp4"), ClipRecipe{});
    const ProcessResult r = runHost({"video", GetParam().plugin, path("in.mp4"), path("out.mp4")});
    expectFailureLine(r, kClipWidth, kClipHeight);
    expectOnly("in.mp4");
}

TEST_P(RenderConfirmTest, CheckGlStateSaysTheSame) {
    const ProcessResult r = check({GetParam().plugin, "--only", "gl-state"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count("gl-state"), 1U) << r.out;
    EXPECT_EQ(lines.at("gl-state").verdict, "failed");
    EXPECT_NE(lines.at("gl-state").reason.find("draw(4, 4) " + GetParam().change),
              std::string::npos)
        << lines.at("gl-state").reason;
    EXPECT_NE(lines.at("gl-state").reason.find(GetParam().then), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, RenderConfirmTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
