// glpluginfilter as a user meets it: gst-launch-1.0 in a child process, with
// what it prints and how it ends, and the metas that come through the
// element in a pipeline of the test's own.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "GstFilterTest.h"
#include "GstSession.h"
#include "Image.h"
#include "Process.h"
#include "TestCard.h"

namespace {

// A variable set for one test and put back as it was.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// The sepia library's folder, where a bare name is run from.
std::string sepiaFolder() { return std::filesystem::path(SEPIA_LIBRARY_PATH).parent_path(); }

const std::string kSepia = std::string("plugin=") + SEPIA_LIBRARY_PATH;

struct LaunchCase {
    const char* name;
    std::string pipeline;  // gst-launch-1.0's words, split at spaces
    const char* debug;     // GST_DEBUG for the run, or null for none
    bool succeeds;
    // Each entry: fragments that one line of stderr holds together.
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> absent;  // in none of stdout and stderr
};

void PrintTo(const LaunchCase& launch, std::ostream* out) { *out << launch.name; }

bool hasLineWith(const std::string& text, const std::vector<std::string>& fragments) {
    for (const std::string& line : splitLines(text)) {
        bool all = true;
        for (const std::string& fragment : fragments) {
            all = all && line.find(fragment) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

class LaunchTest : public GlPluginFilterTest {
protected:
    void SetUp() override {
        GlPluginFilterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The child loads the element without this process's sanitizer
        // runtime in front of it.
        if (SEPIA_SANITIZED) {
            GTEST_SKIP() << "gst-launch-1.0 cannot load a sanitized element";
        }
        gchar* found = g_find_program_in_path("gst-launch-1.0");
        launcher_ = found != nullptr ? found : "";
        g_free(found);
        if (launcher_.empty()) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << "gst-launch-1.0 is not installed";
            }
            GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
        }
        char folder[] = "/tmp/gst-launch-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        scratch_ = folder;
    }
    void TearDown() override {
        if (!scratch_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_, ignored);
        }
    }

    // gst-launch-1.0 -q with these words, in sepia's folder, at most 60 s.
    ProcessResult launch(const std::string& pipeline, const char* debug) {
        const ScopedEnv level("GST_DEBUG", debug);
        const ScopedEnv plain("GST_DEBUG_NO_COLOR", "1");
        std::vector<std::string> argv = {launcher_, "-q"};
        for (const std::string& word : splitWords(pipeline)) {
            argv.push_back(word);
        }
        return finishProcess(startProcess(argv, {}, scratch_, "/dev/null", "", sepiaFolder()),
                             60.0);
    }

private:
    static std::vector<std::string> splitWords(const std::string& text) {
        std::vector<std::string> words;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find(' ', start);
            const size_t stop = end == std::string::npos ? text.size() : end;
            if (stop > start) {
                words.push_back(text.substr(start, stop - start));
            }
            start = stop + 1;
        }
        return words;
    }

    std::string launcher_;
    std::string scratch_;
};

class LaunchCaseTest : public LaunchTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchCaseTest, EndsAndPrintsAsTheUserExpects) {
    const LaunchCase& c = GetParam();
    const ProcessResult result = launch(c.pipeline, c.debug);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode == 0, c.succeeds) << result.exitCode << "\n" << result.err;
    for (const std::vector<std::string>& fragments : c.lines) {
        EXPECT_TRUE(hasLineWith(result.err, fragments))
            << ::testing::PrintToString(fragments) << " in\n"
            << result.err;
    }
    for (const std::string& text : c.absent) {
        EXPECT_EQ((result.out + result.err).find(text), std::string::npos)
            << text << " in\n"
            << result.out << result.err;
    }
}

std::string throughSepia(const std::string& caps, const std::string& plugin = kSepia) {
    return "videotestsrc num-buffers=2 ! " + caps + " ! glupload ! glpluginfilter " + plugin +
           " ! gldownload ! fakesink";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LaunchCaseTest,
    ::testing::Values(
        // The plug-in's own liblog lines are the debug log's, not the terminal's.
        LaunchCase{"QuietByDefault",
                   throughSepia("video/x-raw,width=64,height=48"),
                   nullptr,
                   true,
                   {},
                   {"PluginFilter", "Sepia"}},
        LaunchCase{"PluginLinesInTheDebugLog",
                   throughSepia("video/x-raw,width=64,height=48"),
                   "glpluginfilter:5",
                   true,
                   {{"ERROR", "glpluginfilter", "PluginFilter: Sepia setExtUniformsGeneric"},
                    {"INFO", "glpluginfilter", "PluginFilter: Sepia object is created"}},
                   {}},
        // Past GL's texture limit nothing would be drawn: refused at negotiation.
        LaunchCase{
            "TallFrameRefused",
            throughSepia("video/x-raw,width=1,height=65535"),
            nullptr,
            false,
            {{"glpluginfilter", "1x65535 is past this GL's limit of ", " (GL_MAX_TEXTURE_SIZE)"}},
            {}},
        LaunchCase{"WideFrameRefused",
                   throughSepia("video/x-raw,width=65535,height=1"),
                   nullptr,
                   false,
                   {{"glpluginfilter", "65535x1 is past this GL's limit of "}},
                   {}},
        // A bare name is the file in the current folder, as filter-host takes it...
        LaunchCase{
            "BareNameInTheCurrentFolder",
            throughSepia("video/x-raw,width=16,height=16",
                         "plugin=" + std::filesystem::path(SEPIA_LIBRARY_PATH).filename().string()),
            nullptr,
            true,
            {},
            {"ERROR"}},
        // ...and never a library the loader would find on its own path.
        LaunchCase{"BareNameNotSearchedFor",
                   throughSepia("video/x-raw,width=16,height=16", "plugin=libc.so.6"),
                   nullptr,
                   false,
                   {{"cannot load plug-in libc.so.6: ./libc.so.6: cannot open shared object "
                     "file"}},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit itself is a size that works: only what is past it is refused.
TEST_F(LaunchTest, AFrameAtTheLimitRuns) {
    const ProcessResult refused = launch(throughSepia("video/x-raw,width=1,height=65535"), nullptr);
    const std::string marker = "past this GL's limit of ";
    const size_t at = refused.err.find(marker);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const int limit = std::atoi(refused.err.c_str() + at + marker.size());
    ASSERT_GT(limit, 0) << refused.err;
    const ProcessResult atLimit =
        launch(throughSepia("video/x-raw,width=" + std::to_string(limit) + ",height=2"), nullptr);
    EXPECT_EQ(atLimit.exitCode, 0) << atLimit.err;
}

}  // namespace
