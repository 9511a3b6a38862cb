/*
 * Computes the sepia of a pixel in doubles and measures how far a rendered image strays from it,
 * channel by channel.
 */
#include "SepiaMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

Rgba expectedSepia(const Rgba& in) {
    static const double kMatrix[3][3] = {
        {0.393, 0.769, 0.189}, {0.349, 0.686, 0.168}, {0.272, 0.536, 0.131}};
    Rgba out{};
    for (int row = 0; row < 3; ++row) {
        double value = 0.0;
        for (int column = 0; column < 3; ++column) {
            // White sums to 1.351 in the first row, which is limited to 1.0 and gives 255; the
            // last row sums to 0.939 and gives 239.
            value += kMatrix[row][column] * (in[static_cast<size_t>(column)] / 255.0);
        }
        out[static_cast<size_t>(row)] =
            static_cast<uint8_t>(std::lround(std::min(value, 1.0) * 255.0));
    }
    out[3] = in[3];
    return out;
}

Rgba at(const Image& image, int x, int y) {
    const uint8_t* p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// The input's size drives the loops, so `output` must be at least as wide and as high.
int largestSepiaError(const Image& input, const Image& output) {
    int worst = 0;
    for (int y = 0; y < input.height; ++y) {
        for (int x = 0; x < input.width; ++x) {
            const Rgba expected = expectedSepia(at(input, x, y));
            const Rgba actual = at(output, x, y);
            for (size_t c = 0; c < 4; ++c) {
                worst = std::max(worst, std::abs(int{actual[c]} - int{expected[c]}));
            }
        }
    }
    return worst;
}
