// What a host killed with SIGKILL leaves beside its output: nothing. The
// output is written into a file without a name (O_TMPFILE) that only the
// commit links into place, so a kill while a picture or a video is being
// written, by the user or by a plug-in that kills its host, leaves the
// folder as it was; where the file system has no such files, a named
// temporary file takes its place and the signals' cleanup still holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

class KillTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        fs::create_directories(path("out"));
        // Large, but of one strip: it goes through the strips' ring, whose
        // encoder opens the output as the picture is decoded, before the
        // plug-in draws it.
        writeImage(path("in.jpg"), makeTestCard(1000, 1000));
        makeClip(path("in.mp4"), {});
    }

    void TearDown() override {
        // The host's workers, which a SIGKILL to the host does not end.
        for (const int group : groups_) {
            kill(-group, SIGKILL);
        }
        FilterHostTest::TearDown();
    }

    StartedProcess start(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
        std::vector<std::string> argv{FILTER_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        StartedProcess process = startProcess(emulated(argv), env, dir_.string());
        if (process.pid > 0) {
            groups_.push_back(process.pid);
        }
        return process;
    }

    // Whether `pid` holds a file of `folder` open: the output's temporary
    // file, named or not.
    static bool holdsFileIn(int pid, const std::string& folder) {
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            const std::string target = fs::read_symlink(entry.path(), error).string();
            if (target.rfind(folder + "/", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> namesIn(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path(folder))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs `args` and, once the plug-in draws and the host holds its output
    // open, sends the host `signal` (0: the plug-in kills it itself).
    ProcessResult runAndKill(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, int signal) {
        std::vector<std::string> all = env;
        all.push_back("HOSTILE_DRAW_FILE=" + path("in-draw"));
        bool sent = false;
        ProcessResult r = finishProcess(start(args, all), 60, [&](int pid) {
            if (signal != 0 && !sent && fs::exists(path("in-draw")) &&
                holdsFileIn(pid, path("out"))) {
                sent = kill(pid, signal) == 0;
            }
        });
        EXPECT_TRUE(signal == 0 || sent) << "the output was never open: " << r.err;
        return r;
    }

    std::vector<int> groups_;
};

struct KillCase {
    const char* name;
    std::vector<std::string> args;  // "{plug-in}" stands for the plug-in
    const char* plugin;
    int signal;  // what the test sends; 0: the plug-in sends SIGKILL
};

std::vector<std::string> withPlugin(std::vector<std::string> args, const char* plugin) {
    std::replace(args.begin(), args.end(), std::string("{plug-in}"), std::string(plugin));
    return args;
}

// Killed while the output is half written, from outside or by the
// plug-in, the host leaves no file at all in the output's folder.
TEST_F(KillTest, AKilledHostLeavesNoFileBehind) {
    const std::string picture = path("out/out.png");
    const std::string video = path("out/out.mp4");
    const std::vector<KillCase> cases = {
        {"PictureKilledByTheUser",
         {"render", "{plug-in}", path("in.jpg"), picture},
         HOSTILE_HANG_IN_DRAW_PATH,
         SIGKILL},
        {"PictureKilledByThePlugin",
         {"render", "{plug-in}", path("in.jpg"), picture},
         HOSTILE_KILL_HOST_IN_DRAW_PATH,
         0},
        {"VideoKilledByTheUser",
         {"video", "{plug-in}", path("in.mp4"), video, "--jobs", "1"},
         HOSTILE_HANG_IN_DRAW_PATH,
         SIGKILL},
        {"VideoKilledByThePlugin",
         {"video", "{plug-in}", path("in.mp4"), video, "--jobs", "1"},
         HOSTILE_KILL_HOST_IN_DRAW_PATH,
         0},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("in-draw"));
        const ProcessResult r = runAndKill(withPlugin(c.args, c.plugin), {}, c.signal);
        EXPECT_FALSE(r.timedOut) << r.err;
        EXPECT_TRUE(fs::exists(path("in-draw"))) << "the plug-in drew: " << r.err;
        if (c.signal == 0 && r.signal == 0) {
            // The worker's sandbox refused the plug-in its kill: the host
            // went on, and wrote the output alone.
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(namesIn("out").size(), 1U) << "the output, and nothing beside it";
            fs::remove_all(path("out"));
            fs::create_directories(path("out"));
            continue;
        }
        EXPECT_EQ(r.signal, SIGKILL) << r.err;
        EXPECT_EQ(namesIn("out"), std::vector<std::string>{}) << "nothing beside the output";
    }
}

// Where the file system refuses files without a name, the output goes
// through a named temporary file: written whole and in place with its
// mode kept, and removed again by SIGTERM while it is written.
TEST_F(KillTest, WithoutUnnamedFilesANamedOneStillHolds) {
    // Writes in pieces of at most 1000 bytes besides, the preload's fault
    // that loses nothing, rather than its interruption.
    const std::vector<std::string> env = {preloading(IO_FAULTS_PATH), "NO_TMPFILE=1",
                                          "SHORT_WRITES=1"};
    const std::string picture = path("out/out.png");
    writeImage(picture, makeTestCard(4, 4));
    fs::permissions(picture, fs::perms(0640));
    const ProcessResult written =
        finishProcess(start({"render", SEPIA_LIBRARY_PATH, path("in.jpg"), picture}, env), 60);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(readImage(picture).width, 1000);
    EXPECT_EQ(fs::status(picture).permissions() & fs::perms::all, fs::perms(0640));

    const std::vector<std::vector<std::string>> interrupted = {
        {"render", HOSTILE_HANG_IN_DRAW_PATH, path("in.jpg"), path("out/new.png")},
        {"video", HOSTILE_HANG_IN_DRAW_PATH, path("in.mp4"), path("out/new.mp4"), "--jobs", "1"},
    };
    for (const std::vector<std::string>& args : interrupted) {
        SCOPED_TRACE(args.front());
        fs::remove(path("in-draw"));
        const ProcessResult r = runAndKill(args, env, SIGTERM);
        EXPECT_EQ(r.signal, SIGTERM) << r.err;
        EXPECT_EQ(namesIn("out"), std::vector<std::string>{"out.png"}) << "no temporary file";
    }
}

}  // namespace
