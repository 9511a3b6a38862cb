// End to end: pictures rendered through the host library and the built
// libsepia.so on real Mesa GL, compared with the sepia matrix on the CPU.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PictureRender.h"
#include "PluginTest.h"
#include "Renderer.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

constexpr int kTolerance = kSepiaTolerance;

// Chosen colours, laid out row by row; the picture is 5x3 so that no row is
// a multiple of 4 bytes wide and top and bottom differ.
const std::vector<Rgba> kColours = {
    {255, 255, 255, 255}, {0, 0, 0, 255},       {255, 0, 0, 255},   {0, 255, 0, 255},
    {0, 0, 255, 255},     {128, 128, 128, 255}, {64, 64, 64, 255},  {192, 192, 192, 255},
    {200, 120, 40, 255},  {17, 201, 99, 255},   {90, 30, 230, 255}, {255, 255, 255, 0},
    {40, 80, 160, 1},     {250, 10, 128, 127},  {128, 64, 32, 200},
};
constexpr int kWidth = 5;
constexpr int kHeight = 3;

Image fixtureImage() {
    Image image;
    image.width = kWidth;
    image.height = kHeight;
    for (const Rgba& c : kColours) {
        image.rgba.insert(image.rgba.end(), c.begin(), c.end());
    }
    return image;
}

// Worked out by hand from the matrix rows, not by expectedSepia: a
// coefficient copied wrongly into both the library and expectedSepia would
// still have them agree, but not with these. None lies near a half step, so
// GPU rounding cannot tip one over.
struct Probe {
    Rgba in;
    Rgba out;
};
const std::vector<Probe> kProbes = {
    {{0, 0, 0, 255}, {0, 0, 0, 255}},
    {{255, 255, 255, 255}, {255, 255, 239, 255}},  // 1.351, 1.203 capped; 0.939
    {{255, 0, 0, 255}, {100, 89, 69, 255}},        // the first column
    {{0, 255, 0, 255}, {196, 175, 137, 255}},      // the second
    {{0, 0, 255, 255}, {48, 43, 33, 255}},         // the third
    {{128, 128, 128, 255}, {173, 154, 120, 255}},
    {{64, 32, 16, 255}, {53, 47, 37, 255}},
    {{200, 100, 50, 255}, {165, 147, 115, 255}},
};

}  // namespace

// Found by argument-dependent lookup, so it lives beside TextureKind.
void PrintTo(TextureKind kind, std::ostream* out) {
    *out << (kind == TextureKind::Texture2D ? "2D texture" : "external-image texture");
}

namespace {

class RenderTest : public PluginTest, public ::testing::WithParamInterface<TextureKind> {};

TEST_P(RenderTest, EveryPixelFollowsTheSepiaMatrix) {
    const Image input = fixtureImage();
    FilterPluginTable* table = create();

    const Image output = renderThroughPlugin(session_, table, input, GetParam());

    ASSERT_EQ(output.width, kWidth);
    ASSERT_EQ(output.height, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Rgba in = at(input, x, y);
            const Rgba expected = expectedSepia(in);
            const Rgba actual = at(output, x, y);
            for (size_t c = 0; c < 3; ++c) {
                EXPECT_NEAR(actual[c], expected[c], kTolerance)
                    << "pixel (" << x << ", " << y << ") channel " << c << " from (" << int{in[0]}
                    << ", " << int{in[1]} << ", " << int{in[2]} << ")";
            }
            EXPECT_EQ(actual[3], in[3]) << "alpha at (" << x << ", " << y << ")";
        }
    }
}

TEST(SepiaMatrixTest, TheCpuMatrixGivesTheHandWorkedProbes) {
    for (const Probe& probe : kProbes) {
        const Rgba actual = expectedSepia(probe.in);
        EXPECT_EQ(actual, probe.out) << "from (" << int{probe.in[0]} << ", " << int{probe.in[1]}
                                     << ", " << int{probe.in[2]} << ")";
    }
}

TEST_P(RenderTest, TheLibraryGivesTheHandWorkedProbes) {
    Image input;
    input.width = static_cast<int>(kProbes.size());
    input.height = 1;
    for (const Probe& probe : kProbes) {
        input.rgba.insert(input.rgba.end(), probe.in.begin(), probe.in.end());
    }
    FilterPluginTable* table = create();

    const Image output = renderThroughPlugin(session_, table, input, GetParam());

    ASSERT_EQ(output.width, input.width);
    for (int x = 0; x < input.width; ++x) {
        const Rgba& expected = kProbes[static_cast<size_t>(x)].out;
        const Rgba actual = at(output, x, 0);
        for (size_t c = 0; c < 4; ++c) {
            EXPECT_NEAR(actual[c], expected[c], kTolerance) << "probe " << x << " channel " << c;
        }
    }
}

