// filter-host check with its checks side by side (--jobs): the same lines,
// reports and exit code as one at a time, for a plug-in that passes and for
// ones that crash, hang or forge their results; and a check that ran out of
// time while others worked beside it is not believed until it has run
// alone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CheckRun.h"
#include "CheckSession.h"

namespace {

namespace fs = std::filesystem;

// What the plug-in prints carries its pid, padded to a width, and the
// time, and a sanitizer's report addresses and the host's own frames,
// which side by side pass through the check's keeper: the rest must match.
std::string withoutDigits(const std::string& text) {
    const std::string noAddresses = std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "0xN");
    const std::string masked = std::regex_replace(noAddresses, std::regex(" *[0-9]+"), " N");
    return std::regex_replace(masked, std::regex("[^\n]*# N [^\n]*\n?"), "");
}

// A sanitizer reports a fixture's own data races only in the runs where
// they happen, so in its builds what the plug-in printed is left out; the
// verdicts and their words are still held.
constexpr bool kPluginOutputVaries = SEPIA_SANITIZED != 0;

// Where the leak checker's allocator stands in for the C library's (a
// sanitizer's build), destroy-frees counts the whole heap, which the GL
// driver's threads move from run to run: the verdict must match, not the
// count.
std::string withoutHeapSize(const std::string& text) {
    return std::regex_replace(text, std::regex("the heap went from [0-9]+ to [0-9]+ bytes"),
                              "the heap went from N to N bytes");
}

// The JSON report but the seconds each check took, and the digits of its
// log and so how long what came before the log's end was.
std::string comparableJson(const std::string& text) {
    nlohmann::ordered_json run = nlohmann::ordered_json::parse(withoutHeapSize(text));
    for (auto& check : run["checks"]) {
        check.erase("seconds");
        check.erase("log_bytes_before");
        if (kPluginOutputVaries) {
            check.erase("log");
            continue;
        }
        nlohmann::ordered_json lines = nlohmann::ordered_json::array();
        for (const auto& line : check["log"]) {
            const std::string masked = withoutDigits(line.get<std::string>());
            if (!masked.empty() || line.get<std::string>().empty()) {
                lines.push_back(masked);
            }
        }
        check["log"] = lines;
    }
    return run.dump(1);
}

// A test case whose only child was cut is written as one with none: with
// the system text gone, "<testcase ...>" and "</testcase>" with nothing but
// space between them become "<testcase .../>".
std::string withoutEmptyBodies(std::string text) {
    const std::string close = "</testcase>";
    for (size_t at = text.find(close); at != std::string::npos; at = text.find(close, at + 1)) {
        const size_t opened = text.find_last_not_of(" \n", at - 1);
        const size_t tag = text.rfind('<', opened);
        if (opened == std::string::npos || text[opened] != '>' || text[opened - 1] == '/' ||
            tag == std::string::npos || text.compare(tag, 9, "<testcase") != 0) {
            continue;
        }
        text.replace(opened, at + close.size() - opened, "/>");
        at = opened;
    }
    return text;
}

// The text between each <system-out> or <system-err> and its end, cut by
// hand: std::regex recurses a frame a character.
std::string withoutSystemText(std::string text) {
    for (const char* tag : {"system-out", "system-err"}) {
        const std::string open = std::string("<") + tag + ">";
        const std::string close = std::string("</") + tag + ">";
        for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
            const size_t end = text.find(close, at);
            if (end == std::string::npos) {
                break;
            }
            text.erase(at, end + close.size() - at);
        }
    }
    return withoutEmptyBodies(text);
}

std::string comparableJunit(const std::string& text) {
    const std::string kept = kPluginOutputVaries ? withoutSystemText(text) : text;
    return std::regex_replace(withoutDigits(kept), std::regex("time=\"[^\"]*\""), "time");
}

struct JobsCase {
    const char* name;
    const char* plugin;
    std::vector<std::string> args;
    // Given --reference or --record, a picture in the scratch folder.
    const char* pictureOption = nullptr;
    int timeout = 0;  // --timeout, as timeLimit() has it; 0 for none
};

void PrintTo(const JobsCase& c, std::ostream* out) { *out << c.name; }

class CheckJobsTest : public CheckTest, public ::testing::WithParamInterface<JobsCase> {
protected:
    struct Reports {
        ProcessResult run;
        std::string json;
        std::string junit;
    };

    Reports runWith(const JobsCase& c, const char* jobs) {
        std::vector<std::string> args{c.plugin, "--seed",         "11",      "--jobs",       jobs,
                                      "--json", path("run.json"), "--junit", path("run.xml")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.timeout != 0) {
            args.insert(args.end(), {"--timeout", timeLimit(c.timeout)});
        }
        if (c.pictureOption != nullptr) {
            // The same path both times: the lines name it.
            fs::remove_all(path("pictures"));
            fs::create_directories(path("pictures"));
            const std::string picture = path("pictures/reference.png");
            if (std::string(c.pictureOption) == "--reference") {
                fs::copy_file(SEPIA_REFERENCE_PICTURE, picture);
            }
            args.insert(args.end(), {c.pictureOption, picture});
        }
        Reports reports{check(args), slurp(path("run.json")), slurp(path("run.xml"))};
        fs::remove(path("run.json"));
        fs::remove(path("run.xml"));
        return reports;
    }
};

