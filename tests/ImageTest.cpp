// Pictures as they come from cameras and tools, made with the real encoders,
// read by the host and rendered through libsepia.so: the pixels the decoder
// must give, and the sepia within one step of the CPU matrix for each kind.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "PictureRender.h"
#include "PluginTest.h"
#include "Renderer.h"
#include "SepiaMatrix.h"

namespace {

struct PngCase {
    const char* name;
    int colourType;
    int bitDepth;
    bool interlaced = false;
    bool transparency = false;
};

void PrintTo(const PngCase& c, std::ostream* out) { *out << c.name; }

class PngDecodeTest : public PluginTest, public ::testing::WithParamInterface<PngCase> {};

// A file of this test's own: CTest runs tests side by side.
std::string scratchPath(const std::string& name) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path = ::testing::TempDir() + "/image-test-" + std::to_string(getpid()) + "-" +
                       test->test_suite_name() + "-" + test->name() + "-" + name;
    std::replace(path.begin() + static_cast<long>(::testing::TempDir().size()), path.end(), '/',
                 '_');
    return path;
}

// An encoded picture from bytes, as readEncodedImage has it from a file.
EncodedImage encodedFrom(const std::string& path, const std::vector<uint8_t>& bytes) {
    writeBytes(path, bytes);
    EncodedImage encoded = readEncodedImage(path);
    std::remove(path.c_str());
    return encoded;
}

