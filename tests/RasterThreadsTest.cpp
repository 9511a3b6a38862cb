// Every worker's llvmpipe is given its share of the cores (LP_NUM_THREADS)
// before GL starts, by render, stream and video alike, for the workers that
// run side by side; a value the user set, even an empty one, is the
// worker's as it is. The fixture plug-in says in Create, with --verbose,
// what its worker's environment holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "TestCard.h"
#include "VideoClips.h"

namespace {

constexpr int kWidth = 17;
constexpr int kHeight = 5;

unsigned cores() { return std::max(1U, std::thread::hardware_concurrency()); }

// The rule the host follows: each worker its share of the cores, rounded
// up, and a worker of frames one more.
std::string pictureShare(unsigned workers) {
    return std::to_string((cores() + workers - 1) / workers);
}
std::string frameShare(unsigned workers) {
    return std::to_string((cores() + workers - 1) / workers + 1);
}

// The defaults: a stream's workers one a core up to 4, a batch's one for
// every three cores.
unsigned streamWorkers() { return std::min(cores(), 4U); }
unsigned batchWorkers(unsigned pictures) {
    return std::min(std::max((cores() + 1) / 3, 1U), pictures);
}

enum class Run { Stream, Video, Picture, Batch };

struct ThreadsCase {
    const char* name;
    Run run;
    std::vector<std::string> options;  // --jobs, where given
    std::vector<std::string> env;      // the user's
    unsigned workers;                  // that start, each saying its line
    std::string said;                  // what follows "LP_NUM_THREADS"
};

void PrintTo(const ThreadsCase& c, std::ostream* out) { *out << c.name; }

constexpr unsigned kPictures = 3;

std::vector<ThreadsCase> cases() {
    return {
        {"StreamJobs", Run::Stream, {"--jobs", "2"}, {}, 2, "=" + frameShare(2)},
        {"StreamDefault", Run::Stream, {}, {}, streamWorkers(), "=" + frameShare(streamWorkers())},
        {"StreamUsersValue", Run::Stream, {"--jobs", "2"}, {"LP_NUM_THREADS=3"}, 2, "=3"},
        {"StreamUsersEmptyValue", Run::Stream, {"--jobs", "2"}, {"LP_NUM_THREADS="}, 2, "="},
        {"VideoJobs", Run::Video, {"--jobs", "3"}, {}, 3, "=" + frameShare(3)},
        {"VideoUsersValue", Run::Video, {"--jobs", "3"}, {"LP_NUM_THREADS=1"}, 3, "=1"},
        {"OnePicture", Run::Picture, {}, {}, 1, "=" + pictureShare(1)},
        {"BatchJobs", Run::Batch, {"--jobs", "2"}, {}, 2, "=" + pictureShare(2)},
        {"BatchDefault",
         Run::Batch,
         {},
         {},
         batchWorkers(kPictures),
         "=" + pictureShare(batchWorkers(kPictures))},
        {"BatchUsersValue", Run::Batch, {"--jobs", "2"}, {"LP_NUM_THREADS=5"}, 2, "=5"},
    };
}

class RasterThreadsTest : public FilterHostTest, public ::testing::WithParamInterface<ThreadsCase> {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        // Only what a case sets is the user's.
        unsetenv("LP_NUM_THREADS");
    }

    ProcessResult run(const ThreadsCase& c) {
        const Image card = makeTestCard(kWidth, kHeight);
        std::vector<std::string> args;
        std::string input = "/dev/null";
        switch (c.run) {
            case Run::Stream:
                writeBytes(path("frames.rgba"), card.rgba);
                input = path("frames.rgba");
                args = {"stream", ENVIRONMENT_PLUGIN_PATH, "--size",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight)};
                break;
            case Run::Video:
                makeClip(path("in.mp4"), ClipRecipe{});
                args = {"video", ENVIRONMENT_PLUGIN_PATH, path("in.mp4"), path("out.mp4")};
                break;
            case Run::Picture:
                writeImage(path("in.png"), card);
                args = {"render", ENVIRONMENT_PLUGIN_PATH, path("in.png"), path("out.png")};
                break;
            case Run::Batch:
                std::filesystem::create_directories(path("in"));
                for (unsigned i = 0; i < kPictures; ++i) {
                    writeImage(path("in/" + std::to_string(i) + ".png"), card);
                }
                args = {"render", ENVIRONMENT_PLUGIN_PATH, path("in"), "--out-dir", path("out")};
                break;
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.emplace_back("--verbose");
        return runHost(args, c.env, input, c.run == Run::Stream ? "/dev/null" : "");
    }
};

TEST_P(RasterThreadsTest, EachWorkerHasItsShare) {
    const ThreadsCase& c = GetParam();
    const ProcessResult r = run(c);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> said;
    for (const std::string& line : splitLines(r.err)) {
        const size_t at = line.find("environment: LP_NUM_THREADS");
        if (at != std::string::npos) {
            said.push_back(line.substr(at + std::string("environment: LP_NUM_THREADS").size()));
        }
    }
    EXPECT_EQ(said, std::vector<std::string>(c.workers, c.said)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, RasterThreadsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ThreadsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
