// PNG pixels deflated in blocks on several threads: pictures of every shape
// around the blocks' edges (one pixel, one row, one column over two blocks,
// rows wider than a block, a block and a row) decode, through libpng and
// through FFmpeg's own decoder, to the pixels libpng writes when it deflates
// them all itself, with the same chunks around them, at every level.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ExifPictures.h"
#include "Image.h"
#include "PictureFiles.h"
#include "PngImageData.h"
#include "VideoClips.h"

namespace {

// Rows a block holds at least: where the blocks' edges fall.
int rowsPerBlock(int width, bool alpha) {
    const size_t filtered = static_cast<size_t>(width) * (alpha ? 4 : 3) + 1;
    return static_cast<int>((kPngBlockBytes + filtered - 1) / filtered);
}

// Noise in some bands, smooth ramps in others, so that each of libpng's
// filters wins somewhere. The noise comes again every few rows, and nowhere
// closer: the first rows of a block find it only in the window the block
// before handed on.
Image patterned(int width, int height, bool alpha) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t noise = (static_cast<uint32_t>(x) * 2654435761U) ^ (y % 5 * 40503U);
            noise = noise * 1103515245U + 12345U;
            noise ^= noise >> 13;
            const bool noisy = (x / 50 + y / 40) % 3 == 0;
            uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<uint8_t>(noisy ? noise >> 24 : x + y);
            p[1] = static_cast<uint8_t>(noisy ? noise >> 16 : x * 3);
            p[2] = static_cast<uint8_t>(noisy ? noise >> 8 : y * 5);
            p[3] = static_cast<uint8_t>(alpha ? 1 + (x ^ y) % 255 : 255);
        }
    }
    return image;
}

void appendTo(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}

void noFlush(png_structp /*png*/) {}

// What the host wrote before its pixels went in blocks: libpng doing it
// all, its choice among every filter above the fastest level; at that
// level no filter (which it then took, for smaller and faster files, in
// place of the Up filter: the pixels are the same either way).
std::vector<uint8_t> writtenByLibpng(const Image& image, bool alpha, int level) {
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng failed";
        return {};
    }
    png_set_write_fn(png, &bytes, appendTo, noFlush);
    png_set_IHDR(png, info, image.width, image.height, 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, image.iccProfile.data(),
                 static_cast<png_uint_32>(image.iccProfile.size()));
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(image.exif.size()),
                   const_cast<png_bytep>(image.exif.data()));
    png_set_filter(png, PNG_FILTER_TYPE_BASE, level <= 1 ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_compression_level(png, level);
    png_write_info(png, info);
    if (!alpha) {
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, image.pixel(0, y));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

std::vector<Chunk> chunksOf(const std::vector<uint8_t>& png) {
    std::vector<Chunk> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint8_t* chunk = png.data() + at;
        const size_t length = png_get_uint_32(chunk);
        chunks.push_back({std::string(chunk + 4, chunk + 8),
                          std::vector<uint8_t>(chunk + 8, chunk + 8 + length)});
        at += 12 + length;
    }
    return chunks;
}

// Every chunk but the pixels', in order; the pixels' as one place among them.
std::vector<Chunk> around(const std::vector<Chunk>& chunks) {
    std::vector<Chunk> others;
    for (const Chunk& chunk : chunks) {
        if (chunk.type != "IDAT") {
            others.push_back(chunk);
        } else if (others.empty() || others.back().type != "IDAT") {
            others.push_back({"IDAT", {}});
        }
    }
    return others;
}

// The IDAT chunks' data inflated as one zlib stream, which must end, with
// its check value right, exactly where the last chunk does.
std::vector<uint8_t> inflated(const std::vector<Chunk>& chunks, size_t expected) {
    std::vector<uint8_t> stream;
    for (const Chunk& chunk : chunks) {
        if (chunk.type == "IDAT") {
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
        }
    }
    std::vector<uint8_t> out(expected + 1);
    z_stream z{};
    inflateInit(&z);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0U) << "bytes after the stream's end";
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// The picture as FFmpeg's PNG decoder gives it, as RGBA.
std::vector<uint8_t> decodedByFfmpeg(const std::string& path) {
    std::vector<uint8_t> rgba;
    decodeVideo(
        path, [](const OpenClip&) {}, [](const OpenClip&, const AVPacket&) {},
        [&rgba](const OpenClip&, const AVFrame& frame) {
            const bool alpha = frame.format == AV_PIX_FMT_RGBA;
            ASSERT_TRUE(alpha || frame.format == AV_PIX_FMT_RGB24) << frame.format;
            for (int y = 0; y < frame.height; ++y) {
                const uint8_t* row = frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0];
                for (int x = 0; x < frame.width; ++x) {
                    const uint8_t* p = row + static_cast<ptrdiff_t>(x) * (alpha ? 4 : 3);
                    rgba.insert(rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : uint8_t{255}});
                }
            }
        });
    return rgba;
}

