// image-diff EXPECTED ACTUAL [TOLERANCE]: how far two pictures of the same
// size are apart, channel by channel.
// image-diff --raw WxH EXPECTED ACTUAL [TOLERANCE]: the same for two files
// of raw RGBA frames of that size, frame after frame.
// Prints one line of figures; exits 0 when no channel differs by more than
// TOLERANCE steps (default 1), 1 when one does, 2 when the two cannot be
// compared.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Image.h"
#include "ImageCompare.h"

namespace {

int usage() {
    std::fputs(
        "usage: image-diff EXPECTED ACTUAL [TOLERANCE]\n"
        "       image-diff --raw WxH EXPECTED ACTUAL [TOLERANCE]\n",
        stderr);
    return 2;
}

// The frames of a raw RGBA file as one tall picture.
Image rawFrames(const char* path, int width) {
    std::ifstream file(path, std::ios::binary);
    Image image;
    image.rgba.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    image.width = width;
    image.height = static_cast<int>(image.rgba.size() / (static_cast<size_t>(width) * 4));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
    const int first = raw ? 3 : 1;
    if (argc != first + 2 && argc != first + 3) {
        return usage();
    }
    const int tolerance = argc == first + 3 ? std::atoi(argv[first + 2]) : 1;
    try {
        Image expected;
        Image actual;
        if (raw) {
            const int width = std::atoi(argv[2]);
            if (width < 1) {
                return usage();
            }
            expected = rawFrames(argv[first], width);
            actual = rawFrames(argv[first + 1], width);
        } else {
            expected = readImage(argv[first]);
            actual = readImage(argv[first + 1]);
        }
        if (expected.width != actual.width || expected.height != actual.height) {
            std::fprintf(stderr, "image-diff: %s is %dx%d, %s %dx%d\n", argv[first], expected.width,
                         expected.height, argv[first + 1], actual.width, actual.height);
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
