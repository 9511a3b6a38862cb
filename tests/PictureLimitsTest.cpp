// The reading side's limits at their edges, called directly: a file may hold
// exactly what its header allows, a JPEG as many scans as the limit and a
// profile as large as it, and good files near what the limits look at keep
// decoding; a file that grows once measured is read no further.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "HostError.h"
#include "HostilePictures.h"
#include "Image.h"
#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PictureLimits : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = ::testing::TempDir() + "/hostile-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { std::remove(file_.c_str()); }

    Image decoded(const Bytes& bytes) {
        writeBytes(file_, bytes);
        return decodeImage(readEncodedImage(file_));
    }
    std::string refusal(const Bytes& bytes) {
        try {
            decoded(bytes);
        } catch (const HostError& error) {
            return error.what();
        }
        return "accepted";
    }

    std::string file_;
};

TEST_F(PictureLimits, AFileMayHoldExactlyWhatItsHeaderAllows) {
    for (const Bytes& picture : {smallPng(16), smallJpeg()}) {
        const bool png = picture[0] == 0x89;
        SCOPED_TRACE(png ? "PNG" : "JPEG");
        const uint64_t limit = png ? pictureFileLimit(16, 16) : pictureFileLimit(64, 32);
        const Bytes atLimit = withJunk(picture, static_cast<size_t>(limit) - picture.size());
        EXPECT_EQ(decoded(atLimit).width, png ? 16 : 64) << "trailing bytes after the picture";
        const std::string over = refusal(withJunk(atLimit, 1));
        EXPECT_NE(over.find(png ? kPng16Limit : kJpegLimit), std::string::npos) << over;
        // The same from memory, as the fuzzer gives it.
        EXPECT_THROW(parseEncodedImage("memory", withJunk(atLimit, 1)), HostError);
        EXPECT_NO_THROW(parseEncodedImage("memory", atLimit));
    }
}

TEST(PictureFileLimit, GrowsWithThePixelsUpToTheCap) {
    EXPECT_EQ(pictureFileLimit(0, 0), kPictureMetadataBytes);
    EXPECT_EQ(pictureFileLimit(100, 10), kPictureMetadataBytes + 1000 * kPictureBytesPerPixel);
    EXPECT_EQ(pictureFileLimit(kMaxPictureSide, kMaxPictureSide), kMaxPictureFileBytes);
    EXPECT_EQ(pictureFileLimit(0xffffffff, 0xffffffff), kMaxPictureFileBytes) << "no overflow";
}

TEST_F(PictureLimits, AJpegMayHaveAsManyScansAsTheLimit) {
    // With the DC scan first: 500 scans in all, and then one more.
    const Image image = decoded(progressiveJpeg(64, kMaxJpegScans - 1, false));
    ASSERT_EQ(image.width, 64);
    EXPECT_EQ(image.pixel(10, 10)[0], 128) << "mid grey: every coefficient zero";
    const std::string over = refusal(progressiveJpeg(64, kMaxJpegScans, false));
    EXPECT_NE(over.find(kScanLimit), std::string::npos) << over;
}

TEST_F(PictureLimits, AColourProfileMayBeAsLargeAsTheLimit) {
    for (const bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "a profile zlib cannot make smaller" : "a profile of zeros");
        const Bytes profile = iccProfileOf(kMaxColourProfileBytes, noisy);
        const Image jpeg = decoded(smallJpeg(profile));
        EXPECT_EQ(jpeg.iccProfile, profile);
        EXPECT_TRUE(jpeg.warnings.empty());
        const Image png = decoded(pngWithProfile(kMaxColourProfileBytes, noisy));
        EXPECT_EQ(png.iccProfile, profile);
        EXPECT_TRUE(png.warnings.empty());
    }
}

// Good files that come near what the limits look at keep decoding.
TEST_F(PictureLimits, GoodFilesNearTheLimitsStillDecode) {
    // Text chunks of every kind, skipped unread now: the pixels as without.
    Bytes expected;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    const Bytes plain = makePng(rgb, 16, 16, &expected);
    Bytes withText(plain.begin(), plain.begin() + 33);  // signature and IHDR
    const std::string words = std::string("Comment") + '\0' + std::string(1 << 20, 'w');
    appendPngChunk(&withText, "tEXt", Bytes(words.begin(), words.end()),
                   static_cast<uint32_t>(words.size()));
    appendPngChunk(&withText, "prVt", Bytes(1000, 1), 1000);
    withText.insert(withText.end(), plain.begin() + 33, plain.end());
    EXPECT_EQ(decoded(withText).rgba, expected);

    // Bytes between the last scan and the end marker: libjpeg warns of
    // extraneous data, but every block had been read.
    Bytes padded = smallJpeg();
    padded.insert(padded.end() - 2, {0x12, 0x34, 0x56});
    EXPECT_EQ(decoded(padded).rgba, decoded(smallJpeg()).rgba);

    // libjpeg's own progression, and EXIF with a profile in a grey JPEG.
    EXPECT_EQ(decoded(makeJpeg(JpegKind::Progressive, kColours, 2, 32, 0)).width, 64);
    EXPECT_EQ(
        decoded(makeJpeg(JpegKind::Grey, {{30}, {90}}, 2, 16, 6, minimalIccProfile())).iccProfile,
        minimalIccProfile());
}

// A file read from its tail is read no further than the bound taken when it
// was opened, even when it grows afterwards: a file still being written, or
// one a hostile writer extends, cannot make the decoder read on. Here junk
// that ends past the bound is completed, and a progressive JPEG's second
// scan appended after it, between reading the head and decoding: the scan
// is never reached.
TEST_F(PictureLimits, AFileThatGrowsAfterItsHeadIsReadNoFurtherThanItsBound) {
    const Bytes plain = makeJpeg(JpegKind::Progressive, kColours, 2, 32, 0);
    const Bytes full = decoded(plain).rgba;
    const uint8_t secondScan[] = {0xff, 0xda};
    auto scan = std::search(plain.begin(), plain.end(), secondScan, secondScan + 2);
    scan = std::search(scan + 2, plain.end(), secondScan, secondScan + 2);
    ASSERT_NE(scan, plain.end());
    const uint64_t limit = pictureFileLimit(64, 32);
    Bytes whole(plain.begin(), scan);
    whole.insert(whole.end(), static_cast<size_t>(limit), 0x20);  // libjpeg skips it
    whole.insert(whole.end(), scan, plain.end());
    EXPECT_NE(refusal(whole), "accepted") << "whole from the start, it is refused";

    const size_t head = size_t{300} << 10;  // past what is held, so the rest is a tail
    writeBytes(file_, Bytes(whole.begin(), whole.begin() + head));
    const EncodedImage encoded = readEncodedImage(file_);
    ASSERT_NE(encoded.tail, nullptr);
    std::FILE* file = std::fopen(file_.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(whole.data() + head, 1, whole.size() - head, file), whole.size() - head);
    std::fclose(file);
    try {
        EXPECT_TRUE(decodeImage(encoded).rgba != full) << "the decoder read past the bound";
    } catch (const HostError&) {
    }
}

}  // namespace