struct PngShape {
    const char* name;
    int width;
    int height;
    bool alpha;
    int level;
};

void PrintTo(const PngShape& shape, std::ostream* out) { *out << shape.name; }

class PngBlocks : public testing::TestWithParam<PngShape> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("png-blocks-" + std::to_string(getpid()) + "-" + GetParam().name);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_P(PngBlocks, DecodeToWhatLibpngWroteWithTheSameChunks) {
    const PngShape& shape = GetParam();
    Image image = patterned(shape.width, shape.height, shape.alpha);
    image.iccProfile = minimalIccProfile();
    image.exif = exifBlock({"Blocks", "2024:01:02 03:04:05", 0});
    WriteSettings settings;
    settings.compression = shape.level;
    const ImageView view{image.width, image.height, image.rgba.data(), &image.iccProfile,
                         &image.exif};
    writeImage(path("blocks.png"), view, ImageFormat::Png, settings);
    const std::vector<uint8_t> written = readBytes(path("blocks.png"));
    const std::vector<uint8_t> reference = writtenByLibpng(image, shape.alpha, shape.level);
    writeBytes(path("libpng.png"), reference);

    const std::vector<Chunk> chunks = chunksOf(written);
    const std::vector<Chunk> expected = around(chunksOf(reference));
    const std::vector<Chunk> found = around(chunks);
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].type, expected[i].type) << "chunk " << i;
        EXPECT_EQ(found[i].data, expected[i].data) << found[i].type;
    }

    const size_t rowBytes = static_cast<size_t>(shape.width) * (shape.alpha ? 4 : 3);
    const std::vector<uint8_t> filtered =
        inflated(chunks, static_cast<size_t>(shape.height) * (rowBytes + 1));
    ASSERT_EQ(filtered.size(), static_cast<size_t>(shape.height) * (rowBytes + 1));
    for (int y = 0; y < shape.height; ++y) {
        const uint8_t filter = filtered[y * (rowBytes + 1)];
        ASSERT_TRUE(shape.level > 1 ? filter <= 4 : filter == 0) << "row " << y << ": " << +filter;
    }

    const Image byLibpng = readImage(path("libpng.png"));
    const Image decoded = readImage(path("blocks.png"));
    EXPECT_TRUE(byLibpng.rgba == image.rgba);
    EXPECT_TRUE(decoded.rgba == byLibpng.rgba) << "libpng reads other pixels";
    EXPECT_TRUE(decodedByFfmpeg(path("blocks.png")) == byLibpng.rgba)
        << "FFmpeg reads other pixels";
    EXPECT_EQ(decoded.iccProfile, image.iccProfile);
    EXPECT_EQ(exifOfFile(written), image.exif);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PngBlocks,
    testing::Values(PngShape{"OnePixel", 1, 1, false, 1},
                    PngShape{"OnePixelAdaptive", 1, 1, true, 6},
                    PngShape{"OneRow", 4000, 1, false, 1},
                    PngShape{"OneColumnOverTwoBlocks", 1, rowsPerBlock(1, false) + 1, false, 1},
                    PngShape{"RowsWiderThanABlock", 100000, 3, false, 1},
                    PngShape{"RowsWiderThanABlockWithAlpha", 70000, 2, true, 6},
                    PngShape{"ABlockLessARow", 1000, rowsPerBlock(1000, false) - 1, false, 1},
                    PngShape{"ABlockAndARow", 1000, rowsPerBlock(1000, false) + 1, false, 1},
                    PngShape{"TwoBlocksExactly", 1000, 2 * rowsPerBlock(1000, false), false, 1},
                    PngShape{"AlphaOverThreeBlocks", 777, 2 * rowsPerBlock(777, true) + 1, true, 1},
                    PngShape{"LevelTwo", 1000, 3 * rowsPerBlock(1000, false) + 5, false, 2},
                    PngShape{"FullHd", 1920, 1080, false, 1},
                    PngShape{"FullHdAdaptive", 1920, 1080, false, 6},
                    PngShape{"SmallestWithAlpha", 640, 480, true, 9}),
    [](const testing::TestParamInfo<PngShape>& info) { return std::string(info.param.name); });

}  // namespace
