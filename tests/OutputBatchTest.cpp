// A batch's outputs: a batch never writes over one of its own files, and no
// signal in the middle of one leaves a temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OutputFixture.h"
#include "Stress.h"

namespace {

namespace fs = std::filesystem;

// --- A batch never writes over its own files ---------------------------------

struct BatchCase {
    const char* name;
    // Links made in the scratch folder before the run: {link, target}.
    std::vector<std::pair<const char*, const char*>> links;
    std::vector<const char*> args;  // after `render PLUGIN a.png b.png`
    const char* line;               // empty: the batch runs
    bool device = false;            // a copy of /dev/null made as in/device first
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchCollisionTest : public OutputTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchCollisionTest, IsRefusedBeforeAnythingIsRendered) {
    const BatchCase& c = GetParam();
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "out");
    writeImage(path("in/a.png"), makeTestCard(kWidth, kHeight));
    writeImage(path("in/b.png"), makeTestCard(kWidth, kHeight));
    const std::vector<uint8_t> before = readBytes(path("in/b.png"));
    if (c.device) {
        if (const std::string why = makeNullDevice(path("in/device")); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    for (const auto& [link, target] : c.links) {
        fs::create_symlink(target, path(link));
    }
    std::vector<std::string> args{"render", SEPIA_LIBRARY_PATH, path("in/a.png"), path("in/b.png")};
    for (const char* arg : c.args) {
        args.push_back(arg[0] == '@' ? path(arg + 1) : arg);
    }

    const ProcessResult r = runHost(args);

    std::string expected = c.line;
    for (size_t at = expected.find("$DIR"); at != std::string::npos; at = expected.find("$DIR")) {
        expected.replace(at, 4, dir_.string());
    }
    if (expected.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(hostLines(r.err), std::vector<std::string>{expected});
    EXPECT_EQ(readBytes(path("in/b.png")), before) << "an input was written over";
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
        EXPECT_TRUE(entry.is_symlink()) << "written before the refusal: " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, BatchCollisionTest,
    ::testing::Values(
        BatchCase{"OutputLinksToAnotherInput",
                  {{"out/a.png", "../in/b.png"}},
                  {"--out-dir", "@out"},
                  "filter-host: cannot write $DIR/out/a.png: it is $DIR/in/b.png, another "
                  "input of the batch, which would be lost"},
        BatchCase{"AnotherInputEvenWithOverwriteInput",
                  {{"out/a.png", "../in/b.png"}},
                  {"--out-dir", "@out", "--overwrite-input"},
                  "filter-host: cannot write $DIR/out/a.png: it is $DIR/in/b.png, another "
                  "input of the batch, which would be lost"},
        BatchCase{"TwoOutputsOntoOneNewFile",
                  {{"out/a.png", "b.png"}},
                  {"--out-dir", "@out"},
                  "filter-host: cannot write $DIR/out/b.png: it is the same file as "
                  "$DIR/out/a.png, the output of $DIR/in/a.png"},
        BatchCase{"TwoOutputsThroughALinkedFolder",
                  {{"out/here", "."}, {"out/a.png", "here/b.png"}},
                  {"--out-dir", "@out"},
                  "filter-host: cannot write $DIR/out/b.png: it is the same file as "
                  "$DIR/out/a.png, the output of $DIR/in/a.png"},
        BatchCase{"OutputFolderLinksToTheInputs",
                  {{"linked", "in"}},
                  {"--out-dir", "@linked"},
                  "filter-host: cannot write $DIR/linked/a.png: it is the input $DIR/in/a.png, "
                  "which would be lost (--overwrite-input allows it)"},
        BatchCase{"EachOutputItsOwnInputWithOverwriteInput",
                  {{"linked", "in"}},
                  {"--out-dir", "@linked", "--overwrite-input"},
                  ""},
        BatchCase{"TwoOutputsOntoADevice",
                  {{"out/a.png", "../in/device"}, {"out/b.png", "../in/device"}},
                  {"--out-dir", "@out"},
                  "",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// What is wrong with the folder of a run that `signal` interrupted and how
// it ended, each fault led by `what`, the run's name.
std::vector<std::string> interruptedRunFaults(const fs::path& folder, const std::string& what,
                                              int signal, int ended) {
    std::vector<std::string> faults;
    if (!(WIFSIGNALED(ended) && WTERMSIG(ended) == signal) &&
        !(WIFEXITED(ended) && WEXITSTATUS(ended) == 0)) {
        faults.push_back(what + " ended otherwise: " + slurp(folder.string() + ".stderr"));
    }
    for (const std::string& name : leftovers(folder)) {
        faults.push_back(what + " left ");
        faults.back() += name;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".filter-host-", 0) != 0 &&
            !isWholePicture(readBytes(entry.path().string()))) {
            faults.push_back(what + " left a part of " + entry.path().string());
        }
    }
    return faults;
}

// Ctrl-C, SIGTERM or SIGHUP at any moment of a batch with four workers: no
// temporary file is ever left, and every output there is whole.
TEST_F(OutputTest, ASignalAtAnyMomentOfABatchLeavesNoTemporaryFile) {
    constexpr int kPictures = 12;
    constexpr int kSideBySide = 6;
    constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    fs::create_directories(dir_ / "in");
    std::vector<std::string> args{"render", SEPIA_LIBRARY_PATH};
    for (int i = 0; i < kPictures; ++i) {
        args.push_back(path("in/" + std::to_string(i) + ".png"));
        writeImage(args.back(), makeTestCard(kWidth, kHeight));
    }
    args.insert(args.end(), {"--out-dir", "", "--jobs", "4"});
    const auto runInto = [&](const std::string& folder) {
        std::vector<std::string> with = args;
        with[with.size() - 3] = folder;
        fs::create_directories(folder);
        return startHost(with, folder + ".stderr");
    };
    // How long a whole run takes here, and when it starts writing: every
    // other moment falls where temporary files come and go, the rest
    // anywhere in the run.
    const auto start = std::chrono::steady_clock::now();
    const pid_t whole = runInto(path("whole"));
    ASSERT_GT(whole, 0);
    const RunTimes times = timedRun(whole, start, dir_ / "whole");
    ASSERT_TRUE(times.succeeded) << slurp(path("whole.stderr"));
    const int64_t length = times.length;
    const int64_t writing = times.writing;
    // A signal that finds the race is rare: as many runs as the stress
    // budget holds, and never fewer than kMinimumRuns, ten of each signal at
    // each kind of moment. For a long hunt, SEPIA_STRESS_SECONDS=600 ctest -R
    // ASignalAtAnyMoment gives it ten minutes.
    constexpr int kMinimumRuns = 60;
    const int64_t budget =
        std::chrono::duration_cast<std::chrono::microseconds>(stressBudget(2)).count();
    const int runs = static_cast<int>(
        std::max<int64_t>(budget * kSideBySide / std::max<int64_t>(length, 1), kMinimumRuns));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mutex mutex;
    std::vector<std::string> faults;
    int leftBehind = 0;
    int done = 0;
    const auto side = [&](int first) {
        std::mt19937 random(seed + static_cast<unsigned>(first));
        std::uniform_int_distribution<int64_t> anywhere(0, length);
        std::uniform_int_distribution<int64_t> whileWriting(writing, length);
        for (int run = first; run < runs; run += kSideBySide) {
            const int signal = kSignals[run % 3];
            const fs::path folder = dir_ / ("run" + std::to_string(run));
            const pid_t pid = runInto(folder.string());
            const int64_t moment = run % 2 == 0 ? anywhere(random) : whileWriting(random);
            std::this_thread::sleep_for(std::chrono::microseconds(moment));
            kill(pid, signal);
            int ended = 0;
            waitpid(pid, &ended, 0);
            const std::string what = "run " + std::to_string(run) + " (" + strsignal(signal) + ")";
            const std::vector<std::string> found =
                interruptedRunFaults(folder, what, signal, ended);
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
            leftBehind += leftovers(folder).empty() ? 0 : 1;
            faults.insert(faults.end(), found.begin(), found.end());
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(kSideBySide);
    for (int first = 0; first < kSideBySide; ++first) {
        threads.emplace_back(side, first);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::printf("%d of %d interrupted runs left a temporary file\n", leftBehind, runs);
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GE(done, kMinimumRuns);
}

}  // namespace
