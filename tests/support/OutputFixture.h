/*
 * Runs filter-host as a child process on a small test card and examines what arrives at the
 * output, be it a file, a pipe or a device node. The fixture writes the card to input_ before each
 * test; a test then starts the host, lets it finish and hands the bytes it finds to
 * isWholePicture, or lists a folder with leftovers. For a pipe, runIntoPipe joins startHost and
 * readAll, and the order in which it closes the ends, drains and waits is what keeps it from
 * hanging.
 */
#ifndef TESTS_SUPPORT_OUTPUT_FIXTURE_H
#define TESTS_SUPPORT_OUTPUT_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "TestCard.h"

// What OutputTest.cpp and OutputBatchTest.cpp share: filter-host writing a
// test card's render where they point it, and what they find there after.

// The size of every picture rendered.
inline constexpr int kWidth = 32;
inline constexpr int kHeight = 24;
// The type and CRC of the empty chunk that closes a PNG, eight bytes in all; the literal's own
// terminating zero is not part of them, hence the sizeof less one below.
inline constexpr char kPngEnd[] = "IEND\xae\x42\x60\x82";

// A whole PNG of the test's size and nothing after its end.
inline ::testing::AssertionResult isWholePicture(const std::vector<uint8_t>& bytes) {
    const size_t endSize = sizeof(kPngEnd) - 1;
    // The length is tested first, since with fewer than eight bytes the subtraction would point
    // before the buffer.
    if (bytes.size() < endSize ||
        std::memcmp(bytes.data() + bytes.size() - endSize, kPngEnd, endSize) != 0) {
        return ::testing::AssertionFailure()
               << bytes.size() << " bytes that do not end where a PNG ends";
    }
    try {
        // A right ending does not prove the middle, so the picture is decoded as well; a HostError
        // becomes a failed assertion that carries its message.
        const Image image = decodeImage(parseEncodedImage("the output", bytes));
        if (image.width != kWidth || image.height != kHeight) {
            return ::testing::AssertionFailure() << image.width << "x" << image.height;
        }
    } catch (const HostError& error) {
        return ::testing::AssertionFailure() << error.what();
    }
    return ::testing::AssertionSuccess();
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged while it is used. The closing null is how posix_spawn finds the end of argv.
inline std::vector<char*> pointersTo(std::vector<std::string>& strings) {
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
inline pid_t startHost(const std::vector<std::string>& args, const std::string& errPath,
                       int stdoutFd = -1) {
    std::vector<std::string> argv{FILTER_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = emulated(argv);
    // Taken only once argv is final: another insertion or assignment could move the strings and
    // leave these pointers dangling.
    std::vector<char*> argvPointers = pointersTo(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        // The copy on descriptor 1 does not inherit close-on-exec, so a pipe end opened with
        // O_CLOEXEC still reaches the host as its stdout.
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and may leave pid unspecified on
    // failure, so -1 is put back for the caller to test.
    if (posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline std::string slurp(const std::string& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Reads until end of file, which on a pipe comes only when every write end is closed. An
// interrupted read is retried; another error ends the loop like end of file, with the bytes so
// far.
inline std::vector<uint8_t> readAll(int fd) {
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

// The temporary files in `folder`: none should be left.
inline std::vector<std::string> leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".filter-host-", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// A device node of our own, a copy of /dev/null, or why there is none.
inline std::string makeNullDevice(const std::string& where) {
    if (geteuid() != 0) {
        return "making a device node takes root";
    }
    // Major 1, minor 3 is the null device on Linux.
    if (mknod(where.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        return std::string("mknod: ") + std::strerror(errno);
    }
    // On a file system mounted without device support mknod can succeed while opening the node
    // fails, so the node is tried before success is reported as an empty string.
    const int fd = open(where.c_str(), O_WRONLY);
    if (fd < 0) {
        return std::string("the scratch folder's file system opens no devices: ") +
               std::strerror(errno);
    }
    close(fd);
    return "";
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
        // Close-on-exec keeps the host from inheriting the two original ends beside its stdout.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return {-1, "", "no pipe"};
        }
        const pid_t pid = startHost(args, path(".stderr"), ends[1]);
        // The parent's write end must go before the reading starts, or readAll would never see the
        // end. Reading comes before waitpid because a host with more output than the pipe holds
        // blocks until someone drains it.
        close(ends[1]);
        *out = readAll(ends[0]);
        close(ends[0]);
        int status = 0;
        if (pid > 0) {
            waitpid(pid, &status, 0);
        }
        // A host that did not start or was ended by a signal gives -1. Its stdout is in `out`, so
        // that field of the result stays empty.
        return {pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, "",
                slurp(path(".stderr"))};
    }

    std::string input_;
};

#endif  // TESTS_SUPPORT_OUTPUT_FIXTURE_H
