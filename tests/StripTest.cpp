// Pictures decoded, rendered and encoded in strips through a ring of memory
// shared with a worker of a real plug-in: the file is the one the whole
// picture gives, byte for byte; a plug-in that writes alpha gets an alpha
// channel or the picture back for the whole path; a failure anywhere leaves
// no file and a worker that goes on. What the strips save in memory is
// StripMemoryTest's.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "PictureStrips.h"
#include "SepiaMatrix.h"
#include "SpyLog.h"
#include "Worker.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 63 wide: no RGB row a multiple of 4 bytes, nor the JPEG's 8 or 16; 45
// high: strips of 7 rows make 6 and a last one of 3.
constexpr int kWidth = 63;
constexpr int kHeight = 45;
constexpr int kStripRows = 7;
// Fewer slots than strips: every slot is filled again while the ring turns.
constexpr int kSlots = 3;

// A worker of `plugin`, set up as render sets one up, and ready.
std::unique_ptr<PluginWorker> readyWorker(const char* plugin,
                                          TextureKind kind = TextureKind::Texture2D) {
    WorkerSetup setup;
    setup.plugin = plugin;
    setup.kind = kind;
    auto worker = std::make_unique<PluginWorker>(setup);
    worker->awaitReady();
    return worker;
}

StripPlan planOf(int width, int rows, int slots) {
    return StripPlan{static_cast<size_t>(width) * static_cast<size_t>(rows), slots};
}

// The whole-picture path, as render takes it with --whole: the picture
// decoded into memory shared with the worker, rendered there in one frame,
// and encoded from there, once for each output.
class WholeRender {
public:
    WholeRender(PluginWorker& worker, const EncodedImage& encoded)
        : pixels_(static_cast<size_t>(encoded.width) * encoded.height * 4),
          carried_(decodeImageInto(encoded, pixels_.data())) {
        worker.render(pixels_, 0, carried_.width, carried_.height);
    }

    void write(const std::string& path, ImageFormat format, const WriteSettings& settings) const {
        writeImage(path,
                   ImageView{carried_.width, carried_.height, pixels_.data(), &carried_.iccProfile,
                             &carried_.exif},
                   format, settings);
    }

private:
    SharedBuffer pixels_;
    Image carried_;
};

// Colours for makeJpeg's blocks, `components` a colour, varied from block
// to block.
std::vector<std::vector<uint8_t>> blockColours(size_t count, size_t components) {
    std::vector<std::vector<uint8_t>> colours(count, std::vector<uint8_t>(components));
    uint32_t state = 2463534242U;
    for (std::vector<uint8_t>& colour : colours) {
        for (uint8_t& value : colour) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            value = static_cast<uint8_t>(state >> 24);
        }
    }
    return colours;
}

// An EXIF block as TIFF data, big-endian: the camera's make beside the
// orientation, so that a block is left to carry once the orientation is
// applied.
Bytes exifWithMake() {
    return {
        'M',  'M',  0,   42,  0,   0, 0, 8,               // the directory at 8
        0,    2,                                          // of two entries:
        0x01, 0x0f, 0,   2,   0,   0, 0, 6, 0, 0, 0, 38,  // Make, ASCII, 6 bytes at 38
        0x01, 0x12, 0,   3,   0,   0, 0, 1, 0, 1, 0, 0,   // Orientation, SHORT, 1: upright
        0,    0,    0,   0,                               // and no directory after it
        'S',  't',  'r', 'i', 'p', 0,
    };
}

