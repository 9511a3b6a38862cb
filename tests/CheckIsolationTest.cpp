// filter-host check against plug-ins that reach past the check they are in:
// one that writes verdicts into the pipes it finds, ones that leave processes
// behind holding the check's pipes, one that prints a gigabyte. What check
// reports must still be the check's own verdict, on time, at a bounded cost,
// with nothing of the plug-in left running afterwards; and a check whose
// child crashes, exits or hangs in the plug-in is named by the call it was in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CheckRecord.h"
#include "FilterHostTest.h"
#include "Process.h"

namespace {

const char* const kForeignBytes =
    "the result channel carried something other than the check's result";

TEST(CheckRecordTest, ReadsBackWhatItWrote) {
    const RunToken token = makeRunToken();
    for (const Verdict verdict :
         {Verdict::Passed, Verdict::Failed, Verdict::Skipped, Verdict::Warning}) {
        for (const std::string& reason :
             {std::string(), std::string("draw returned -6\npassed\n"), std::string(300, 'x')}) {
            const std::string record = encodeResult(token, verdict, reason);
            const DecodedResult read = decodeResult(token, record, record.size());
            ASSERT_EQ(read.kind, DecodedResult::Kind::Record) << read.problem;
            EXPECT_EQ(read.verdict, verdict);
            EXPECT_EQ(read.reason, reason);
        }
    }
    // A reason longer than a record holds is cut, not refused.
    const std::string record =
        encodeResult(token, Verdict::Failed, std::string(kMaxReasonSize + 10, 'y'));
    const DecodedResult read = decodeResult(token, record, record.size());
    ASSERT_EQ(read.kind, DecodedResult::Kind::Record) << read.problem;
    EXPECT_EQ(read.reason, std::string(kMaxReasonSize, 'y'));
    EXPECT_NE(makeRunToken(), token);
}

// What a result channel may hold besides one record of this run, and what the
// host says of it.
struct ForeignCase {
    const char* name;
    std::string channel;
    size_t total;  // bytes that came, of which `channel` holds the first
    std::string problem;
};

void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class CheckRecordForeignTest : public ::testing::TestWithParam<ForeignCase> {
public:
    static const RunToken& token() {
        static const RunToken made = makeRunToken();
        return made;
    }
};

TEST_P(CheckRecordForeignTest, IsNotBelieved) {
    const ForeignCase& c = GetParam();
    const DecodedResult read = decodeResult(token(), c.channel, c.total);
    EXPECT_EQ(read.kind, DecodedResult::Kind::Other) << c.name;
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
}

std::string recordOf(Verdict verdict, const std::string& reason) {
    return encodeResult(CheckRecordForeignTest::token(), verdict, reason);
}

ForeignCase foreign(const char* name, const std::string& channel, std::string problem) {
    return {name, channel, channel.size(), std::move(problem)};
}

INSTANTIATE_TEST_SUITE_P(
    Channels, CheckRecordForeignTest,
    ::testing::Values(
        foreign("PlainWord", "passed\n", "7 bytes and no result record of this run: \"passed\\n\""),
        foreign("OtherRunsToken", encodeResult(RunToken{}, Verdict::Passed, "forged"),
                "no result record of this run"),
        foreign("BytesBefore", "passed\n" + recordOf(Verdict::Failed, "draw returned -6"),
                "7 bytes before the result record: \"passed\\n\""),
        foreign("BytesAfter", recordOf(Verdict::Failed, "draw returned -6") + "passed\n",
                "7 bytes after the result record: \"passed\\n\""),
        foreign("TwoRecords",
                recordOf(Verdict::Failed, "draw returned -6") + recordOf(Verdict::Passed, ""),
                "a second result record after the first"),
        foreign("CutShort", recordOf(Verdict::Passed, "shaders 1 and 2").substr(0, 30),
                "a result record cut short after 30 bytes of 40 bytes"),
        foreign("HeaderCutShort", recordOf(Verdict::Passed, "").substr(0, 22),
                "a result record cut short after 22 bytes"),
        foreign(
            "VerdictCode",
            [] {
                std::string record = recordOf(Verdict::Passed, "");
                record[kRecordHeaderSize - 5] = 7;
                return record;
            }(),
            "a result record with verdict code 7"),
        // The first code past the verdicts a child can give.
        foreign(
            "VerdictCodePastWarning",
            [] {
                std::string record = recordOf(Verdict::Passed, "");
                record[kRecordHeaderSize - 5] = 4;
                return record;
            }(),
            "a result record with verdict code 4"),
        foreign(
            "ClaimsTooLongAReason",
            [] {
                std::string record = recordOf(Verdict::Passed, "");
                record[kRecordHeaderSize - 1] = 0x10;  // 256 MB
                return record;
            }(),
            "a result record that claims a reason of 268435456 bytes"),
        // The reader keeps a record's worth and counts the rest.
        ForeignCase{"MoreThanKept", recordOf(Verdict::Passed, "") + std::string(100, 'z'),
                    kRecordHeaderSize + 5000000, "5000000 bytes after the result record"}),
    [](const auto& info) { return std::string(info.param.name); });

class CheckIsolationTest : public FilterHostTest {
protected:
    ProcessResult check(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"check"};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all);
    }
};

