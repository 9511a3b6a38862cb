/*
 * Recomputes three image filters pixel by pixel in doubles and rounds the results to bytes, and
 * generates repeatable noise to feed them. The noise depends on its size and seed alone, so a
 * failing comparison can be run again on the same pixels.
 */
#include "ShapedFilters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Clamping comes before the cast, so a sum past 1.0 gives 255 instead of wrapping. A zero green
// under Tint is 0.05, or 12.75, and becomes 13.
uint8_t unorm(double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

double channel(const std::vector<uint8_t>& rgba, size_t index) { return rgba[index] / 255.0; }

}  // namespace

std::vector<uint8_t> shapedReference(Shape shape, int width, int height,
                                     const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out(rgba.size());
    // Gives the byte offset of a pixel's first channel. In a picture 3 wide and 2 high, (3, 1) is
    // clamped to (2, 1) and gives (3 + 2) * 4 = 20.
    const auto at = [width, height](int x, int y) {
        // GL_CLAMP_TO_EDGE with GL_NEAREST: a neighbour past the edge is the edge.
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = at(x, y);
            if (shape == Shape::Tint) {
                out[i] = unorm(channel(rgba, i) * 0.9 + 0.1);
                out[i + 1] = unorm(channel(rgba, i + 1) * 0.85 + 0.05);
                out[i + 2] = unorm(channel(rgba, i + 2) * 0.6);
                out[i + 3] = rgba[i + 3];
            } else if (shape == Shape::Vignette) {
                const double u = (x + 0.5) / width - 0.5;
                const double v = (y + 0.5) / height - 0.5;
                // The shade is 1.0 at the centre and nears 1 - 1.5 * 0.5 = 0.25 in the corners.
                const double shade = std::clamp(1.0 - 1.5 * (u * u + v * v), 0.0, 1.0);
                for (size_t c = 0; c < 3; ++c) {
                    out[i + c] = unorm(channel(rgba, i + c) * shade);
                }
                out[i + 3] = rgba[i + 3];
            } else {
                // Alpha is averaged too, unlike in the other shapes.
                for (size_t c = 0; c < 4; ++c) {
                    double sum = 0;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            sum += channel(rgba, at(x + dx, y + dy) + c);
                        }
                    }
                    out[i + c] = unorm(sum / 9.0);
                }
            }
        }
    }
    return out;
}

std::vector<uint8_t> opaqueNoise(int width, int height, uint32_t seed) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // Xorshift never leaves zero, so the low bit is forced on; seeds 2 and 3 therefore give the
    // same noise.
    uint32_t state = seed | 1U;
    for (size_t i = 0; i < rgba.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        rgba[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(state >> 24);
    }
    return rgba;
}