TEST_P(RenderTest, WhiteBecomesCreamAndTheTopLeftStaysTopLeft) {
    FilterPluginTable* table = create();
    const Image output = renderThroughPlugin(session_, table, fixtureImage(), GetParam());

    const Rgba white = at(output, 0, 0);
    EXPECT_EQ(white[0], 255);
    EXPECT_EQ(white[1], 255);
    EXPECT_TRUE(white[2] == 239 || white[2] == 240) << int{white[2]};
    EXPECT_EQ(at(output, 1, 0), (Rgba{0, 0, 0, 255})) << "black stays black";
    // The last input pixel lands bottom-right.
    EXPECT_NEAR(at(output, kWidth - 1, kHeight - 1)[0], expectedSepia(kColours.back())[0],
                kTolerance);
}

TEST_P(RenderTest, TheTestCardRendersWithinRoundingEverywhere) {
    const Image card = makeTestCard(160, 120);
    FilterPluginTable* table = create();

    const Image output = renderThroughPlugin(session_, table, card, GetParam());

    const int worst = largestSepiaError(card, output);
    EXPECT_LE(worst, kTolerance);
}

TEST_P(RenderTest, RenderingTwiceWithOneTableGivesTheSameFrame) {
    FilterPluginTable* table = create();
    const Image first = renderThroughPlugin(session_, table, fixtureImage(), GetParam());
    const Image second = renderThroughPlugin(session_, table, fixtureImage(), GetParam());
    EXPECT_EQ(first.rgba, second.rgba);
}

TEST_P(RenderTest, OneFrameRendererServesFrameAfterFrameOfAnySize) {
    FilterPluginTable* table = create();
    clearLog();
    FrameRenderer renderer(session_, table, GetParam());
    for (const auto& [width, height] : {std::pair{64, 48}, {64, 48}, {17, 5}, {64, 48}}) {
        const Image card = makeTestCard(width, height);
        const Image output = renderPicture(renderer, card);
        ASSERT_EQ(output.width, width);
        ASSERT_EQ(output.height, height);
        EXPECT_LE(largestSepiaError(card, output), kTolerance) << width << "x" << height;
    }
    // One capture for the whole run: the program was linked once.
    size_t captures = 0;
    for (const LogLine& line : loggedLines()) {
        captures += line.text == "Sepia setExtUniformsGeneric" ? 1 : 0;
    }
    EXPECT_EQ(captures, 1U);
}

// The frame of `card` through `renderer` in place, as a worker renders.
std::vector<uint8_t> renderedFrame(FrameRenderer& renderer, const Image& card) {
    std::vector<uint8_t> pixels = card.rgba;
    renderer.renderFrame(pixels.data(), card.width, card.height, pixels.data());
    return pixels;
}

// Strips and tiles give the whole frame's pixels byte for byte, seams and
// short last pieces included: the filter is per pixel, and each piece is
// sampled at one texel a pixel as the whole frame is.
TEST_P(RenderTest, PiecesGiveTheWholeFramesPixels) {
    FilterPluginTable* table = create();
    FrameRenderer whole(session_, table, GetParam());
    FrameRenderer pieces(session_, table, GetParam());
    struct Case {
        int width;
        int height;
        size_t piecePixels;
    };
    for (const Case c : {Case{97, 89, 1000}, Case{97, 89, 97}, Case{97, 89, 1}, Case{64, 48, 3072},
                         Case{64, 48, 3071}, Case{5, 300, 7}}) {
        const Image card = makeTestCard(c.width, c.height);
        pieces.renderInPieces(c.piecePixels);
        EXPECT_EQ(renderedFrame(pieces, card), renderedFrame(whole, card))
            << c.width << "x" << c.height << " in pieces of " << c.piecePixels << " pixels";
    }
}

// Past GL's widest side a frame goes in tiles: each column of the output is
// the one its own columns give as a frame of their own.
TEST_P(RenderTest, AFrameWiderThanGlTakesRendersInTiles) {
    FilterPluginTable* table = create();
    const int side = maxRenderableSide();
    const Image card = makeTestCard(side + 3, 2);
    FrameRenderer pieces(session_, table, GetParam());
    pieces.renderInPieces(size_t{1} << 22);
    const std::vector<uint8_t> tiled = renderedFrame(pieces, card);

    FrameRenderer whole(session_, table, GetParam());
    for (const auto& [left, width] : {std::pair{0, side}, {side, 3}}) {
        Image part;
        part.width = width;
        part.height = card.height;
        std::vector<uint8_t> expected;
        for (int y = 0; y < card.height; ++y) {
            part.rgba.insert(part.rgba.end(), card.pixel(left, y),
                             card.pixel(left, y) + static_cast<ptrdiff_t>(width) * 4);
            expected.insert(expected.end(),
                            &tiled[(static_cast<size_t>(y) * card.width + left) * 4],
                            &tiled[(static_cast<size_t>(y) * card.width + left + width) * 4]);
        }
        EXPECT_EQ(expected, renderedFrame(whole, part)) << "columns " << left << " on";
    }
    EXPECT_LE(largestSepiaError(card, Image{card.width, card.height, tiled, {}, {}, {}}),
              kTolerance);
}

INSTANTIATE_TEST_SUITE_P(TextureKinds, RenderTest,
                         ::testing::Values(TextureKind::Texture2D, TextureKind::External),
                         [](const auto& info) {
                             return std::string(info.param == TextureKind::Texture2D ? "Texture2D"
                                                                                     : "External");
                         });

}  // namespace