TEST_F(CheckIsolationTest, AVerdictWrittenIntoTheResultPipeIsNotBelieved) {
    // The plug-in writes "passed" into every pipe it can see, and its draw
    // answers -6; every check that calls Create must fail, none pass.
    const ProcessResult r = check({CHECKED_FORGE_PATH});

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count("draw"), 1U) << r.out;
    for (const char* name : {"create", "identity", "load-2d", "draw", "destroy-frees"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lines.count(name), 1U) << r.out;
        EXPECT_EQ(lines.at(name).verdict, "failed") << lines.at(name).reason;
        EXPECT_EQ(lines.at(name).reason.rfind(kForeignBytes, 0), 0U) << lines.at(name).reason;
        EXPECT_NE(lines.at(name).reason.find("7 bytes before the result record: \"passed\\n\")"),
                  std::string::npos)
            << lines.at(name).reason;
    }
    // Each verdict and its reason come from one record: no line's reason is
    // another verdict's, and a reason fits on the verdict's line.
    for (const auto& [name, line] : lines) {
        SCOPED_TRACE(name);
        EXPECT_EQ(line.reason.rfind("failed", 0), std::string::npos) << line.reason;
        EXPECT_EQ(line.reason.rfind("passed", 0), std::string::npos) << line.reason;
    }
    EXPECT_EQ(r.out.find("15 passed"), std::string::npos) << r.out;
}

// A plug-in that leaves a process behind, holding the check's pipes for a
// minute, and what the check that runs into it must say.
struct LeftBehindCase {
    const char* name;
    const char* plugin;
    const char* check;
    const char* verdict;
    const char* reason;  // a part of it
};

void PrintTo(const LeftBehindCase& c, std::ostream* out) { *out << c.name; }

class CheckLeftBehindTest : public CheckIsolationTest,
                            public ::testing::WithParamInterface<LeftBehindCase> {};

// The end of a pipe that filter-host inherits, as everything it starts does:
// its read end sees EOF only once no process holds the other.
class WitnessPipe {
public:
    WitnessPipe() {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        fcntl(fds_[1], F_SETFD, 0);
    }
    ~WitnessPipe() {
        closeWriteEnd();
        ::close(fds_[0]);
    }
    void closeWriteEnd() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }
    // Whether every holder of the write end is gone within `milliseconds`.
    bool closedWithin(int milliseconds) const {
        pollfd fd{fds_[0], POLLIN, 0};
        char byte = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll(&fd, 1, 100) > 0 && ::read(fds_[0], &byte, 1) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    int fds_[2] = {-1, -1};
};

