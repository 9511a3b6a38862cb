// filter-host as a user runs it, when all goes well or the system fails it:
// exit codes, the one line on stderr, and never a half-written output. Each
// class of bad input is in CliBadInputTest.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CliFixture.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "SepiaMatrix.h"
#include "ShapedFilters.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

using Result = ProcessResult;

// runProcess's exit code for a child that a signal ended.
constexpr int kKilledBySignal = -1;

TEST_F(CliTest, RenderWritesTheSepiaImage) {
    const std::string out = path("out.png");
    const Result r = run({"render", SEPIA_LIBRARY_PATH, input_, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("out.png: 32x24, 2D texture"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << "a run that went well says nothing it was not asked for";
    const Image image = readImage(out);
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 24);
    // The top-left bar is white, which turns cream.
    EXPECT_EQ(image.pixel(0, 0)[0], 255);
    EXPECT_NEAR(image.pixel(0, 0)[2], 239, 1);
    expectNoOutput({"input.png", "out.png"});
}

TEST_F(CliTest, RenderExternalAndJpegAndTestCard) {
    const Result card = run({"testcard", path("card.jpg")});
    ASSERT_EQ(card.exitCode, 0) << card.err;
    const Result r =
        run({"render", SEPIA_LIBRARY_PATH, path("card.jpg"), path("out.JPEG"), "--external"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("external-image texture"), std::string::npos) << r.out;
    const Image image = readImage(path("out.JPEG"));
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 480);
}

TEST_F(CliTest, AnOutputThatIsASymlinkIsWrittenThroughAndKeepsItsMode) {
    const std::string target = path("real.png");
    writeImage(target, makeTestCard(8, 8));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("real.png", path("out.png"));

    const Result r = run({"render", SEPIA_LIBRARY_PATH, input_, path("out.png")});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path("out.png")));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const Image written = readImage(target);
    EXPECT_EQ(written.width, 32) << "the link's target holds the render";
    expectNoOutput({"input.png", "real.png", "out.png"});
}

TEST_F(CliTest, AnOutputWithTheLongestNameAFolderTakes) {
    const std::string name = std::string(251, 'n') + ".png";  // 255 bytes, NAME_MAX
    const Result r = run({"render", SEPIA_LIBRARY_PATH, input_, path(name)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readImage(path(name)).width, 32);
    expectNoOutput({"input.png", name});
}

TEST_F(CliTest, StandardInputAndOutputAndAPipe) {
    // '-' both ways: the picture comes on stdin and goes to stdout.
    const Result piped =
        runHost({"render", SEPIA_LIBRARY_PATH, "-", "-", "--format", "jpeg"}, {}, input_);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("\xff\xd8\xff", 0), 0U) << "a JPEG on stdout";
    EXPECT_NE(piped.err.find("standard output: 32x24"), std::string::npos) << piped.err;

    // A FIFO can be read only once: the picture must not be opened twice.
    const std::string fifo = path("fifo.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        const std::vector<uint8_t> bytes = readBytes(input_);
        writeBytes(fifo, bytes);
    });
    const Result r = run({"render", SEPIA_LIBRARY_PATH, fifo, path("out.png")});
    writer.join();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readImage(path("out.png")).width, 32);
}

TEST_F(CliTest, AFolderOfPicturesInOneRunGoesOnPastOneThatFails) {
    fs::create_directories(path("in"));
    writeImage(path("in/a.png"), makeTestCard(16, 12));
    writeImage(path("in/b.jpg"), makeTestCard(20, 10));
    writeBytes(path("in/c.png"), {0x89, 'P', 'N', 'G'});
    writeImage(path("in/d.png"), makeTestCard(8, 8));
    writeImage(path("in/e.png"), makeTestCard(30, 2));

    // One worker, and several, each with its own context and table.
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));

        const Result r =
            run({"render", SEPIA_LIBRARY_PATH, path("in/a.png"), path("in/b.jpg"), path("in/c.png"),
                 path("in/d.png"), path("in/e.png"), "--out-dir", path("out"), "--jobs", jobs});

        EXPECT_EQ(r.exitCode, 1) << r.err;
        // Its place in the batch: in the order the pictures finish.
        EXPECT_TRUE(std::regex_search(
            r.err,
            std::regex("filter-host: \\[[1-5]/5\\] cannot decode image " + path("in/c.png"))))
            << r.err;
        EXPECT_NE(r.err.find("5 pictures: 4 written, 1 failed (2D texture, " +
                             std::string(jobs == std::string("1") ? "1 worker," : "3 workers,")),
                  std::string::npos)
            << r.err;
        EXPECT_LE(largestSepiaError(makeTestCard(16, 12), readImage(path("out/a.png"))),
                  kSepiaTolerance);
        EXPECT_LE(largestSepiaError(makeTestCard(8, 8), readImage(path("out/d.png"))),
                  kSepiaTolerance);
        EXPECT_LE(largestSepiaError(makeTestCard(30, 2), readImage(path("out/e.png"))),
                  kSepiaTolerance);
        EXPECT_EQ(readImage(path("out/b.jpg")).width, 20) << "a JPEG stays a JPEG";
        EXPECT_FALSE(fs::exists(path("out/c.png")));
        size_t written = 0;
        for (const auto& entry : fs::directory_iterator(path("out"))) {
            written += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(written, 4U) << "no temporary file left";
    }
}