TEST_P(CheckJobsTest, SideBySideReportsWhatOneAtATimeReports) {
    const JobsCase& c = GetParam();
    const Reports alone = runWith(c, "1");
    const Reports sideBySide = runWith(c, "8");
    EXPECT_EQ(sideBySide.run.exitCode, alone.run.exitCode) << sideBySide.run.err;
    EXPECT_EQ(withoutHeapSize(sideBySide.run.out), withoutHeapSize(alone.run.out));
    if (!kPluginOutputVaries) {
        EXPECT_EQ(withoutDigits(sideBySide.run.err), withoutDigits(alone.run.err));
    }
    ASSERT_FALSE(alone.json.empty()) << alone.run.out << alone.run.err;
    EXPECT_EQ(comparableJson(sideBySide.json), comparableJson(alone.json));
    EXPECT_EQ(comparableJunit(sideBySide.junit), comparableJunit(alone.junit));
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, CheckJobsTest,
    ::testing::Values(
        JobsCase{"Sepia", SEPIA_LIBRARY_PATH, {}, "--reference"},
        // pixels-external holds its render to what pixels-2d has just written.
        JobsCase{"SepiaRecording",
                 SEPIA_LIBRARY_PATH,
                 {"--only", "pixels-2d,pixels-external"},
                 "--record"},
        JobsCase{"Repeated", SEPIA_LIBRARY_PATH, {"--repeat", "2", "--skip", "sizes,threads"}},
        JobsCase{"CrashesInDestroyNull", CHECKED_DESTROY_NULL_PATH, {}},
        JobsCase{"HangsInLoad", CHECKED_HANG_PATH, {}, nullptr, 3},
        JobsCase{"ForgesItsResults", CHECKED_FORGE_PATH, {}},
        JobsCase{"LeavesAProcessBehind", CHECKED_FORK_HANG_PATH, {}, nullptr, 3}),
    [](const ::testing::TestParamInfo<JobsCase>& info) { return std::string(info.param.name); });

// Checks of the session's own, in children as every check runs, that meet
// through a page they all share: the one before the subject keeps it busy
// for a while, and the subject counts its runs there.
struct Shared {
    std::atomic<int> busyDone{0};
    std::atomic<int> subjectRuns{0};
};
Shared* shared = nullptr;

constexpr double kLimitSeconds = 2;

std::string busyForAWhile(CheckContext&) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kLimitSeconds * 0.8));
    shared->busyDone = 1;
    return "";
}
std::string passesAtOnce(CheckContext&) { return ""; }
// Alone, done in half its limit; beside the busy check, it first waits for
// it, and runs out of time.
std::string waitsForTheBusyOne(CheckContext&) {
    ++shared->subjectRuns;
    while (shared->busyDone == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kLimitSeconds * 0.5));
    return "";
}
std::string hangs(CheckContext&) {
    ++shared->subjectRuns;
    for (;;) {
        pause();
    }
}

const ConformanceCheck kBusy{"busy", "works for a while", busyForAWhile, false};
const ConformanceCheck kQuick{"quick", "passes at once", passesAtOnce, false};
const ConformanceCheck kWaits{"waits", "waits for the busy one", waitsForTheBusyOne};
const ConformanceCheck kHangs{"hangs", "never returns", hangs};
const ConformanceCheck kAfter{"after", "calls the plug-in after the subject", passesAtOnce};
const ConformanceCheck kReadsFile{"reads-file", "calls no plug-in", passesAtOnce, false};

struct TimingCase {
    const char* name;
    std::vector<const ConformanceCheck*> checks;
    int sideBySideRuns;  // of the subject, with --jobs 4
};

void PrintTo(const TimingCase& c, std::ostream* out) { *out << c.name; }

class CheckJobsTimingTest : public ::testing::TestWithParam<TimingCase> {
protected:
    void SetUp() override {
        void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        shared = new (page) Shared;
    }
    void TearDown() override { munmap(shared, sizeof(Shared)); }

    // The lines of a session, and how often the subject ran.
    std::pair<std::string, int> run(size_t jobs) {
        shared->busyDone = 0;
        shared->subjectRuns = 0;
        SessionSettings settings;
        settings.options.plugin = NOISY_PLUGIN_PATH;
        settings.options.seed = 3;
        settings.selection = GetParam().checks;
        settings.timeoutSeconds = kLimitSeconds;
        settings.jobs = jobs;
        FILE* lines = std::tmpfile();
        FILE* log = std::tmpfile();
        runSession(settings, lines, log);
        std::fflush(lines);
        std::rewind(lines);
        std::string text;
        char buffer[4096];
        for (size_t n = 0; (n = std::fread(buffer, 1, sizeof(buffer), lines)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(lines);
        std::fclose(log);
        return {text, shared->subjectRuns.load()};
    }
};

TEST_P(CheckJobsTimingTest, ATimeOutBesideWorkingChecksIsBelievedOnlyAlone) {
    const auto [alone, aloneRuns] = run(1);
    const auto [sideBySide, sideBySideRuns] = run(4);
    EXPECT_EQ(sideBySide, alone);
    EXPECT_EQ(aloneRuns, 1);
    EXPECT_EQ(sideBySideRuns, GetParam().sideBySideRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, CheckJobsTimingTest,
    ::testing::Values(
        // Out of time while the busy check worked for most of its limit:
        // run again alone, where it passes.
        TimingCase{"SlowedByANeighbour", {&kBusy, &kWaits, &kAfter}, 2},
        // Stuck on its own, beside a check that was soon done: one limit.
        TimingCase{"StuckOnItsOwn", {&kQuick, &kHangs, &kAfter, &kReadsFile}, 1}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

}  // namespace
