// End to end: pictures rendered through the host library and the built
// libsepia.so on real Mesa GL, compared with the sepia matrix on the CPU.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "PluginTest.h"
#include "Renderer.h"
#include "TestCard.h"

namespace {

using Rgba = std::array<uint8_t, 4>;

// One step of 8-bit rounding between GPU and CPU.
constexpr int kTolerance = 1;

Rgba expectedSepia(const Rgba& in) {
    static const double kMatrix[3][3] = {
        {0.393, 0.769, 0.189}, {0.349, 0.686, 0.168}, {0.272, 0.536, 0.131}};
    Rgba out{};
    for (int row = 0; row < 3; ++row) {
        double value = 0.0;
        for (int column = 0; column < 3; ++column) {
            value += kMatrix[row][column] * (in[static_cast<size_t>(column)] / 255.0);
        }
        out[static_cast<size_t>(row)] =
            static_cast<uint8_t>(std::lround(std::min(value, 1.0) * 255.0));
    }
    out[3] = in[3];
    return out;
}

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

Rgba at(const Image& image, int x, int y) {
    const uint8_t* p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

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

    int worst = 0;
    for (int y = 0; y < card.height; ++y) {
        for (int x = 0; x < card.width; ++x) {
            const Rgba expected = expectedSepia(at(card, x, y));
            const Rgba actual = at(output, x, y);
            for (size_t c = 0; c < 4; ++c) {
                worst = std::max(worst, std::abs(int{actual[c]} - int{expected[c]}));
            }
        }
    }
    EXPECT_LE(worst, kTolerance);
}

TEST_P(RenderTest, RenderingTwiceWithOneTableGivesTheSameFrame) {
    FilterPluginTable* table = create();
    const Image first = renderThroughPlugin(session_, table, fixtureImage(), GetParam());
    const Image second = renderThroughPlugin(session_, table, fixtureImage(), GetParam());
    EXPECT_EQ(first.rgba, second.rgba);
}

INSTANTIATE_TEST_SUITE_P(TextureKinds, RenderTest,
                         ::testing::Values(TextureKind::Texture2D, TextureKind::External),
                         [](const auto& info) {
                             return std::string(info.param == TextureKind::Texture2D ? "Texture2D"
                                                                                     : "External");
                         });

}  // namespace
