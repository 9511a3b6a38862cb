// image-diff EXPECTED ACTUAL [TOLERANCE]: how far two pictures of the same
// size are apart, channel by channel. Prints one line of figures; exits 0
// when no channel differs by more than TOLERANCE steps (default 1), 1 when
// one does, 2 when the pictures cannot be compared.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Image.h"
#include "ImageCompare.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: image-diff EXPECTED ACTUAL [TOLERANCE]\n", stderr);
        return 2;
    }
    const int tolerance = argc == 4 ? std::atoi(argv[3]) : 1;
    try {
        const Image expected = readImage(argv[1]);
        const Image actual = readImage(argv[2]);
        if (expected.width != actual.width || expected.height != actual.height) {
            std::fprintf(stderr, "image-diff: %s is %dx%d, %s %dx%d\n", argv[1], expected.width,
                         expected.height, argv[2], actual.width, actual.height);
            return 2;
        }
        const ImageDifference difference = compareImages(expected, actual, tolerance);
        std::printf("%s\n", describeDifference(difference, tolerance).c_str());
        return difference.within() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "image-diff: %s\n", error.what());
        return 2;
    }
}
