// Where filter-host's outputs go: devices, FIFOs, sockets and its own
// descriptors are written as they are, ordinary files are replaced whole and
// keep their owner, a batch never writes over one of its own files, and no
// signal leaves a temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "Stress.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 32;
constexpr int kHeight = 24;
constexpr char kPngEnd[] = "IEND\xae\x42\x60\x82";

// A whole PNG of the test's size and nothing after its end.
::testing::AssertionResult isWholePicture(const std::vector<uint8_t>& bytes) {
    const size_t endSize = sizeof(kPngEnd) - 1;
    if (bytes.size() < endSize ||
        std::memcmp(bytes.data() + bytes.size() - endSize, kPngEnd, endSize) != 0) {
        return ::testing::AssertionFailure()
               << bytes.size() << " bytes that do not end where a PNG ends";
    }
    try {
        const Image image = decodeImage(parseEncodedImage("the output", bytes));
        if (image.width != kWidth || image.height != kHeight) {
            return ::testing::AssertionFailure() << image.width << "x" << image.height;
        }
    } catch (const HostError& error) {
        return ::testing::AssertionFailure() << error.what();
    }
    return ::testing::AssertionSuccess();
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// filter-host started and left running: stdin /dev/null, stdout onto
// `stdoutFd` (a pipe's end, say) or /dev/null, stderr into `errPath`.
pid_t startHost(const std::vector<std::string>& args, const std::string& errPath,
                int stdoutFd = -1) {
    std::vector<std::string> argv{FILTER_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = emulated(argv);
    std::vector<char*> argvPointers = pointersTo(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string slurp(const std::string& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> readAll(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

class OutputTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        input_ = path("input.png");
        writeImage(input_, makeTestCard(kWidth, kHeight));
    }

    // filter-host with stdout an anonymous pipe, as in `filter-host ... | x`.
    ProcessResult runIntoPipe(const std::vector<std::string>& args, std::vector<uint8_t>* out) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return {-1, "", "no pipe"};
        }
        const pid_t pid = startHost(args, path(".stderr"), ends[1]);
        close(ends[1]);
        *out = readAll(ends[0]);
        close(ends[0]);
        int status = 0;
        if (pid > 0) {
            waitpid(pid, &status, 0);
        }
        return {pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, "",
                slurp(path(".stderr"))};
    }

    // No temporary file in `folder`.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".filter-host-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    // What is wrong with the folder of a run that `signal` interrupted and how
    // it ended, each fault led by `what`, the run's name.
    static std::vector<std::string> interruptedRunFaults(const fs::path& folder,
                                                         const std::string& what, int signal,
                                                         int ended) {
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

    std::string input_;
};

// --- Outputs that are not ordinary files ------------------------------------

// A device node of our own, a copy of /dev/null, or why there is none.
std::string makeNullDevice(const std::string& where) {
    if (geteuid() != 0) {
        return "making a device node takes root";
    }
    if (mknod(where.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        return std::string("mknod: ") + std::strerror(errno);
    }
    const int fd = open(where.c_str(), O_WRONLY);
    if (fd < 0) {
        return std::string("the scratch folder's file system opens no devices: ") +
               std::strerror(errno);
    }
    close(fd);
    return "";
}

struct SpecialCase {
    const char* name;
    const char* kind;  // "device" or "fifo"
    bool throughLink;
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SpecialOutputTest : public OutputTest, public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(SpecialOutputTest, IsWrittenAsItIsAndStaysWhatItWas) {
    const SpecialCase& c = GetParam();
    const bool fifo = std::strcmp(c.kind, "fifo") == 0;
    const std::string node = path(c.kind);
    if (fifo) {
        ASSERT_EQ(mkfifo(node.c_str(), 0600), 0) << std::strerror(errno);
    } else if (const std::string why = makeNullDevice(node); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string out = node;
    if (c.throughLink) {
        out = path("link");
        fs::create_symlink(c.kind, out);
    }
    // The reader is there before the host, and it never blocks: a host that
    // never opens the FIFO (or replaces it) must fail the test, not hang it.
    std::vector<uint8_t> received;
    std::atomic<bool> hostDone{false};
    std::thread reader;
    if (fifo) {
        const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        reader = std::thread([&received, &hostDone, fd] {
            uint8_t buffer[65536];
            for (;;) {
                const bool last = hostDone.load();
                const ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n > 0) {
                    received.insert(received.end(), buffer, buffer + n);
                } else if (n == 0 && last) {
                    break;  // no writer any more, and the host has ended
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            close(fd);
        });
    }

    const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, input_, out, "--format", "png"});

    if (fifo) {
        hostDone = true;
        reader.join();
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat status {};
    ASSERT_EQ(lstat(node.c_str(), &status), 0);
    EXPECT_EQ(fifo ? S_ISFIFO(status.st_mode) : S_ISCHR(status.st_mode), true)
        << "replaced by a file of mode " << std::oct << status.st_mode;
    if (fifo) {
        EXPECT_TRUE(isWholePicture(received));
    }
    if (c.throughLink) {
        EXPECT_TRUE(fs::is_symlink(out));
    }
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Nodes, SpecialOutputTest,
                         ::testing::Values(SpecialCase{"Device", "device", false},
                                           SpecialCase{"DeviceThroughLink", "device", true},
                                           SpecialCase{"Fifo", "fifo", false},
                                           SpecialCase{"FifoThroughLink", "fifo", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The picture goes to the host's own standard output, whatever that is, and
// the line about what was done to stderr, out of the picture's way.
TEST_F(OutputTest, StandardOutputByItsNamesIsWrittenWhereverItLeads) {
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> piped;
        const ProcessResult r =
            runIntoPipe({"render", SEPIA_LIBRARY_PATH, input_, name, "--format", "png"}, &piped);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(isWholePicture(piped)) << "stdout a pipe";
        EXPECT_NE(r.err.find(std::string(name) + ": 32x24"), std::string::npos) << r.err;

        // A file opened by the caller, with something in it already: the
        // picture follows where the descriptor stands, the file is not
        // replaced behind the descriptor's back.
        const std::string file = path("stdout.png");
        writeBytes(file, {});
        struct stat before {};
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        const ProcessResult f = runHost(
            {"render", SEPIA_LIBRARY_PATH, input_, name, "--format", "png"}, {}, "/dev/null", file);
        EXPECT_EQ(f.exitCode, 0) << f.err;
        EXPECT_TRUE(isWholePicture(readBytes(file))) << "stdout a file";
        struct stat after {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    }
}

// /dev/null is read as an empty picture; as the output too it is no picture
// that would be lost.
TEST_F(OutputTest, DevNullBothWaysIsNotTheSamePicture) {
    const ProcessResult r =
        runHost({"render", SEPIA_LIBRARY_PATH, "/dev/null", "/dev/null", "--format", "png"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(
        hostLines(r.err),
        std::vector<std::string>{"filter-host: cannot decode image /dev/null: the file is empty"});
}

TEST_F(OutputTest, ASocketIsOneClearLineAndStaysASocket) {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string where = path("socket");
    ASSERT_LT(where.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    fs::create_symlink("socket", path("link"));

    for (const std::string& out : {where, path("link")}) {
        const ProcessResult r =
            runHost({"render", SEPIA_LIBRARY_PATH, input_, out, "--format", "png"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(hostLines(r.err),
                  std::vector<std::string>{"filter-host: cannot write " + out +
                                           ": it is a socket, which cannot be opened as a file"});
        EXPECT_TRUE(fs::is_socket(where));
    }
    close(listener);
}

// --- An ordinary output that is replaced -------------------------------------

TEST_F(OutputTest, AReplacedOutputKeepsItsOwnerGroupAndMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another owner takes root";
    }
    const std::string out = path("out.png");
    writeImage(out, makeTestCard(4, 4));
    ASSERT_EQ(chown(out.c_str(), 4321, 8765), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    fs::create_symlink("out.png", path("link.png"));

    for (const std::string& name : {out, path("link.png")}) {
        const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, input_, name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        struct stat status {};
        ASSERT_EQ(stat(out.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 4321U);
        EXPECT_EQ(status.st_gid, 8765U);
        EXPECT_EQ(status.st_mode & 07777, 0640U);
        EXPECT_EQ(readImage(out).width, kWidth) << "the render is there";
    }
}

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

// --- Signals in the middle of a batch ----------------------------------------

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
