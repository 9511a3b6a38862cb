// filter-host against plug-ins that attack the process they run in: each
// keeps the table's rules but prints, exits, moves, takes over descriptors or
// signals, hangs, crashes, forks or floods. The host keeps its files, its
// stdout and its verdicts: one line naming the plug-in and the step, exit
// code 1, no output half written, the input as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

// Longest wait for a run that should end promptly: a GL start-up under a
// sanitizer or an emulator on a busy machine, and a one-second limit.
constexpr double kPromptly = 20;
// Longest wait for any run, so that a host that hangs fails the test
// instead of holding up the suite.
constexpr double kAtMost = 60;
// The host's own peak resident memory while a plug-in pours 200 MB onto
// stdout: well under the flood, and above what a host that ran GL itself
// needs for a small picture (about 88 MB with llvmpipe).
// A sanitizer's shadow memory and the blocks its allocator holds back once
// freed come on top.
constexpr long kFloodPeakLimitKb = (SEPIA_SANITIZED ? 3 : 1) * 120L * 1024;

// Whether `line` names `word` on its own, not as part of another word (nor
// of the plug-in's file name, which holds the fault's name).
bool namesWord(std::string line, const std::string& plugin, const std::string& word) {
    for (size_t at = line.find(plugin); at != std::string::npos; at = line.find(plugin)) {
        line.erase(at, plugin.size());
    }
    const auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !isWordChar(line[at - 1])) &&
            (end == line.size() || !isWordChar(line[end]))) {
            return true;
        }
    }
    return false;
}

// "1 s", "1s", "1 second": the one-second limit, however the host puts it.
bool namesOneSecond(const std::string& line) {
    static const std::regex oneSecond("(^|[^0-9.])1 ?s(ec(ond)?s?)?([^a-zA-Z]|$)");
    return std::regex_search(line, oneSecond);
}

bool alive(long pid) {
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    // A zombie is dead; no init may be there to reap it in a container.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// How a run is started, beyond its arguments.
struct HostRun {
    std::vector<std::string> env;
    std::string stdinPath = "/dev/null";
    std::string stdoutPath;  // "" collects stdout into the result
    std::string workingDir;
    double seconds = kAtMost;
};

class HostilePluginTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        input_ = path("input.png");
        writeImage(input_, makeTestCard(32, 24));
        inputBytes_ = readBytes(input_);
    }

    void TearDown() override {
        // Whatever a run left behind: a grandchild, a worker that outlived
        // its host. Only processes that are still filter-host's are stopped.
        const long pid = readPid(path("plugin.pid"));
        if (alive(pid) && isFilterHost(pid)) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
        for (const int group : groups_) {
            kill(-group, SIGKILL);
        }
        FilterHostTest::TearDown();
    }

    StartedProcess start(const std::vector<std::string>& args, const HostRun& run) {
        std::vector<std::string> argv{FILTER_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        StartedProcess process = startProcess(emulated(argv), run.env, dir_.string(), run.stdinPath,
                                              run.stdoutPath, run.workingDir);
        if (process.pid > 0) {
            groups_.push_back(process.pid);
        }
        return process;
    }

    ProcessResult host(const std::vector<std::string>& args, const HostRun& run = {},
                       const std::function<void(int)>& whileRunning = {}) {
        ProcessResult r = finishProcess(start(args, run), run.seconds, whileRunning);
        EXPECT_FALSE(r.timedOut) << "still running after " << run.seconds << " s; " << r.err;
        return r;
    }

    // The host's one line about a plug-in that broke the run: it names the
    // plug-in and the step it broke in ("" where no one step is to blame).
    static std::string expectOneLineNaming(const ProcessResult& r, const std::string& plugin,
                                           const std::string& step) {
        const std::vector<std::string> lines = hostLines(r.err);
        EXPECT_EQ(lines.size(), 1U) << r.err;
        if (lines.empty()) {
            return "";
        }
        const std::string& line = lines.front();
        EXPECT_EQ(line.rfind("filter-host: ", 0), 0U) << line;
        EXPECT_NE(line.find(plugin), std::string::npos) << "names the plug-in: " << line;
        if (!step.empty()) {
            EXPECT_TRUE(namesWord(line, plugin, step)) << "names " << step << ": " << line;
        }
        return line;
    }

    // No temporary output left anywhere in the scratch folder.
    void expectNoTemporaryFile() const {
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            EXPECT_NE(entry.path().filename().string().rfind(".filter-host-", 0), 0U)
                << "left behind: " << entry.path();
        }
    }

    void expectInputUntouched() const {
        EXPECT_EQ(readBytes(input_), inputBytes_) << "the input is as it was";
    }

    // `output` holds the input's pixels: the hostile plug-ins pass through.
    void expectPassedThrough(const std::string& output, const std::string& input) const {
        try {
            const Image in = readImage(input);
            const Image out = readImage(output);
            EXPECT_EQ(out.width, in.width) << output;
            EXPECT_EQ(out.height, in.height) << output;
            EXPECT_EQ(out.rgba, in.rgba) << output << " holds " << input << "'s pixels";
        } catch (const HostError& error) {
            ADD_FAILURE() << error.what();
        }
    }

    static long readPid(const std::string& file) {
        std::ifstream in(file);
        long pid = 0;
        return in >> pid ? pid : 0;
    }

    static bool isFilterHost(long pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        return cmdline.find("filter-host") != std::string::npos;
    }

    std::string input_;
    std::vector<uint8_t> inputBytes_;
    std::vector<int> groups_;
};