// A kWidth x kHeight JPEG of 3-pixel blocks, with the EXIF block and a
// colour profile for the output to carry.
Bytes stripJpeg(JpegKind kind) {
    constexpr int kBlock = 3;
    const size_t components = kind == JpegKind::Grey ? 1 : kind == JpegKind::Cmyk ? 4 : 3;
    const Bytes jpeg = makeJpeg(
        kind, blockColours(static_cast<size_t>(kWidth / kBlock) * (kHeight / kBlock), components),
        kWidth / kBlock, kBlock, 0, minimalIccProfile());
    // APP1 "Exif\0\0" right after SOI.
    Bytes marker = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes exif = exifWithMake();
    marker.insert(marker.end(), exif.begin(), exif.end());
    const size_t length = marker.size() + 2;
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(),
               {0xff, 0xe1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), marker.begin(), marker.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

void appendBigEndian(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// A kWidth x kHeight PNG of makePng's pattern, with the EXIF block (an
// eXIf chunk before the pixels) and, in colour, a colour profile.
Bytes stripPng(int colourType, int bitDepth) {
    PngRecipe recipe;
    recipe.colourType = colourType;
    recipe.bitDepth = bitDepth;
    // The profile is an RGB one, which libpng refuses in a grey PNG.
    if (colourType != PNG_COLOR_TYPE_GRAY) {
        recipe.iccProfile = minimalIccProfile();
    }
    Bytes unused;
    const Bytes png = makePng(recipe, kWidth, kHeight, &unused);
    const Bytes exif = exifWithMake();
    Bytes chunk;
    appendBigEndian(chunk, static_cast<uint32_t>(exif.size()));
    chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
    chunk.insert(chunk.end(), exif.begin(), exif.end());
    appendBigEndian(chunk, static_cast<uint32_t>(
                               crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
    // After the signature and IHDR.
    constexpr ptrdiff_t kHeaderEnd = 8 + 25;
    Bytes out(png.begin(), png.begin() + kHeaderEnd);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + kHeaderEnd, png.end());
    return out;
}

// Opaque noise: every row costs its own bytes in the file, so that a file
// cut in the middle is cut in the middle of its rows.
Image noise(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    uint32_t state = 12345;
    for (int i = 0; i < width * height; ++i) {
        for (int c = 0; c < 3; ++c) {
            state = state * 1103515245U + 12345U;
            image.rgba.push_back(static_cast<uint8_t>(state >> 24));
        }
        image.rgba.push_back(255);
    }
    return image;
}

// A kWidth x kHeight TIFF of noise with a colour profile, in makeTiff's
// strips of 5 rows or tiles of 16 x 16: neither lines up with the ring's.
Bytes stripTiff(int bits, int channels, bool tiled) {
    TiffRecipe recipe;
    recipe.bitsPerSample = bits;
    recipe.channels = channels;
    recipe.tiled = tiled;
    recipe.iccProfile = minimalIccProfile();
    Bytes unused;
    return makeTiff(recipe, kWidth, kHeight, noise(kWidth, kHeight).rgba.data(), &unused);
}

Bytes encoded(const Image& image, ImageFormat format, const std::string& scratch) {
    writeImage(scratch, image, format);
    Bytes bytes = readBytes(scratch);
    fs::remove(scratch);
    return bytes;
}

struct Output {
    ImageFormat format;
    const char* extension;
};

const std::vector<Output> kOutputs = {
    {ImageFormat::Png, "png"}, {ImageFormat::Jpeg, "jpg"}, {ImageFormat::Tiff, "tif"}};

// Not what the host writes by default, so that settings left behind on
// the way show.
WriteSettings unusualSettings() {
    WriteSettings settings;
    settings.quality = 77;
    settings.compression = 6;
    return settings;
}

class StripTest : public FilterHostTest {
protected:
    void expectSameFile(const std::string& actual, const std::string& expected) const {
        const Bytes a = readBytes(path(actual));
        const Bytes b = readBytes(path(expected));
        const auto differ = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        EXPECT_TRUE(a == b) << actual << " has " << a.size() << " bytes, " << expected << " "
                            << b.size() << "; the first difference at byte "
                            << (differ.first - a.begin());
    }

    // Nothing in the folder but `kept`: no output, and no temporary file
    // of one (.filter-host-*) left behind.
    void expectOnly(const std::vector<std::string>& kept) const {
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end())
                << "left behind: " << name;
        }
    }
};

struct StripInput {
    const char* name;
    std::function<Bytes()> make;
};

// Every decoder that gives its rows in order, each as the ring takes it:
// a JPEG's rows one scanline at a time (CMYK turned to RGB a row at a time,
// a progressive one from its buffered coefficients), a PNG's expanded,
// scaled from 16 bits and given an alpha of 255 row by row, a TIFF's a
// strip or a band of tiles at a time.
const std::vector<StripInput> kStripInputs = {
    {"colour.jpg", [] { return stripJpeg(JpegKind::Rgb); }},
    {"progressive.jpg", [] { return stripJpeg(JpegKind::Progressive); }},
    {"grey.jpg", [] { return stripJpeg(JpegKind::Grey); }},
    {"cmyk.jpg", [] { return stripJpeg(JpegKind::Cmyk); }},
    {"rgb8.png", [] { return stripPng(PNG_COLOR_TYPE_RGB, 8); }},
    {"rgb16.png", [] { return stripPng(PNG_COLOR_TYPE_RGB, 16); }},
    {"grey4.png", [] { return stripPng(PNG_COLOR_TYPE_GRAY, 4); }},
    {"palette.png", [] { return stripPng(PNG_COLOR_TYPE_PALETTE, 8); }},
    {"rgb8.tif", [] { return stripTiff(8, 3, false); }},
    {"grey16.tif", [] { return stripTiff(16, 1, false); }},
    {"tiled.tif", [] { return stripTiff(8, 3, true); }},
};

// The ring at its edges: strips of one row, one slot (the decoder waits for
// every strip to be written before it starts the next), and one strip for
// the whole picture.
const std::vector<StripPlan> kEdgePlans = {planOf(kWidth, 1, 2), planOf(kWidth, kStripRows, 1),
                                           planOf(kWidth, 2 * kHeight, 4)};

// In strips, through a ring that turns more than twice, and whole, with the
// same settings: the same file, byte for byte, metadata and all, for every
// decoder, every encoder and both texture kinds; and through the ring at
// its edges, the same PNG.
TEST_F(StripTest, StripsWriteTheFileTheWholePictureWrites) {
    const WriteSettings settings = unusualSettings();
    for (const TextureKind kind : {TextureKind::Texture2D, TextureKind::External}) {
        SCOPED_TRACE(kind == TextureKind::Texture2D ? "2D texture" : "external texture");
        const std::unique_ptr<PluginWorker> worker = readyWorker(SEPIA_LIBRARY_PATH, kind);
        for (const StripInput& input : kStripInputs) {
            SCOPED_TRACE(input.name);
            const EncodedImage picture = parseEncodedImage(input.name, input.make());
            ASSERT_EQ(picture.width, kWidth);
            ASSERT_EQ(picture.height, kHeight);
            const Image header = decodeHeader(picture);
            const WholeRender whole(*worker, picture);
            for (const Output& output : kOutputs) {
                SCOPED_TRACE(output.extension);
                const std::string strips = std::string("strips.") + output.extension;
                const std::string expected = std::string("whole.") + output.extension;
                ASSERT_TRUE(rendersInStrips(picture, path(strips), output.format));
                whole.write(path(expected), output.format, settings);
                EXPECT_EQ(renderInStrips(*worker, picture, header, path(strips), output.format,
                                         settings, planOf(kWidth, kStripRows, kSlots)),
                          StripOutcome::Written);
                expectSameFile(strips, expected);
            }
            for (const StripPlan& plan : kEdgePlans) {
                SCOPED_TRACE(std::to_string(plan.stripPixels / kWidth) + " rows a strip, " +
                             std::to_string(plan.slots) + " slots");
                EXPECT_EQ(renderInStrips(*worker, picture, header, path("edge.png"),
                                         ImageFormat::Png, settings, plan),
                          StripOutcome::Written);
                expectSameFile("edge.png", "whole.png");
            }
        }
    }
}

// The spy plug-in's draws so far, from its log: `arg` is a draw's width,
// `mark` the alpha it writes.
std::vector<SpyCall> drawsIn(const std::string& log) { return spyDraws(readSpyLog(log)); }

// SPY_LOG for the workers forked while it lives.
class SpyLog {
public:
    explicit SpyLog(const std::string& path) { setenv("SPY_LOG", path.c_str(), 1); }
    ~SpyLog() { unsetenv("SPY_LOG"); }
    SpyLog(const SpyLog&) = delete;
    SpyLog& operator=(const SpyLog&) = delete;
};

struct AlphaCase {
    const char* output;
    ImageFormat format;
    int slots;
    StripOutcome outcome;
};

// The spy passes colours through and writes its draw's number into alpha,
// so that every strip of its output is translucent, each with its own
// alpha. Where the ring holds every strip, the picture is encoded again
// with an alpha channel from the strips as they were rendered, one draw
// each; where it does not, nothing is written and the caller renders the
// picture whole, with the worker free for it. JPEG keeps no alpha: its
// strips are written as they come, whatever their alpha.
TEST_F(StripTest, AlphaFromThePlugInIsKeptOrSendsThePictureWhole) {
    constexpr int kSpyWidth = 20;
    constexpr int kSpyHeight = 30;
    constexpr int kStrips = 5;  // of 6 rows: 7 at most, the picture cut evenly
    const SpyLog log(path("spy.log"));
    const std::unique_ptr<PluginWorker> worker = readyWorker(SPY_PLUGIN_PATH);
    PngRecipe recipe;
    recipe.colourType = PNG_COLOR_TYPE_RGB;
    Bytes colours;
    const EncodedImage picture =
        parseEncodedImage("spy.png", makePng(recipe, kSpyWidth, kSpyHeight, &colours));
    const Image header = decodeHeader(picture);
    const WriteSettings settings;

    for (const AlphaCase& c : {
             AlphaCase{"whole.png", ImageFormat::Png, kStrips - 1, StripOutcome::NeedsWholePicture},
             AlphaCase{"kept.png", ImageFormat::Png, kStrips, StripOutcome::Written},
             AlphaCase{"kept.tif", ImageFormat::Tiff, kStrips, StripOutcome::Written},
             AlphaCase{"opaque.jpg", ImageFormat::Jpeg, kStrips - 2, StripOutcome::Written},
         }) {
        SCOPED_TRACE(c.output);
        const size_t drawn = drawsIn(path("spy.log")).size();
        ASSERT_TRUE(rendersInStrips(picture, path(c.output), c.format));
        EXPECT_EQ(renderInStrips(*worker, picture, header, path(c.output), c.format, settings,
                                 planOf(kSpyWidth, kStripRows, c.slots)),
                  c.outcome);
        const std::vector<SpyCall> all = drawsIn(path("spy.log"));
        const std::vector<SpyCall> draws(all.begin() + static_cast<ptrdiff_t>(drawn), all.end());
        if (c.outcome == StripOutcome::NeedsWholePicture) {
            expectOnly({"spy.log"});
            continue;
        }
        ASSERT_EQ(draws.size(), static_cast<size_t>(kStrips)) << "one draw a strip";
        if (c.format == ImageFormat::Jpeg) {
            // The alpha the whole picture gets differs, and is dropped alike.
            WholeRender(*worker, picture).write(path("whole.jpg"), c.format, settings);
            expectSameFile(c.output, "whole.jpg");
            fs::remove(path("whole.jpg"));
            continue;
        }
        const Image written = readImage(path(c.output));
        ASSERT_EQ(written.width, kSpyWidth);
        ASSERT_EQ(written.height, kSpyHeight);
        for (int y = 0; y < kSpyHeight; ++y) {
            const SpyCall& draw =
                draws[static_cast<size_t>(y / balancedRows(kSpyHeight, kStripRows))];
            EXPECT_EQ(draw.arg, kSpyWidth);
            for (int x = 0; x < kSpyWidth; ++x) {
                const uint8_t* in = &colours[(static_cast<size_t>(y) * kSpyWidth + x) * 4];
                const Rgba expected{in[0], in[1], in[2], static_cast<uint8_t>(draw.mark)};
                ASSERT_EQ(at(written, x, y), expected) << "pixel " << x << "," << y;
            }
        }
    }
}

// A plug-in that crashes after its alpha sent the picture back to the whole
// path is named with its crash, as render says it: in a strip still with
// the worker when the ring stopped, or in the whole render that follows;
// never as a worker found gone afterwards.
TEST_F(StripTest, ACrashAfterAlphaIsTheReasonGiven) {
    const SpyLog log(path("spy.log"));
    PngRecipe recipe;
    recipe.colourType = PNG_COLOR_TYPE_RGB;
    Bytes colours;
    const EncodedImage picture = parseEncodedImage("spy.png", makePng(recipe, 20, 30, &colours));
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        setenv("SPY_CRASH_ON_DRAW", "2", 1);
        const std::unique_ptr<PluginWorker> worker = readyWorker(SPY_PLUGIN_PATH);
        unsetenv("SPY_CRASH_ON_DRAW");
        try {
            // Five strips and two slots: the first strip's alpha stops the
            // ring, the second is drawn in it or in the whole render.
            if (renderInStrips(*worker, picture, decodeHeader(picture), path("out.png"),
                               ImageFormat::Png, WriteSettings{},
                               planOf(20, kStripRows, 2)) == StripOutcome::NeedsWholePicture) {
                const WholeRender whole(*worker, picture);
            }
            ADD_FAILURE() << "the crash was not seen";
        } catch (const HostError& error) {
            EXPECT_NE(std::string(error.what()).find("crashed in draw(20, "), std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(worker->alive());
        expectOnly({"spy.log"});
    }
}

// A file cut short in the middle of its pixels fails in the decoder while
// strips above the cut are rendered and written already: the decoder's
// reason, no output and no temporary file, and a worker with no frame left
// over, which renders the next picture as the whole path does.
TEST_F(StripTest, ACutPictureLeavesNoFileAndTheWorkerGoesOn) {
    constexpr int kNoiseWidth = 64;
    constexpr int kNoiseHeight = 96;  // 12 strips of 8 rows
    const Image picture = noise(kNoiseWidth, kNoiseHeight);
    const StripPlan plan = planOf(kNoiseWidth, 8, kSlots);
    const std::unique_ptr<PluginWorker> worker = readyWorker(SEPIA_LIBRARY_PATH);
    const WriteSettings settings;
    for (const Output& input :
         {Output{ImageFormat::Png, "png"}, Output{ImageFormat::Jpeg, "jpg"}}) {
        SCOPED_TRACE(input.extension);
        const Bytes whole = encoded(picture, input.format, path("scratch"));
        // Cut at three fifths: the header whole, most strips not.
        const Bytes cut(whole.begin(),
                        whole.begin() + static_cast<ptrdiff_t>(whole.size() * 3 / 5));
        const EncodedImage damaged = parseEncodedImage("cut", cut);
        ASSERT_TRUE(rendersInStrips(damaged, path("out.png"), ImageFormat::Png));
        try {
            renderInStrips(*worker, damaged, decodeHeader(damaged), path("out.png"),
                           ImageFormat::Png, settings, plan);
            ADD_FAILURE() << "a cut file was written";
        } catch (const HostError& error) {
            EXPECT_EQ(std::string(error.what()), "cannot decode image cut: truncated");
        }
        expectOnly({});

        const EncodedImage good = parseEncodedImage("good", whole);
        EXPECT_EQ(renderInStrips(*worker, good, decodeHeader(good), path("strips.png"),
                                 ImageFormat::Png, settings, plan),
                  StripOutcome::Written);
        WholeRender(*worker, good).write(path("whole.png"), ImageFormat::Png, settings);
        expectSameFile("strips.png", "whole.png");
        fs::remove(path("strips.png"));
        fs::remove(path("whole.png"));
    }
}

// A plug-in that crashes in draw, with the decoder waiting for a slot and
// the encoder for a strip: one error that names the picture, the plug-in
// and the step, and no file.
TEST_F(StripTest, APlugInCrashingInDrawIsNamedAndLeavesNoFile) {
    constexpr int kCrashingWidth = 13;  // the width the plug-in crashes on
    PngRecipe recipe;
    recipe.colourType = PNG_COLOR_TYPE_RGB;
    Bytes colours;
    const EncodedImage picture =
        parseEncodedImage("narrow.png", makePng(recipe, kCrashingWidth, kHeight, &colours));
    const std::unique_ptr<PluginWorker> worker = readyWorker(HOSTILE_CRASH_ON_WIDTH_PATH);
    try {
        renderInStrips(*worker, picture, decodeHeader(picture), path("out.png"), ImageFormat::Png,
                       WriteSettings{}, planOf(kCrashingWidth, kStripRows, kSlots));
        ADD_FAILURE() << "the crash was not seen";
    } catch (const HostError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("cannot render narrow.png: plug-in " HOSTILE_CRASH_ON_WIDTH_PATH
                                " crashed in draw(13, 7) with SIGSEGV",
                                0),
                  0U)
            << message;
    }
    EXPECT_FALSE(worker->alive());
    expectOnly({});
}

}  // namespace
