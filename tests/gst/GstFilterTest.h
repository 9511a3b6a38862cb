#ifndef TESTS_GST_GST_FILTER_TEST_H
#define TESTS_GST_GST_FILTER_TEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "GstSession.h"
#include "SpyLog.h"

// System-memory RGBA frames up to GL memory, through the element, and back.
inline const std::string kFilterHead = "appsrc name=src ! glupload ! ";
inline const std::string kFilterTail =
    " ! gldownload ! video/x-raw,format=RGBA ! appsink name=sink";

inline std::string element(const std::string& plugin, const std::string& extra = "") {
    return "glpluginfilter plugin=\"" + plugin + "\" " + extra;
}

class GlPluginFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& reason = gstUnavailable();
        if (reason.empty()) {
            return;
        }
        // CI installs everything: a missing part there is a failure.
        if (std::getenv("CI") != nullptr) {
            FAIL() << reason;
        }
        GTEST_SKIP() << reason;
    }
};

// The spy runs in this process: its log goes where SPY_LOG says while this
// lives, and goes with it.
class SpyLogFile {
public:
    SpyLogFile() : path_(::testing::TempDir() + "gst-spy-" + std::to_string(getpid()) + ".log") {
        std::remove(path_.c_str());
        setenv("SPY_LOG", path_.c_str(), 1);
    }
    ~SpyLogFile() {
        unsetenv("SPY_LOG");
        std::remove(path_.c_str());
    }
    SpyLogFile(const SpyLogFile&) = delete;
    SpyLogFile& operator=(const SpyLogFile&) = delete;
    std::vector<SpyCall> calls() const { return readSpyLog(path_); }

private:
    std::string path_;
};

#endif  // TESTS_GST_GST_FILTER_TEST_H
