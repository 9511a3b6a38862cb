// JPEG compressed in strips on several threads: pictures of every shape
// around the strips' edges decode to the very pixels of the file libjpeg
// writes in one pass, with the same header but for its restart interval,
// and restart markers in order; a stop, a failing write or a strip that
// libjpeg refuses ends it as one pass would; and filter-host render's
// output is such a file, metadata and all.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ExifPictures.h"
#include "FileOutput.h"
#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "JpegStrips.h"
#include "PictureFiles.h"
#include "Process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 8 MCU rows of 16, libjpeg's 4:2:0.
constexpr int kStripRows = 128;

// Noise in some bands, for codes of every length and 0xFF bytes to stuff,
// and smooth ramps in others, for runs of zeros.
Image patterned(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t noise = (static_cast<uint32_t>(x) * 2654435761U) ^ (y * 40503U);
            noise = noise * 1103515245U + 12345U;
            noise ^= noise >> 13;
            const bool noisy = (x / 50 + y / 40) % 3 == 0;
            uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<uint8_t>(noisy ? noise >> 24 : x + y);
            p[1] = static_cast<uint8_t>(noisy ? noise >> 16 : x * 3);
            p[2] = static_cast<uint8_t>(noisy ? noise >> 8 : y * 5);
            p[3] = static_cast<uint8_t>(x ^ y);  // JPEG drops it, whatever it is
        }
    }
    return image;
}

Bytes app1Of(const Bytes& exif) {
    static constexpr uint8_t kExifTag[] = {'E', 'x', 'i', 'f', 0, 0};
    Bytes app1;
    app1.reserve(sizeof(kExifTag) + exif.size());
    app1.assign(std::begin(kExifTag), std::end(kExifTag));
    app1.insert(app1.end(), exif.begin(), exif.end());
    return app1;
}

