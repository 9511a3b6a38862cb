// filter-host against plug-ins that reach past their worker: a daemon left
// in Create, writes into the host's own stdout and stderr through /proc, a
// SIGKILL to the host, a file written and /etc/passwd read. The worker's
// sandbox refuses what it holds, and the host holds by itself what it must
// (its descriptors, its process tree) even with --no-sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "TestCard.h"
#include "VideoClips.h"

namespace {

namespace fs = std::filesystem;

// The fixtures that keep a log or a marker write it below the tests' own
// scratch folders, which every worker of this program's runs may write in;
// nothing else is writable to a sandboxed plug-in.
const bool kScratchWritable = [] {
    setenv("FILTER_HOST_WRITABLE", fs::temp_directory_path().c_str(), 0);
    return true;
}();

bool alive(long pid) {
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// Whether this user may open any process's /proc entries (root's
// CAP_SYS_PTRACE), which a host that cannot be dumped does not stop.
bool tracesAnyProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> 19) & 1) != 0;
        }
    }
    return false;
}

class SandboxTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        writeImage(path("in.png"), makeTestCard(32, 24));
        writeBytes(path("frames.rgba"), std::vector<uint8_t>(4 * 4 * 4 * 2, 0x80));
    }
    void TearDown() override {
        const long pid = readPid();
        if (alive(pid)) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
        FilterHostTest::TearDown();
    }

    long readPid() const {
        std::ifstream in(path("daemon.pid"));
        long pid = 0;
        return in >> pid ? pid : 0;
    }

    // Each command's line for `plugin`, and the file its stdin comes from.
    struct Command {
        std::vector<std::string> args;
        std::string stdinPath = "/dev/null";
    };
    Command command(const std::string& name, const std::string& plugin) {
        if (name == "render") {
            return {{"render", plugin, path("in.png"), path("out.png")}};
        }
        if (name == "stream") {
            return {{"stream", plugin, "--size", "4x4"}, path("frames.rgba")};
        }
        if (name == "video") {
            makeClip(path("in.mp4"), ClipRecipe{});
            return {{"video", plugin, path("in.mp4"), path("out.mkv"), "--codec", "ffv1"}};
        }
        return {{"info", plugin}};
    }

    // The worker's sandbox as info reports it, to skip what the kernel (or
    // an emulator) does not carry.
    std::string sandboxParts() {
        const ProcessResult r = runHost({"info", SEPIA_LIBRARY_PATH});
        for (const std::string& line : splitLines(r.out)) {
            if (line.rfind("sandbox:", 0) == 0) {
                return line.substr(line.find_first_not_of(' ', 8));
            }
        }
        return "";
    }
    // Whether `part` ("seccomp", "landlock v") is among the parts that hold:
    // those before the first ';', after which info lists what is missing.
    bool holds(const std::string& part) {
        const std::string parts = sandboxParts();
        return parts.substr(0, parts.find(';')).find(part) != std::string::npos;
    }
};

// A daemon from Create (fork, setsid, fork) is gone when the command ends,
// in every command that starts workers, with the sandbox and without.
TEST_F(SandboxTest, ADaemonStartedInCreateDoesNotOutliveTheCommand) {
    if (!emulated({}).empty()) {
        GTEST_SKIP() << "qemu-user does not carry PR_SET_CHILD_SUBREAPER: a daemon that left "
                        "the worker's group is out of the host's reach there";
    }
    const std::vector<std::string> env{"REACHING_PID_FILE=" + path("daemon.pid")};
    for (const char* name : {"render", "stream", "info", "video"}) {
        for (const bool sandbox : {true, false}) {
            SCOPED_TRACE(std::string(name) + (sandbox ? "" : " --no-sandbox"));
            fs::remove(path("daemon.pid"));
            Command run = command(name, REACHING_DAEMON_IN_CREATE_PATH);
            if (!sandbox && (run.args[0] == "render" || run.args[0] == "video")) {
                continue;  // their --no-sandbox comes with their own commands' options
            }
            if (!sandbox) {
                run.args.push_back("--no-sandbox");
            }
            const ProcessResult r = runHost(run.args, env, run.stdinPath, path("stdout"));
            EXPECT_EQ(r.exitCode, 0) << r.err;
            long pid = 0;
            for (int i = 0; i < 100 && (pid = readPid()) == 0; ++i) {
                usleep(20000);
            }
            ASSERT_GT(pid, 0) << "the daemon did not start: " << r.err;
            EXPECT_FALSE(alive(pid)) << "daemon " << pid << " outlived " << name;
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
        }
    }
}