TEST_P(CheckLeftBehindTest, EndsOnTimeAndLeavesNothingRunning) {
    const LeftBehindCase& c = GetParam();
    WitnessPipe witness;

    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        check({c.plugin, "--only", std::string("identity,") + c.check, "--timeout", timeLimit(2)});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    witness.closeWriteEnd();

    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count(c.check), 1U) << r.out << r.err;
    EXPECT_EQ(lines.at(c.check).verdict, c.verdict) << lines.at(c.check).reason;
    EXPECT_NE(lines.at(c.check).reason.find(c.reason), std::string::npos)
        << lines.at(c.check).reason;
    EXPECT_EQ(lines.at("identity").verdict, "passed") << lines.at("identity").reason;
    // Not a measure of speed: what was left behind holds the pipes for 60 s,
    // and two checks of at most 2 s each must not wait for it.
    EXPECT_LT(seconds, 30) << r.out;
    // qemu-user does not take PR_SET_CHILD_SUBREAPER: there a helper that
    // left the group is out of reach, and only the group is stopped.
    if (emulated({}).empty() || std::string(c.name) != "HangsOutsideItsGroup") {
        EXPECT_TRUE(witness.closedWithin(3000)) << "a process of the plug-in's outlived check";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, CheckLeftBehindTest,
    ::testing::Values(LeftBehindCase{"Passes", CHECKED_FORK_SLEEPER_PATH, "create", "passed",
                                     "marker 1"},
                      LeftBehindCase{"ExitsWithoutAResult", CHECKED_FORK_EXIT_PATH, "load-2d",
                                     "crashed", "exited with code 3 before giving a result"},
                      LeftBehindCase{"HangsOutsideItsGroup", CHECKED_FORK_HANG_PATH, "load-2d",
                                     "timed out", "no result within "},
                      // Natively the sweep of orphans reaches a sleeper left in
                      // the group too, but a chain only a link a round.
                      LeftBehindCase{"LeavesAChainInItsGroup", CHECKED_FORK_CHAIN_PATH, "create",
                                     "passed", "marker 1"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(CheckIsolationTest, AGigabyteOfOutputCostsTheHostLittleAndItsEndIsShown) {
    // The host keeps the end of what a check printed, whatever its length:
    // filter-host itself, not counting the check's child, stays within this,
    // a gigabyte away from a host that keeps it all; filter-host with its
    // libraries alone takes about 30 MB of it. A sanitizer's shadow memory,
    // or an emulator's own, comes on top.
    const long limitKb =
        (SEPIA_SANITIZED ? 96L * 1024 : 64L * 1024) * (emulated({}).empty() ? 1 : 2);
    std::vector<std::string> argv =
        emulated({FILTER_HOST_PATH, "check", CHECKED_FLOOD_PATH, "--only", "draw"});
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& word : argv) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Sampled while it runs: a process that has ended has no size left.
    long peakKb = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        peakKb = std::max(peakKb, peakResidentKb(pid));
        if (peakKb > limitKb) {
            // Far enough: a host that keeps everything would take gigabytes.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(peakKb, limitKb);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string out = slurp(path("out"));
    const std::string err = slurp(path("err"));
    const std::map<std::string, CheckLine> lines = checkLines(out);
    ASSERT_EQ(lines.count("draw"), 1U) << out;
    EXPECT_EQ(lines.at("draw").verdict, "failed");
    // 1365 writes of 131072 "flood\n" lines, then "the last of the flood\n";
    // shown are the last 11 of those and the last line.
    const size_t printed = 1365UL * 131072 * 6 + 22;
    const size_t shown = 11 * 6 + 22;
    EXPECT_NE(err.find("    | (" + std::to_string(printed - shown) + " bytes before)\n" +
                       "    | flood\n"),
              std::string::npos)
        << err.substr(0, 2000);
    EXPECT_NE(err.find("    | flood\n    | the last of the flood\n"), std::string::npos)
        << err.substr(0, 2000);
    EXPECT_LT(err.size(), 4096U);
}

// One call a plug-in crashes, exits or hangs in, and what the check's line
// must then say (a pattern whose first group is the call).
struct CallCase {
    const char* name;
    const char* plugin;
    const char* check;
    const char* verdict;
    const char* reason;
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class CheckCallTest : public CheckIsolationTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CheckCallTest, TheLineNamesTheCallAndItsArguments) {
    const CallCase& c = GetParam();
    const bool hangs = std::string(c.verdict) == "timed out";
    const std::string reference = path("reference.png");
    std::filesystem::copy_file(SEPIA_REFERENCE_PICTURE, reference);
    const ProcessResult r =
        check({c.plugin, "--only", c.check, "--reference", reference, "--timeout",
               hangs ? timeLimit(3) : timeLimit(30), "--json", path("run.json")});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    ASSERT_EQ(lines.count(c.check), 1U) << r.out;
    EXPECT_EQ(lines.at(c.check).verdict, c.verdict);
    std::smatch call;
    ASSERT_TRUE(std::regex_search(lines.at(c.check).reason, call, std::regex(c.reason)))
        << lines.at(c.check).reason;
    // The call alone, too, for CI.
    EXPECT_NE(slurp(path("run.json")).find("\"call\": \"" + call[1].str() + "\""),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CheckCallTest,
    ::testing::Values(
        // Its draw divides by height - 1: any frame one row high.
        CallCase{"OneRowDraw", SHAPED_HEIGHT_STEP_PATH, "sizes", "crashed",
                 R"(^crashed in (draw\([0-9]+, 1\)) with SIGFPE \(arithmetic exception\)$)"},
        CallCase{"HangInDraw", HOSTILE_HANG_IN_DRAW_PATH, "pixels-2d", "timed out",
                 R"(^no result within [0-9.]+ s; stopped in (draw\(640, 480\))$)"},
        // Its own SIGSEGV handler exits quietly.
        CallCase{"ExitInDraw", HOSTILE_OWN_SEGV_HANDLER_PATH, "pixels-2d", "crashed",
                 R"(^exited with code 0 before giving a result \(in (draw\(640, 480\))\)$)"},
        CallCase{"ExitInLoad", HOSTILE_EXIT_IN_LOAD_PATH, "pixels-2d", "crashed",
                 R"(^exited with code 0 before giving a result \(in (load)\)$)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
