// The order filter-host drives a table in, as the plug-in sees it: a spy
// plug-in writes down every call with the GL state of that moment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "SpyLog.h"
#include "TestCard.h"

namespace {

// Joins the entry names with single spaces, so that a whole sequence of calls can be checked
// against one string and a failure prints all of it. No calls give an empty string.
std::string entries(const std::vector<SpyCall>& calls) {
    std::string text;
    for (const SpyCall& call : calls) {
        text += (text.empty() ? "" : " ") + call.entry;
    }
    return text;
}

class HostOrderTest : public FilterHostTest {
protected:
    // A non-zero exit is recorded as a failure but does not stop the test: the log is still read,
    // so the callers check its size before they index into it. The log keeps the same path from
    // run to run, which is why a test that runs the host twice removes it first.
    std::vector<SpyCall> run(const std::vector<std::string>& args, const std::string& stdinPath) {
        const std::string log = path("spy.log");
        const ProcessResult r = runHost(args, {"SPY_LOG=" + log}, stdinPath);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return readSpyLog(log);
    }

    // Every draw with the program that setUniforms was given current, a
    // texture on unit 0 and unit 0 active; every GL call with a context.
    static void expectDrawState(const std::vector<SpyCall>& calls) {
        // The value lasts for one call of this function, so `calls` must come from a single
        // process; calls of two workers mixed together would compare one worker's draw with the
        // other's program. It starts at -1 so that a draw logged before setUniforms-linked does
        // not match a program of 0.
        long captured = -1;
        for (const SpyCall& call : calls) {
            SCOPED_TRACE(call.entry);
            EXPECT_EQ(call.context, 1) << "a context is current";
            if (call.entry == "setUniforms-linked") {
                captured = call.arg;
            }
            if (call.entry == "draw") {
                EXPECT_EQ(call.program, captured) << "the captured program is current";
                EXPECT_NE(call.unit0, 0) << "the input is on texture unit 0";
                EXPECT_EQ(call.active, 0);
            }
        }
    }
};

TEST_F(HostOrderTest, RenderDrivesTheTableInTheDocumentedOrder) {
    writeImage(path("in.png"), makeTestCard(16, 8));
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "external" : "2D");
        // Without this the second pass could read entries left by the first.
        std::remove(path("spy.log").c_str());
        std::vector<std::string> args{"render", SPY_PLUGIN_PATH, path("in.png"), path("out.png")};
        if (external) {
            args.emplace_back("--external");
        }
        const std::vector<SpyCall> seen = run(args, "/dev/null");
        EXPECT_EQ(entries(seen), "Create load setUniforms-linked draw release Destroy");
        // An ASSERT, because the checks below index into the list: 1 is load and 3 is draw in the
        // order just compared.
        ASSERT_EQ(seen.size(), 6U);
        EXPECT_EQ(seen[1].arg, external ? 0 : 1) << "load's flag";
        // The card is 16 wide and 8 high, so a host that passed the height would show here.
        EXPECT_EQ(seen[3].arg, 16) << "draw is given the frame's width";
        expectDrawState(seen);
    }
}

TEST_F(HostOrderTest, AFolderOfPicturesIsOneLoadAndOneDrawEach) {
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        writeImage(path(name), makeTestCard(8, 8));
    }
    // One job puts all three pictures through the same table, so the log holds one sequence: one
    // load and one setUniforms-linked shared by three draws, then the release.
    std::filesystem::create_directories(path("out"));
    const std::vector<SpyCall> seen = run({"render", SPY_PLUGIN_PATH, path("a.png"), path("b.png"),
                                           path("c.png"), "--out-dir", path("out"), "--jobs", "1"},
                                          "/dev/null");
    EXPECT_EQ(entries(seen), "Create load setUniforms-linked draw draw draw release Destroy");
    expectDrawState(seen);
}

TEST_F(HostOrderTest, AStreamIsOneLoadAndOneSetUniformsAWorkerAndOneDrawAFrame) {
    // An odd number, so two workers cannot have equal shares; the test asks only for the right
    // total.
    constexpr int kFrames = 7;
    const Image card = makeTestCard(8, 4);
    std::vector<uint8_t> frames;
    for (int i = 0; i < kFrames; ++i) {
        // The stream has no header or separators: the frames lie end to end, 8 * 4 * 4 = 128 bytes
        // each, and --size tells the host where one stops.
        frames.insert(frames.end(), card.rgba.begin(), card.rgba.end());
    }
    writeBytes(path("frames.rgba"), frames);

    const std::vector<SpyCall> seen =
        run({"stream", SPY_PLUGIN_PATH, "--size", "8x4", "--jobs", "2"}, path("frames.rgba"));

    // The two workers write to one log and their calls may interleave. Grouping by pid gives back
    // each worker's own order, since push_back keeps the order of the log.
    std::map<long, std::vector<SpyCall>> byWorker;
    for (const SpyCall& call : seen) {
        byWorker[call.pid].push_back(call);
    }
    ASSERT_EQ(byWorker.size(), 2U) << "two workers, each a table of its own";
    size_t draws = 0;
    for (const auto& [pid, calls] : byWorker) {
        SCOPED_TRACE(pid);
        const std::string order = entries(calls);
        // rfind with position 0 can match only at the start, so this is a prefix test. The draws
        // that follow are left open because a worker's share of the frames is not fixed.
        EXPECT_EQ(order.rfind("Create load setUniforms-linked", 0), 0U) << order;
        EXPECT_NE(order.find("release Destroy"), std::string::npos) << order;
        for (const SpyCall& call : calls) {
            draws += call.entry == "draw" ? 1 : 0;
            // `call` refers to an element of `calls`, so comparing addresses compares positions: a
            // load is accepted at index 1, straight after Create, and nowhere else.
            EXPECT_TRUE(call.entry != "load" || &call == &calls[1]) << "one load: " << order;
        }
        expectDrawState(calls);
    }
    EXPECT_EQ(draws, static_cast<size_t>(kFrames)) << "one draw a frame";
}

