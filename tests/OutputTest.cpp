// Where filter-host's outputs go: devices, FIFOs, sockets and its own
// descriptors are written as they are, and ordinary files are replaced
// whole and keep their owner. A batch's outputs are OutputBatchTest's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "OutputFixture.h"

namespace {

namespace fs = std::filesystem;

// --- Outputs that are not ordinary files ------------------------------------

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

}  // namespace
