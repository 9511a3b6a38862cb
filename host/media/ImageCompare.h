#ifndef HOST_IMAGE_COMPARE_H
#define HOST_IMAGE_COMPARE_H

#include <cstddef>
#include <string>

#include "Image.h"

// How far one picture is from another of the same size, channel by channel,
// in steps of 8-bit rounding.
struct ImageDifference {
    size_t channels = 0;         // channel values compared
    size_t offByOne = 0;         // values one step away
    size_t beyondTolerance = 0;  // values more than the tolerance away
    size_t pixelsBeyond = 0;     // pixels with at least one such value
    int largest = 0;             // the largest difference seen
    int largestX = 0;            // where it is, the first place if several
    int largestY = 0;

    bool within() const { return beyondTolerance == 0; }
};

// Both pictures must have the same size.
ImageDifference compareImages(const Image& expected, const Image& actual, int tolerance);

// One line: "10080 of 1228800 channel values differ by one step, none by
// more than 1; largest 1".
std::string describeDifference(const ImageDifference& difference, int tolerance);

// A picture of where `actual` leaves `expected` by more than `tolerance`:
// red there, brighter the larger the difference; elsewhere the expected
// picture, dimmed to grey, so the places can be found in it.
Image differencePicture(const Image& expected, const Image& actual, int tolerance);

#endif  // HOST_IMAGE_COMPARE_H
