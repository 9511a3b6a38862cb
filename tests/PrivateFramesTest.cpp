// A stream's workers each map the slots of the frame pool they render and
// no other worker's, so that a plug-in can spoil the frames of its own
// worker only.
//
// The fixture looks, at its first draw, for the run's first frame in the
// frame memory its worker has mapped; the worker that finds it writes 0xc8
// over all of that memory, and every worker says how much it had mapped.
// With each slot mapped by one worker alone, only the worker whose slot
// holds the first frame finds it (and that worker always does: the first
// frame is in its slot from before its first draw until after it is
// drawn), the workers' mappings together are no larger than the pool, and
// the frames that come out spoilt are at most the other frames in the
// spoiler's own slots: the one it is drawing is read back over its 0xc8.
// A pool every worker maps whole lets both workers find the first frame,
// maps it twice over and spoils the other worker's frames too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "PictureFiles.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;  // whole pages
constexpr size_t kFrames = 20;
constexpr size_t kJobs = 2;
constexpr size_t kPoolSlots = kJobs * 2 + 2;
constexpr char kFirstFrame[] = "glstate-frame-0!";

// Frames of noise, the first marked as the fixture looks for it.
std::vector<uint8_t> noiseFrames() {
    std::vector<uint8_t> bytes(kFrames * kFrameBytes);
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<uint8_t>(state >> 16);
    }
    std::memcpy(bytes.data(), kFirstFrame, 16);
    return bytes;
}

// What a worker said at its first draw.
struct WorkerReport {
    bool spoilt = false;
    size_t mapped = 0;
};

std::vector<WorkerReport> reports(const std::string& err) {
    std::vector<WorkerReport> found;
    for (const std::string& line : splitLines(err)) {
        const size_t at = line.find("glstate: ");
        if (at == std::string::npos) {
            continue;
        }
        const std::string rest = line.substr(at + 9);
        WorkerReport report;
        report.spoilt = rest.rfind("spoilt ", 0) == 0;
        report.mapped = std::stoull(rest.substr(rest.find(' ') + 1));
        found.push_back(report);
    }
    return found;
}

class PrivateFramesTest : public FilterHostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PrivateFramesTest, AWorkerSpoilsOnlyTheFramesOfItsOwnSlots) {
    const bool sandboxed = GetParam();
    const std::vector<uint8_t> input = noiseFrames();
    writeBytes(path("in.rgba"), input);
    std::vector<std::string> args{
        "stream",   GL_STATE_POOL_WRITER_PATH,
        "--size",   std::to_string(kWidth) + "x" + std::to_string(kHeight),
        "--jobs",   std::to_string(kJobs),
        "--verbose"};
    if (!sandboxed) {
        args.emplace_back("--no-sandbox");
    }
    const ProcessResult r = runHost(args, {}, path("in.rgba"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.size(), input.size());

    const std::vector<WorkerReport> said = reports(r.err);
    ASSERT_EQ(said.size(), kJobs) << r.err;
    size_t mapped = 0;
    size_t spoilers = 0;
    size_t spoilable = 0;  // frames in the spoiler's slots besides the one it draws
    for (const WorkerReport& report : said) {
        mapped += report.mapped;
        if (report.spoilt) {
            ++spoilers;
            spoilable = report.mapped / kFrameBytes - 1;
        }
    }
    EXPECT_LE(mapped, kPoolSlots * kFrameBytes) << r.err;
    // A sandbox that keeps /proc/self/maps from the plug-in leaves it
    // nothing to find: held as well.
    EXPECT_EQ(spoilers, mapped == 0 ? 0U : 1U) << r.err;

    size_t spoiltFrames = 0;
    for (size_t i = 0; i < kFrames; ++i) {
        spoiltFrames += std::memcmp(r.out.data() + i * kFrameBytes, input.data() + i * kFrameBytes,
                                    kFrameBytes) != 0
                            ? 1
                            : 0;
    }
    EXPECT_LE(spoiltFrames, spoilable) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sandbox, PrivateFramesTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Sandboxed" : "NoSandbox");
                         });

}  // namespace
