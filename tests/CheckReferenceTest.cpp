// check's pixels against references the author recorded: one picture of
// the test card, or a folder of them at several sizes with the author's own
// pictures; what a mismatch leaves to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CheckRun.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "Process.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

// The pass-through's output is the plain card, so a sepia reference must fail both pixel checks,
// and each failure must leave two pictures that its reason names by full path.
TEST_F(CheckTest, APixelMismatchWritesADifferencePictureBesideTheReference) {
    const std::string reference = path("sepia.png");
    // A copy in the scratch folder, because check writes its pictures next to the reference it is
    // given; pointed at the fixture itself, the run would leave them beside that.
    fs::copy_file(SEPIA_REFERENCE_PICTURE, reference);

    // The pass-through plug-in leaves the test card as it is.
    const ProcessResult r = check({CHECKED_NONE_PATH, "--reference", reference});

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::map<std::string, CheckLine> lines = checkLines(r.out);
    for (const char* kind : {"2d", "external"}) {
        SCOPED_TRACE(kind);
        // at() throws when the check printed no line, so a check that never ran fails the test
        // here.
        const CheckLine& line = lines.at(std::string("pixels-") + kind);
        EXPECT_EQ(line.verdict, "failed");
        // The name is the reference's stem, then "-diff-" and the kind: sepia.png and "2d" give
        // sepia-diff-2d.png in the same folder.
        const std::string picture = path(std::string("sepia-diff-") + kind + ".png");
        EXPECT_NE(line.reason.find("differs from " + reference), std::string::npos) << line.reason;
        EXPECT_NE(line.reason.find("difference picture " + picture), std::string::npos)
            << line.reason;
        const Image difference = readImage(picture);
        EXPECT_EQ(difference.width, 640);
        EXPECT_EQ(difference.height, 480);
        // The render itself, beside it: the pass-through leaves the card.
        const std::string render = path(std::string("sepia-render-") + kind + ".png");
        EXPECT_NE(line.reason.find("render " + render), std::string::npos) << line.reason;
        // Every byte is compared, which works because PNG keeps pixels exactly.
        EXPECT_EQ(readImage(render).rgba, makeTestCard().rgba);
    }
    // A mismatch with the reference stays with the pixel checks and leaves this verdict of the
    // same run alone.
    EXPECT_EQ(lines.at("identity").verdict, "passed");
}

// Two runs share one path: the first writes the picture, the second reads it back as its
// reference.
TEST_F(CheckTest, RecordsAReferenceThatTheNextRunPasses) {
    const std::string reference = path("recorded.png");
    const ProcessResult recorded =
        check({SEPIA_LIBRARY_PATH, "--record", reference, "--only", "pixels-2d,pixels-external"});
    // Fatal on failure, since the second run has nothing to compare with unless this one wrote the
    // file.
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    EXPECT_NE(recorded.out.find("wrote the test card's 2D render to " + reference),
              std::string::npos)
        << recorded.out;

    const ProcessResult compared = check(
        {SEPIA_LIBRARY_PATH, "--reference", reference, "--only", "pixels-2d,pixels-external"});
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
    // The count follows from the two names given to --only; a change to that list changes this
    // text.
    EXPECT_NE(compared.out.find("2 checks: 2 passed"), std::string::npos) << compared.out;
    // A match leaves no difference picture under the name a mismatch would have used.
    EXPECT_FALSE(fs::exists(path("recorded-diff-2d.png")));
}

