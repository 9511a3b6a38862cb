// Each class of bad input filter-host is given, as a user gives it: the exit
// code, the one line on stderr that says what was wrong, no output file,
// and the input untouched.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "CliFixture.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

using Result = ProcessResult;

// Each class of bad input: the exit code, the one line that says what was
// wrong, and no output file.
struct BadInputCase {
    // gtest appends this to the test's own name, so it must be unique in the table and hold
    // nothing but letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // $IN, $OUT, $DIR stand for the test's files
    // Entries of the form NAME=value, expanded as the arguments are. NoEglDisplay needs that,
    // since its value names a file under $DIR.
    std::vector<std::string> env;
    // In this table 2 goes with a command line refused for what it asks, such as an unknown option
    // or two inputs with one output name; 1 goes with a plug-in, picture, output path or display
    // that failed.
    int exitCode;
    // Compared as the beginning of the line, so a case may stop where the wording is the loader's
    // or a decoder's: the one for corrupt.png ends after "corrupt.png: ".
    std::string message;  // the host's one line, $DIR replaced
};

// gtest finds this by its argument's type and uses it in its reports; without it a failing case
// would be shown as the raw bytes of the struct.
void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

// Adds the placeholders and the broken files to the command-line fixture. The test body has to
// call prepareFiles before it runs the host, as nothing here does so on its own.
class CliBadInputTest : public CliTest, public ::testing::WithParamInterface<BadInputCase> {
protected:
    // Works on its own copy of the text and replaces every occurrence of a placeholder, wherever
    // it stands: "$DIR/./input.png" changes at its start and keeps the rest. Text without a
    // placeholder comes back as it was, so the table can pass plain options and library paths
    // through here too.
    std::string expand(std::string text) const {
        // The first pair spells out its type because the bare braces after it give the compiler
        // nothing to deduce the list's type from. A new placeholder must not begin with an
        // existing one, or the shorter could be replaced inside it.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"$IN", input_},
                                         {"$OUT", path("out.png")},
                                         {"$DIR", dir_.string()}}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                text.replace(at, key.size(), value);
                // Steps over the text just put in, so a value that held its own placeholder could
                // not keep the loop going for ever. With "/tmp/t" for $DIR, "$DIR/no.png" matches
                // at 0, becomes "/tmp/t/no.png", and the search goes on from 6.
                at += value.size();
            }
        }
        return text;
    }

    // Makes the broken inputs the cases name through $DIR. Whatever is added here must also go
    // into kPreparedFiles, the list of files the test accounts for when it looks for stray output.
    void prepareFiles() {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the host is started. The other streams written this way below rely on
        // the same.
        std::ofstream(path("notes.so")) << "not a shared object\n";
        // The headers are there, the segments they map are not: the loader
        // touches pages past the end of the file.
        std::ifstream library(SEPIA_LIBRARY_PATH, std::ios::binary);
        // Sized before the read, because read fills existing characters and does not grow the
        // string. Writing the string later puts out all 3000 bytes, NULs included, where a C
        // string would stop at the first NUL.
        std::string head(3000, '\0');
        library.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(path("truncated.so"), std::ios::binary) << head;
        // The length is given because the literal holds NULs and would otherwise end at the first.
        // The 16 bytes are the 8 of the PNG signature, 4 of a chunk length (13, written \r) and
        // the 4 letters of the type; the 13 bytes promised do not follow.
        std::ofstream(path("corrupt.png"), std::ios::binary)
            << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        // Ten bytes, again counted out because of the NULs: a little-endian TIFF header whose
        // directory offset is 8, then a directory of no entries. The file is recognisable as a
        // format, but not as one the host reads.
        std::ofstream(path("image.tiff"), std::ios::binary)
            << std::string("II*\0\x08\0\0\0\0\0", 10);
        // One pixel wider than the 16384 a side that the expected message gives as GL's limit. A
        // single row keeps the picture small, 16385 * 4 = 65540 bytes, and far below the pixel
        // budget, so that the side is what gets refused.
        Image wide;
        wide.width = 16385;
        wide.height = 1;
        wide.rgba.assign(static_cast<size_t>(wide.width) * 4, 200);
        writeImage(path("wide.png"), wide);

        // makePng wants somewhere to put a second result; no case here reads it.
        std::vector<uint8_t> unused;
        PngRecipe rgb;
        rgb.colourType = PNG_COLOR_TYPE_RGB;
        const std::vector<uint8_t> png = makePng(rgb, 64, 64, &unused);
        // Multiplies before it divides: a file of 1000 bytes keeps its first 600. Written as 6 /
        // 10 first, integer division would give 0 and an empty file, which is a different case
        // with a different message.
        writeBytes(path("truncated.png"),
                   {png.begin(), png.begin() + static_cast<long>(png.size() * 6 / 10)});
        // The data as it was, its chunk's CRC not: libpng inflates first.
        std::vector<uint8_t> badCrc = png;
        // The - 1 leaves out the literal's closing NUL, so four letters are searched for and not
        // five. The iterator then stands on the chunk's type, with its length in the four bytes
        // before and its data after.
        const auto idat =
            std::search(badCrc.begin(), badCrc.end(), std::begin(kIdat), std::end(kIdat) - 1);
        // PNG stores the length with its highest byte first: 00 00 01 2C gives 256 + 44 = 300.
        // Each byte is widened before the shift, since a plain uint8_t becomes an int, and one of
        // 0x80 or more shifted by 24 would not fit in it.
        const size_t length = size_t{idat[-4]} << 24 | size_t{idat[-3]} << 16 |
                              size_t{idat[-2]} << 8 | size_t{idat[-1]};
        // Skips the 4 letters of the type and the data to reach the first byte of the CRC, at
        // idat[304] for a length of 300. XOR with a value other than zero is certain to change the
        // byte, whatever it was.
        idat[static_cast<long>(4 + length)] ^= 0x55;
        writeBytes(path("badcrc.png"), badCrc);
        // A small file whose header promises 400 million pixels.
        writeBytes(path("huge.png"), withPngSize(png, 20000, 20000));
        const std::vector<uint8_t> jpeg =
            makeJpeg(JpegKind::Rgb, {{200, 100, 50}, {50, 100, 200}}, 2, 32, 0);
        writeBytes(path("truncated.jpg"),
                   {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 6 / 10)});
        // No bytes at all, which the host must tell apart from a truncated picture: the expected
        // message says that the file is empty.
        writeBytes(path("empty.png"), {});
        // A second name for the input. Comparing the two paths as text would not show that they
        // are one file, and writing through the link would destroy the input.
        fs::create_symlink(input_, path("link.png"));
    }

    static constexpr char kIdat[] = "IDAT";
};

