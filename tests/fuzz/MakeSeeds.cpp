// Writes the fuzzers' seed corpus, as committed under corpus/:
//   make-fuzz-seeds DIR
// One small file for each kind of picture the host reads, a few call
// sequences that walk the table's whole life, and a few streams.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PictureFiles.h"
#include "TableOps.h"

namespace {

namespace fs = std::filesystem;

// Makes the folder on first use and writes one seed into it. create_directories accepts a folder
// that is already there, so main can call this for each file in any order without preparing DIR
// first.
void seed(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::create_directories(folder);
    writeBytes((folder / name).string(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-fuzz-seeds DIR\n");
        return 2;
    }
    // DIR need not exist yet: seed() creates it along with the three subfolders used below, one
    // for each fuzzer's input format.
    const fs::path root = argv[1];

    const fs::path pictures = root / "picture";
    // `name` becomes the file's stem and `recipe` is what makePng builds the picture from.
    struct Kind {
        const char* name;
        PngRecipe recipe;
    };
    // Between them the recipes cover all five PNG colour types and the depths 1, 4, 8 and 16, so
    // mutation starts from input that already reaches the different decoding paths.
    const std::vector<Kind> kinds = {
        {"grey1", {PNG_COLOR_TYPE_GRAY, 1, false, false, {}}},
        {"grey16-trns", {PNG_COLOR_TYPE_GRAY, 16, false, true, {}}},
        {"palette4-trns", {PNG_COLOR_TYPE_PALETTE, 4, false, true, {}}},
        {"rgb8-interlaced", {PNG_COLOR_TYPE_RGB, 8, true, false, {}}},
        {"rgb16-icc", {PNG_COLOR_TYPE_RGB, 16, false, false, minimalIccProfile()}},
        {"grey-alpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, {}}},
        {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, {}}},
    };
    for (const Kind& kind : kinds) {
        // makePng wants somewhere to put pixels, but nothing here reads them: only the encoded
        // file is a seed.
        std::vector<uint8_t> rgba;
        seed(pictures, std::string(kind.name) + ".png", makePng(kind.recipe, 5, 3, &rgba));
    }
    const std::vector<std::vector<uint8_t>> colours = {{200, 30, 30}, {30, 200, 30}};
    // The last number agrees with the file name: 6 for exif6, 3 for exif3, and 0 for the plain
    // baseline file.
    seed(pictures, "baseline.jpg", makeJpeg(JpegKind::Rgb, colours, 2, 8, 0));
    seed(pictures, "progressive-exif6.jpg", makeJpeg(JpegKind::Progressive, colours, 2, 8, 6));
    seed(pictures, "grey-exif3.jpg", makeJpeg(JpegKind::Grey, colours, 1, 8, 3));
    // CMYK takes four components a colour, so this file has its own list instead of the
    // three-component `colours`.
    seed(pictures, "cmyk-icc.jpg",
         makeJpeg(JpegKind::Cmyk, {{0, 200, 200, 20}, {200, 0, 200, 20}}, 2, 8, 1,
                  minimalIccProfile()));

    const fs::path table = root / "table";
    // Each byte is an opcode or an operand of the opcode before it, in the order TableFuzzer reads
    // them, so adding or dropping one operand shifts the meaning of all that follows. After kDraw,
    // 0, 0, 1, 0 is 256 and 0, 0, 0, 240 is 240, high byte first, and the 1 is the flag.
    seed(table, "life", {kCreate, kConstants, kLoad,    1, kLink,   kSetUniformsLinked,
                         0,       0,          0,        0, 0,       0,
                         0,       0,          0,        0, 0,       0,
                         0,       0,          0,        0, kDraw,   0,
                         0,       1,          0,        0, 0,       0,
                         240,     1,          kRelease, 0, kDestroy});
    // kLoad with 0 asks for the external sampler. The second kLoad, with 1, asks for the 2D one
    // and arms the capture again, so the program linked after it is captured in place of the
    // first.
    seed(table, "external-reload", {kCreate, kLoad, 0,  kLink, kSetUniformsLinked,
                                    1,       2,     3,  4,     5,
                                    6,       7,     8,  9,     10,
                                    11,      12,    13, 14,    15,
                                    16,      kDraw, 0,  0,     0,
                                    64,      0,     0,  0,     64,
                                    0,       kLoad, 1,  kLink, kSetUniformsLinked,
                                    0,       0,     0,  0,     0,
                                    0,       0,     0,  0,     0,
                                    0,       0,     0,  0,     0,
                                    0,       kDraw, 0,  0,     0,
                                    0,       0,     0,  0,     0,
                                    1});
    // Two records follow one Create with no load between them: the first uses up the capture and
    // the second must change nothing. The null record must be refused, and the draw runs with no
    // program linked.
    seed(table, "capture-once",
         {kCreate, kSetUniforms,     0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
          146,     kSetUniforms,     0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          7,       kSetUniformsNull, kDraw, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Operands of kGuards are the table choice, a text that starts with its length, and the entry
    // to call: 0, 0, 0 hands a filter-less copy and an empty text to getVendor. The closing
    // kDestroy pair calls destroy once with a table and once with null.
    seed(table, "guards",
         {kGuards, 0,   0,   0, kGuards, 1,       3, 4, kGuards, 0,        0,       11, kGuards, 1,
          2,       'a', 'b', 9, kCreate, kGuards, 0, 0, 4,       kDestroy, kDestroy});
    // The draw comes straight after the pending error, so it has to report and drain it. The
    // options are "key" and "on", then 0 keeps the name, 1 makes the value null, and 0, 0, 0, 5 is
    // the integer 5. Releases 1 and 2 are the two refused forms.
    seed(table, "errors-and-options", {kCreate,  kPendingError,
                                       kDraw,    0,
                                       0,        0,
                                       1,        0,
                                       0,        0,
                                       1,        1,
                                       kOptions, 3,
                                       'k',      'e',
                                       'y',      2,
                                       'o',      'n',
                                       0,        1,
                                       0,        0,
                                       0,        5,
                                       kRelease, 1,
                                       kRelease, 2});

    const fs::path stream = root / "stream";
    // Plain size 1920x1080, text "320x240", four-byte frames.
    std::vector<uint8_t> frames = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 3};
    for (const char c : std::string("320x240")) {
        frames.push_back(static_cast<uint8_t>(c));
    }
    // This NUL ends the text tried as a size, yet text and NUL also count as stream bytes: 7 + 1 +
    // 40 = 48, which is twelve whole four-byte frames and no remainder.
    frames.push_back(0);
    for (int i = 0; i < 40; ++i) {
        // The cast keeps the low eight bits, so i = 7 gives 259 - 256 = 3. All 40 values differ,
        // which makes a lost or swapped byte show.
        frames.push_back(static_cast<uint8_t>(i * 37));
    }
    seed(stream, "frames", frames);
    // A size out of range and a stream that ends inside a frame.
    seed(stream, "cut-short", {0, 0, 0x20, 0, 1, 0, 0, 0, 15, '0', 'x', '1', 0, 1, 2, 3, 4, 5});
    return 0;
}
