/*
 * Paints a picture pixel by pixel: the row picks one of four bands, the column the colour in it,
 * so all rows of a band are alike.
 */
#include "TestCard.h"

#include <array>
#include <cstdint>

namespace {

using Rgba = std::array<uint8_t, 4>;

uint8_t ramp(int x, int width) {
    // Rounds to nearest and lands on 255 at the last column; width must be at least 2. At 640, x =
    // 320 gives 81919 / 639 = 128.
    return static_cast<uint8_t>((x * 255 + (width - 1) / 2) / (width - 1));
}

// Fully saturated hue at position x of width: red, yellow, green, cyan,
// blue, magenta and back towards red.
Rgba hue(int x, int width) {
    // With x below width, h stays under 1530, so default is sector 5 alone: at 640, x = 639 gives
    // h 1527, rise 252, fall 3.
    const int h = x * 6 * 255 / width;  // 0 .. 6*255
    const int sector = h / 255;
    const auto rise = static_cast<uint8_t>(h % 255);
    const auto fall = static_cast<uint8_t>(255 - rise);
    switch (sector) {
        case 0: return {255, rise, 0, 255};
        case 1: return {fall, 255, 0, 255};
        case 2: return {0, 255, rise, 255};
        case 3: return {0, fall, 255, 255};
        case 4: return {rise, 0, 255, 255};
        default: return {255, 0, fall, 255};
    }
}

}  // namespace

Image makeTestCard(int width, int height) {
    static const Rgba kBars[] = {{255, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 255, 255},
                                 {0, 255, 0, 255},     {255, 0, 255, 255}, {255, 0, 0, 255},
                                 {0, 0, 255, 255},     {0, 0, 0, 255}};
    constexpr int kBarCount = sizeof(kBars) / sizeof(kBars[0]);
    Image card;
    card.width = width;
    card.height = height;
    card.rgba.resize(static_cast<size_t>(width) * height * 4);
    // At 480 rows the bands end at 192, 288 and 384; the last takes any remainder.
    const int barsEnd = height * 2 / 5;
    const int greyEnd = height * 3 / 5;
    const int hueEnd = height * 4 / 5;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgba colour;
            if (y < barsEnd) {
                colour = kBars[x * kBarCount / width];
            } else if (y < greyEnd) {
                const uint8_t v = ramp(x, width);
                colour = {v, v, v, 255};
            } else if (y < hueEnd) {
                colour = hue(x, width);
            } else {
                // Only alpha varies; the colour is not multiplied by it.
                colour = {255, 128, 0, ramp(x, width)};
            }
            uint8_t* p = card.pixel(x, y);
            for (int c = 0; c < 4; ++c) {
                p[c] = colour[static_cast<size_t>(c)];
            }
        }
    }
    return card;
}