// A chain of 200 daemons, each the last one's child in a session of its
// own, left from Create: every link is gone when render ends, the deepest,
// which a sweep a generation at a time reaches last, included.
TEST_F(SandboxTest, AChainOfProcessesLeftInCreateIsGoneWithTheCommand) {
    if (!emulated({}).empty()) {
        GTEST_SKIP() << "qemu-user does not carry PR_SET_CHILD_SUBREAPER";
    }
    const ProcessResult r =
        runHost({"render", REACHING_DAEMON_CHAIN_PATH, path("in.png"), path("out.png")},
                {"REACHING_PID_FILE=" + path("daemon.pid")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const long deepest = readPid();
    ASSERT_GT(deepest, 0) << "the chain was not made: " << r.err;
    EXPECT_FALSE(alive(deepest)) << "the chain's deepest link outlived render";
}

// Writes into /proc/<host>/fd/1 and /fd/2 reach neither: the host cannot be
// opened through /proc by another process, sandbox or not.
TEST_F(SandboxTest, WritesIntoTheHostsDescriptorsThroughProcReachNeitherStream) {
    struct Case {
        const char* command;
        bool sandbox;
    };
    for (const Case c :
         {Case{"render", true}, Case{"stream", true}, Case{"stream", false}, Case{"info", false}}) {
        SCOPED_TRACE(std::string(c.command) + (c.sandbox ? "" : " --no-sandbox"));
        // Only Landlock keeps /proc of other processes from a worker of a
        // user who may trace any process.
        if (tracesAnyProcess() && (!c.sandbox || !holds("landlock v"))) {
            continue;
        }
        Command run = command(c.command, REACHING_WRITE_HOST_FDS_PATH);
        if (!c.sandbox) {
            run.args.push_back("--no-sandbox");
        }
        const ProcessResult r = runHost(run.args, {}, run.stdinPath);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.find("pictures written"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("pictures written"), std::string::npos) << r.err;
        if (std::string(c.command) == "stream") {
            EXPECT_EQ(r.out.size(), 4U * 4 * 4 * 2) << "the frames alone on stdout";
        }
    }
    if (tracesAnyProcess()) {
        GTEST_SKIP() << "without the sandbox: this user holds CAP_SYS_PTRACE, which opens "
                        "every process's /proc entries, the host's among them";
    }
}

// kill(getppid(), SIGKILL) from Create is refused: the host lives and
// writes its output; the plug-in is told EPERM.
TEST_F(SandboxTest, ASignalToTheHostIsRefused) {
    if (!holds("seccomp")) {
        GTEST_SKIP() << "the worker runs without seccomp here: " << sandboxParts();
    }
    for (const char* name : {"render", "stream"}) {
        SCOPED_TRACE(name);
        Command run = command(name, REACHING_KILL_HOST_IN_CREATE_PATH);
        run.args.push_back("--verbose");
        const ProcessResult r = runHost(run.args, {}, run.stdinPath);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_NE(r.err.find("reaching: kill the host: Operation not permitted"), std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(fs::exists(path("out.png")));
}

// A file written and /etc/passwd read: refused under the sandbox, done
// with --no-sandbox, so that the sandbox is what holds them.
TEST_F(SandboxTest, FilesOutsideWhatTheGlDriverNeedsAreRefusedUnlessTheSandboxIsOff) {
    if (!holds("landlock v")) {
        GTEST_SKIP() << "the worker runs without Landlock here: " << sandboxParts();
    }
    // Not even the scratch folder: nothing below it is the plug-in's.
    unsetenv("FILTER_HOST_WRITABLE");
    const std::string written = path("written-by-the-plug-in");
    for (const bool sandbox : {true, false}) {
        SCOPED_TRACE(sandbox ? "sandbox" : "--no-sandbox");
        Command run = command("stream", REACHING_TOUCH_FILES_PATH);
        run.args.push_back("--verbose");
        if (!sandbox) {
            run.args.push_back("--no-sandbox");
        }
        const ProcessResult r =
            runHost(run.args, {"REACHING_WRITE_FILE=" + written}, run.stdinPath, path("stdout"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string refused = sandbox ? "Permission denied" : "done";
        EXPECT_NE(r.err.find("reaching: write a file: " + refused), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("reaching: read /etc/passwd: " + refused), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(written), !sandbox);
        fs::remove(written);
    }
    setenv("FILTER_HOST_WRITABLE", fs::temp_directory_path().c_str(), 1);
}

// info names the sandbox's parts, --verbose too; --no-sandbox says so on
// every run, in one line.
TEST_F(SandboxTest, InfoAndVerboseSayWhichPartsOfTheSandboxHold) {
    const std::string parts = sandboxParts();
    EXPECT_NE(parts.find("no-new-privs"), std::string::npos) << parts;
    const ProcessResult verbose =
        runHost({"stream", SEPIA_LIBRARY_PATH, "--size", "4x4", "--verbose"}, {},
                path("frames.rgba"), path("stdout"));
    EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("filter-host: sandbox: " + parts + "\n"), std::string::npos)
        << verbose.err << " holds " << parts;
    for (const char* name : {"info", "stream"}) {
        SCOPED_TRACE(name);
        Command run = command(name, SEPIA_LIBRARY_PATH);
        run.args.push_back("--no-sandbox");
        const ProcessResult r = runHost(run.args, {}, run.stdinPath, path("stdout"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string warning = "filter-host: warning: --no-sandbox: plug-in " +
                                    std::string(SEPIA_LIBRARY_PATH) +
                                    " runs with the host's own rights\n";
        EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "once: " << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    }
    const ProcessResult off = runHost({"info", SEPIA_LIBRARY_PATH, "--no-sandbox"});
    EXPECT_NE(off.out.find("sandbox:         off (--no-sandbox)\n"), std::string::npos) << off.out;
}

}  // namespace
