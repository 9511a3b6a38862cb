// filter-host stream as the middle of a pipe: frames in, frames out, in
// order, the same pixels as render gives; and the ends of a stream that go
// wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

// A frame is 17 * 5 * 4 = 340 bytes of RGBA, rows and frames packed with nothing between them. The
// sizes given as "17x5" and the byte counts in expected messages below depend on these constants.
constexpr int kWidth = 17;
constexpr int kHeight = 5;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;

// Frame i: the test card, every colour shifted by i, so that frames differ
// and out-of-order output shows.
std::vector<uint8_t> frames(int count) {
    const Image card = makeTestCard(kWidth, kHeight);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        for (size_t b = 0; b < card.rgba.size(); ++b) {
            // Every fourth byte is alpha and stays as in the card. The others gain 7 per frame and
            // wrap at 256, so 250 becomes 1 in frame 1. As 7 is odd, the shift repeats only after
            // 256 frames, more than any test here uses.
            const bool alpha = b % 4 == 3;
            bytes.push_back(alpha ? card.rgba[b] : static_cast<uint8_t>(card.rgba[b] + i * 7));
        }
    }
    return bytes;
}

Image frameAt(const std::vector<uint8_t>& bytes, size_t index) {
    Image image;
    image.width = kWidth;
    image.height = kHeight;
    // The caller must make sure that the whole frame is there: index 2 takes bytes 680 up to 1020.
    // The casts match the signed offsets that iterators take.
    image.rgba.assign(bytes.begin() + static_cast<long>(index * kFrameBytes),
                      bytes.begin() + static_cast<long>((index + 1) * kFrameBytes));
    return image;
}

class StreamTest : public FilterHostTest {
protected:
    ProcessResult stream(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
        // Each call overwrites the same file, which then serves as the host's stdin. Tests that
        // need an environment or another stdout call runHost themselves.
        writeBytes(path("frames.rgba"), input);
        std::vector<std::string> all{"stream", SEPIA_LIBRARY_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all, {}, path("frames.rgba"));
    }
};

TEST_F(StreamTest, FramesComeOutAsRenderMakesThemForEitherTextureKind) {
    const std::vector<uint8_t> input = frames(3);
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "external" : "2D");
        std::vector<std::string> args{"--size", "17x5", "--jobs", "1"};
        if (external) {
            args.emplace_back("--external");
        }
        const ProcessResult r = stream(args, input);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Fatal, because the memcmp below reads whole frames out of r.out and would run past its
        // end if the output were short.
        ASSERT_EQ(r.out.size(), input.size());
        for (size_t i = 0; i < 3; ++i) {
            // PNG is lossless, so render starts from the very pixels that stream was given, and
            // its output can be compared byte for byte. Both files are overwritten for every
            // frame.
            writeImage(path("frame.png"), frameAt(input, i));
            std::vector<std::string> render{"render", SEPIA_LIBRARY_PATH, path("frame.png"),
                                            path("rendered.png")};
            if (external) {
                render.emplace_back("--external");
            }
            ASSERT_EQ(runHost(render).exitCode, 0);
            const Image rendered = readImage(path("rendered.png"));
            EXPECT_EQ(
                std::memcmp(r.out.data() + i * kFrameBytes, rendered.rgba.data(), kFrameBytes), 0)
                << "frame " << i;
        }
    }
}

TEST_F(StreamTest, SeveralWorkersKeepTheFramesInOrder) {
    // Far more frames than workers, so that each worker can get several and one may finish before
    // a frame ahead of it; the output must follow the input order all the same.
    constexpr int kFrames = 60;
    const std::vector<uint8_t> input = frames(kFrames);

    const ProcessResult r = stream({"--size", "17x5", "--jobs", "4", "--progress"}, input);

    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.size(), input.size());
    EXPECT_NE(r.err.find("60 frames of 17x5"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("4 workers"), std::string::npos) << r.err;
    for (size_t i = 0; i < kFrames; ++i) {
        Image output;
        output.width = kWidth;
        output.height = kHeight;
        output.rgba.assign(r.out.begin() + static_cast<long>(i * kFrameBytes),
                           r.out.begin() + static_cast<long>((i + 1) * kFrameBytes));
        // The expected colours are worked out from input frame i, not taken from a second GL run,
        // so rounding is allowed for with a tolerance. A frame out of its place would be held
        // against another colour shift.
        EXPECT_LE(largestSepiaError(frameAt(input, i), output), kSepiaTolerance) << "frame " << i;
    }
}