// A worker is shared by two host threads that take turns, and a thread
// keeps its memory for its next picture of the same size: every picture
// of the batch must still come out as its own, never another's rows.
TEST_F(CliTest, EachPictureOfABatchOfOneSizeIsItsOwn) {
    fs::create_directories(path("in"));
    std::vector<Image> inputs;
    for (uint32_t seed = 1; seed <= 9; ++seed) {
        // Every third of another size, between those of one.
        const int width = seed % 3 == 0 ? 24 : 40;
        const int height = seed % 3 == 0 ? 20 : 30;
        inputs.push_back(Image{width, height, opaqueNoise(width, height, seed), {}, {}, {}});
        writeImage(path("in/" + std::to_string(seed) + ".png"), inputs.back());
    }
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        fs::remove_all(path("out"));
        const Result r = run(
            {"render", SEPIA_LIBRARY_PATH, path("in"), "--out-dir", path("out"), "--jobs", jobs});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Image output = readImage(path("out/" + std::to_string(i + 1) + ".png"));
            EXPECT_LE(largestSepiaError(inputs[i], output), kSepiaTolerance) << "picture " << i + 1;
        }
    }
}

TEST_F(CliTest, ARotatedPhotoComesOutUprightWithoutAnOrientationTag) {
    // A phone's portrait photo: stored landscape, EXIF orientation 6.
    const std::vector<std::vector<uint8_t>> blocks = {{200, 40, 40}, {40, 40, 200}};
    writeBytes(path("phone.jpg"), makeJpeg(JpegKind::Rgb, blocks, 2, 16, 6));

    const Result r = run({"render", SEPIA_LIBRARY_PATH, path("phone.jpg"), path("out.jpg")});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("out.jpg: 16x32"), std::string::npos) << r.out;
    const Image upright = readImage(path("out.jpg"));
    EXPECT_EQ(upright.width, 16);
    EXPECT_EQ(upright.height, 32);
    // The stored left block (red) is on top once turned a quarter clockwise.
    EXPECT_GT(at(upright, 8, 8)[0], at(upright, 8, 24)[0]);
    const std::vector<uint8_t> bytes = readBytes(path("out.jpg"));
    const char exif[] = "Exif";
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(exif), std::end(exif) - 1),
              bytes.end())
        << "no EXIF, so nothing turns it again";
}

TEST_F(CliTest, AnInterruptedWriteLeavesTheOldOutputAndNoTemporaryFile) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's own write comes before a preloaded one";
    }
    writeImage(path("out.png"), makeTestCard(4, 4));
    const std::vector<uint8_t> before = readBytes(path("out.png"));
    for (const char* signal : {"2", "15", "1"}) {  // SIGINT, SIGTERM, SIGHUP
        SCOPED_TRACE(signal);
        const std::vector<std::string> env = {preloading(IO_FAULTS_PATH),
                                              std::string("INTERRUPT_SIGNAL=") + signal};
        const Result r = run({"render", SEPIA_LIBRARY_PATH, input_, path("out.png")}, env);
        EXPECT_EQ(r.exitCode, kKilledBySignal) << r.err;
        EXPECT_EQ(readBytes(path("out.png")), before) << "the old output is untouched";
        expectNoOutput({"input.png", "out.png"});
    }
}

// A disk that fills up or fails in the middle of the output: one line with
// the system's reason, and the output is as it was before. A JPEG of
// several strips is compressed on several threads, and written from one.
TEST_F(CliTest, AWriteThatFailsHalfwayLeavesTheOldOutputAndNoTemporaryFile) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's own write comes before a preloaded one";
    }
    writeImage(path("tall.png"), makeTestCard(300, 1000));
    for (const auto& [input, output] :
         {std::pair{input_, path("out.png")}, std::pair{path("tall.png"), path("out.jpg")}}) {
        writeImage(output, makeTestCard(4, 4));
        const std::vector<uint8_t> before = readBytes(output);
        for (const auto& [error, reason] :
             {std::pair{ENOSPC, "No space left on device"}, std::pair{EIO, "Input/output error"}}) {
            SCOPED_TRACE(output + ": " + reason);
            const std::vector<std::string> env = {preloading(IO_FAULTS_PATH),
                                                  "INTERRUPT_ERRNO=" + std::to_string(error)};
            const Result r = run({"render", SEPIA_LIBRARY_PATH, input, output}, env);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(hostLines(r.err), (std::vector<std::string>{"filter-host: cannot write " +
                                                                  output + ": " + reason}));
            EXPECT_EQ(readBytes(output), before) << "the old output is untouched";
            expectNoOutput({"input.png", "tall.png", "out.png", "out.jpg"});
        }
    }
}