// A plug-in that exits, takes over SIGSEGV and then crashes, hands back a
// wild table or a wild string: one line naming the step, exit 1, the old
// output untouched and no temporary file.
TEST_F(HostilePluginTest, APlugInThatBreaksACommandFailsItInOneLineNamingTheStep) {
    struct Case {
        const char* plugin;
        const char* command;
        const char* step;
    };
    const Case cases[] = {
        {HOSTILE_EXIT_IN_LOAD_PATH, "render", "load"},
        {HOSTILE_OWN_SEGV_HANDLER_PATH, "render", "draw"},
        {HOSTILE_WILD_TABLE_PATH, "render", "Create"},
        {HOSTILE_WILD_VENDOR_PATH, "info", "getVendor"},
    };
    const std::string out = path("out.png");
    writeImage(out, makeTestCard(4, 4));
    const std::vector<uint8_t> before = readBytes(out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        std::vector<std::string> args{c.command, c.plugin};
        if (std::string(c.command) == "render") {
            args.insert(args.end(), {input_, out});
        }
        const ProcessResult r = host(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        expectOneLineNaming(r, c.plugin, c.step);
        EXPECT_EQ(readBytes(out), before) << "the old output is untouched";
        expectNoTemporaryFile();
        expectInputUntouched();
    }
}

// Junk written into every pipe and socket of the process that runs the
// plug-in: the host believes none of it. Only lines that say they are the
// host's count here, since junk that lands in the plug-in's stderr is the
// plug-in's to show.
TEST_F(HostilePluginTest, JunkInThePipesFailsTheRenderInOneLine) {
    const ProcessResult r = host({"render", HOSTILE_GARBAGE_PATH, input_, path("out.png")});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::vector<std::string> verdicts;
    for (const std::string& line : splitLines(r.err)) {
        if (line.rfind("filter-host", 0) == 0) {
            verdicts.push_back(line);
        }
    }
    ASSERT_EQ(verdicts.size(), 1U) << r.err;
    EXPECT_NE(verdicts[0].find(HOSTILE_GARBAGE_PATH), std::string::npos) << verdicts[0];
    EXPECT_FALSE(fs::exists(path("out.png")));
    expectNoTemporaryFile();
    expectInputUntouched();
}

// Text on stdout from draw, and stdout and stderr pointed at /dev/null in
// Create: the picture on the host's stdout is whole and nothing else.
TEST_F(HostilePluginTest, WhatAPlugInDoesToStandardOutputLeavesThePictureWhole) {
    for (const char* plugin : {HOSTILE_PRINT_IN_DRAW_PATH, HOSTILE_DUP2_STDOUT_PATH}) {
        SCOPED_TRACE(plugin);
        HostRun run;
        run.stdoutPath = path("stdout.png");
        const ProcessResult r = host({"render", plugin, input_, "-"}, run);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> bytes = readBytes(run.stdoutPath);
        const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        ASSERT_GE(bytes.size(), sizeof(signature));
        EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), bytes.begin()))
            << "stdout starts with the PNG signature";
        expectPassedThrough(run.stdoutPath, input_);
        fs::remove(run.stdoutPath);
        expectNoTemporaryFile();
    }
}

