#ifndef TESTS_FILTER_HOST_TEST_H
#define TESTS_FILTER_HOST_TEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Process.h"

// Lines of `text` that neither liblog, nor an emulator (qemu says so when a
// signal ends the program), nor the plug-in's worker printed: what the host
// itself said.
inline std::vector<std::string> hostLines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text)) {
        if (!line.empty() && line.rfind("PluginFilter ", 0) != 0 && line.rfind("qemu: ", 0) != 0 &&
            line.rfind("  | ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// One line of check's report: its verdict and the reason after the name.
struct CheckLine {
    std::string verdict;
    std::string reason;
};

// check's lines by the name of their check.
inline std::map<std::string, CheckLine> checkLines(const std::string& out) {
    std::map<std::string, CheckLine> lines;
    for (const std::string& line : splitLines(out)) {
        for (const std::string verdict :
             {"passed", "failed", "skipped", "crashed", "timed out", "warning"}) {
            if (line.rfind(verdict + " ", 0) != 0) {
                continue;
            }
            const size_t nameStart = line.find_first_not_of(' ', verdict.size());
            const size_t nameEnd = line.find(' ', nameStart);
            if (nameStart == std::string::npos || nameEnd == std::string::npos) {
                break;
            }
            const size_t reasonStart = line.find_first_not_of(' ', nameEnd);
            lines[line.substr(nameStart, nameEnd - nameStart)] = {
                verdict, reasonStart == std::string::npos ? "" : line.substr(reasonStart)};
            break;
        }
    }
    return lines;
}

// filter-host run as a user runs it, in a scratch folder of the test's own
// that is removed afterwards.
class FilterHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name is "Test/Case": kept as one folder's
        // name, or the removal afterwards would leave "Test" behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '.');
        dir_ = std::filesystem::temp_directory_path() /
               ("filter-host-test-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ProcessResult runHost(const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv = {},
                          const std::string& stdinPath = "/dev/null",
                          const std::string& stdoutPath = "") const {
        std::vector<std::string> argv{FILTER_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(emulated(argv), extraEnv, dir_.string(), stdinPath, stdoutPath);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A time limit for check or a worker, in seconds, as text: `native` as
    // it is, three times that under an emulator, where a shader compiles in
    // seconds.
    static std::string timeLimit(int native) {
        return std::to_string(emulated({}).empty() ? native : native * 3);
    }

    // The environment entry that preloads `library` into filter-host: under
    // an emulator the preload is the emulated program's, not the emulator's.
    static std::string preloading(const char* library) {
        const std::string preload = std::string("LD_PRELOAD=") + library;
        return emulated({}).empty() ? preload : "QEMU_SET_ENV=" + preload;
    }

    std::filesystem::path dir_;
};

#endif  // TESTS_FILTER_HOST_TEST_H
