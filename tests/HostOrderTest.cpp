// The order filter-host drives a table in, as the plug-in sees it: a spy
// plug-in writes down every call with the GL state of that moment.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "TestCard.h"

namespace {

struct Call {
    long pid = 0;
    std::string entry;
    int context = 0;
    long program = 0;
    long unit0 = 0;
    int active = 0;
    long arg = 0;
};

std::vector<Call> calls(const std::string& log) {
    std::vector<Call> result;
    for (const std::string& line : splitLines(log)) {
        std::istringstream words(line);
        Call call;
        std::string field;
        words >> call.pid >> call.entry;
        while (words >> field) {
            const size_t equals = field.find('=');
            const std::string key = field.substr(0, equals);
            const long value = std::stol(field.substr(equals + 1));
            if (key == "context") call.context = static_cast<int>(value);
            if (key == "program") call.program = value;
            if (key == "unit0") call.unit0 = value;
            if (key == "active") call.active = static_cast<int>(value);
            if (key == "arg") call.arg = value;
        }
        result.push_back(call);
    }
    return result;
}

std::string entries(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) {
        text += (text.empty() ? "" : " ") + call.entry;
    }
    return text;
}

class HostOrderTest : public FilterHostTest {
protected:
    std::vector<Call> run(const std::vector<std::string>& args, const std::string& stdinPath) {
        const std::string log = path("spy.log");
        const ProcessResult r = runHost(args, {"SPY_LOG=" + log}, stdinPath);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> bytes = readBytes(log);
        return calls(std::string(bytes.begin(), bytes.end()));
    }

    // Every draw with the program that setUniforms was given current, a
    // texture on unit 0 and unit 0 active; every GL call with a context.
    static void expectDrawState(const std::vector<Call>& calls) {
        long captured = -1;
        for (const Call& call : calls) {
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
        std::remove(path("spy.log").c_str());
        std::vector<std::string> args{"render", SPY_PLUGIN_PATH, path("in.png"), path("out.png")};
        if (external) {
            args.emplace_back("--external");
        }
        const std::vector<Call> seen = run(args, "/dev/null");
        EXPECT_EQ(entries(seen), "Create load setUniforms-linked draw release Destroy");
        ASSERT_EQ(seen.size(), 6U);
        EXPECT_EQ(seen[1].arg, external ? 0 : 1) << "load's flag";
        EXPECT_EQ(seen[3].arg, 16) << "draw is given the frame's width";
        expectDrawState(seen);
    }
}

TEST_F(HostOrderTest, AFolderOfPicturesIsOneLoadAndOneDrawEach) {
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        writeImage(path(name), makeTestCard(8, 8));
    }
    std::filesystem::create_directories(path("out"));
    const std::vector<Call> seen = run({"render", SPY_PLUGIN_PATH, path("a.png"), path("b.png"),
                                        path("c.png"), "--out-dir", path("out"), "--jobs", "1"},
                                       "/dev/null");
    EXPECT_EQ(entries(seen), "Create load setUniforms-linked draw draw draw release Destroy");
    expectDrawState(seen);
}

TEST_F(HostOrderTest, AStreamIsOneLoadAndOneSetUniformsAWorkerAndOneDrawAFrame) {
    constexpr int kFrames = 7;
    const Image card = makeTestCard(8, 4);
    std::vector<uint8_t> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.insert(frames.end(), card.rgba.begin(), card.rgba.end());
    }
    writeBytes(path("frames.rgba"), frames);

    const std::vector<Call> seen =
        run({"stream", SPY_PLUGIN_PATH, "--size", "8x4", "--jobs", "2"}, path("frames.rgba"));

    std::map<long, std::vector<Call>> byWorker;
    for (const Call& call : seen) {
        byWorker[call.pid].push_back(call);
    }
    ASSERT_EQ(byWorker.size(), 2U) << "two workers, each a table of its own";
    size_t draws = 0;
    for (const auto& [pid, calls] : byWorker) {
        SCOPED_TRACE(pid);
        const std::string order = entries(calls);
        EXPECT_EQ(order.rfind("Create load setUniforms-linked", 0), 0U) << order;
        EXPECT_NE(order.find("release Destroy"), std::string::npos) << order;
        for (const Call& call : calls) {
            draws += call.entry == "draw" ? 1 : 0;
            EXPECT_TRUE(call.entry != "load" || &call == &calls[1]) << "one load: " << order;
        }
        expectDrawState(calls);
    }
    EXPECT_EQ(draws, static_cast<size_t>(kFrames)) << "one draw a frame";
}

}  // namespace