TEST_P(PngDecodeTest, GivesEightBitRgbaAndRendersWithinOneStep) {
    const PngCase& c = GetParam();
    // Odd sizes: rows of packed samples end inside a byte, and every Adam7
    // pass has pixels.
    constexpr int kWidth = 13;
    constexpr int kHeight = 9;
    std::vector<uint8_t> expected;
    PngRecipe recipe;
    recipe.colourType = c.colourType;
    recipe.bitDepth = c.bitDepth;
    recipe.interlaced = c.interlaced;
    recipe.transparency = c.transparency;
    const std::vector<uint8_t> png = makePng(recipe, kWidth, kHeight, &expected);

    const EncodedImage encoded = encodedFrom(scratchPath("decode.png"), png);
    EXPECT_EQ(encoded.format, ImageFormat::Png);
    EXPECT_EQ(encoded.width, kWidth);
    EXPECT_EQ(encoded.height, kHeight);
    const Image decoded = decodeImage(encoded);

    ASSERT_EQ(decoded.rgba.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(int{decoded.rgba[i]}, int{expected[i]})
            << "pixel " << i / 4 << " channel " << i % 4;
    }
    const Image output = renderThroughPlugin(session_, create(), decoded, TextureKind::Texture2D);
    EXPECT_LE(largestSepiaError(decoded, output), kSepiaTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    ColourTypes, PngDecodeTest,
    ::testing::Values(
        PngCase{"Grey1", PNG_COLOR_TYPE_GRAY, 1}, PngCase{"Grey2", PNG_COLOR_TYPE_GRAY, 2},
        PngCase{"Grey4", PNG_COLOR_TYPE_GRAY, 4}, PngCase{"Grey8", PNG_COLOR_TYPE_GRAY, 8},
        PngCase{"Grey16", PNG_COLOR_TYPE_GRAY, 16},
        PngCase{"Grey8Transparent", PNG_COLOR_TYPE_GRAY, 8, false, true},
        PngCase{"GreyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        PngCase{"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        PngCase{"Rgb8", PNG_COLOR_TYPE_RGB, 8}, PngCase{"Rgb16", PNG_COLOR_TYPE_RGB, 16},
        PngCase{"Rgb8Transparent", PNG_COLOR_TYPE_RGB, 8, false, true},
        PngCase{"Rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        PngCase{"Rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        PngCase{"Palette1", PNG_COLOR_TYPE_PALETTE, 1},
        PngCase{"Palette2Transparent", PNG_COLOR_TYPE_PALETTE, 2, false, true},
        PngCase{"Palette4", PNG_COLOR_TYPE_PALETTE, 4},
        PngCase{"Palette8Transparent", PNG_COLOR_TYPE_PALETTE, 8, false, true},
        PngCase{"InterlacedRgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
        PngCase{"InterlacedGrey16", PNG_COLOR_TYPE_GRAY, 16, true},
        PngCase{"InterlacedPalette4", PNG_COLOR_TYPE_PALETTE, 4, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Flat blocks of these colours, 16 pixels square, two to a row: a JPEG at
// quality 100 keeps the middle of each block within a few steps.
const std::vector<std::vector<uint8_t>> kBlocks = {
    {200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 60}};
constexpr int kBlock = 16;
constexpr int kJpegSteps = 4;

Rgba blockCentre(const Image& image, int column, int row) {
    return at(image, column * kBlock + kBlock / 2, row * kBlock + kBlock / 2);
}

void expectNear(const Rgba& actual, const std::vector<uint8_t>& expected, int steps,
                const std::string& where) {
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(actual[c], expected[c], steps) << where << " channel " << c;
    }
    EXPECT_EQ(actual[3], 255) << where;
}

class JpegDecodeTest : public PluginTest {};

TEST_F(JpegDecodeTest, BaselineProgressiveGreyAndCmykAllDecodeAndRender) {
    struct {
        const char* name;
        JpegKind kind;
        std::vector<std::vector<uint8_t>> colours;
        std::vector<std::vector<uint8_t>> expected;
    } cases[] = {
        {"baseline", JpegKind::Rgb, kBlocks, kBlocks},
        {"progressive", JpegKind::Progressive, kBlocks, kBlocks},
        {"grey",
         JpegKind::Grey,
         {{30}, {90}, {160}, {230}},
         {{30, 30, 30}, {90, 90, 90}, {160, 160, 160}, {230, 230, 230}}},
        // Stored inverted, as Adobe writes CMYK: red = C * K / 255.
        {"cmyk",
         JpegKind::Cmyk,
         {{255, 128, 0, 255}, {255, 255, 255, 128}, {0, 0, 0, 255}, {200, 100, 50, 200}},
         {{255, 128, 0}, {128, 128, 128}, {0, 0, 0}, {157, 78, 39}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedImage encoded =
            encodedFrom(scratchPath("decode.jpg"), makeJpeg(c.kind, c.colours, 2, kBlock, 0));
        EXPECT_EQ(encoded.format, ImageFormat::Jpeg);
        const Image decoded = decodeImage(encoded);
        ASSERT_EQ(decoded.width, 2 * kBlock);
        ASSERT_EQ(decoded.height, 2 * kBlock);
        for (size_t b = 0; b < c.expected.size(); ++b) {
            expectNear(blockCentre(decoded, static_cast<int>(b % 2), static_cast<int>(b / 2)),
                       c.expected[b], kJpegSteps, "block " + std::to_string(b));
        }
        const Image output =
            renderThroughPlugin(session_, create(), decoded, TextureKind::External);
        EXPECT_LE(largestSepiaError(decoded, output), kSepiaTolerance);
    }
}

// The EXIF orientation says how the stored picture must be turned to stand
// upright; the blocks of a 2x2 picture land accordingly. Block b of the
// stored picture sits at column b % 2, row b / 2.
TEST(ExifOrientation, EveryOrientationComesOutUpright) {
    // Stored 3 blocks wide and 2 high, so that turning it swaps the sides.
    const std::vector<std::vector<uint8_t>> stored = {{200, 40, 40},  {40, 200, 40},  {40, 40, 200},
                                                      {220, 220, 60}, {60, 220, 220}, {0, 0, 0}};
    // For each orientation, the stored block found at each upright place,
    // row by row.
    const struct {
        int orientation;
        int columns;
        std::vector<int> blocks;
    } cases[] = {
        {1, 3, {0, 1, 2, 3, 4, 5}},  // as stored
        {2, 3, {2, 1, 0, 5, 4, 3}},  // mirrored left to right
        {3, 3, {5, 4, 3, 2, 1, 0}},  // turned half round
        {4, 3, {3, 4, 5, 0, 1, 2}},  // mirrored top to bottom
        {5, 2, {0, 3, 1, 4, 2, 5}},  // transposed
        {6, 2, {3, 0, 4, 1, 5, 2}},  // turned a quarter clockwise
        {7, 2, {5, 2, 4, 1, 3, 0}},  // transversed
        {8, 2, {2, 5, 1, 4, 0, 3}},  // turned a quarter anticlockwise
    };
    const std::string path = scratchPath("oriented.jpg");
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        writeBytes(path, makeJpeg(JpegKind::Rgb, stored, 3, kBlock, c.orientation));
        const EncodedImage encoded = readEncodedImage(path);
        std::remove(path.c_str());
        EXPECT_EQ(encoded.orientation, c.orientation);
        const Image image = decodeImage(encoded);
        ASSERT_EQ(image.width, c.columns * kBlock);
        ASSERT_EQ(image.height, (6 / c.columns) * kBlock);
        EXPECT_EQ(encoded.width, image.width) << "the header's size is the upright one";
        for (size_t place = 0; place < c.blocks.size(); ++place) {
            const int column = static_cast<int>(place) % c.columns;
            const int row = static_cast<int>(place) / c.columns;
            expectNear(blockCentre(image, column, row),
                       stored[static_cast<size_t>(c.blocks[place])], kJpegSteps,
                       "place " + std::to_string(place));
        }
    }
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratchPath("files");
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
};

TEST_F(ImageFiles, TheColourProfileTravelsAndOpaquePicturesLoseTheirAlpha) {
    const std::string& dir = dir_;
    const std::vector<uint8_t> profile = minimalIccProfile();
    std::vector<uint8_t> expected;
    PngRecipe recipe;
    recipe.colourType = PNG_COLOR_TYPE_RGB;
    recipe.bitDepth = 8;
    recipe.iccProfile = profile;
    writeBytes(dir + "/profile.png", makePng(recipe, 8, 8, &expected));

    Image png = readImage(dir + "/profile.png");
    EXPECT_EQ(png.iccProfile, profile);
    writeImage(dir + "/copy.png", png);
    const std::vector<uint8_t> copy = readBytes(dir + "/copy.png");
    EXPECT_EQ(pngIccProfile(copy), profile);
    EXPECT_EQ(pngColourType(copy), PNG_COLOR_TYPE_RGB) << "opaque: no alpha channel";
    writeImage(dir + "/copy.jpg", png);
    EXPECT_EQ(readImage(dir + "/copy.jpg").iccProfile, profile);

    png.pixel(3, 3)[3] = 128;
    writeImage(dir + "/alpha.png", png);
    EXPECT_EQ(pngColourType(readBytes(dir + "/alpha.png")), PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(readImage(dir + "/alpha.png").pixel(3, 3)[3], 128);

    // A JPEG from a JPEG with a profile keeps it too.
    writeBytes(dir + "/profile.jpg", makeJpeg(JpegKind::Rgb, kBlocks, 2, kBlock, 0, profile));
    EXPECT_EQ(readImage(dir + "/profile.jpg").iccProfile, profile);
}

TEST_F(ImageFiles, JpegQualityIsTheOneGiven) {
    const std::string& dir = dir_;
    Image picture;
    picture.width = 64;
    picture.height = 64;
    for (int i = 0; i < 64 * 64; ++i) {
        picture.rgba.insert(picture.rgba.end(),
                            {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13),
                             static_cast<uint8_t>(i / 16), 255});
    }
    writeImage(dir + "/low.jpg", picture, ImageFormat::Jpeg, 20);
    writeImage(dir + "/high.jpg", picture, ImageFormat::Jpeg, 98);
    EXPECT_LT(readBytes(dir + "/low.jpg").size() * 2, readBytes(dir + "/high.jpg").size());
}

// Pixels that do not compress: the files come out far larger than the head
// the host holds of them, and their pixels are read from the file.
Image noisePicture(int width, int height) {
    Image picture;
    picture.width = width;
    picture.height = height;
    uint32_t state = 12345;
    picture.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < picture.rgba.size(); ++i) {
        state = state * 1664525 + 1013904223;
        picture.rgba[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(state >> 24);
    }
    return picture;
}

// Markers before a JPEG's first scan, `count` APP3 markers of 64 KB after
// its SOI: the header then lies past the held head.
std::vector<uint8_t> withLargeMarkers(const std::vector<uint8_t>& jpeg, int count) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    for (int i = 0; i < count; ++i) {
        out.insert(out.end(), {0xff, 0xe3, 0xff, 0xff});
        out.insert(out.end(), 0xffff - 2, static_cast<uint8_t>(i));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST_F(ImageFiles, ALargeFileReadAsItDecodesGivesWhatItsBytesInMemoryGive) {
    const Image noise = noisePicture(768, 768);
    writeImage(dir_ + "/noise.png", noise);
    writeImage(dir_ + "/noise.jpg", noise, ImageFormat::Jpeg, 95);
    writeBytes(dir_ + "/markers.jpg", withLargeMarkers(readBytes(dir_ + "/noise.jpg"), 6));
    const struct {
        const char* name;
        bool tail;  // the file is held only as far as its header
    } cases[] = {{"noise.png", true}, {"noise.jpg", true}, {"markers.jpg", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        const std::vector<uint8_t> bytes = readBytes(path);
        ASSERT_GT(bytes.size(), size_t{600} << 10);
        const EncodedImage encoded = readEncodedImage(path);
        EXPECT_EQ(encoded.tail != nullptr, c.tail);
        EXPECT_EQ(encoded.tail != nullptr, encoded.bytes.size() < bytes.size());
        const Image fromFile = decodeImage(encoded);
        const Image fromMemory = decodeImage(parseEncodedImage(path, bytes));
        EXPECT_TRUE(fromFile.rgba == fromMemory.rgba);
        if (std::strcmp(c.name, "noise.png") == 0) {
            EXPECT_TRUE(fromFile.rgba == noise.rgba) << "PNG is lossless";
        }
    }
}

TEST_F(ImageFiles, ALargeFileCutShortIsTruncatedWhereverItsPixelsEnd) {
    const Image noise = noisePicture(768, 768);
    writeImage(dir_ + "/noise.png", noise);
    writeImage(dir_ + "/noise.jpg", noise, ImageFormat::Jpeg, 95);
    for (const char* name : {"noise.png", "noise.jpg"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = readBytes(dir_ + "/" + name);
        bytes.resize(bytes.size() * 3 / 5);
        const std::string cut = dir_ + "/cut-" + name;
        writeBytes(cut, bytes);
        const EncodedImage encoded = readEncodedImage(cut);
        ASSERT_NE(encoded.tail, nullptr);
        try {
            decodeImage(encoded);
            ADD_FAILURE() << "decoded";
        } catch (const HostError& error) {
            EXPECT_NE(std::string(error.what()).find("truncated"), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
