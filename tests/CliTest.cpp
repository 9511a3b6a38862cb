// filter-host as a user runs it: exit codes, the one line on stderr, and
// never an output file after a failure.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

using Result = ProcessResult;

// runProcess's exit code for a child that a signal ended.
constexpr int kKilledBySignal = -1;

class CliTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        input_ = (dir_ / "input.png").string();
        writeImage(input_, makeTestCard(32, 24));
    }

    Result run(const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}) const {
        return runHost(args, extraEnv);
    }

    // Nothing in the folder but what the test put there: no output, no
    // temporary file left over.
    void expectNoOutput(const std::vector<std::string>& kept) const {
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end())
                << "left behind: " << name;
        }
    }

    std::string input_;
};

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
// the system's reason, and the output is as it was before.
TEST_F(CliTest, AWriteThatFailsHalfwayLeavesTheOldOutputAndNoTemporaryFile) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's own write comes before a preloaded one";
    }
    writeImage(path("out.png"), makeTestCard(4, 4));
    const std::vector<uint8_t> before = readBytes(path("out.png"));
    for (const auto& [error, reason] :
         {std::pair{ENOSPC, "No space left on device"}, std::pair{EIO, "Input/output error"}}) {
        SCOPED_TRACE(reason);
        const std::vector<std::string> env = {preloading(IO_FAULTS_PATH),
                                              "INTERRUPT_ERRNO=" + std::to_string(error)};
        const Result r = run({"render", SEPIA_LIBRARY_PATH, input_, path("out.png")}, env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(hostLines(r.err), (std::vector<std::string>{"filter-host: cannot write " +
                                                              path("out.png") + ": " + reason}));
        EXPECT_EQ(readBytes(path("out.png")), before) << "the old output is untouched";
        expectNoOutput({"input.png", "out.png"});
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

// Each class of bad input: the exit code, the one line that says what was
// wrong, and no output file.
struct BadInputCase {
    const char* name;
    std::vector<std::string> args;  // $IN, $OUT, $DIR stand for the test's files
    std::vector<std::string> env;
    int exitCode;
    std::string message;  // the host's one line, $DIR replaced
};

void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

class CliBadInputTest : public CliTest, public ::testing::WithParamInterface<BadInputCase> {
protected:
    std::string expand(std::string text) const {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"$IN", input_},
                                         {"$OUT", path("out.png")},
                                         {"$DIR", dir_.string()}}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                text.replace(at, key.size(), value);
                at += value.size();
            }
        }
        return text;
    }

    void prepareFiles() {
        std::ofstream(path("notes.so")) << "not a shared object\n";
        // The headers are there, the segments they map are not: the loader
        // touches pages past the end of the file.
        std::ifstream library(SEPIA_LIBRARY_PATH, std::ios::binary);
        std::string head(3000, '\0');
        library.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(path("truncated.so"), std::ios::binary) << head;
        std::ofstream(path("corrupt.png"), std::ios::binary)
            << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        std::ofstream(path("image.tiff"), std::ios::binary)
            << std::string("II*\0\x08\0\0\0\0\0", 10);
        Image wide;
        wide.width = 16385;
        wide.height = 1;
        wide.rgba.assign(static_cast<size_t>(wide.width) * 4, 200);
        writeImage(path("wide.png"), wide);

        std::vector<uint8_t> unused;
        PngRecipe rgb;
        rgb.colourType = PNG_COLOR_TYPE_RGB;
        const std::vector<uint8_t> png = makePng(rgb, 64, 64, &unused);
        writeBytes(path("truncated.png"),
                   {png.begin(), png.begin() + static_cast<long>(png.size() * 6 / 10)});
        // The data as it was, its chunk's CRC not: libpng inflates first.
        std::vector<uint8_t> badCrc = png;
        const auto idat =
            std::search(badCrc.begin(), badCrc.end(), std::begin(kIdat), std::end(kIdat) - 1);
        const size_t length = size_t{idat[-4]} << 24 | size_t{idat[-3]} << 16 |
                              size_t{idat[-2]} << 8 | size_t{idat[-1]};
        idat[static_cast<long>(4 + length)] ^= 0x55;
        writeBytes(path("badcrc.png"), badCrc);
        // A small file whose header promises 400 million pixels.
        writeBytes(path("huge.png"), withPngSize(png, 20000, 20000));
        const std::vector<uint8_t> jpeg =
            makeJpeg(JpegKind::Rgb, {{200, 100, 50}, {50, 100, 200}}, 2, 32, 0);
        writeBytes(path("truncated.jpg"),
                   {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 6 / 10)});
        writeBytes(path("empty.png"), {});
        fs::create_symlink(input_, path("link.png"));
    }

    static constexpr char kIdat[] = "IDAT";
};