// The plug-in moves the process to / in Create: a relative output name
// still means the folder the user ran the host in.
TEST_F(HostilePluginTest, APlugInThatChangesDirectoryDoesNotMoveTheOutput) {
    const std::string name = "out-" + std::to_string(getpid()) + ".png";
    const fs::path misplaced = fs::path("/") / name;
    HostRun run;
    run.workingDir = dir_.string();
    const ProcessResult r = host({"render", HOSTILE_CHDIR_IN_CREATE_PATH, "input.png", name}, run);
    const bool wentToRoot = fs::exists(misplaced);
    if (wentToRoot) {
        fs::remove(misplaced);
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(wentToRoot) << "written into / instead";
    expectPassedThrough(path(name), input_);
    expectNoTemporaryFile();
}

// Ctrl-C while the plug-in, which ignores SIGINT, SIGTERM and SIGHUP, hangs
// in draw: the host ends promptly and takes the plug-in's process with it.
TEST_F(HostilePluginTest, AnInterruptEndsTheRunWhenThePlugInIgnoresSignals) {
    HostRun run;
    run.env = {"HOSTILE_PID_FILE=" + path("plugin.pid"), "HOSTILE_DRAW_FILE=" + path("in-draw")};
    const StartedProcess process =
        start({"render", HOSTILE_OWN_SIGINT_HANDLER_PATH, input_, path("out.png")}, run);
    ASSERT_GT(process.pid, 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path("in-draw")) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(path("in-draw"))) << "the plug-in never reached draw";
    kill(process.pid, SIGINT);
    const ProcessResult r = finishProcess(process, kPromptly / 2);
    EXPECT_FALSE(r.timedOut) << "the host ignored the interrupt";
    EXPECT_NE(r.exitCode, 0) << r.err;
    const long plugin = readPid(path("plugin.pid"));
    ASSERT_GT(plugin, 0);
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (alive(plugin) && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive(plugin)) << "the plug-in's process " << plugin << " outlived the host";
    EXPECT_FALSE(fs::exists(path("out.png")));
    expectNoTemporaryFile();
    expectInputUntouched();
}

// A draw that never returns is stopped at --timeout, in a picture and in a
// stream, and the line says so.
TEST_F(HostilePluginTest, ADrawThatHangsIsStoppedAtTheTimeLimit) {
    {
        SCOPED_TRACE("render");
        const std::string out = path("out.png");
        writeImage(out, makeTestCard(4, 4));
        const std::vector<uint8_t> before = readBytes(out);
        HostRun run;
        run.seconds = kPromptly;
        const ProcessResult r =
            host({"render", HOSTILE_HANG_IN_DRAW_PATH, input_, out, "--timeout", "1"}, run);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string line = expectOneLineNaming(r, HOSTILE_HANG_IN_DRAW_PATH, "draw");
        EXPECT_TRUE(namesOneSecond(line)) << "names the limit: " << line;
        EXPECT_EQ(readBytes(out), before) << "the old output is untouched";
        expectNoTemporaryFile();
    }
    {
        SCOPED_TRACE("stream");
        const Image card = makeTestCard(8, 4);
        std::vector<uint8_t> frames = card.rgba;
        frames.insert(frames.end(), card.rgba.begin(), card.rgba.end());
        writeBytes(path("frames.rgba"), frames);
        HostRun run;
        run.stdinPath = path("frames.rgba");
        run.seconds = kPromptly;
        const ProcessResult r = host(
            {"stream", HOSTILE_HANG_IN_DRAW_PATH, "--size", "8x4", "--jobs", "1", "--timeout", "1"},
            run);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string line = expectOneLineNaming(r, HOSTILE_HANG_IN_DRAW_PATH, "draw");
        EXPECT_TRUE(namesOneSecond(line)) << "names the limit: " << line;
        EXPECT_TRUE(r.out.empty()) << "no frame was drawn";
    }
}

// The limit a draw was stopped at is named with the flag that moves it,
// where the line has always had it: before "; stopped" and whatever the run
// adds after that (a stream's frame, render's picture in front). Render's
// picture goes to standard output, and so through GL whole.
TEST_F(HostilePluginTest, TheTimeLimitIsNamedWithItsFlag) {
    const Image card = makeTestCard(8, 4);
    writeBytes(path("frames.rgba"), card.rgba);
    writeImage(path("card.png"), card);
    const std::string stopped = "plug-in " HOSTILE_HANG_IN_DRAW_PATH
                                " did not finish draw(8, 4) within 1 s (--timeout); "
                                "stopped";
    const struct {
        const char* command;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"stream",
         {"stream", HOSTILE_HANG_IN_DRAW_PATH, "--size", "8x4", "--jobs", "1", "--timeout", "1"},
         "filter-host: " + stopped + " (frame 1)"},
        {"render",
         {"render", HOSTILE_HANG_IN_DRAW_PATH, path("card.png"), "-", "--format", "png",
          "--timeout", "1"},
         "filter-host: cannot render " + path("card.png") + ": " + stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        HostRun run;
        run.stdinPath = path("frames.rgba");
        run.seconds = kPromptly;
        const ProcessResult r = host(c.args, run);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(hostLines(r.err), std::vector<std::string>{c.line});
    }
}