// What the host wrote before its JPEGs went in strips: libjpeg in one
// pass, with the same settings and markers.
Bytes writtenInOnePass(const Image& image, int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (!image.exif.empty()) {
        const Bytes app1 = app1Of(image.exif);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(),
                          static_cast<unsigned int>(app1.size()));
    }
    if (!image.iccProfile.empty()) {
        jpeg_write_icc_profile(&cinfo, image.iccProfile.data(),
                               static_cast<unsigned int>(image.iccProfile.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row = const_cast<JSAMPROW>(image.pixel(0, static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// A picture's rows as the encoder asks for them; from `stopAt` on, none.
// `whole`: the picture offered as one block too, as a picture in memory
// is written, whose strips are compressed where they are.
class ImageRows final : public RowWindow {
public:
    explicit ImageRows(Image& image, int stopAt = -1, bool whole = false)
        : image_(image), stopAt_(stopAt), whole_(whole) {}
    uint8_t* row(int y) override {
        return stopAt_ >= 0 && y >= stopAt_ ? nullptr : image_.pixel(0, y);
    }
    uint8_t* whole() override { return whole_ ? image_.rgba.data() : nullptr; }

private:
    Image& image_;
    int stopAt_;
    bool whole_;
};

struct Written {
    bool ok = false;
    std::string reason;
    Bytes bytes;
    int writes = 0;
};

Written inStrips(Image& image, int quality, int stopAt = -1, bool whole = false) {
    const Bytes app1 = image.exif.empty() ? Bytes{} : app1Of(image.exif);
    const JpegLayout layout{image.width, image.height, quality, &app1, &image.iccProfile};
    ImageRows rows(image, stopAt, whole);
    Written written;
    written.ok = writeJpegStrips(
        layout, rows,
        [&written](const uint8_t* bytes, size_t size) {
            written.bytes.insert(written.bytes.end(), bytes, bytes + size);
            ++written.writes;
        },
        &written.reason);
    return written;
}

struct Segment {
    uint8_t marker;
    Bytes data;  // after its length
};

// A JPEG walked marker by marker: the header's segments, then every
// marker of the scan, which must end with the file.
struct Walk {
    std::vector<Segment> header;
    std::vector<int> restarts;  // each RSTn's n, in order
    bool endsAtEoi = false;
};

Walk walk(const Bytes& jpeg) {
    Walk walked;
    EXPECT_TRUE(jpeg.size() >= 4 && jpeg[0] == 0xff && jpeg[1] == 0xd8) << "no SOI";
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
        const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        walked.header.push_back(
            {jpeg[at + 1], Bytes(jpeg.begin() + static_cast<ptrdiff_t>(at + 4),
                                 jpeg.begin() + static_cast<ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
        if (walked.header.back().marker == 0xda) {
            break;
        }
    }
    for (; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] != 0xff || jpeg[at + 1] == 0) {
            continue;
        }
        const uint8_t marker = jpeg[++at];
        if (marker >= 0xd0 && marker <= 0xd7) {
            walked.restarts.push_back(marker - 0xd0);
        } else {
            walked.endsAtEoi = marker == 0xd9 && at + 1 == jpeg.size();
            EXPECT_TRUE(walked.endsAtEoi) << "marker " << std::hex << +marker << " in the scan";
            break;
        }
    }
    return walked;
}

const Segment* segmentOf(const Walk& walked, uint8_t marker) {
    for (const Segment& segment : walked.header) {
        if (segment.marker == marker) {
            return &segment;
        }
    }
    return nullptr;
}

// Restart markers after every MCU row but the last, numbered from RST0
// round to RST7 and on, with DRI's interval one MCU row; the frame of the
// whole picture.
void expectRestartsInOrder(const Walk& walked, int width, int height) {
    const int mcuRows = (height + 15) / 16;
    ASSERT_EQ(walked.restarts.size(), static_cast<size_t>(mcuRows - 1));
    for (size_t i = 0; i < walked.restarts.size(); ++i) {
        ASSERT_EQ(walked.restarts[i], static_cast<int>(i % 8)) << "restart marker " << i;
    }
    const Segment* dri = segmentOf(walked, 0xdd);
    ASSERT_NE(dri, nullptr) << "no DRI";
    ASSERT_EQ(dri->data.size(), 2U);
    EXPECT_EQ(size_t{dri->data[0]} << 8 | dri->data[1], static_cast<size_t>((width + 15) / 16));
    const Segment* frame = segmentOf(walked, 0xc0);
    ASSERT_NE(frame, nullptr) << "no SOF0";
    EXPECT_EQ(size_t{frame->data[1]} << 8 | frame->data[2], static_cast<size_t>(height));
    EXPECT_EQ(size_t{frame->data[3]} << 8 | frame->data[4], static_cast<size_t>(width));
}

// The header's segments but the restart interval's, in order.
std::vector<Segment> withoutDri(const Walk& walked) {
    std::vector<Segment> segments;
    for (const Segment& segment : walked.header) {
        if (segment.marker != 0xdd) {
            segments.push_back(segment);
        }
    }
    return segments;
}

Image decoded(const std::string& name, const Bytes& jpeg) {
    return decodeImage(parseEncodedImage(name, jpeg));
}

struct JpegShape {
    const char* name;
    int width;
    int strips;  // the height: this many strips of kStripRows, and `rows` more
    int rows;
    int quality;
};

void PrintTo(const JpegShape& shape, std::ostream* out) { *out << shape.name; }

class JpegStripShapes : public testing::TestWithParam<JpegShape> {};

TEST_P(JpegStripShapes, DecodeToTheOnePassPixelsWithRestartsInOrder) {
    const JpegShape& shape = GetParam();
    ASSERT_EQ(jpegStripRows(shape.quality), kStripRows);
    const int height = shape.strips * kStripRows + shape.rows;
    Image image = patterned(shape.width, height);
    image.iccProfile = minimalIccProfile();
    image.exif = exifBlock({"Strips", "2024:01:02 03:04:05", 0});

    const Written written = inStrips(image, shape.quality);
    ASSERT_TRUE(written.ok) << written.reason;
    EXPECT_TRUE(inStrips(image, shape.quality, -1, true).bytes == written.bytes)
        << "other bytes from the picture in place";
    const Bytes onePass = writtenInOnePass(image, shape.quality);

    const Walk walked = walk(written.bytes);
    ASSERT_TRUE(walked.endsAtEoi);
    expectRestartsInOrder(walked, shape.width, height);
    const std::vector<Segment> found = withoutDri(walked);
    const std::vector<Segment> expected = walk(onePass).header;
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].marker, expected[i].marker) << "segment " << i;
        EXPECT_TRUE(found[i].data == expected[i].data) << "segment " << i;
    }

    const Image strips = decoded("strips.jpg", written.bytes);
    const Image reference = decoded("one-pass.jpg", onePass);
    ASSERT_EQ(strips.width, shape.width);
    ASSERT_EQ(strips.height, height);
    EXPECT_TRUE(strips.rgba == reference.rgba) << "other pixels than in one pass";
    EXPECT_EQ(strips.iccProfile, image.iccProfile);
    EXPECT_EQ(exifOfFile(written.bytes), image.exif);
}

INSTANTIATE_TEST_SUITE_P(Shapes, JpegStripShapes,
                         testing::Values(JpegShape{"OneRow", 640, 0, 1, 92},
                                         JpegShape{"OneStripLessARow", 640, 0, kStripRows - 1, 92},
                                         JpegShape{"OneStrip", 640, 1, 0, 92},
                                         JpegShape{"OneStripAndARow", 640, 1, 1, 92},
                                         JpegShape{"TwoStripsLessARow", 640, 2, -1, 92},
                                         JpegShape{"TwoStrips", 640, 2, 0, 92},
                                         JpegShape{"TwoStripsAndARow", 641, 2, 1, 92},
                                         JpegShape{"OddSides", 33, 2, 1, 92},
                                         JpegShape{"OnePixelWide", 1, 3, 7, 92},
                                         JpegShape{"LastStripOfHalfAnMcuRow", 4001, 1, 9, 92},
                                         JpegShape{"LowQuality", 333, 4, 77, 30},
                                         JpegShape{"HighestQuality", 1000, 3, 50, 100},
                                         JpegShape{"FullHd", 1920, 0, 1080, 92},
                                         JpegShape{"FourThousandByThree", 4000, 0, 3000, 92}),
                         [](const testing::TestParamInfo<JpegShape>& info) {
                             return std::string(info.param.name);
                         });

// Rows that stop anywhere, in the first strip, on a strip's edge, in the
// last: the reason is "stopped", and what was written is the start of the
// file, in order.
TEST(JpegStrips, AStopEndsItWithWhatWasWrittenInOrder) {
    constexpr int kHeight = 5 * kStripRows - 3;
    Image image = patterned(300, kHeight);
    const Written whole = inStrips(image, 92);
    ASSERT_TRUE(whole.ok) << whole.reason;
    for (const int stopAt :
         {0, 1, kStripRows - 1, kStripRows, kStripRows + 1, 3 * kStripRows + 5, kHeight - 1}) {
        SCOPED_TRACE("stopped at row " + std::to_string(stopAt));
        for (const bool inPlace : {false, true}) {
            const Written stopped = inStrips(image, 92, stopAt, inPlace);
            EXPECT_FALSE(stopped.ok);
            EXPECT_EQ(stopped.reason, "stopped");
            ASSERT_LT(stopped.bytes.size(), whole.bytes.size());
            EXPECT_TRUE(
                std::equal(stopped.bytes.begin(), stopped.bytes.end(), whole.bytes.begin()));
        }
    }
}

// A write that fails after some strips: its error goes on to the caller as
// it was, and nothing is written after it.
TEST(JpegStrips, AFailingWriteIsTheErrorAndTheLastWrite) {
    Image image = patterned(500, 6 * kStripRows);
    const JpegLayout layout{image.width, image.height, 92, nullptr, nullptr};
    for (const int failing : {0, 1, 4}) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        ImageRows rows(image);
        int writes = 0;
        std::string reason;
        try {
            writeJpegStrips(
                layout, rows,
                [&](const uint8_t*, size_t) {
                    if (writes++ >= failing) {
                        throw HostError("cannot write out.jpg: No space left on device");
                    }
                },
                &reason);
            ADD_FAILURE() << "the failure was not seen";
        } catch (const HostError& error) {
            EXPECT_EQ(std::string(error.what()), "cannot write out.jpg: No space left on device");
        }
        EXPECT_EQ(writes, failing + 1);
    }
}

// A row wider than libjpeg takes, the same row for every y: every strip
// fails in libjpeg, and its reason is libjpeg's, as the one pass that the
// host writes such a picture in gives it.
TEST(JpegStrips, AStripLibjpegRefusesGivesLibjpegsReason) {
    class OneRow final : public RowWindow {
    public:
        explicit OneRow(int width) : row_(static_cast<size_t>(width) * 4, 128) {}
        uint8_t* row(int /*y*/) override { return row_.data(); }

    private:
        Bytes row_;
    };
    constexpr int kWidth = 70000;
    constexpr int kHeight = kStripRows + 1;
    const JpegLayout layout{kWidth, kHeight, 92, nullptr, nullptr};
    EXPECT_FALSE(writesJpegInStrips(layout));
    OneRow rows(kWidth);
    std::string reason;
    int writes = 0;
    EXPECT_FALSE(writeJpegStrips(
        layout, rows, [&writes](const uint8_t*, size_t) { ++writes; }, &reason));
    EXPECT_EQ(reason, "Maximum supported image dimension is 65500 pixels");
    EXPECT_EQ(writes, 0);

    const fs::path folder = fs::temp_directory_path() / ("jpeg-strips-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string out = (folder / "wide.jpg").string();
    try {
        OutputFile file(out);
        encodeRows(ImageView{kWidth, kHeight, nullptr, nullptr, nullptr}, ImageFormat::Jpeg,
                   WriteSettings{}, false, rows, file, out);
        ADD_FAILURE() << "written";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot encode " + out + ": " + reason);
    }
    EXPECT_TRUE(fs::is_empty(folder)) << "no file left";
    fs::remove_all(folder);
}

using JpegRenderTest = FilterHostTest;

// filter-host render's JPEG of pictures of several strips: restart markers
// in order, the input's EXIF and colour profile kept, and the pixels of the
// same render, written to PNG, compressed in one pass.
TEST_F(JpegRenderTest, RenderWritesTheOnePassPixelsWithRestartsInOrder) {
    const Bytes profile = minimalIccProfile();
    for (const auto& [width, height] : {std::pair{1920, 1080}, {33, 257}, {640, kStripRows + 1}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Image input = patterned(width, height);
        input.iccProfile = profile;
        input.exif = exifBlock({"TestCam", "2024:05:17 10:30:00", 0});
        writeImage(path("in.jpg"), input, ImageFormat::Jpeg);
        for (const char* output : {"out.jpg", "out.png"}) {
            const ProcessResult r =
                runHost({"render", SEPIA_LIBRARY_PATH, path("in.jpg"), path(output)});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        const Bytes jpeg = readBytes(path("out.jpg"));
        const Walk walked = walk(jpeg);
        ASSERT_TRUE(walked.endsAtEoi);
        expectRestartsInOrder(walked, width, height);

        const Image rendered = readImage(path("out.png"));
        const Image written = readImage(path("out.jpg"));
        EXPECT_TRUE(written.rgba == decoded("one-pass.jpg", writtenInOnePass(rendered, 92)).rgba)
            << "other pixels than the render's in one pass";
        EXPECT_EQ(written.iccProfile, profile);
        EXPECT_EQ(exifOfFile(jpeg), exifOfFile(readBytes(path("out.png"))));
        EXPECT_EQ(readTags(exifOfFile(jpeg)).tags.make, "TestCam");
    }
}

// A JPEG input cut short stops the strips' rows while strips above the cut
// are compressed and written: the decoder's reason, and no file.
TEST_F(JpegRenderTest, ACutInputLeavesNoFileOfSeveralStrips) {
    writeImage(path("whole.jpg"), patterned(640, 8 * kStripRows), ImageFormat::Jpeg);
    const Bytes whole = readBytes(path("whole.jpg"));
    writeBytes(path("cut.jpg"),
               Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() * 3 / 5)));
    const ProcessResult r =
        runHost({"render", SEPIA_LIBRARY_PATH, path("cut.jpg"), path("out.jpg")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(hostLines(r.err), (std::vector<std::string>{"filter-host: cannot decode image " +
                                                          path("cut.jpg") + ": truncated"}));
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "whole.jpg" || name == "cut.jpg") << "left behind: " << name;
    }
}

}  // namespace