// A folder of references holds a filter to the test card at more than one
// size and to the author's own pictures: a blur whose texel is that of a
// 640x480 frame passes at 640x480 and fails at every other size.
TEST_F(CheckTest, AFolderRecordedFromACorrectBlurFailsAFixedTexelBlurAtTheOtherSizes) {
    const fs::path folder = dir_ / "references";
    fs::create_directories(folder / "inputs");
    // At 200x150 this input has a size that none of the test card's references has, so its render
    // can be told from theirs below.
    writeImage((folder / "inputs" / "own.png").string(), makeTestCard(200, 150));
    const std::vector<std::string> pixels{"--only", "pixels-2d,pixels-external", "--timeout",
                                          timeLimit(60)};
    std::vector<std::string> args{SHAPED_BLUR_PATH, "--record", folder.string()};
    args.insert(args.end(), pixels.begin(), pixels.end());
    const ProcessResult recorded = check(args);
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    // An input's render goes into the folder itself under the input's name, so inputs/own.png is
    // recorded as own.png beside the three test card pictures.
    for (const auto& [name, size] :
         std::map<std::string, std::pair<int, int>>{{"testcard-640x480.png", {640, 480}},
                                                    {"testcard-1920x1080.png", {1920, 1080}},
                                                    {"testcard-201x307.png", {201, 307}},
                                                    {"own.png", {200, 150}}}) {
        const Image picture = readImage((folder / name).string());
        EXPECT_EQ(std::make_pair(picture.width, picture.height), size) << name;
    }

    // The list is rebuilt to replace --record with --reference, so the pixel options have to be
    // appended again.
    args = {SHAPED_BLUR_PATH, "--reference", folder.string()};
    args.insert(args.end(), pixels.begin(), pixels.end());
    const ProcessResult same = check(args);
    EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
    EXPECT_NE(same.out.find("the test card at 640x480, 1920x1080, 201x307 and 1 picture of "
                            "inputs/ match " +
                            folder.string()),
              std::string::npos)
        << same.out;

    // Only the plug-in changes; folder and options stay as in the passing run, so the failure can
    // come only from the blur.
    args[0] = SHAPED_FIXED_BLUR_PATH;
    const ProcessResult fixed = check(args);
    EXPECT_EQ(fixed.exitCode, 1) << fixed.out << fixed.err;
    const std::map<std::string, CheckLine> lines = checkLines(fixed.out);
    for (const char* kind : {"2d", "external"}) {
        SCOPED_TRACE(kind);
        const CheckLine& line = lines.at(std::string("pixels-") + kind);
        EXPECT_EQ(line.verdict, "failed");
        // The size that matches must be neither named in the reason nor given a difference
        // picture.
        EXPECT_EQ(line.reason.find("at 640x480 differs"), std::string::npos) << line.reason;
        EXPECT_FALSE(fs::exists(folder / (std::string("testcard-640x480-diff-") + kind + ".png")));
        for (const std::string stem : {"testcard-1920x1080", "testcard-201x307", "own"}) {
            const fs::path reference = folder / (stem + ".png");
            // substr(9) drops "testcard-", so "testcard-201x307" becomes "the test card at
            // 201x307". An input is labelled by its path under inputs/, though its reference lies
            // one level up.
            const std::string label =
                stem == "own" ? "inputs/own.png" : "the test card at " + stem.substr(9);
            // One reason has to hold all three mismatches, so the check must go on to the
            // remaining pictures after the first that differs.
            EXPECT_NE(line.reason.find(" of " + label + " differs from " + reference.string()),
                      std::string::npos)
                << line.reason;
            const fs::path difference = folder / (stem + "-diff-" + kind + ".png");
            EXPECT_NE(line.reason.find("difference picture " + difference.string()),
                      std::string::npos)
                << line.reason;
            const Image picture = readImage(difference.string());
            EXPECT_EQ(picture.width, readImage(reference.string()).width);
            EXPECT_TRUE(fs::exists(folder / (stem + "-render-" + kind + ".png")));
        }
    }
}