TEST_F(StreamTest, AWorkerThatCrashesIsNamedAndEndsTheRun) {
    writeBytes(path("frames.rgba"), frames(2));
    const ProcessResult r =
        runHost({"stream", FAKE_CRASHING_LOAD_PATH, "--size", "17x5", "--jobs", "2"}, {},
                path("frames.rgba"));

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.empty());
    // The path macros are string literals that join with the text around them, so the whole line
    // is matched: the size, the plug-in, the step and the signal.
    EXPECT_NE(r.err.find("filter-host: cannot stream 17x5 frames: plug-in " FAKE_CRASHING_LOAD_PATH
                         " crashed in load with SIGSEGV (segmentation fault)\n"),
              std::string::npos)
        << r.err;
}

// Every frame is out, but a worker that crashes as it tears the plug-in
// down still fails the run: the plug-in is broken.
TEST_F(StreamTest, AWorkerThatCrashesInDestroyFailsTheRun) {
    writeBytes(path("frames.rgba"), frames(3));
    const ProcessResult r = runHost({"stream", SPY_PLUGIN_PATH, "--size", "17x5", "--jobs", "2"},
                                    {"SPY_CRASH_IN_DESTROY=1"}, path("frames.rgba"));

    EXPECT_EQ(r.exitCode, 1);
    // All 3 * 340 = 1020 bytes arrive although the exit code is 1, so a full output alone does not
    // mean that the run succeeded.
    EXPECT_EQ(r.out.size(), 3 * kFrameBytes) << "the frames came out before the teardown";
    EXPECT_NE(r.err.find("filter-host: plug-in " SPY_PLUGIN_PATH
                         " crashed in Destroy with SIGSEGV (segmentation fault)\n"),
              std::string::npos)
        << r.err;
}

// Frames written in pieces and a read cut short by a signal: nothing lost.
TEST_F(StreamTest, ShortWritesAndAnInterruptedReadLoseNothing) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's own read and write come before preloaded ones";
    }
    const std::vector<uint8_t> input = frames(6);
    // The same input without faults is the reference: the run with faults must give identical
    // bytes, not merely the right number of them.
    const ProcessResult plain = stream({"--size", "17x5", "--jobs", "2"}, input);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    writeBytes(path("frames.rgba"), input);

    const ProcessResult faulty =
        runHost({"stream", SEPIA_LIBRARY_PATH, "--size", "17x5", "--jobs", "2"},
                {preloading(IO_FAULTS_PATH), "SHORT_WRITES=1"}, path("frames.rgba"));

    EXPECT_EQ(faulty.exitCode, 0) << faulty.err;
    EXPECT_EQ(faulty.out, plain.out);
}

TEST_F(StreamTest, AFullStandardOutputIsAnError) {
    writeBytes(path("frames.rgba"), frames(2));
    // Every write to /dev/full fails with ENOSPC, which stands in for a full disk behind the
    // redirected output.
    const ProcessResult r = runHost({"stream", SEPIA_LIBRARY_PATH, "--size", "17x5"}, {},
                                    path("frames.rgba"), "/dev/full");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("filter-host: cannot write frames to standard output: No space left on "
                         "device"),
              std::string::npos)
        << r.err;
}

TEST_F(StreamTest, ALastFrameCutShortIsAnErrorAfterTheWholeOnesAreWritten) {
    std::vector<uint8_t> input = frames(3);
    // Leaves 2 * 340 + 100 = 780 bytes: two whole frames and 100 bytes of a third, which lacks
    // 240. These are the numbers in the expected message.
    input.resize(2 * kFrameBytes + 100);

    const ProcessResult r = stream({"--size", "17x5"}, input);

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.size(), 2 * kFrameBytes) << "the two whole frames";
    EXPECT_NE(r.err.find("filter-host: the last frame is cut short: 100 of 340 bytes, 240 "
                         "missing (after 2 whole frames, all written)"),
              std::string::npos)
        << r.err;
}

TEST_F(StreamTest, FramesStopAfterTheNumberAsked) {
    const std::vector<uint8_t> input = frames(5);
    // Three frames of input are left over. That is no error: the run ends with exit code 0 and 680
    // bytes written.
    const ProcessResult r = stream({"--size", "17x5", "--frames", "2"}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), 2 * kFrameBytes);
}