const std::vector<std::string> kPreparedFiles = {
    "input.png",     "notes.so",   "truncated.so", "corrupt.png",   "image.tiff", "wide.png",
    "truncated.png", "badcrc.png", "huge.png",     "truncated.jpg", "empty.png",  "link.png"};

TEST_P(CliBadInputTest, SaysWhatWasWrongAndWritesNothing) {
    const BadInputCase& c = GetParam();
    prepareFiles();
    std::vector<std::string> args;
    for (const auto& arg : c.args) {
        args.push_back(expand(arg));
    }
    std::vector<std::string> env;
    for (const auto& e : c.env) {
        env.push_back(expand(e));
    }

    const Result r = run(args, env);

    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::vector<std::string> lines = hostLines(r.err);
    ASSERT_EQ(lines.size(), 1U) << "one line from the host, got:\n" << r.err;
    EXPECT_EQ(lines[0].rfind(expand(c.message), 0), 0U) << "got: " << lines[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    expectNoOutput(kPreparedFiles);
    EXPECT_EQ(readImage(input_).rgba, makeTestCard(32, 24).rgba) << "the input is untouched";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBadInputTest,
    ::testing::Values(
        BadInputCase{"MissingPlugin",
                     {"render", "$DIR/none.so", "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot load plug-in $DIR/none.so: $DIR/none.so: cannot open "
                     "shared object file"},
        BadInputCase{"UnreadablePlugin",
                     {"render", "$DIR/notes.so", "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot load plug-in $DIR/notes.so: $DIR/notes.so: "},
        BadInputCase{"NoEntryPoints",
                     {"render", FAKE_NO_ENTRY_POINTS_PATH, "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: plug-in " FAKE_NO_ENTRY_POINTS_PATH " does not export Create"},
        BadInputCase{"NoDestroy",
                     {"info", FAKE_NO_DESTROY_PATH},
                     {},
                     1,
                     "filter-host: plug-in " FAKE_NO_DESTROY_PATH " does not export Destroy"},
        BadInputCase{"CreateReturnsNull",
                     {"render", FAKE_NULL_CREATE_PATH, "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: plug-in " FAKE_NULL_CREATE_PATH ": Create returned no table"},
        BadInputCase{"CreateReturnsZeros",
                     {"render", FAKE_ZERO_TABLE_PATH, "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: plug-in " FAKE_ZERO_TABLE_PATH
                     ": Create returned a table that cannot be used: marker 0 (expected 1), no "
                     "getVendor getName isValid usePrimaryProgram setUniforms load draw "
                     "getFixedCode getBinaryFormat setIntOption setStrOption release, no filter "
                     "object"},
        BadInputCase{"PluginCrashesInLoad",
                     {"render", FAKE_CRASHING_LOAD_PATH, "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: plug-in " FAKE_CRASHING_LOAD_PATH
                     " crashed in load with SIGSEGV (segmentation fault)"},
        BadInputCase{"TruncatedPlugin",
                     {"info", "$DIR/truncated.so"},
                     {},
                     1,
                     "filter-host: plug-in $DIR/truncated.so crashed in dlopen with SIG"},
        BadInputCase{"LoadReturnsZero",
                     {"render", FAKE_FAILING_LOAD_PATH, "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: the plug-in's load returned 0"},
        BadInputCase{"MissingImage",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/none.png", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot read image $DIR/none.png: No such file or directory"},
        BadInputCase{"FolderAsImage",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR", "$OUT"},
                     {},
                     2,
                     "filter-host: render: $DIR is a folder; --out-dir DIR renders the pictures "
                     "in it"},
        BadInputCase{"CorruptImage",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/corrupt.png", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/corrupt.png: "},
        BadInputCase{"UnsupportedImage",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/image.tiff", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/image.tiff: "},
        BadInputCase{"ImageTooLargeForOnePiece",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/wide.png", "$OUT", "--whole"},
                     {},
                     1,
                     "filter-host: cannot render $DIR/wide.png: too large: 16385x1 is more than "
                     "GL's 16384 a side"},
        BadInputCase{"TruncatedPng",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/truncated.png", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/truncated.png: truncated"},
        BadInputCase{"BadCrc",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/badcrc.png", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/badcrc.png: IDAT: CRC error"},
        BadInputCase{"TruncatedJpeg",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/truncated.jpg", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/truncated.jpg: truncated"},
        BadInputCase{"EmptyImage",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/empty.png", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/empty.png: the file is empty"},
        BadInputCase{"MorePixelsThanTheBudget",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/huge.png", "$OUT"},
                     {},
                     1,
                     "filter-host: cannot decode image $DIR/huge.png: too large: 20000x20000 is "
                     "400000000 pixels, more than the limit of 134217728 (--max-pixels raises "
                     "it)"},
        BadInputCase{"OnePixelMoreThanTheBudget",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$OUT", "--max-pixels", "767"},
                     {},
                     1,
                     "filter-host: cannot decode image $IN: too large: 32x24 is 768 pixels, more "
                     "than the limit of 767 (--max-pixels raises it)"},
        BadInputCase{"NoPixelsAtAll",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$OUT", "--max-pixels", "0"},
                     {},
                     2,
                     "filter-host: --max-pixels: --max-pixels takes a whole number of pixels, at "
                     "least 1, not '0' (see 'filter-host render --help')"},
        BadInputCase{"MorePixelsThanGlTakes",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/huge.png", "$OUT", "--max-pixels",
                      "500000000", "--whole"},
                     {},
                     1,
                     "filter-host: cannot render $DIR/huge.png: too large: 20000x20000 is more "
                     "than GL's 16384 a side"},
        BadInputCase{"OutputIsTheInput",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$IN"},
                     {},
                     1,
                     "filter-host: cannot write $IN: it is the input $IN, which would be lost "
                     "(--overwrite-input allows it)"},
        BadInputCase{"OutputLinksToTheInput",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$DIR/link.png"},
                     {},
                     1,
                     "filter-host: cannot write $DIR/link.png: it is the input $IN"},
        BadInputCase{"OutputFolderIsCheckedBeforeTheInput",
                     {"render", SEPIA_LIBRARY_PATH, "$DIR/corrupt.png", "$DIR/no/out.png"},
                     {},
                     1,
                     "filter-host: cannot write $DIR/no/out.png: No such file or directory "
                     "(folder $DIR/no)"},
        BadInputCase{"DashNameNeedsDoubleDash",
                     {"render", SEPIA_LIBRARY_PATH, "-input.png", "$OUT"},
                     {},
                     2,
                     "filter-host: The following argument was not expected: -input.png (see "
                     "'filter-host render --help')"},
        BadInputCase{"StdinWithOutDir",
                     {"render", SEPIA_LIBRARY_PATH, "-", "--out-dir", "$DIR"},
                     {},
                     2,
                     "filter-host: render: '-' cannot go with --out-dir"},
        BadInputCase{
            "TwoInputsOneName",
            {"render", SEPIA_LIBRARY_PATH, "$IN", "$DIR/./input.png", "--out-dir", "$DIR/out"},
            {},
            2,
            "filter-host: render: $IN and $DIR/./input.png would both write "
            "$DIR/out/input.png"},
        BadInputCase{
            "TestCardDashNameNeedsDoubleDash", {"testcard", "-card.png"}, {}, 2, "filter-host: "},
        BadInputCase{"InfoTakesNoStrayOption",
                     {"info", "--bogus", SEPIA_LIBRARY_PATH},
                     {},
                     2,
                     "filter-host: The following argument was not expected: --bogus"},
        BadInputCase{"UnwritableExtension",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$DIR/out.bmp"},
                     {},
                     1,
                     "filter-host: cannot write $DIR/out.bmp: unsupported output extension 'bmp'"},
        BadInputCase{"OutputFolderMissing",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$DIR/no/out.png"},
                     {},
                     1,
                     "filter-host: cannot write $DIR/no/out.png: No such file or directory "
                     "(folder $DIR/no)"},
        BadInputCase{"TestCardUnwritableExtension",
                     {"testcard", "$DIR/card"},
                     {},
                     1,
                     "filter-host: cannot write $DIR/card: unsupported output extension ''"},
        BadInputCase{"NoEglDisplay",
                     {"render", SEPIA_LIBRARY_PATH, "$IN", "$OUT"},
                     {"__EGL_VENDOR_LIBRARY_FILENAMES=$DIR/no-such-vendor.json"},
                     1,
                     "filter-host: no EGL display"},
        BadInputCase{"UnknownCommand", {"paint"}, {}, 2, "filter-host: unknown command paint"},
        BadInputCase{"MissingArguments",
                     {"render", SEPIA_LIBRARY_PATH},
                     {},
                     2,
                     "filter-host: FILES is required"},
        BadInputCase{
            "CheckUnknownName",
            {"check", SEPIA_LIBRARY_PATH, "--only", "loads,paint"},
            {},
            2,
            "filter-host: check: no check named 'paint' (checks: loads, elf-build, create,"},
        BadInputCase{"CheckReferenceAndRecord",
                     {"check", SEPIA_LIBRARY_PATH, "--reference", "$IN", "--record", "$OUT"},
                     {},
                     2,
                     "filter-host: --reference excludes --record"},
        BadInputCase{"UnknownOption",
                     {"render", "--sideways", SEPIA_LIBRARY_PATH, "$IN", "$OUT"},
                     {},
                     2,
                     "filter-host: The following argument was not expected: --sideways"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