// One picture of five crashes its worker in draw: the other four are
// written through fresh workers, the one is named, the summary counts it.
TEST_F(HostilePluginTest, ABatchGoesOnPastAPictureThatCrashesItsWorker) {
    struct Picture {
        const char* name;
        int width;
        int height;
    };
    const Picture pictures[] = {{"a.png", 16, 8},
                                {"b.png", 20, 10},
                                {"narrow.png", 13, 9},
                                {"d.png", 8, 8},
                                {"e.png", 24, 6}};
    std::vector<std::string> inputs;
    for (const Picture& p : pictures) {
        inputs.push_back(path(p.name));
        writeImage(inputs.back(), makeTestCard(p.width, p.height));
    }
    // The fresh worker starts while no other thread of the host runs, as
    // the first ones did: with one worker and with two, natively and under
    // qemu-user, which fails a process forked beside threads.
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const fs::path folder = dir_ / "out";
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::vector<std::string> args{"render", HOSTILE_CRASH_ON_WIDTH_PATH};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"--out-dir", folder.string(), "--jobs", jobs});
        const ProcessResult r = host(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        std::vector<std::string> failures;
        for (const std::string& line : hostLines(r.err)) {
            if (line.rfind("filter-host: ", 0) == 0) {
                failures.push_back(line);
            }
        }
        ASSERT_EQ(failures.size(), 1U) << r.err;
        EXPECT_NE(failures[0].find(HOSTILE_CRASH_ON_WIDTH_PATH), std::string::npos) << failures[0];
        EXPECT_TRUE(namesWord(failures[0], HOSTILE_CRASH_ON_WIDTH_PATH, "draw")) << failures[0];
        EXPECT_TRUE(namesWord(failures[0], HOSTILE_CRASH_ON_WIDTH_PATH, "narrow"))
            << "names the picture: " << failures[0];
        EXPECT_NE(r.err.find("1 failed"), std::string::npos) << r.err;
        for (const Picture& p : pictures) {
            const fs::path output = folder / p.name;
            if (p.width == 13) {
                EXPECT_FALSE(fs::exists(output));
            } else {
                expectPassedThrough(output.string(), path(p.name));
            }
        }
        expectNoTemporaryFile();
    }
}

// Create forks a process that sleeps for a minute holding every descriptor
// it inherited: the host finishes its work and does not wait for it.
TEST_F(HostilePluginTest, AGrandchildHoldingTheDescriptorsDoesNotHoldUpTheHost) {
    HostRun run;
    run.env = {"HOSTILE_PID_FILE=" + path("plugin.pid")};
    run.seconds = kPromptly;
    const ProcessResult r =
        host({"render", HOSTILE_FORK_IN_CREATE_PATH, input_, path("out.png")}, run);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(readPid(path("plugin.pid")), 0) << "the plug-in forked";
    expectPassedThrough(path("out.png"), input_);
    expectNoTemporaryFile();
}

// 200 MB on stdout from Create: none of it reaches the host's stdout, which
// holds the one result line, and the host does not hold it in memory.
TEST_F(HostilePluginTest, AFloodOnStandardOutputReachesNeitherTheOutputNorTheHostsMemory) {
    HostRun run;
    run.stdoutPath = path("stdout.txt");
    long peakKb = 0;
    const ProcessResult r =
        host({"render", HOSTILE_FLOOD_STDOUT_PATH, input_, path("out.png")}, run,
             [&peakKb](int pid) { peakKb = std::max(peakKb, peakResidentKb(pid)); });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const uintmax_t size = fs::file_size(run.stdoutPath);
    EXPECT_LT(size, 4096U) << "the plug-in's flood reached stdout";
    if (size < 4096) {
        const std::vector<uint8_t> bytes = readBytes(run.stdoutPath);
        const std::vector<std::string> lines = splitLines(std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].find("out.png"), std::string::npos) << lines[0];
    }
    fs::remove(run.stdoutPath);
    EXPECT_LT(peakKb, kFloodPeakLimitKb) << "the host's peak resident memory";
    expectPassedThrough(path("out.png"), input_);
}

}  // namespace
