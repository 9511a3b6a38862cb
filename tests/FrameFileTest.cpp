// Frames read from a regular file in parts side by side (FileFrameReader),
// as the stream command reads a file on stdin: the same bytes, the same
// last frame cut short and the same place left in the file as reads one
// after another give; and the command's output alike from a file and from
// a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "FrameIo.h"
#include "HostError.h"
#include "PictureFiles.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Bytes that differ from one place to the next, so that a part read into
// the wrong place, or from the wrong place, shows.
std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = 2463534242U;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

struct ReadCase {
    const char* name;
    size_t frameBytes;
    size_t cut;   // the bytes of a last frame cut short
    off_t start;  // where the file's offset stands when reading begins
    int frames;
    unsigned threads;
};

// Parts are of at least 1 MiB and of whole pages: frames below that in one
// part, larger ones in parts that end off a page boundary of the file.
const ReadCase kReadCases[] = {
    {"small frames in one part", 340, 17, 0, 5, 4},
    {"frames in parts, cut short in a later part", 3 * kMiB + 4004, 2 * kMiB + 5, 0, 3, 4},
    {"an offset off a page", 4 * kMiB + 4, 0, 123, 2, 4},
    {"more threads than parts", 2 * kMiB, 1, 0, 2, 7},
    {"one thread", 3 * kMiB, 3 * kMiB - 1, 0, 2, 1},
    {"cut short in the first part", 4 * kMiB, 1000, 0, 1, 4},
};

class FrameFileTest : public FilterHostTest {};

TEST_F(FrameFileTest, PartsReadAsOneReadAfterAnother) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        const size_t frames = static_cast<size_t>(c.frames);
        const std::vector<uint8_t> file =
            patterned(static_cast<size_t>(c.start) + frames * c.frameBytes + c.cut);
        writeBytes(path("frames.rgba"), file);
        const int fd = open(path("frames.rgba").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        const std::atomic<bool> stop{false};
        {
            FileFrameReader reader(fd, c.threads);
            std::vector<uint8_t> frame(c.frameBytes);
            for (size_t i = 0; i < frames; ++i) {
                ASSERT_EQ(reader.read(frame.data(), c.frameBytes, stop), c.frameBytes);
                const size_t at = static_cast<size_t>(c.start) + i * c.frameBytes;
                EXPECT_EQ(std::memcmp(frame.data(), file.data() + at, c.frameBytes), 0)
                    << "frame " << i;
                EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(at + c.frameBytes));
            }
            ASSERT_EQ(reader.read(frame.data(), c.frameBytes, stop), c.cut);
            EXPECT_EQ(std::memcmp(frame.data(), file.data() + file.size() - c.cut, c.cut), 0);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(file.size()));
            EXPECT_EQ(reader.read(frame.data(), c.frameBytes, stop), 0U);
        }
        close(fd);
    }
}

TEST_F(FrameFileTest, AStopReadsNothingAndLeavesTheOffset) {
    writeBytes(path("frames.rgba"), patterned(4 * kMiB));
    const int fd = open(path("frames.rgba").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::atomic<bool> stop{true};
    std::vector<uint8_t> frame(4 * kMiB);
    {
        FileFrameReader reader(fd, 4);
        EXPECT_EQ(reader.read(frame.data(), frame.size(), stop), 0U);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

// A descriptor that cannot be read fails as a pipe's read fails.
TEST_F(FrameFileTest, AFailedReadIsSaidAsAPipesIs) {
    writeBytes(path("frames.rgba"), patterned(4 * kMiB));
    const int fd = open(path("frames.rgba").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::atomic<bool> stop{false};
    std::vector<uint8_t> frame(4 * kMiB);
    std::string inParts;
    std::string oneByOne;
    try {
        FileFrameReader reader(fd, 4);
        reader.read(frame.data(), frame.size(), stop);
    } catch (const HostError& e) {
        inParts = e.what();
    }
    try {
        readFrame(fd, frame.data(), frame.size(), stop);
    } catch (const HostError& e) {
        oneByOne = e.what();
    }
    close(fd);
    EXPECT_EQ(inParts, "cannot read frames from standard input: Bad file descriptor");
    EXPECT_EQ(inParts, oneByOne);
}

// 1024x768 frames are 3 MiB, read from a file in three parts.
constexpr size_t kStreamFrameBytes = size_t{1024} * 768 * 4;

TEST_F(FrameFileTest, AStreamFromAFileIsTheStreamFromAPipe) {
    const std::vector<uint8_t> input = patterned(3 * kStreamFrameBytes + 2 * kMiB + 5);
    writeBytes(path("frames.rgba"), input);
    const std::vector<std::string> args{"stream",   SEPIA_LIBRARY_PATH, "--size",
                                        "1024x768", "--jobs",           "2"};
    const ProcessResult fromFile = runHost(args, {}, path("frames.rgba"));
    std::string command = "cat frames.rgba |";
    for (const std::string& word : emulated({FILTER_HOST_PATH})) {
        command += " '" + word + "'";
    }
    for (const std::string& word : args) {
        command += " '" + word + "'";
    }
    const ProcessResult fromPipe =
        runProcess({"/bin/sh", "-c", command}, {}, dir_.string(), "/dev/null", "", dir_.string());

    EXPECT_EQ(fromFile.exitCode, 1) << fromFile.err;
    EXPECT_EQ(fromFile.exitCode, fromPipe.exitCode);
    EXPECT_EQ(fromFile.err, fromPipe.err);
    EXPECT_NE(fromFile.err.find("the last frame is cut short: 2097157 of 3145728 bytes"),
              std::string::npos)
        << fromFile.err;
    ASSERT_EQ(fromFile.out.size(), 3 * kStreamFrameBytes);
    EXPECT_TRUE(fromFile.out == fromPipe.out);
}

// What the stream leaves of its input is there for whoever reads on.
TEST_F(FrameFileTest, TheFramesAfterTheLastAskedForAreLeftToReadOn) {
    const std::vector<uint8_t> input = patterned(3 * kStreamFrameBytes + 11);
    writeBytes(path("frames.rgba"), input);
    std::string command;
    for (const std::string& word : emulated({FILTER_HOST_PATH})) {
        command += "'" + word + "' ";
    }
    command += std::string("stream '") + SEPIA_LIBRARY_PATH +
               "' --size 1024x768 --frames 2 > out.rgba && cat";
    const ProcessResult r = runProcess({"/bin/sh", "-c", command}, {}, dir_.string(),
                                       path("frames.rgba"), "", dir_.string());

    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.size(), kStreamFrameBytes + 11);
    EXPECT_EQ(std::memcmp(r.out.data(), input.data() + 2 * kStreamFrameBytes, r.out.size()), 0);
}

}  // namespace
