// Picture files made to cost the machine: a chunk that declares gigabytes,
// endless bytes after a good header, a JPEG of thousands of scans, a cut
// JPEG made to look whole. Each is refused with one line, quickly and in a
// little memory, by filter-host as a user runs it. The good files near the
// same limits are in PictureLimitsTest.cpp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "HostilePictures.h"
#include "Image.h"
#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous for a slow emulated CI; before the limits the worst of these
// took gigabytes, or minutes. Under an emulator or a sanitizer, on a
// loaded machine, everything takes some times longer: a profile far over
// its limit took 22 s under TSan.
const auto kTimeLimit =
    std::chrono::seconds(emulated({}).empty() && SEPIA_SANITIZED == 0 ? 20 : 90);
// Peak resident memory of filter-host refusing a file: a few MB natively,
// more under sanitizers or an emulator; the files below took 2 GB and more.
// A sanitizer's shadow memory comes on top.
constexpr long kPeakLimitKb = (SEPIA_SANITIZED ? 3 : 1) * 300L * 1024;

// --- filter-host, measured ---------------------------------------------------

struct Measured {
    int exitCode = -1;  // -1: killed, or did not exit normally
    std::string err;
    long peakKb = 0;
    Clock::duration elapsed{};
};

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class HostileFileTest : public FilterHostTest {
protected:
    // filter-host with `args`; its standard input is `stdinFd` when given.
    // Its own peak memory comes from wait4; a run past three times the time
    // limit is killed.
    // `render - out.png` fed `head` and then junk through a pipe, until the host
    // stops reading (or twice the largest read, should it never stop).
    Measured renderEndless(Bytes head) const {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        std::thread writer([fd = fds[1], chunk = std::move(head)]() mutable {
            // The host closing its end must come back as EPIPE, not a signal.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            uint64_t written = 0;
            while (written < 2 * kMaxPictureFileBytes) {
                const ssize_t n = write(fd, chunk.data(), chunk.size());
                if (n <= 0) {
                    break;
                }
                written += static_cast<uint64_t>(n);
                chunk.assign(1 << 17, 0x5a);
            }
            close(fd);
        });
        Measured run = runMeasured({"render", SEPIA_LIBRARY_PATH, "-", path("out.png")}, fds[0]);
        close(fds[0]);
        writer.join();
        return run;
    }

    Measured runMeasured(const std::vector<std::string>& args, int stdinFd = -1) const {
        std::vector<std::string> argv = emulated({FILTER_HOST_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (std::string& word : argv) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
        const std::string errPath = path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        Measured result;
        const Clock::time_point start = Clock::now();
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            result.err = "cannot start filter-host";
            return result;
        }
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (Clock::now() - start > 3 * kTimeLimit) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        result.elapsed = Clock::now() - start;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peakKb = usage.ru_maxrss;
        result.err = slurp(errPath);
        return result;
    }

    Measured renderFile(const std::string& name, const Bytes& bytes) const {
        writeBytes(path(name), bytes);
        return runMeasured({"render", SEPIA_LIBRARY_PATH, path(name), path("out.png")});
    }

    // What filter-host says, without the plug-in's own log lines.
    static std::vector<std::string> hostLines(const Measured& run) {
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(run.err)) {
            if (line.rfind("filter-host: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Refused with one line that holds `reason`, in time and within
    // `peakLimitKb`, and nothing written.
    void expectRefused(const Measured& run, const std::string& reason,
                       long peakLimitKb = kPeakLimitKb) const {
        EXPECT_EQ(run.exitCode, 1) << run.err;
        const std::vector<std::string> lines = hostLines(run);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(reason), std::string::npos) << run.err;
        EXPECT_LT(run.elapsed, kTimeLimit);
        EXPECT_LT(run.peakKb, peakLimitKb) << "KB at the peak";
        EXPECT_FALSE(std::filesystem::exists(path("out.png")));
    }
};

struct HostileCase {
    const char* name;
    Bytes (*make)();
    const char* reason;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileFiles : public HostileFileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFiles, AreRefusedQuicklyInLittleMemory) {
    const HostileCase& c = GetParam();
    expectRefused(renderFile("hostile", c.make()), c.reason);
}

const std::string kMetadataLimit = "markers before the first scan take more than the limit of " +
                                   std::to_string(kPictureMetadataBytes) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFiles,
    ::testing::Values(
        // libpng allocated what the length said before reading the data.
        HostileCase{"HugeText", [] { return pngWithHugeChunk("tEXt"); }, "truncated"},
        HostileCase{"HugeCompressedText", [] { return pngWithHugeChunk("zTXt"); }, "truncated"},
        HostileCase{"HugeInternationalText", [] { return pngWithHugeChunk("iTXt"); }, "truncated"},
        HostileCase{"HugePalette", [] { return pngWithHugeChunk("sPLT"); }, "truncated"},
        HostileCase{"HugeProfile", [] { return pngWithHugeChunk("iCCP"); }, "truncated"},
        HostileCase{"HugePrivateChunk", [] { return pngWithHugeChunk("prVt"); }, "truncated"},
        HostileCase{"PngThenJunk", [] { return withJunk(smallPng(16), size_t{20} << 20); },
                    kPng16Limit.c_str()},
        HostileCase{"JpegThenJunk", [] { return withJunk(smallJpeg(), size_t{20} << 20); },
                    kJpegLimit.c_str()},
        // 4096 x 4096 and 20000 scans of 16 bytes: half a MB that cost
        // minutes of passes over 262144 blocks.
        HostileCase{"ThousandsOfScans", [] { return progressiveJpeg(4096, 20000, false); },
                    kScanLimit.c_str()},
        HostileCase{"ThousandsOfEmptyScans", [] { return progressiveJpeg(4096, 20000, true); },
                    "Corrupt JPEG data: premature end of data segment"},
        HostileCase{"CutJpegWithItsEndAppended", cutJpegMadeToLookWhole,
                    "Corrupt JPEG data: premature end of data segment"},
        HostileCase{"JpegMarkersOverTheLimit",
                    [] { return withComments(smallJpeg(), kPictureMetadataBytes); },
                    kMetadataLimit.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// A profile over the limit costs no more than one at it: it is dropped
// with one warning before the render, and the picture is written without.
class OversizedProfiles : public HostileFileTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(OversizedProfiles, AreDroppedWithOneWarningAndThePictureIsWritten) {
    const HostileCase& c = GetParam();
    const Measured run = renderFile("hostile", c.make());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = hostLines(run);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0], "filter-host: warning: " + path("hostile") + ": " + c.reason);
    EXPECT_LT(run.elapsed, kTimeLimit);
    EXPECT_LT(run.peakKb, kPeakLimitKb) << "KB at the peak";
    ASSERT_TRUE(std::filesystem::exists(path("out.png")));
    EXPECT_TRUE(pngIccProfile(readBytes(path("out.png"))).empty());
}

const std::string kProfileDropped =
    "its colour profile is dropped: it is larger than the limit "
    "of " +
    std::to_string(kMaxColourProfileBytes) + " bytes";

const std::string kProfileHeaderOver =
    "its colour profile is dropped: its header gives a size over the limit of " +
    std::to_string(kMaxColourProfileBytes) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    Files, OversizedProfiles,
    ::testing::Values(
        // libpng's own limit on the inflated profile.
        HostileCase{"PngProfileOverTheLimit",
                    [] { return pngWithProfile(kMaxColourProfileBytes + 1); },
                    kProfileDropped.c_str()},
        // An iCCP chunk itself over libpng's chunk limit, which libpng
        // would take for a fatal error.
        HostileCase{"PngProfileChunkOverTheLimit",
                    [] { return pngWithProfile(kMaxColourProfileBytes + (64 << 10), true); },
                    kProfileDropped.c_str()},
        // A small chunk whose profile says 7 MB: under libpng's own default
        // chunk limit of 8 MB, over the host's, so libpng stops at its
        // header and inflates nothing.
        HostileCase{"PngProfileUnderLibpngsDefaultLimit",
                    [] { return pngWithProfile(size_t{7} << 20); }, kProfileHeaderOver.c_str()},
        HostileCase{"JpegProfileOverTheLimit",
                    [] { return smallJpeg(iccProfileOf(kMaxColourProfileBytes + 1)); },
                    kProfileDropped.c_str()},
        HostileCase{"JpegProfileFarOverTheLimit",
                    [] { return smallJpeg(profileOf(kPictureMetadataBytes - (1 << 20))); },
                    kProfileDropped.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileFileTest, AnEndlessInputIsRefusedAfterItsFirstBytes) {
    expectRefused(runMeasured({"render", SEPIA_LIBRARY_PATH, "/dev/zero", path("out.png")}),
                  "not a picture format this host reads (it reads PNG, JPEG, WebP, TIFF, HEIC, "
                  "AVIF)");
}

// Through a pipe nothing tells the size: the host reads up to the bound and
// stops, while the writer would go on for ever.
TEST_F(HostileFileTest, AGoodHeaderThenEndlessJunkThroughAPipeStopsAtTheBound) {
    expectRefused(renderEndless(smallPng(16)), kPng16Limit);
}

// What is read is held in no more memory than the bound it is read to: the
// largest a header allows (a 10000x10000 picture may come in a file of
// 1 GiB), then endless junk through a pipe.
TEST_F(HostileFileTest, TheLargestReadTakesNoMoreMemoryThanItsBound) {
    if (SEPIA_SANITIZED || !emulated({}).empty()) {
        GTEST_SKIP() << "a sanitizer's or an emulator's own memory would hide the host's";
    }
    ASSERT_EQ(pictureFileLimit(10000, 10000), kMaxPictureFileBytes);
    // The bound's worth and the host's own 30 MB or so; a buffer grown by
    // doubling took half as much again as the bound.
    const long limitKb = static_cast<long>(kMaxPictureFileBytes >> 10) + 200L * 1024;
    expectRefused(renderEndless(withPngSize(smallPng(16), 10000, 10000)), limitText(10000, 10000),
                  limitKb);
}

// A header over the pixel budget is refused before the body is read: were
// the body read first, the host would take up to the largest file it reads
// from a writer that never ends.
TEST_F(HostileFileTest, AHeaderOverTheBudgetIsRefusedBeforeTheBody) {
    // 65536 x 65536 is 2^32 pixels: a count in 32 bits would be 0.
    for (const uint32_t side : {20000U, 65536U}) {
        SCOPED_TRACE(side);
        const Measured run = renderEndless(withPngSize(smallPng(16), side, side));
        const uint64_t pixels = uint64_t{side} * side;
        expectRefused(run, "too large: " + std::to_string(side) + "x" + std::to_string(side) +
                               " is " + std::to_string(pixels) +
                               " pixels, more than the limit of 134217728");
        EXPECT_LT(run.peakKb, 300L * 1024) << "the body was not read";
    }
}

// Each worker of --jobs held its own hostile file: the bounds are per file,
// so four cost what one does.
TEST_F(HostileFileTest, ManyWorkersCostWhatOneDoes) {
    std::vector<std::string> args = {"render", SEPIA_LIBRARY_PATH};
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT"}) {
        const std::string name = std::string(type) + ".png";
        writeBytes(path(name), pngWithHugeChunk(type));
        args.push_back(path(name));
    }
    std::filesystem::create_directory(path("out"));
    args.insert(args.end(), {"--out-dir", path("out"), "--jobs", "4"});
    const Measured run = runMeasured(args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(hostLines(run).size(), 4u) << "one line a file:\n" << run.err;
    EXPECT_LT(run.elapsed, kTimeLimit);
    EXPECT_LT(run.peakKb, kPeakLimitKb) << "KB at the peak";
}

}  // namespace
