#ifndef TESTS_SHAPED_FILTERS_H
#define TESTS_SHAPED_FILTERS_H

#include <cstdint>
#include <vector>

// What the fixture filters of tests/fixtures/ShapedPlugin.c give, computed
// on the CPU as their shaders say it: the reference their renders through
// any front end are held to. Pixels are 8-bit RGBA, top row first; the
// shader's v_texcoord of pixel (x, y) is ((x + 0.5) / width, (y + 0.5) /
// height), row 0 the top row.

enum class Shape { Tint, Vignette, Blur };

std::vector<uint8_t> shapedReference(Shape shape, int width, int height,
                                     const std::vector<uint8_t>& rgba);

// Opaque noise, different from pixel to pixel and row to row, so that a
// filter of neighbours or of places shows where it went wrong.
std::vector<uint8_t> opaqueNoise(int width, int height, uint32_t seed);

#endif  // TESTS_SHAPED_FILTERS_H
