// filter-host render as a photo collection meets it: folders in and out,
// outputs that exist, options that cannot apply, the plug-in's options, and
// a host that says no more than it is asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "SepiaMatrix.h"
#include "SpyLog.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

// Every test starts with one picture, in.png of 12x8, in its folder. Tests that list the folder or
// read the output's size rely on that name and size.
class RenderPlanTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        writeImage(path("in.png"), makeTestCard(12, 8));
    }

    // Puts the subcommand and the sepia plug-in before the caller's arguments; `args` is taken by
    // value, so the insertion changes only this copy. With stdoutPath left empty, what the host
    // prints is read from the result's `out`; the terminal test passes a device instead.
    ProcessResult render(std::vector<std::string> args, const std::string& stdoutPath = "") const {
        args.insert(args.begin(), {"render", SEPIA_LIBRARY_PATH});
        return runHost(args, {}, "/dev/null", stdoutPath);
    }

    // Every file under `folder`, as paths relative to it, sorted.
    std::vector<std::string> filesUnder(const std::string& folder) const {
        std::vector<std::string> files;
        // Goes into subfolders and includes hidden files, so a stray temporary output shows up
        // too. The iterator throws if the folder does not exist, which fails a test whose
        // --out-dir was never made.
        for (const auto& entry : fs::recursive_directory_iterator(path(folder))) {
            // Folders themselves are not listed: an empty one leaves no trace in the result.
            if (entry.is_regular_file()) {
                files.push_back(fs::relative(entry.path(), path(folder)).string());
            }
        }
        // Directory order is unspecified, so the list is sorted to compare with a literal one. The
        // order is by bytes, digits before letters: "2024/a.png" comes before "a.png".
        std::sort(files.begin(), files.end());
        return files;
    }
};

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // $DIR is the test's folder
    std::string message;            // the start of the one line, $DIR replaced
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// the struct's bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class RenderUsageTest : public RenderPlanTest, public ::testing::WithParamInterface<UsageCase> {};

// Options that cannot apply are a wrong command line: exit code 2, one line
// saying why, nothing written.
TEST_P(RenderUsageTest, IsRefusedBeforeAnythingIsWritten) {
    // Needed by AFolderAsOut, whose output must be an existing folder; the other cases ignore it.
    // Being empty, it does not appear in the listing at the end.
    fs::create_directories(path("folder"));
    std::vector<std::string> args;
    for (std::string arg : GetParam().args) {
        // The cases are built before any test has its folder, so $DIR is filled in here. Each
        // search starts again from the front, which ends only because the folder's own path holds
        // no $DIR.
        for (size_t at = arg.find("$DIR"); at != std::string::npos; at = arg.find("$DIR")) {
            arg.replace(at, 4, dir_.string());
        }
        args.push_back(arg);
    }
    std::string message = GetParam().message;
    // A message can name the folder more than once, as AFolderAsOut's does, so every occurrence is
    // replaced and not just the first.
    for (size_t at = message.find("$DIR"); at != std::string::npos; at = message.find("$DIR")) {
        message.replace(at, 4, dir_.string());
    }

    const ProcessResult r = render(args);

    EXPECT_EQ(r.exitCode, 2) << r.err;
    const std::vector<std::string> lines = hostLines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
    // line begins with the message, npos otherwise. The line may go on after it.
    EXPECT_EQ(lines[0].rfind(message, 0), 0U) << lines[0];
    // The input alone is left: neither an output nor a part of one was written before the refusal.
    EXPECT_EQ(filesUnder("."), std::vector<std::string>{"in.png"});
}

