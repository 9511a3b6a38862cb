#ifndef TESTS_SUPPORT_FORMATS_FIXTURE_H
#define TESTS_SUPPORT_FORMATS_FIXTURE_H

// What FormatsTest.cpp and HostileFormatsTest.cpp share: the test card as a
// WebP, and what libwebp itself makes of it. In a namespace of their own:
// OutputFixture.h gives its pictures a kWidth and a kHeight too.

#include <webp/decode.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "TestCard.h"

namespace formats {

using Bytes = std::vector<uint8_t>;

// Odd sides: the last strip and the last tiles end inside the picture.
inline constexpr int kWidth = 37;
inline constexpr int kHeight = 23;

// An EXIF block as TIFF data: one IFD with an image description.
inline Bytes exifBlock() {
    return {'M', 'M', 0, 0x2a, 0, 0,   0,   8,   0, 1, 0x01, 0x0e, 0,
            2,   0,   0, 0,    4, 'c', 'a', 't', 0, 0, 0,    0,    0};
}

inline Image fromRgba(int width, int height, Bytes rgba) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba = std::move(rgba);
    return image;
}

// What libwebp itself decodes from `webp`: the pixels the host must give.
inline Image libwebpDecode(const Bytes& webp) {
    int width = 0;
    int height = 0;
    uint8_t* rgba = WebPDecodeRGBA(webp.data(), webp.size(), &width, &height);
    if (rgba == nullptr) {
        return {};
    }
    Image image =
        fromRgba(width, height, Bytes(rgba, rgba + static_cast<size_t>(width) * height * 4));
    WebPFree(rgba);
    return image;
}

struct Made {
    Bytes bytes;
    Image expected;  // what the host must decode, upright
};

inline Made webpCase(bool lossless, bool metadata) {
    const Image card = makeTestCard(kWidth, kHeight);
    WebpRecipe recipe;
    recipe.lossless = lossless;
    if (metadata) {
        recipe.iccProfile = minimalIccProfile();
        recipe.exif = exifBlock();
    }
    Made made;
    made.bytes = makeWebp(recipe, kWidth, kHeight, card.rgba.data());
    made.expected = libwebpDecode(made.bytes);
    return made;
}

}  // namespace formats

class FormatsTest : public FilterHostTest {};

#endif  // TESTS_SUPPORT_FORMATS_FIXTURE_H