// A child with a pipe on stdin and one on stdout, both ends the test's.
struct Piped {
    pid_t pid = -1;
    int in = -1;   // the test writes the child's stdin here
    int out = -1;  // and reads its stdout here
};

// The caller owns what comes back: it closes both descriptors and waits for the pid. Stderr goes
// to a file, so there is no third pipe that could fill up and block the child.
Piped spawnPiped(const std::vector<std::string>& args, const std::string& errPath) {
    int toChild[2];
    int fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    // The pointers collected below point into these strings, so argv must stay alive and unchanged
    // until posix_spawn has returned.
    std::vector<std::string> argv = emulated(args);
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto& a : argv) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child must not inherit the test's ends. With its own copy of the write end it would
    // never see the end of its stdin, and with a copy of the read end its writes would not fail
    // once the test stops reading.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    Piped child;
    // posix_spawn returns the error number itself, and 0 for success; it does not report through
    // errno.
    EXPECT_EQ(posix_spawn(&child.pid, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The test drops the child's ends for the same reason: while it held the write end of the
    // child's stdout, a read there would not reach end of file after the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which matches no expected exit code. The wait has no
    // time limit, so a child that never ends hangs the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StreamTest, AReaderThatGoesAwayEndsTheRunQuietly) {
    const std::string err = path("err.txt");
    Piped child =
        spawnPiped({FILTER_HOST_PATH, "stream", SEPIA_LIBRARY_PATH, "--size", "17x5"}, err);
    // One frame read, then the reader is gone; frames keep coming.
    const std::vector<uint8_t> input = frames(1);
    ASSERT_EQ(write(child.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::vector<uint8_t> first(kFrameBytes);
    size_t got = 0;
    // A pipe may hand over a frame in several pieces. A read of 0 would mean that the host closed
    // its stdout before the frame was complete, and fails the test.
    while (got < first.size()) {
        const ssize_t n = read(child.out, first.data() + got, first.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    close(child.out);
    // Write until the host has stopped reading.
    signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a host that has gone returns -1 and ends the loop instead
    // of killing the test. The count bounds it at 200 * 340 = 68000 bytes if the writes keep
    // succeeding.
    for (int i = 0; i < 200 && write(child.in, input.data(), input.size()) > 0; ++i) {
    }
    // Must come before the wait: a host still waiting for input gets its end of file here, where
    // otherwise both sides could wait for each other.
    close(child.in);

    // A reader that left has an exit code of its own, apart from the 1 for failures and the 2 for
    // bad arguments that other tests here expect.
    EXPECT_EQ(exitCodeOf(child.pid), 3);
    const std::vector<uint8_t> said = readBytes(err);
    const std::string text(said.begin(), said.end());
    EXPECT_EQ(text.find("filter-host:"), std::string::npos) << "quietly: " << text;
}

TEST_F(StreamTest, ASizeThatCannotBeRenderedIsRefusedBeforeAnythingIsRead) {
    // A size that does not parse exits with 2, a well-formed one that is too large with 1. The
    // last message is matched only up to "GL's" because the limit after it depends on the GL
    // implementation.
    const struct {
        const char* size;
        int exitCode;
        const char* message;
    } cases[] = {
        {"0x5", 2, "filter-host: stream: --size takes WIDTHxHEIGHT in whole pixels"},
        {"17x", 2, "filter-host: stream: --size takes WIDTHxHEIGHT in whole pixels"},
        {"17.5x5", 2, "filter-host: stream: --size takes WIDTHxHEIGHT in whole pixels"},
        {"20000x10", 1,
         "filter-host: cannot stream 20000x10 frames: too large: 20000x10 is more than GL's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string err = path("err.txt");
        // Nothing is ever written to stdin: a host that read would wait
        // forever.
        Piped child =
            spawnPiped({FILTER_HOST_PATH, "stream", SEPIA_LIBRARY_PATH, "--size", c.size}, err);
        // Waits while stdin is still open and empty. Closing it first would give a host that reads
        // an end of file, and the read would go unnoticed.
        EXPECT_EQ(exitCodeOf(child.pid), c.exitCode);
        close(child.in);
        char byte = 0;
        // 0 is end of file, reached because the child has exited and spawnPiped closed the test's
        // copy of the write end; a single byte of output would give 1.
        EXPECT_EQ(read(child.out, &byte, 1), 0) << "nothing on stdout";
        close(child.out);
        const std::vector<uint8_t> said = readBytes(err);
        const std::string text(said.begin(), said.end());
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

}  // namespace