// A host that draws the frame before the table's draw, instead of or as
// well as after it, gives the picture the wrong mark or leaves the input in
// the framebuffer for draw to find.
TEST_F(HostOrderTest, RenderDrawsThePictureAfterTheTablesDraw) {
    // One flat colour, known to the test, lets expectDrawnAfter relate the output's pixels to the
    // input.
    writeImage(path("in.png"), flatPicture(8, 6, kSpyColours[0]));
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "external" : "2D");
        std::remove(path("spy.log").c_str());
        std::vector<std::string> args{"render", SPY_PLUGIN_PATH, path("in.png"), path("out.png")};
        if (external) {
            args.emplace_back("--external");
        }
        const std::vector<SpyCall> drawn = spyDraws(run(args, "/dev/null"));
        ASSERT_EQ(drawn.size(), 1U);
        // The marks count a worker's draws from 1, as the stream test below checks with k + 1, so
        // the one draw here must carry 1.
        EXPECT_EQ(drawn[0].mark, 1);
        expectDrawnAfter(drawn[0], readImage(path("out.png")).rgba, kSpyColours[0]);
    }
}

TEST_F(HostOrderTest, ABatchDrawsEveryPictureAfterItsOwnDraw) {
    // The widths tell the pictures apart in the spy's log.
    constexpr int kPictures = 4;
    std::vector<std::string> args{"render", SPY_PLUGIN_PATH};
    for (int i = 0; i < kPictures; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        // Picture i is 8 + i wide and has colour i, so the widths run from 8 to 11, and
        // kSpyColours must hold at least kPictures colours.
        writeImage(path(name), flatPicture(8 + i, 6, kSpyColours[i]));
        args.push_back(path(name));
    }
    std::filesystem::create_directories(path("out"));
    args.insert(args.end(), {"--out-dir", path("out"), "--jobs", "1"});
    const std::vector<SpyCall> drawn = spyDraws(run(args, "/dev/null"));
    ASSERT_EQ(drawn.size(), static_cast<size_t>(kPictures));
    for (const SpyCall& draw : drawn) {
        // Turns the logged width back into the picture's number: a width of 10 gives 2, hence
        // p2.png and the third colour. The draws may therefore come in any order.
        const int i = static_cast<int>(draw.arg) - 8;
        // Must stop the test, as `i` is used as an index into kSpyColours just below.
        ASSERT_TRUE(i >= 0 && i < kPictures) << "draw's width " << draw.arg;
        SCOPED_TRACE("p" + std::to_string(i) + ".png");
        const std::string output = path("out/p" + std::to_string(i) + ".png");
        expectDrawnAfter(draw, readImage(output).rgba, kSpyColours[i]);
    }
}

TEST_F(HostOrderTest, AStreamDrawsEveryFrameAfterItsOwnDraw) {
    constexpr int kWidth = 8;
    constexpr int kHeight = 4;
    constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;
    std::vector<uint8_t> frames;
    for (const auto& colour : kSpyColours) {
        const Image frame = flatPicture(kWidth, kHeight, colour);
        frames.insert(frames.end(), frame.rgba.begin(), frame.rgba.end());
    }
    writeBytes(path("frames.rgba"), frames);
    const std::string log = path("spy.log");
    // Calls runHost itself instead of run(), because the frames come back on standard output and
    // are needed along with the log.
    const ProcessResult r = runHost({"stream", SPY_PLUGIN_PATH, "--size", "8x4", "--jobs", "1"},
                                    {"SPY_LOG=" + log}, path("frames.rgba"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Checked before the output is cut into frames, so that the iterators below stay inside it.
    ASSERT_EQ(r.out.size(), kSpyColours.size() * kFrameBytes);
    const std::vector<SpyCall> drawn = spyDraws(readSpyLog(log));
    ASSERT_EQ(drawn.size(), kSpyColours.size());
    for (size_t k = 0; k < kSpyColours.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        EXPECT_EQ(drawn[k].mark, static_cast<long>(k + 1)) << "one worker draws in order";
        // Frame k takes the bytes from k * 128 up to (k + 1) * 128; the third frame, k = 2, begins
        // at byte 256.
        const auto begin = r.out.begin() + static_cast<long>(k * kFrameBytes);
        expectDrawnAfter(drawn[k], std::vector<uint8_t>(begin, begin + kFrameBytes),
                         kSpyColours[k]);
    }
}

}  // namespace
