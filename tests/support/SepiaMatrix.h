#ifndef TESTS_SEPIA_MATRIX_H
#define TESTS_SEPIA_MATRIX_H

#include <array>
#include <cstdint>

#include "Image.h"

using Rgba = std::array<uint8_t, 4>;

// One step of 8-bit rounding between GPU and CPU.
constexpr int kSepiaTolerance = 1;

// The sepia matrix on the CPU, in doubles, each channel limited to 1.0;
// alpha passes.
Rgba expectedSepia(const Rgba& in);

Rgba at(const Image& image, int x, int y);

// The largest difference, over every channel of every pixel, between
// `output` and the sepia of `input`.
int largestSepiaError(const Image& input, const Image& output);

#endif  // TESTS_SEPIA_MATRIX_H
