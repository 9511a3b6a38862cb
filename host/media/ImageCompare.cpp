/*
 * Measures how far two RGBA pictures differ and reports it as counts, a line of text or a picture.
 * The comparison fills an ImageDifference, which the text is made from; the picture is worked out
 * from the pixels again, so it needs no earlier call. The difference does not hold its tolerance,
 * so the caller passes the same one to each function for the results to agree.
 */
#include "ImageCompare.h"

#include <algorithm>
#include <cstdlib>

// The loops take their bounds from `expected` alone, and alpha counts like the colours. An empty
// picture gives all zeros, which passes within().
ImageDifference compareImages(const Image& expected, const Image& actual, int tolerance) {
    ImageDifference difference;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            const uint8_t* e = expected.pixel(x, y);
            const uint8_t* a = actual.pixel(x, y);
            bool pixelBeyond = false;
            for (int c = 0; c < 4; ++c) {
                const int d = std::abs(int{e[c]} - int{a[c]});
                ++difference.channels;
                // Counted whatever the tolerance: at tolerance 0 a step of one is also beyond it.
                if (d == 1) {
                    ++difference.offByOne;
                }
                if (d > tolerance) {
                    ++difference.beyondTolerance;
                    pixelBeyond = true;
                }
                // Strictly greater, so a tie keeps the first place in row order.
                if (d > difference.largest) {
                    difference.largest = d;
                    difference.largestX = x;
                    difference.largestY = y;
                }
            }
            // Once a pixel: three channels beyond add 3 to beyondTolerance but 1 here.
            difference.pixelsBeyond += pixelBeyond ? 1 : 0;
        }
    }
    return difference;
}

std::string describeDifference(const ImageDifference& difference, int tolerance) {
    std::string text = std::to_string(difference.offByOne) + " of " +
                       std::to_string(difference.channels) +
                       " channel values differ by one step, " +
                       (difference.beyondTolerance == 0
                            ? std::string("none")
                            : std::to_string(difference.beyondTolerance) + " (in " +
                                  std::to_string(difference.pixelsBeyond) + " pixels)") +
                       " by more than " + std::to_string(tolerance) + "; largest " +
                       std::to_string(difference.largest);
    // With no difference the position is still its initial (0, 0), which would read as a real
    // place.
    if (difference.largest > 0) {
        text += " at (" + std::to_string(difference.largestX) + ", " +
                std::to_string(difference.largestY) + ")";
    }
    return text;
}

Image differencePicture(const Image& expected, const Image& actual, int tolerance) {
    Image picture;
    picture.width = expected.width;
    picture.height = expected.height;
    picture.rgba.resize(expected.rgba.size());
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            const uint8_t* e = expected.pixel(x, y);
            const uint8_t* a = actual.pixel(x, y);
            int largest = 0;
            for (int c = 0; c < 4; ++c) {
                largest = std::max(largest, std::abs(int{e[c]} - int{a[c]}));
            }
            uint8_t* out = picture.pixel(x, y);
            if (largest > tolerance) {
                // Red starts above 128 and is full from a difference of 127 on; 10 gives 138.
                out[0] = static_cast<uint8_t>(std::min(255, 128 + largest));
                out[1] = 0;
                out[2] = 0;
            } else {
                // The weights add up to 10, so dividing by 40 leaves a quarter of the brightness:
                // white becomes 2550 / 40 = 63, darker than any red mark.
                const auto grey = static_cast<uint8_t>((e[0] * 3 + e[1] * 6 + e[2]) / 40);
                out[0] = grey;
                out[1] = grey;
                out[2] = grey;
            }
            // Opaque throughout, so a difference in alpha alone still shows as red.
            out[3] = 255;
        }
    }
    return picture;
}