// Messages that begin "filter-host: render:" are about how an option fits the rest of the command;
// those that begin with the option itself, as for --compression 10, are about its value alone.
// Each case's name becomes part of a test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderUsageTest,
    ::testing::Values(
        UsageCase{"AFolderAsOut",
                  {"$DIR/in.png", "$DIR/folder"},
                  "filter-host: render: $DIR/folder is a folder; --out-dir $DIR/folder renders "
                  "into it under the pictures' own names"},
        UsageCase{"JobsWithoutOutDir",
                  {"$DIR/in.png", "$DIR/out.png", "--jobs", "2"},
                  "filter-host: render: --jobs applies to --out-dir"},
        UsageCase{"RecursiveWithoutOutDir",
                  {"$DIR/in.png", "$DIR/out.png", "--recursive"},
                  "filter-host: render: --recursive applies to folders given with --out-dir"},
        UsageCase{"QualityForPng",
                  {"$DIR/in.png", "$DIR/out.png", "--quality", "80"},
                  "filter-host: render: --quality applies to JPEG and WebP, and this writes png"},
        UsageCase{
            "QualityForABatchOfPng",
            {"$DIR/in.png", "--out-dir", "$DIR/out", "--quality", "80"},
            "filter-host: render: --quality applies to JPEG and WebP, and no output here is one"},
        UsageCase{"CompressionForJpeg",
                  {"$DIR/in.png", "$DIR/out.jpg", "--compression", "9"},
                  "filter-host: render: --compression applies to PNG, and this writes jpg"},
        UsageCase{
            "CompressionForABatchOfJpeg",
            {"$DIR/in.png", "--out-dir", "$DIR/out", "--format", "jpeg", "--compression", "6"},
            "filter-host: render: --compression applies to PNG, and no output here is one"},
        UsageCase{"CompressionPastZlibsLevels",
                  {"$DIR/in.png", "$DIR/out.png", "--compression", "10"},
                  "filter-host: --compression: Value 10 not in range 1 to 9"},
        UsageCase{"AFormatTheNameDisagreesWith",
                  {"$DIR/in.png", "$DIR/out.jpg", "--format", "png"},
                  "filter-host: render: --format png disagrees with $DIR/out.jpg"},
        UsageCase{"AnOptionWithoutAValue",
                  {"$DIR/in.png", "$DIR/out.png", "--option", "strength"},
                  "filter-host: --option: takes NAME=VALUE, not 'strength'"}),
    [](const auto& info) { return std::string(info.param.name); });