// input.png, the fixture's own picture, and the eleven files prepareFiles makes. Keep the two in
// step.
const std::vector<std::string> kPreparedFiles = {
    "input.png",     "notes.so",   "truncated.so", "corrupt.png",   "image.tiff", "wide.png",
    "truncated.png", "badcrc.png", "huge.png",     "truncated.jpg", "empty.png",  "link.png"};

// Every case gets all the files, whether it names them or not, so one list of expected files fits
// the whole table. Arguments, environment and message go through the same expand, which makes the
// paths in the message match those the host was given.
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
    // Other libraries in the process may write to stderr as well, so the count is of the host's
    // own lines and not of all the text.
    const std::vector<std::string> lines = hostLines(r.err);
    // Has to be an ASSERT: the next check reads lines[0], which does not exist when the host said
    // nothing.
    ASSERT_EQ(lines.size(), 1U) << "one line from the host, got:\n" << r.err;
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix and ignores what follows it.
    EXPECT_EQ(lines[0].rfind(expand(c.message), 0), 0U) << "got: " << lines[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    expectNoOutput(kPreparedFiles);
    // Compares decoded pixels with a newly made card, so the size must stay that of the fixture's
    // picture. It matters most to the two cases whose output is the input, directly or by the
    // link. The same 32 * 24 = 768 pixels are behind the limit of 767 in
    // OnePixelMoreThanTheBudget.
    EXPECT_EQ(readImage(input_).rgba, makeTestCard(32, 24).rgba) << "the input is untouched";
}

// Some rows hold two faults to fix which is reported first: OutputFolderIsCheckedBeforeTheInput
// pairs a corrupt picture with a missing folder and expects the folder's message. The plug-in
// paths are joined to the neighbouring literals at compile time, so those macros must be string
// literals.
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
        BadInputCase{"LoadReturnsAStatus",
                     {"render", FAKE_NEGATIVE_LOAD_PATH, "$IN", "$OUT"},
                     {},
                     1,
                     "filter-host: the plug-in's load returned -6"},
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
        BadInputCase{
            "MissingArguments",
            {"render", SEPIA_LIBRARY_PATH},
            {},
            2,
            "filter-host: render takes PLUGIN FILES...: FILES is missing (given " SEPIA_LIBRARY_PATH
            " as PLUGIN)"},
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

// A bare plug-in name is the file of that name in the current folder, as
// any other path is, never a library the loader finds on its own path.
class BarePluginNameTest : public CliTest {
protected:
    // Builds the command line by itself because the host has to start with dir_ as its current
    // folder: that is the folder a bare name is resolved in. The program's path goes in first,
    // before emulated sees the whole list.
    Result runIn(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
        std::vector<std::string> argv{FILTER_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(emulated(argv), env, dir_.string(), "/dev/null", "", dir_.string());
    }
};

// The order carries the proof: the name must fail while the folder lacks the file, then load once
// the file is copied in. With the copy made first, the second case would find its plug-in and not
// fail.
TEST_F(BarePluginNameTest, IsTheFileInTheCurrentFolderAndNoOther) {
    // The name without its folder. dlopen searches the library path for a name that has no slash,
    // which is the behaviour to be ruled out.
    const std::string library = fs::path(SEPIA_LIBRARY_PATH).filename().string();
    // Lets the loader's own search succeed for libsepia.so, so that the failure expected below can
    // come from nothing but the host not using that search.
    const std::string libraryPath =
        "LD_LIBRARY_PATH=" + fs::path(SEPIA_LIBRARY_PATH).parent_path().string();
    // The C library needs no such help, as the loader finds it by its bare name anyway; its
    // environment is therefore empty.
    const struct {
        const char* name;
        std::string plugin;
        std::vector<std::string> env;
    } cases[] = {{"a system library", "libc.so.6", {}},
                 {"a library on the library path only", library, {libraryPath}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = runIn({"info", c.plugin}, c.env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The whole list is compared, so this is the full text of exactly one line, stricter than
        // the prefixes in the table above. The "./" shows how the search is avoided: libc.so.6
        // reaches the loader as ./libc.so.6, and a name with a slash is opened as a path.
        EXPECT_EQ(hostLines(r.err),
                  std::vector<std::string>{"filter-host: cannot load plug-in " + c.plugin + ": ./" +
                                           c.plugin +
                                           ": cannot open shared object file: No such file or "
                                           "directory"});
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    fs::copy_file(SEPIA_LIBRARY_PATH, path(library));
    // No library path this time, so the copy in the current folder is what makes the same bare
    // name load.
    const Result r = runIn({"info", library}, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The report shows the name as the user typed it, without the "./" the loader was given.
    EXPECT_NE(r.out.find("plug-in:         " + library), std::string::npos) << r.out;
}

}  // namespace
