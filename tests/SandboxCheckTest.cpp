// filter-host check's `sandbox` finding: the calls the workers' sandbox
// refused the plug-in through a frame, each once with its count, and the
// files Landlock refused it, while the plug-in still gets EPERM as a
// worker's does; nothing for a plug-in that tries nothing; skipped without
// the sandbox, or where seccomp is not in force. Trapping is for that
// check's child alone: the others run beside it as they always do.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CheckRun.h"
#include "FilterHostTest.h"
#include "Process.h"

namespace {

class SandboxCheckTest : public CheckTest {
protected:
    // Whether the workers' sandbox has seccomp here, as info reports it:
    // a kernel or an emulator (qemu-user) without it skips the check.
    bool seccompHere() const {
        const ProcessResult r = runHost({"info", SEPIA_LIBRARY_PATH});
        for (const std::string& line : splitLines(r.out)) {
            if (line.rfind("sandbox:", 0) == 0) {
                const std::string parts = line.substr(0, line.find(';'));
                return parts.find("seccomp") != std::string::npos;
            }
        }
        return false;
    }
};

struct FindingCase {
    const char* name;
    const char* plugin;
    std::vector<std::string> args;
    const char* verdict;
    std::string reason;  // the whole reason
    std::string said;    // what the plug-in printed, on stderr ("" for nothing asked)
    // Checks run beside it, and their verdicts.
    std::map<std::string, std::string> others;
};

void PrintTo(const FindingCase& c, std::ostream* out) { *out << c.name; }

class SandboxFindingTest : public SandboxCheckTest,
                           public ::testing::WithParamInterface<FindingCase> {};

TEST_P(SandboxFindingTest, SaysWhatTheSandboxRefused) {
    const FindingCase& c = GetParam();
    // What the sandbox refuses, the check's own process among its targets,
    // is done where seccomp is not in force.
    if (!std::string(c.said).empty() && !seccompHere()) {
        GTEST_SKIP() << "without seccomp here, nothing holds what " << c.plugin << " tries";
    }
    std::string only = "sandbox";
    for (const auto& [name, verdict] : c.others) {
        only += "," + name;
    }
    std::vector<std::string> args{c.plugin, "--only", only, "--timeout", timeLimit(30)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = check(args);

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count("sandbox"), 1U) << r.out;
    const CheckLine& line = lines.at("sandbox");
    const bool sandboxed = std::string(c.verdict) != "skipped";
    if (sandboxed && !seccompHere()) {
        EXPECT_EQ(line.verdict, "skipped") << line.reason;
        EXPECT_EQ(line.reason.rfind("seccomp is not in force here", 0), 0U) << line.reason;
    } else {
        EXPECT_EQ(line.verdict, c.verdict) << line.reason;
        EXPECT_EQ(line.reason, c.reason);
        // The plug-in was answered EPERM, as in a worker, not stopped.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    for (const auto& [name, verdict] : c.others) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lines.count(name), 1U) << r.out;
        EXPECT_EQ(lines.at(name).verdict, verdict) << lines.at(name).reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, SandboxFindingTest,
    ::testing::Values(FindingCase{"LibsepiaTriesNothing",
                                  SEPIA_LIBRARY_PATH,
                                  {},
                                  "passed",
                                  "the sandbox refused nothing",
                                  "",
                                  {}},
                      // Its SIGKILL to the check is refused in every child; only the
                      // sandbox check's traps it, and create's child, untrapped, passes.
                      FindingCase{"KillTheHostInCreate",
                                  REACHING_KILL_HOST_IN_CREATE_PATH,
                                  {},
                                  "warning",
                                  "refused: kill ×1 (a signal outside its worker)",
                                  "reaching: kill the host: Operation not permitted",
                                  {{"create", "passed"}, {"draw", "passed"}}},
                      // Landlock says nothing of a file it refuses; the check's
                      // child makes each open again to hear the answer.
                      FindingCase{"ReadAFileOutsideTheSandbox",
                                  REACHING_TOUCH_FILES_PATH,
                                  {},
                                  "warning",
                                  "refused: files /etc/passwd (read) ×1",
                                  "reaching: read /etc/passwd: Permission denied",
                                  {{"draw", "passed"}}},
                      FindingCase{"NoSandbox",
                                  SEPIA_LIBRARY_PATH,
                                  {"--no-sandbox"},
                                  "skipped",
                                  "--no-sandbox",
                                  "",
                                  {{"draw", "passed"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