// --compression trades time for size; every level gives the same pixels.
TEST_F(RenderPlanTest, CompressionMakesSmallerPngsOfTheSamePixels) {
    // Larger than in.png, so that there is enough to compress for the level to show: the size
    // comparison below is strict, and equal sizes would fail it.
    writeImage(path("card.png"), makeTestCard(320, 240));
    ASSERT_EQ(render({path("card.png"), path("fast.png")}).exitCode, 0);
    const ProcessResult r = render({path("card.png"), path("small.png"), "--compression", "9"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(readBytes(path("small.png")).size(), readBytes(path("fast.png")).size());
    EXPECT_EQ(readImage(path("small.png")).rgba, readImage(path("fast.png")).rgba);
}

// The extension .picture names no format, so --format alone decides and there is no name for it to
// disagree with. The file's first two bytes, ff d8, show that a JPEG was written.
TEST_F(RenderPlanTest, JpgIsTakenWhereverJpegIs) {
    const ProcessResult r = render({path("in.png"), path("out.picture"), "--format", "jpg"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> bytes = readBytes(path("out.picture"));
    ASSERT_GE(bytes.size(), 3U);
    EXPECT_EQ(bytes[0], 0xff) << "a JPEG";
    EXPECT_EQ(bytes[1], 0xd8);
}

// A folder is rendered picture by picture into --out-dir, made with its
// parents; what is not a picture, hidden, or in a folder below is left out
// unless --recursive, which keeps the tree so that like names do not meet.
TEST_F(RenderPlanTest, FoldersAreRenderedPictureByPicture) {
    // The names cover an extension in capitals, two pictures called a.png in different folders, a
    // folder two levels down and a hidden file.
    for (const char* name : {"photos/a.png", "photos/b.JPG", "photos/2024/a.png",
                             "photos/2024/june/c.jpeg", "photos/.hidden.png"}) {
        fs::create_directories(fs::path(path(name)).parent_path());
        writeImage(path(name), makeTestCard(6, 4), outputFormatFor(name));
    }
    writeBytes(path("photos/notes.txt"), {'h', 'i'});

    const ProcessResult flat = render({path("photos"), "--out-dir", path("out/flat")});
    ASSERT_EQ(flat.exitCode, 0) << flat.err;
    // The extra parentheses keep the macro from splitting the braced list at its commas. b.JPG
    // keeps the spelling of its extension.
    EXPECT_EQ(filesUnder("out/flat"), (std::vector<std::string>{"a.png", "b.JPG"}));
    // Only 2024 counts as not entered: june lies inside it and is never reached, so the count is 1
    // and not 2.
    EXPECT_NE(flat.err.find("2 pictures: 2 written, 0 failed, 1 folder not entered (--recursive)"),
              std::string::npos)
        << flat.err;

    const ProcessResult tree =
        render({path("photos"), "--out-dir", path("out/tree"), "--recursive", "--jobs", "2"});
    ASSERT_EQ(tree.exitCode, 0) << tree.err;
    EXPECT_EQ(filesUnder("out/tree"),
              (std::vector<std::string>{"2024/a.png", "2024/june/c.jpeg", "a.png", "b.JPG"}));
    // Names alone would not show that the nested picture was rendered, so its pixels are compared
    // with the sepia of its source.
    EXPECT_LE(largestSepiaError(makeTestCard(6, 4), readImage(path("out/tree/2024/a.png"))),
              kSepiaTolerance);
}

TEST_F(RenderPlanTest, NoClobberLeavesWhatExistsAndSaysHowMuch) {
    writeImage(path("b.png"), makeTestCard(10, 10));
    fs::create_directories(path("out"));
    // Three bytes that are no picture: if they are still there afterwards, nothing was written
    // over them.
    writeBytes(path("out/in.png"), {'o', 'l', 'd'});

    const ProcessResult batch =
        render({path("in.png"), path("b.png"), "--out-dir", path("out"), "-n"});
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(readBytes(path("out/in.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // The width tells the two inputs apart: b.png is 10 wide, in.png 12.
    EXPECT_EQ(readImage(path("out/b.png")).width, 10);
    // The skipped picture is left out of the total: two inputs, one of them skipped, are reported
    // as "1 picture: 1 written".
    EXPECT_NE(batch.err.find("1 picture: 1 written, 0 failed, 1 skipped as their outputs exist "
                             "(2D texture, 1 worker,"),
              std::string::npos)
        << batch.err;

    // With a single output the skip is still a success, but it is told on standard output and not
    // in a summary on standard error.
    const ProcessResult one = render({path("in.png"), path("out/in.png"), "--no-clobber"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.out, path("out/in.png") + ": exists, left as it is (--no-clobber)\n");
    EXPECT_EQ(readBytes(path("out/in.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// A picture is not binary noise for a terminal: refused unless forced.
TEST_F(RenderPlanTest, APictureIsNotWrittenToATerminalUnlessForced) {
    // The test holds the master side of a pseudo-terminal and the host gets the other side as its
    // standard output. O_NOCTTY keeps it from becoming the test's controlling terminal; grantpt
    // and unlockpt must come before the other side is opened.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // ptsname returns a pointer to a static buffer, so the name is copied at once.
    const std::string device = ptsname(terminal);

    const ProcessResult refused = render({path("in.png"), "-"}, device);
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("filter-host: render: will not write a picture to a terminal"),
              std::string::npos)
        << refused.err;
    // Forced, the bytes go to the terminal; the test only drains them.
    const int flags = fcntl(terminal, F_GETFL);
    fcntl(terminal, F_SETFL, flags | O_NONBLOCK);
    const ProcessResult forced = render({path("in.png"), "-", "--force"}, device);
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    close(terminal);
}

// A run that goes well prints what it made and nothing of the plug-in's;
// --verbose shows the plug-in's lines, and an error about the plug-in
// brings its last lines along.
TEST_F(RenderPlanTest, ThePlugInsLinesComeWhenAskedOrWithAnError) {
    const ProcessResult quiet = render({path("in.png"), path("out.png")});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");

    const ProcessResult verbose = render({path("in.png"), path("out.png"), "--verbose"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("Sepia object is created"), std::string::npos) << verbose.err;

    // The two runs above wrote out.png; without removing it, the last check could not tell that
    // the refused run wrote nothing.
    fs::remove(path("out.png"));
    const ProcessResult refused = render({path("in.png"), path("out.png"), "--option", "tone=7"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    const std::vector<std::string> lines = splitLines(refused.err);
    ASSERT_GE(lines.size(), 2U) << refused.err;
    // The host's own error comes first and the plug-in's lines after it, though --verbose was not
    // given.
    EXPECT_EQ(lines[0], "filter-host: plug-in " SEPIA_LIBRARY_PATH
                        " refused option tone=7: setIntOption answered -6 "
                        "(FILTER_NOT_SUPPORTED: not supported)");
    EXPECT_NE(refused.err.find("Sepia object is created"), std::string::npos)
        << "the plug-in's last lines follow the error";
    EXPECT_FALSE(fs::exists(path("out.png")));
}

// Options go to the plug-in before load: a whole 32-bit number through
// setIntOption, anything else through setStrOption; stream takes them too.
TEST_F(RenderPlanTest, OptionsReachThePlugInByTheirKind) {
    // -12 is a whole number that fits 32 bits. 4.5 is not whole, 99999999999 is past 2147483647,
    // and the empty value is no number, so these go as strings, like "warm".
    for (const auto& [option, entry] :
         std::vector<std::pair<std::string, std::string>>{{"tone=-12", "setIntOption"},
                                                          {"tone=warm", "setStrOption"},
                                                          {"tone=4.5", "setStrOption"},
                                                          {"tone=99999999999", "setStrOption"},
                                                          {"tone=", "setStrOption"}}) {
        SCOPED_TRACE(option);
        // One 4x4 frame at 4 bytes a pixel, 64 bytes in all, so the stream has a frame it could
        // have written.
        writeBytes(path("frames.rgba"), std::vector<uint8_t>(4 * 4 * 4, 9));
        const ProcessResult r =
            runHost({"stream", SEPIA_LIBRARY_PATH, "--size", "4x4", "--option", option}, {},
                    path("frames.rgba"));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("refused option " + option + ": " + entry + " answered -6"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.out.empty());
        // The plug-in's own account: a message that names the right entry is
        // not proof that the host called it.
        const std::string log = path("spy.log");
        // All the options share this log's name; removing it keeps an earlier option's calls out
        // of this one's count.
        fs::remove(log);
        const ProcessResult spied =
            runHost({"stream", SPY_PLUGIN_PATH, "--size", "4x4", "--option", option},
                    {"SPY_LOG=" + log}, path("frames.rgba"));
        EXPECT_EQ(spied.exitCode, 2) << spied.err;
        std::vector<std::string> optionCalls;
        for (const SpyCall& call : readSpyLog(log)) {
            if (call.entry.find("Option") != std::string::npos) {
                optionCalls.push_back(call.entry);
            }
        }
        // A call a worker.
        EXPECT_FALSE(optionCalls.empty()) << spied.err;
        // The number of calls follows the number of workers, so the expected list is made as long
        // as the actual one, and every call must be the right entry. Two empty lists would be
        // equal, hence the check before it.
        EXPECT_EQ(optionCalls, std::vector<std::string>(optionCalls.size(), entry));
    }
    // check takes options as well, and a refusal ends it with exit code 2 before it reports
    // anything.
    const ProcessResult check = runHost({"check", SEPIA_LIBRARY_PATH, "--option", "tone=1"});
    EXPECT_EQ(check.exitCode, 2) << check.err;
    EXPECT_NE(check.err.find("refused option tone=1: setIntOption answered -6"), std::string::npos)
        << check.err;
    EXPECT_TRUE(check.out.empty()) << "no check ran: " << check.out;
}

}  // namespace