// The same through the real device that is always full.
TEST_F(CliTest, AFullStandardOutputIsAnError) {
    const ProcessResult r =
        runHost({"render", SEPIA_LIBRARY_PATH, input_, "-"}, {}, "/dev/null", "/dev/full");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(hostLines(r.err),
              (std::vector<std::string>{
                  "filter-host: cannot write standard output: No space left on device"}));
}

TEST_F(CliTest, APictureOfExactlyThePixelBudgetIsRendered) {
    const Result r =
        run({"render", SEPIA_LIBRARY_PATH, input_, path("out.png"), "--max-pixels", "768"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readImage(path("out.png")).width, 32);
}

// Pictures go through GL in strips, so one wider or taller than GL takes
// renders all the same, every pixel by the sepia matrix; --whole draws it in
// one piece and refuses what GL cannot take.
TEST_F(CliTest, APicturePastGlsLimitRendersInStrips) {
    for (const auto& [width, height] : {std::pair{16387, 3}, {3, 16387}}) {
        const Image card = makeTestCard(width, height);
        writeImage(path("past.png"), card);
        for (const bool external : {false, true}) {
            std::vector<std::string> args = {"render", SEPIA_LIBRARY_PATH, path("past.png"),
                                             path("out.png")};
            if (external) {
                args.emplace_back("--external");
            }
            const Result r = run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_LE(largestSepiaError(card, readImage(path("out.png"))), kSepiaTolerance)
                << width << "x" << height << (external ? ", external" : "");
        }
        const Result whole =
            run({"render", SEPIA_LIBRARY_PATH, path("past.png"), path("refused.png"), "--whole"});
        EXPECT_EQ(whole.exitCode, 1);
        EXPECT_NE(whole.err.find("is more than GL's"), std::string::npos) << whole.err;
        EXPECT_FALSE(fs::exists(path("refused.png")));
    }
}

// Writes that take only part of what they are given, to a file or to a
// pipe, and a read cut short by a signal: the output is the same, byte for
// byte.
TEST_F(CliTest, ShortWritesLoseNothing) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's own write comes before a preloaded one";
    }
    // Noise, so that the PNG stays large.
    Image noise;
    noise.width = 160;
    noise.height = 120;
    uint32_t state = 12345;
    for (int i = 0; i < noise.width * noise.height * 4; ++i) {
        state = state * 1103515245U + 12345U;
        noise.rgba.push_back(static_cast<uint8_t>(state >> 24));
    }
    writeImage(path("large.png"), noise);
    ASSERT_EQ(run({"render", SEPIA_LIBRARY_PATH, path("large.png"), path("plain.png")}).exitCode,
              0);
    const std::vector<uint8_t> plain = readBytes(path("plain.png"));
    ASSERT_GT(plain.size(), 10000U) << "enough for many short writes";
    const std::vector<std::string> env = {preloading(IO_FAULTS_PATH), "SHORT_WRITES=1"};

    const Result file =
        run({"render", SEPIA_LIBRARY_PATH, path("large.png"), path("short.png")}, env);
    EXPECT_EQ(file.exitCode, 0) << file.err;
    EXPECT_EQ(readBytes(path("short.png")), plain);

    const Result piped = run({"render", SEPIA_LIBRARY_PATH, path("large.png"), "-"}, env);
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(std::vector<uint8_t>(piped.out.begin(), piped.out.end()), plain);
}

TEST_F(CliTest, InfoDescribesThePlugin) {
    const Result r = run({"info", SEPIA_LIBRARY_PATH});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* expected :
         {"vendor:          QUORVEN_MOBILE\n", "name:            SEPIA\n", "valid:           yes\n",
          "primary program: yes\n", "fixed code:      2\n", "binary format:   0x",
          "GL renderer:     "}) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
    }
}

// isValid answers 1 for a valid filter; any other answer, 2 included, is not.
TEST_F(CliTest, InfoTakesOnlyOneForValid) {
    const Result r = run({"info", FAKE_VALID_TWO_PATH});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("valid:           no\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, HelpForEveryCommand) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"help"},
                                                 {"info", "--help"},
                                                 {"render", "--help"},
                                                 {"help", "render"},
                                                 {"testcard", "--help"},
                                                 {"check", "--help"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        const std::string command = args.size() == 2 ? (args[0] == "help" ? args[1] : args[0]) : "";
        EXPECT_NE(r.out.find("Usage: filter-host " +
                             (command.empty() ? "[OPTIONS] SUBCOMMAND" : command + " [OPTIONS]")),
                  std::string::npos)
            << r.out;
    }
    const Result version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("filter-host ", 0), 0U) << version.out;
}

}  // namespace
