// EXIF from the inputs that keep it their own way, HEIC and AVIF (an EXIF
// item, with the picture turned by irot and imir) and TIFF (tags in its
// first directory and an EXIF directory of its own), through filter-host
// render into JPEG, PNG and WebP as a JPEG's goes: the capture date and the
// camera kept, the picture turned once and its orientation tag gone. What
// cannot be carried is one warning, and the picture is written all the
// same.
#include <libheif/heif.h>

#include <memory>
#include <string>
#include <vector>

#include "ExifPictures.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stored on its side, as a phone held upright stores it: 16x8, upright 8x16.
constexpr int kStoredWidth = 16;
constexpr int kStoredHeight = 8;
const PhotoTags kPhone{"TestCam", "2024:05:17 10:30:00", 6};

// Four flat quadrants, which a lossy codec keeps apart.
Bytes quadrants() {
    Bytes rgba(static_cast<size_t>(kStoredWidth) * kStoredHeight * 4);
    for (int y = 0; y < kStoredHeight; ++y) {
        for (int x = 0; x < kStoredWidth; ++x) {
            uint8_t* pixel = &rgba[(static_cast<size_t>(y) * kStoredWidth + x) * 4];
            const bool right = x >= kStoredWidth / 2;
            const bool bottom = y >= kStoredHeight / 2;
            pixel[0] = right ? 230 : 20;
            pixel[1] = bottom ? 230 : 20;
            pixel[2] = right != bottom ? 200 : 40;
            pixel[3] = 255;
        }
    }
    return rgba;
}

enum class Input { Heic, Avif, Tiff };

const char* extensionOf(Input input) {
    return input == Input::Heic ? "heic" : input == Input::Avif ? "avif" : "tif";
}

struct HeifDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};

// The orientation the EXIF item of a HEIC or AVIF says, as libheif gives
// it: the premise of a test that it is not applied twice.
int heifExifOrientation(const std::string& path) {
    const std::unique_ptr<heif_context, HeifDeleter> context(heif_context_alloc());
    heif_image_handle* handle = nullptr;
    if (heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok) {
        return -1;
    }
    heif_item_id id = 0;
    Bytes block;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
        block.resize(heif_image_handle_get_metadata_size(handle, id));
        heif_image_handle_get_metadata(handle, id, block.data());
    }
    heif_image_handle_release(handle);
    if (block.size() < 4) {
        return -1;
    }
    const auto offset = static_cast<ptrdiff_t>(
        4 + (size_t{block[0]} << 24 | size_t{block[1]} << 16 | size_t{block[2]} << 8 | block[3]));
    return offset < static_cast<ptrdiff_t>(block.size())
               ? readTags(Bytes(block.begin() + offset, block.end())).tags.orientation
               : -1;
}

class ExifCarryTest : public FilterHostTest {
protected:
    void writeInput(Input input, const std::string& name) const {
        const Bytes rgba = quadrants();
        if (input == Input::Tiff) {
            writeTiff(path(name), kStoredWidth, kStoredHeight, rgba.data(), kPhone);
        } else {
            writeHeif(path(name), input == Input::Avif, kStoredWidth, kStoredHeight, rgba.data(),
                      exifBlock(kPhone), kPhone.orientation);
        }
    }

    ProcessResult render(const std::string& in, const std::string& out) const {
        return runHost({"render", SEPIA_LIBRARY_PATH, path(in), path(out)});
    }

    static std::vector<std::string> warnings(const ProcessResult& r) {
        std::vector<std::string> found;
        for (const std::string& line : hostLines(r.err)) {
            if (line.find("warning") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
};

struct Carry {
    Input input;
    const char* out;
};

class ExifCarries : public ExifCarryTest, public ::testing::WithParamInterface<Carry> {};

TEST_P(ExifCarries, TheDateAndTheCameraAndTheOrientationOnce) {
    const Carry& carry = GetParam();
    const std::string in = std::string("phone.") + extensionOf(carry.input);
    const std::string out = std::string("out.") + carry.out;
    writeInput(carry.input, in);
    if (carry.input != Input::Tiff) {
        ASSERT_EQ(heifExifOrientation(path(in)), kPhone.orientation) << "the input's own EXIF";
    }

    const ProcessResult r = render(in, out);

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(warnings(r), std::vector<std::string>{});
    const Image written = readImage(path(out));
    EXPECT_EQ(written.width, kStoredHeight) << "turned a quarter, once";
    EXPECT_EQ(written.height, kStoredWidth);
    const ReadTags tags = readTags(exifOfFile(readBytes(path(out))));
    ASSERT_TRUE(tags.found) << "an EXIF block in " << out;
    EXPECT_EQ(tags.tags.make, kPhone.make);
    EXPECT_EQ(tags.tags.dateTimeOriginal, kPhone.dateTimeOriginal);
    EXPECT_EQ(tags.tags.orientation, 0) << "the orientation is applied and gone";
}

INSTANTIATE_TEST_SUITE_P(Renders, ExifCarries,
                         ::testing::Values(Carry{Input::Heic, "jpg"}, Carry{Input::Heic, "png"},
                                           Carry{Input::Heic, "webp"}, Carry{Input::Avif, "jpg"},
                                           Carry{Input::Avif, "png"}, Carry{Input::Avif, "webp"},
                                           Carry{Input::Tiff, "jpg"}, Carry{Input::Tiff, "png"},
                                           Carry{Input::Tiff, "webp"}),
                         [](const auto& info) {
                             return std::string(extensionOf(info.param.input)) + "To" +
                                    info.param.out;
                         });

// EXIF that cannot be carried: one warning naming the input and why, and
// the picture written without it.
TEST_F(ExifCarryTest, WhatCannotBeCarriedIsOneWarning) {
    const Bytes rgba = quadrants();
    // An EXIF item whose first four bytes put its TIFF header past its end.
    Bytes pastItsEnd = {0, 0, 1, 0};
    const Bytes block = exifBlock(kPhone);
    pastItsEnd.insert(pastItsEnd.end(), block.begin(), block.end());
    writeHeif(path("offset.heic"), false, kStoredWidth, kStoredHeight, rgba.data(), pastItsEnd, 1,
              true);
    writeTiff(path("outside.tif"), kStoredWidth, kStoredHeight, rgba.data(), kPhone, 0x7fffff00);
    writeInput(Input::Heic, "phone.heic");
    struct Case {
        const char* in;
        const char* out;
        const char* warning;
    };
    const Case cases[] = {
        {"offset.heic", "offset.jpg",
         "its EXIF block is dropped: the offset of its TIFF header lies past its end"},
        {"outside.tif", "outside.png",
         "its EXIF block is dropped: a directory of its lies outside the file"},
        {"phone.heic", "phone.tif", "its EXIF block is dropped: a TIFF output does not carry it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const ProcessResult r = render(c.in, c.out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(warnings(r), std::vector<std::string>{"filter-host: warning: " + path(c.in) +
                                                        ": " + c.warning});
        EXPECT_GT(readImage(path(c.out)).width, 0);
        EXPECT_FALSE(readTags(exifOfFile(readBytes(path(c.out)))).found);
    }
}

}  // namespace
