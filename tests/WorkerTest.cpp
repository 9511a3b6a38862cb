// What the host's worker processes bound and refuse before any frame moves,
// and standard descriptors that are closed when filter-host starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "TestCard.h"

namespace {

// `words` as one shell command line, each word quoted.
std::string shellLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        std::string quoted = "'";
        for (const char c : word) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += (line.empty() ? "" : " ") + quoted + "'";
    }
    return line;
}

class WorkerTest : public FilterHostTest {
protected:
    // filter-host started by a shell that sets up its descriptors first,
    // such as ">&-" for a closed stdout.
    ProcessResult runWithRedirections(const std::vector<std::string>& args,
                                      const std::string& redirections) {
        std::vector<std::string> words = emulated({FILTER_HOST_PATH});
        words.insert(words.end(), args.begin(), args.end());
        return runProcess({"/bin/sh", "-c", "exec " + shellLine(words) + " " + redirections}, {},
                          dir_.string(), path("frames.rgba"));
    }
};

struct StreamRefusal {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const StreamRefusal& c, std::ostream* out) { *out << c.name; }

class StreamRefusalTest : public WorkerTest, public ::testing::WithParamInterface<StreamRefusal> {};

// Sizes that cannot be streamed are refused before a frame is read or the
// pool is made, each for its own reason.
TEST_P(StreamRefusalTest, SaysWhyBeforeAnyFrame) {
    writeBytes(path("frames.rgba"), std::vector<uint8_t>(64, 7));
    std::vector<std::string> args{"stream", SEPIA_LIBRARY_PATH};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());

    const ProcessResult r = runHost(args, {}, path("frames.rgba"));

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.empty());
    const std::vector<std::string> lines = hostLines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    EXPECT_EQ(lines[0], GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamRefusalTest,
    ::testing::Values(
        StreamRefusal{"PastGlsLimit",
                      {"--size", "1000000x1000", "--jobs", "1"},
                      "filter-host: cannot stream 1000000x1000 frames: too large: 1000000x1000 is "
                      "more than GL's 16384 a side"},
        StreamRefusal{"PastTheBudget",
                      {"--size", "8192x8192", "--jobs", "4"},
                      "filter-host: cannot stream 8192x8192 frames: 10 frame buffers of "
                      "268435456 bytes need 2560 MiB, more than the frame budget of 2048 MiB "
                      "(--max-memory raises it, fewer --jobs need less)"},
        StreamRefusal{"GlsLimitWithOneWorker",
                      {"--size", "16384x16384", "--jobs", "1"},
                      "filter-host: cannot stream 16384x16384 frames: 4 frame buffers of "
                      "1073741824 bytes need 4096 MiB, more than the frame budget of 2048 MiB "
                      "(--max-memory raises it, fewer --jobs need less)"},
        StreamRefusal{"ASmallerBudget",
                      {"--size", "640x480", "--jobs", "2", "--max-memory", "1"},
                      "filter-host: cannot stream 640x480 frames: 6 frame buffers of 1228800 "
                      "bytes need 8 MiB, more than the frame budget of 1 MiB (--max-memory "
                      "raises it, fewer --jobs need less)"}));

// Every worker fails the same way; the run says so once.
TEST_F(WorkerTest, WorkersThatAllFailGiveOneLine) {
    writeBytes(path("frames.rgba"), std::vector<uint8_t>(17 * 5 * 4, 7));
    const ProcessResult r =
        runHost({"stream", FAKE_CRASHING_LOAD_PATH, "--size", "17x5", "--jobs", "4"}, {},
                path("frames.rgba"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(hostLines(r.err),
              std::vector<std::string>{
                  "filter-host: cannot stream 17x5 frames: plug-in " FAKE_CRASHING_LOAD_PATH
                  " crashed in load with SIGSEGV (segmentation fault)"});
}

// A closed stdout lends its number to nothing of the host's: not to the
// pipes of the workers, whose frames would then come back on stderr. Writing
// there is one line that says it was closed. stderr opened for reading and
// writing, as a terminal is, is where a worker once read its frames from.
TEST_F(WorkerTest, AClosedStandardOutputIsOneLine) {
    const Image card = makeTestCard(17, 5);
    writeBytes(path("frames.rgba"), card.rgba);
    writeImage(path("in.png"), card);
    const std::string err = path("err.txt");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stream", SEPIA_LIBRARY_PATH, "--size", "17x5", "--jobs", "2"},
          {"render", SEPIA_LIBRARY_PATH, path("in.png"), "-"}}) {
        SCOPED_TRACE(args[0]);
        writeBytes(err, {});
        const ProcessResult r = runWithRedirections(args, ">&- 2<>" + shellLine({err}));
        EXPECT_EQ(r.exitCode, 1) << "not a crash";
        const std::vector<uint8_t> bytes = readBytes(err);
        const std::vector<std::string> lines = hostLines(std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(lines.size(), 1U) << std::string(bytes.begin(), bytes.end());
        EXPECT_NE(lines[0].find("standard output: it was closed when filter-host started"),
                  std::string::npos)
            << lines[0];
    }
}

}  // namespace