TEST_F(CheckTest, PassesAgainstItsReferenceFolderAtEverySize) {
    const fs::path folder = dir_ / "libsepia";
    // Without the recursive option, fs::copy creates the target and copies the files directly in
    // the source, but no subfolders.
    fs::copy(fs::path(SEPIA_REFERENCE_PICTURE).parent_path() / "libsepia", folder);
    const ProcessResult r = check({SEPIA_LIBRARY_PATH, "--reference", folder.string(), "--only",
                                   "pixels-2d,pixels-external", "--timeout", timeLimit(60)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& [name, line] : checkLines(r.out)) {
        EXPECT_EQ(line.verdict, "passed") << name << ": " << line.reason;
        EXPECT_NE(line.reason.find("640x480, 1920x1080, 201x307"), std::string::npos)
            << line.reason;
    }
}

// A reference folder that cannot serve, and what the check says of it.
struct FolderCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing; all they get is
    // the test's own copy of the folder, which they may change freely.
    void (*spoil)(const fs::path& folder);
    std::string reason;  // some of it; "FOLDER" stands for the folder
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one CheckTest already has.
class CheckFolderTest : public CheckTest, public ::testing::WithParamInterface<FolderCase> {};

// Each case starts from a fresh copy of the folder and spoils it in one way before check runs, so
// the expected reason has a single cause.
TEST_P(CheckFolderTest, SaysWhyItCannotServe) {
    const FolderCase& c = GetParam();
    const fs::path folder = dir_ / "references";
    fs::copy(fs::path(SEPIA_REFERENCE_PICTURE).parent_path() / "libsepia", folder);
    c.spoil(folder);
    // The folder is given with a trailing slash, yet the expected texts have a single slash
    // between folder and file name, so a doubled one would fail them.
    const ProcessResult r = check({SEPIA_LIBRARY_PATH, "--reference", folder.string() + "/",
                                   "--only", "pixels-2d", "--timeout", timeLimit(60)});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    std::string reason = c.reason;
    // Each search starts again from the front, so the loop ends only because the folder's path
    // does not itself contain "FOLDER". The first case has the word twice.
    for (size_t at = reason.find("FOLDER"); at != std::string::npos; at = reason.find("FOLDER")) {
        reason.replace(at, 6, folder.string());
    }
    // Unlike at(), operator[] yields a default CheckLine when the line is missing, so the verdict
    // expectation fails and prints the output.
    const CheckLine line = checkLines(r.out)["pixels-2d"];
    EXPECT_EQ(line.verdict, "failed") << r.out;
    EXPECT_NE(line.reason.find(reason), std::string::npos) << line.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, CheckFolderTest,
    ::testing::Values(
        FolderCase{"NoFolder", [](const fs::path& folder) { fs::remove_all(folder); },
                   "no reference folder FOLDER/ (--record FOLDER/ makes one)"},
        FolderCase{"ASizeMissing",
                   [](const fs::path& folder) { fs::remove(folder / "testcard-1920x1080.png"); },
                   "no reference FOLDER/testcard-1920x1080.png for the test card at 1920x1080"},
        FolderCase{"ASizeOfAnotherSize",
                   [](const fs::path& folder) {
                       // The target already exists in the copied folder, and copy_file would
                       // report an error without overwrite_existing.
                       fs::copy_file(folder / "testcard-640x480.png",
                                     folder / "testcard-201x307.png",
                                     fs::copy_options::overwrite_existing);
                   },
                   "the reference FOLDER/testcard-201x307.png is 640x480, the render 201x307"},
        FolderCase{"AnInputWithoutItsRender",
                   [](const fs::path& folder) {
                       fs::create_directories(folder / "inputs");
                       // The input is a .jpg but its reference is looked for as own.png: the stem
                       // is kept and the extension replaced.
                       writeImage((folder / "inputs" / "own.jpg").string(), makeTestCard(64, 48));
                   },
                   "no reference FOLDER/own.png for inputs/own.jpg"},
        FolderCase{"TwoInputsOfOneName",
                   [](const fs::path& folder) {
                       fs::create_directories(folder / "inputs");
                       for (const char* name : {"own.jpg", "own.png"}) {
                           // Both inputs have the stem "own", so both would claim the same
                           // reference, own.png.
                           writeImage((folder / "inputs" / name).string(), makeTestCard(64, 48));
                       }
                   },
                   "inputs/own.jpg and inputs/own.png would both render to FOLDER/own.png"},
        FolderCase{"AnInputNamedAsATestCard",
                   [](const fs::path& folder) {
                       fs::create_directories(folder / "inputs");
                       // 64x48 is none of the test card's three sizes, so the name is refused for
                       // its form, even where no existing reference would be overwritten.
                       writeImage((folder / "inputs" / "testcard-64x48.png").string(),
                                  makeTestCard(64, 48));
                   },
                   "inputs/testcard-64x48.png would have the name of a test card's reference"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
