// WebP and TIFF as the field's libraries make them, read by filter-host and
// rendered through libsepia.so, written by it and read back with those
// libraries; and files made to cost the machine, refused in one line, in
// bounded time and memory.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Odd sides: the last strip and the last tiles end inside the picture.
constexpr int kWidth = 37;
constexpr int kHeight = 23;

// An EXIF block as TIFF data: one IFD with an image description.
Bytes exifBlock() {
    return {'M', 'M', 0, 0x2a, 0, 0,   0,   8,   0, 1, 0x01, 0x0e, 0,
            2,   0,   0, 0,    4, 'c', 'a', 't', 0, 0, 0,    0,    0};
}

Image fromRgba(int width, int height, Bytes rgba) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba = std::move(rgba);
    return image;
}

// What libwebp itself decodes from `webp`: the pixels the host must give.
Image libwebpDecode(const Bytes& webp) {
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

// A stored picture as a viewer shows it by its orientation tag: 6 turns it
// a quarter clockwise, 8 a quarter anticlockwise.
Image shownAs(const Image& stored, int orientation) {
    if (orientation != 6 && orientation != 8) {
        return stored;
    }
    Image shown = fromRgba(stored.height, stored.width, Bytes(stored.rgba.size()));
    for (int y = 0; y < stored.height; ++y) {
        for (int x = 0; x < stored.width; ++x) {
            const int tx = orientation == 6 ? stored.height - 1 - y : y;
            const int ty = orientation == 6 ? x : stored.width - 1 - x;
            std::memcpy(shown.pixel(tx, ty), stored.pixel(x, y), 4);
        }
    }
    return shown;
}

struct Made {
    Bytes bytes;
    Image expected;  // what the host must decode, upright
};

struct InputCase {
    const char* name;
    const char* file;
    std::function<Made()> make;
    bool profile = false;
    bool exif = false;
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

Made webpCase(bool lossless, bool metadata) {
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

Made tiffCase(int bits, int channels, bool tiled, int orientation, bool profile) {
    const Image card = makeTestCard(kWidth, kHeight);
    TiffRecipe recipe;
    recipe.bitsPerSample = bits;
    recipe.channels = channels;
    recipe.tiled = tiled;
    recipe.orientation = orientation;
    if (profile) {
        recipe.iccProfile = minimalIccProfile();
    }
    Made made;
    Bytes stored;
    made.bytes = makeTiff(recipe, kWidth, kHeight, card.rgba.data(), &stored);
    made.expected = shownAs(fromRgba(kWidth, kHeight, std::move(stored)), orientation);
    return made;
}

// What libheif itself decodes from `bytes`.
Image libheifDecode(const Bytes& bytes) {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    Image decoded;
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr)
                .code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                          nullptr)
                .code == heif_error_Ok) {
        int stride = 0;
        const uint8_t* plane =
            heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        decoded.width = heif_image_get_width(image, heif_channel_interleaved);
        decoded.height = heif_image_get_height(image, heif_channel_interleaved);
        for (int y = 0; y < decoded.height; ++y) {
            decoded.rgba.insert(
                decoded.rgba.end(), plane + static_cast<size_t>(y) * stride,
                plane + static_cast<size_t>(y) * stride + static_cast<size_t>(decoded.width) * 4);
        }
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return decoded;
}

// HEIC and AVIF are lossy here: held to libheif's own decoding, exactly.
Made heifCase(bool avif, bool profile) {
    const Image card = makeTestCard(kWidth, kHeight);
    Made made;
    made.bytes =
        makeHeif(avif, kWidth, kHeight, card.rgba.data(), profile ? minimalIccProfile() : Bytes{});
    made.expected = libheifDecode(made.bytes);
    return made;
}

class FormatsTest : public FilterHostTest {};

class FormatInputs : public FormatsTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(FormatInputs, DecodeAsTheirLibraryDoesAndRenderWithinOneStep) {
    const InputCase& c = GetParam();
    const Made made = c.make();
    ASSERT_GT(made.expected.width, 0);
    writeBytes(path(c.file), made.bytes);

    const Image decoded = readImage(path(c.file));
    ASSERT_EQ(decoded.width, made.expected.width);
    ASSERT_EQ(decoded.height, made.expected.height);
    for (size_t i = 0; i < decoded.rgba.size(); ++i) {
        ASSERT_EQ(int{decoded.rgba[i]}, int{made.expected.rgba[i]})
            << "pixel " << i / 4 << " channel " << i % 4;
    }
    EXPECT_EQ(decoded.iccProfile, c.profile ? minimalIccProfile() : Bytes{});
    EXPECT_EQ(decoded.exif, c.exif ? exifBlock() : Bytes{});

    const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, path(c.file), path("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Image output = readImage(path("out.png"));
    ASSERT_EQ(output.width, decoded.width);
    EXPECT_LE(largestSepiaError(decoded, output), kSepiaTolerance);
    EXPECT_EQ(output.iccProfile, decoded.iccProfile) << "the profile travels to the output";
}

INSTANTIATE_TEST_SUITE_P(
    Files, FormatInputs,
    ::testing::Values(
        // Lossy WebP is held to libwebp's own decoding, exactly; how far
        // that is from the card is the encoder's business, not the host's.
        InputCase{"WebpLossy", "lossy.webp", [] { return webpCase(false, false); }},
        InputCase{"WebpLossless", "lossless.webp", [] { return webpCase(true, false); }},
        InputCase{"WebpWithProfileAndExif", "tagged.webp", [] { return webpCase(true, true); },
                  true, true},
        InputCase{"WebpLossyWithProfileAndExif", "tagged-lossy.WEBP",
                  [] { return webpCase(false, true); }, true, true},
        InputCase{"TiffRgb8", "rgb8.tif", [] { return tiffCase(8, 3, false, 0, false); }},
        InputCase{"TiffRgba8", "rgba8.tif", [] { return tiffCase(8, 4, false, 0, false); }},
        InputCase{"TiffGrey8", "grey8.tif", [] { return tiffCase(8, 1, false, 0, false); }},
        InputCase{"TiffGreyAlpha8", "greya8.tif", [] { return tiffCase(8, 2, false, 0, false); }},
        InputCase{"TiffRgb16", "rgb16.tiff", [] { return tiffCase(16, 3, false, 0, false); }},
        InputCase{"TiffRgba16", "rgba16.tif", [] { return tiffCase(16, 4, false, 0, false); }},
        InputCase{"TiffGrey16", "grey16.tif", [] { return tiffCase(16, 1, false, 0, false); }},
        InputCase{"TiffGreyAlpha16Tiled", "greya16.tif",
                  [] { return tiffCase(16, 2, true, 0, false); }},
        InputCase{"TiffRgba8Tiled", "tiled.tif", [] { return tiffCase(8, 4, true, 0, false); }},
        InputCase{"TiffRgb16Tiled", "tiled16.tif", [] { return tiffCase(16, 3, true, 0, false); }},
        InputCase{"TiffOrientation6", "turned6.tif",
                  [] { return tiffCase(8, 3, false, 6, false); }},
        InputCase{"TiffOrientation8Tiled", "turned8.tif",
                  [] { return tiffCase(8, 4, true, 8, false); }},
        InputCase{"TiffWithProfile", "profile.tif", [] { return tiffCase(8, 3, false, 0, true); },
                  true},
        InputCase{"Heic", "photo.heic", [] { return heifCase(false, false); }},
        InputCase{"HeicWithProfile", "profile.heic", [] { return heifCase(false, true); }, true},
        InputCase{"Avif", "photo.avif", [] { return heifCase(true, false); }},
        InputCase{"AvifWithProfile", "profile.avif", [] { return heifCase(true, true); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Premultiplied colours lose precision where alpha is low: undone, they are
// held to one step where alpha is at least a quarter, and the alpha exact.
TEST(AssociatedAlpha, IsUndoneBeforeTheRender) {
    const Image card = makeTestCard(kWidth, kHeight);
    for (const int bits : {8, 16}) {
        TiffRecipe recipe;
        recipe.bitsPerSample = bits;
        recipe.channels = 4;
        recipe.associatedAlpha = true;
        Bytes expected;
        const Bytes tiff = makeTiff(recipe, kWidth, kHeight, card.rgba.data(), &expected);
        const std::string file = ::testing::TempDir() + "/formats-associated-" +
                                 std::to_string(getpid()) + "-" + std::to_string(bits) + ".tif";
        writeBytes(file, tiff);
        const Image decoded = readImage(file);
        std::remove(file.c_str());
        ASSERT_EQ(decoded.rgba.size(), expected.size());
        int worst = 0;
        for (size_t i = 0; i < expected.size(); i += 4) {
            ASSERT_EQ(decoded.rgba[i + 3], expected[i + 3]) << bits << " bits, pixel " << i / 4;
            if (expected[i + 3] >= 64) {
                for (size_t c = 0; c < 3; ++c) {
                    worst = std::max(worst, std::abs(decoded.rgba[i + c] - expected[i + c]));
                }
            }
        }
        EXPECT_LE(worst, 1) << bits << " bits";
    }
}

// --- Writing -------------------------------------------------------------------

// Fields of a TIFF as libtiff reads them.
struct TiffFields {
    uint16_t bits = 0;
    uint16_t samples = 0;
    uint16_t compression = 0;
    Bytes profile;
};

TiffFields tiffFields(const std::string& file) {
    TiffFields fields;
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    if (tiff == nullptr) {
        return fields;
    }
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &fields.bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &fields.samples);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &fields.compression);
    uint32_t size = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) != 0) {
        fields.profile.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    TIFFClose(tiff);
    return fields;
}

// The chunk `name` of a WebP, empty for none.
Bytes webpChunk(const Bytes& webp, const char* name) {
    const WebPData data{webp.data(), webp.size()};
    WebPMux* mux = WebPMuxCreate(&data, 0);
    WebPData chunk{};
    Bytes bytes;
    if (mux != nullptr && WebPMuxGetChunk(mux, name, &chunk) == WEBP_MUX_OK) {
        bytes.assign(chunk.bytes, chunk.bytes + chunk.size);
    }
    WebPMuxDelete(mux);
    return bytes;
}

int webpKind(const Bytes& webp) {  // 1 lossy, 2 lossless
    WebPBitstreamFeatures features{};
    return WebPGetFeatures(webp.data(), webp.size(), &features) == VP8_STATUS_OK ? features.format
                                                                                 : 0;
}

// The test card with a profile and EXIF, as a lossless WebP: what the
// renders below start from.
class FormatOutputs : public FormatsTest {
protected:
    void SetUp() override {
        FormatsTest::SetUp();
        const Made made = webpCase(true, true);
        writeBytes(path("in.webp"), made.bytes);
        input_ = made.expected;
    }

    Image render(const std::string& out, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"render", SEPIA_LIBRARY_PATH, path("in.webp"), path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = runHost(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? readImage(path(out)) : Image{};
    }

    Image input_;
};

TEST_F(FormatOutputs, LosslessWebpKeepsEveryStepAndItsChunks) {
    render("out.webp", {"--lossless"});
    const Bytes written = readBytes(path("out.webp"));
    EXPECT_EQ(webpKind(written), 2);
    const Image decoded = libwebpDecode(written);
    ASSERT_EQ(decoded.width, kWidth);
    EXPECT_LE(largestSepiaError(input_, decoded), kSepiaTolerance);
    EXPECT_EQ(webpChunk(written, "ICCP"), minimalIccProfile());
    EXPECT_EQ(webpChunk(written, "EXIF"), exifBlock());

    render("stripped.webp", {"--lossless", "--strip"});
    const Bytes stripped = readBytes(path("stripped.webp"));
    EXPECT_EQ(webpChunk(stripped, "ICCP"), minimalIccProfile()) << "the profile stays";
    EXPECT_TRUE(webpChunk(stripped, "EXIF").empty());
}

TEST_F(FormatOutputs, LossyWebpTakesTheQualityGiven) {
    render("low.webp", {"--quality", "20"});
    render("high.webp", {"--quality", "98"});
    const Bytes low = readBytes(path("low.webp"));
    const Bytes high = readBytes(path("high.webp"));
    EXPECT_EQ(webpKind(low), 1);
    EXPECT_EQ(webpKind(high), 1);
    EXPECT_LT(low.size(), high.size());
    EXPECT_EQ(webpChunk(high, "ICCP"), minimalIccProfile());
}

TEST_F(FormatOutputs, TiffIsEightBitDeflateWithItsProfileWhateverItsName) {
    for (const std::vector<std::string>& names : {std::vector<std::string>{"out.tif"},
                                                  {"out.TIFF"},
                                                  {"named.picture", "--format", "tiff"}}) {
        const std::string out = names[0];
        const Image read = render(out, {names.begin() + 1, names.end()});
        const TiffFields fields = tiffFields(path(out));
        EXPECT_EQ(fields.bits, 8) << out;
        EXPECT_EQ(fields.samples, 4) << out << ": the card's alpha ramp is kept";
        EXPECT_EQ(fields.compression, COMPRESSION_ADOBE_DEFLATE) << out;
        EXPECT_EQ(fields.profile, minimalIccProfile()) << out;
        EXPECT_LE(largestSepiaError(input_, read), kSepiaTolerance) << out;
    }
}

// A profile over the limit is dropped with one warning and the picture is
// written, in these formats as in PNG and JPEG.
TEST_F(FormatsTest, AProfileOverTheLimitIsDroppedWithOneWarning) {
    std::vector<uint8_t> profile = minimalIccProfile();
    profile.resize(kMaxColourProfileBytes + 1, 0x5a);
    const Image card = makeTestCard(8, 6);
    WebpRecipe webp;
    webp.lossless = true;
    webp.iccProfile = profile;
    writeBytes(path("big.webp"), makeWebp(webp, card.width, card.height, card.rgba.data()));
    TiffRecipe tiff;
    tiff.channels = 4;
    tiff.iccProfile = profile;
    std::vector<uint8_t> unused;
    writeBytes(path("big.tif"), makeTiff(tiff, card.width, card.height, card.rgba.data(), &unused));
    for (const char* in : {"big.webp", "big.tif"}) {
        SCOPED_TRACE(in);
        const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, path(in), path("out.png")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("filter-host: warning: " + path(in) +
                             ": its colour profile is dropped: it is larger than the limit of"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(readImage(path("out.png")).iccProfile.empty());
    }
}

TEST_F(FormatsTest, AnOpaqueTiffIsWrittenWithoutAlpha) {
    writeBytes(path("in.tif"), tiffCase(16, 3, false, 0, false).bytes);
    const ProcessResult r =
        runHost({"render", SEPIA_LIBRARY_PATH, path("in.tif"), path("out.tif")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(tiffFields(path("out.tif")).samples, 3);
    EXPECT_EQ(tiffFields(path("out.tif")).bits, 8) << "16-bit input is written at 8 bits";
}

TEST_F(FormatsTest, AFolderOfOutputsIsNamedByTheFormatAskedFor) {
    writeBytes(path("a.tif"), tiffCase(8, 3, false, 0, false).bytes);
    fs::create_directories(path("out"));
    for (const char* format : {"webp", "tiff"}) {
        const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, path("a.tif"), "--out-dir",
                                         path("out"), "--format", format});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(webpKind(readBytes(path("out/a.webp"))), 1);
    EXPECT_EQ(tiffFields(path("out/a.tif")).bits, 8);
}

TEST_F(FormatsTest, TheTestCardIsWrittenInEveryFormat) {
    for (const char* format : {"webp", "tiff", "jpg"}) {
        const std::string out = path(std::string("card-") + format + ".png");
        const ProcessResult r = runHost({"testcard", out, "--format", format});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(readImage(out).width, 640) << format;
    }
    EXPECT_EQ(webpKind(readBytes(path("card-webp.png"))), 1);
    EXPECT_EQ(tiffFields(path("card-tiff.png")).samples, 4);
    EXPECT_EQ(readBytes(path("card-jpg.png"))[0], 0xff) << "a JPEG";
}

TEST(OutputNames, TheNewExtensionsAndFormatNamesAreTaken) {
    EXPECT_EQ(outputFormatFor("a.webp"), ImageFormat::Webp);
    EXPECT_EQ(outputFormatFor("dir.x/a.WebP"), ImageFormat::Webp);
    EXPECT_EQ(outputFormatFor("a.tif"), ImageFormat::Tiff);
    EXPECT_EQ(outputFormatFor("a.TIFF"), ImageFormat::Tiff);
    EXPECT_EQ(formatFor("a.png", "webp"), ImageFormat::Webp);
    EXPECT_EQ(formatFor("a.png", "tiff"), ImageFormat::Tiff);
    EXPECT_EQ(formatFor("a.webp", ""), ImageFormat::Webp);
    // A format is asked for by a name or by an extension of its own.
    EXPECT_EQ(formatFor("a.png", "jpg"), ImageFormat::Jpeg);
    EXPECT_EQ(formatFor("a.png", "tif"), ImageFormat::Tiff);
    EXPECT_EQ(formatFor("-", ""), ImageFormat::Png);
    try {
        outputFormatFor("a.heic");
        ADD_FAILURE() << "a .heic output is taken";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot write a.heic: unsupported output extension 'heic' (use .png, .jpg, "
                  ".jpeg, .webp, .tif or .tiff)");
    }
}

// --- Hostile files -------------------------------------------------------------

// Before the limits, TIFFs like these made libtiff allocate what their
// byte counts and tile sizes declared, gigabytes; a fast run takes well
// under a second.
constexpr auto kTimeLimit = std::chrono::seconds(20);
constexpr long kPeakLimitKb = 300L * 1024;

void put16(Bytes* out, uint32_t value) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}
void put32(Bytes* out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
};

// A little-endian TIFF of a 16 x 16 RGB picture, uncompressed, in one
// strip of `pixelBytes` bytes at offset 8; `directories` copies of its
// directory, chained, each with `extra` entries changed or added, the last
// pointing at `lastNext`.
Bytes handmadeTiff(const std::vector<Entry>& extra, size_t pixelBytes = 768,
                   uint32_t directories = 1, uint32_t lastNext = 0) {
    std::vector<Entry> entries = {
        {256, 3, 16}, {257, 3, 16}, {258, 3, 8},
        {259, 3, 1},  {262, 3, 2},  {273, 4, 8},
        {277, 3, 3},  {278, 3, 16}, {279, 4, static_cast<uint32_t>(pixelBytes)}};
    for (const Entry& e : extra) {
        bool replaced = false;
        for (Entry& own : entries) {
            if (own.tag == e.tag) {
                own = e;
                replaced = true;
            }
        }
        if (!replaced) {
            entries.push_back(e);
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    Bytes tiff = {'I', 'I', 42, 0};
    const uint32_t first = static_cast<uint32_t>(8 + pixelBytes + (pixelBytes & 1));
    put32(&tiff, first);
    tiff.resize(first, 0x80);
    const uint32_t directorySize = static_cast<uint32_t>(2 + entries.size() * 12 + 4);
    for (uint32_t d = 0; d < directories; ++d) {
        put16(&tiff, static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(&tiff, e.tag);
            put16(&tiff, e.type);
            put32(&tiff, 1);
            if (e.type == 3) {
                put16(&tiff, e.value);
                put16(&tiff, 0);
            } else {
                put32(&tiff, e.value);
            }
        }
        put32(&tiff, d + 1 < directories ? first + (d + 1) * directorySize : lastNext);
    }
    return tiff;
}

Bytes withRiffSize(Bytes webp, uint32_t size) {
    webp[4] = static_cast<uint8_t>(size);
    webp[5] = static_cast<uint8_t>(size >> 8);
    webp[6] = static_cast<uint8_t>(size >> 16);
    webp[7] = static_cast<uint8_t>(size >> 24);
    return webp;
}

// A lossless WebP's VP8X header saying `side` x `side`.
Bytes webpDeclaring(uint32_t side) {
    Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                  'X', 10,  0,   0,   0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0};
    for (int i = 0; i < 3; ++i) {
        webp[24 + i] = static_cast<uint8_t>((side - 1) >> (8 * i));
        webp[27 + i] = static_cast<uint8_t>((side - 1) >> (8 * i));
    }
    webp.resize(4096, 0);
    return withRiffSize(webp, static_cast<uint32_t>(webp.size() - 8));
}

// The start of an ISO media file of `brand`, as HEIC and AVIF files begin,
// with an image extent of `side` x `side` when `side` is not 0.
Bytes isoMedia(const char* brand, uint32_t side = 0) {
    Bytes file(0x18 + 64, 0);
    const std::string box = std::string(
                                "\0\0\0\x18"
                                "ftyp",
                                8) +
                            brand;
    std::copy(box.begin(), box.end(), file.begin());
    if (side != 0) {
        const uint8_t ispe[] = {0,
                                0,
                                0,
                                20,
                                'i',
                                's',
                                'p',
                                'e',
                                0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(side >> 24),
                                static_cast<uint8_t>(side >> 16),
                                static_cast<uint8_t>(side >> 8),
                                static_cast<uint8_t>(side)};
        std::copy(std::begin(ispe), std::end(ispe), file.begin() + 0x18);
        std::copy(std::begin(ispe) + 12, std::end(ispe), file.begin() + 0x18 + 16);
    }
    return file;
}

struct Measured {
    int exitCode = -1;
    std::string err;
    long peakKb = 0;
    Clock::duration elapsed{};
};

class HostileFormats : public FormatsTest {
protected:
    // filter-host rendering `bytes`, its own peak memory from wait4.
    // Empty `bytes`: the file is there already.
    Measured renderMeasured(const Bytes& bytes) const {
        if (!bytes.empty()) {
            writeBytes(path("hostile"), bytes);
        }
        const StartedProcess process =
            startProcess(emulated({FILTER_HOST_PATH, "render", SEPIA_LIBRARY_PATH, path("hostile"),
                                   path("out.png")}),
                         {}, dir_.string());
        Measured run;
        const Clock::time_point start = Clock::now();
        int status = 0;
        rusage usage{};
        while (process.pid > 0 && wait4(process.pid, &status, WNOHANG, &usage) == 0) {
            if (Clock::now() - start > 3 * kTimeLimit) {
                kill(-process.pid, SIGKILL);
                wait4(process.pid, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.elapsed = Clock::now() - start;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakKb = usage.ru_maxrss;
        const Bytes err = readBytes(process.errPath);
        run.err.assign(err.begin(), err.end());
        fs::remove(process.errPath);
        fs::remove(process.outPath);
        return run;
    }

    void expectBounded(const Measured& run) const {
        EXPECT_LT(run.elapsed, kTimeLimit);
        EXPECT_LT(run.peakKb, kPeakLimitKb) << "KB at the peak";
    }
};

struct HostileCase {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileFormatFiles : public HostileFormats,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFormatFiles, AreRefusedInOneLine) {
    const HostileCase& c = GetParam();
    const Measured run = renderMeasured(c.make());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(run.err)) {
        if (line.rfind("filter-host: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    expectBounded(run);
    EXPECT_FALSE(fs::exists(path("out.png")));
}

const std::string kOverBudget = "more than the limit of " + std::to_string(kDefaultMaxPixels);

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFormatFiles,
    ::testing::Values(
        HostileCase{"WebpWhoseRiffSizeLies",
                    [] { return withRiffSize(webpCase(true, false).bytes, 0xfffffff0U); },
                    "its RIFF header declares 4294967288 bytes"},
        HostileCase{"WebpThenJunk",
                    [] {
                        Bytes webp = webpCase(true, false).bytes;
                        webp.resize(webp.size() + (size_t{20} << 20), 0x5a);
                        return webp;
                    },
                    "holds more than its header allows"},
        HostileCase{"WebpCanvasOverTheBudget", [] { return webpDeclaring(16384); },
                    kOverBudget.c_str()},
        HostileCase{"WebpHeaderThenNothing", [] { return webpDeclaring(64); }, "damaged"},
        HostileCase{"TiffHeaderThenJunk",
                    [] {
                        Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
                        tiff.resize(4096, 0xa5);
                        return tiff;
                    },
                    "directory"},
        HostileCase{"TiffDirectoryPastItsEnd",
                    [] {
                        Bytes tiff = {'M', 'M', 0, 42, 0x7f, 0xff, 0xff, 0xf0};
                        tiff.resize(64, 0);
                        return tiff;
                    },
                    "cannot decode image"},
        // 4 GB declared, 100 bytes there.
        HostileCase{"TiffHugeDeclaredStrip",
                    [] {
                        return handmadeTiff({{279, 4, 0xfffffff0U}}, 100);
                    },
                    "strip"},
        HostileCase{"TiffHugeTiles",
                    [] {
                        return handmadeTiff(
                            {{322, 4, 1U << 20}, {323, 4, 1U << 20}, {324, 4, 8}, {325, 4, 768}});
                    },
                    "tiles of 1048576x1048576 pixels do not fit a 16x16 picture"},
        HostileCase{"TiffOverTheBudget",
                    [] {
                        return handmadeTiff({{256, 4, 100000}, {257, 4, 100000}});
                    },
                    kOverBudget.c_str()},
        HostileCase{"TiffPlanesApart",
                    [] {
                        return handmadeTiff({{284, 3, 2}});
                    },
                    "this host reads 8- and 16-bit grey and RGB"},
        HostileCase{"HeicWithoutItsBoxes", [] { return isoMedia("heic"); },
                    "libheif cannot read it: "},
        HostileCase{"AvifWithoutItsBoxes", [] { return isoMedia("avif"); },
                    "libheif cannot read it: "},
        HostileCase{"HeicOverTheBudget", [] { return isoMedia("heic", 100000); },
                    kOverBudget.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// 65536 x 65536 multiplied in 32 bits is 0: the budget passed it, and half
// a gigabyte of file after the header was read before the decoder said no.
TEST_F(HostileFormats, SidesWhoseProductOverflowsAreRefusedBeforeTheBody) {
    writeBytes(path("hostile"), handmadeTiff({{256, 4, 65536}, {257, 4, 65536}}));
    fs::resize_file(path("hostile"), uint64_t{512} << 20);  // sparse: no disk
    const Measured run = renderMeasured({});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(kOverBudget), std::string::npos) << run.err;
    expectBounded(run);
}

// libtiff writes the directory after the pixels: a file is read as far as
// its directory even when that is past the 16 MB a header may take, from a
// pipe as from a file.
TEST_F(FormatsTest, ATiffWhoseDirectoryFollowsItsPixelsIsRead) {
    constexpr uint32_t kSide = 2400;  // 17 MB of RGB before the directory
    writeBytes(path("late.tif"), handmadeTiff({{256, 3, kSide}, {257, 3, kSide}, {278, 3, kSide}},
                                              size_t{kSide} * kSide * 3));
    ASSERT_GT(fs::file_size(path("late.tif")), kPictureMetadataBytes);
    for (const std::string& in : {path("late.tif"), std::string("-")}) {
        const ProcessResult r =
            runHost({"render", SEPIA_LIBRARY_PATH, in, path("out.png")}, {}, path("late.tif"));
        ASSERT_EQ(r.exitCode, 0) << in << ": " << r.err;
        EXPECT_EQ(readImage(path("out.png")).width, static_cast<int>(kSide)) << in;
    }
}

TEST_F(HostileFormats, OnlyTheFirstOfThousandsOfDirectoriesIsRead) {
    for (const uint32_t lastNext : {0U, 8U + 768U}) {  // the last ends, or loops to the first
        const Measured run = renderMeasured(handmadeTiff({}, 768, 20000, lastNext));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        expectBounded(run);
        EXPECT_EQ(readImage(path("out.png")).width, 16);
    }
}

TEST_F(HostileFormats, AnAnimatedWebpIsRefusedByName) {
    // Two frames, assembled as libwebpmux's animation encoder does.
    const Image card = makeTestCard(kWidth, kHeight);
    WebPAnimEncoderOptions options;
    ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(kWidth, kHeight, &options);
    ASSERT_NE(encoder, nullptr);
    WebPConfig config;
    WebPConfigInit(&config);
    for (int frame = 0; frame < 2; ++frame) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = kWidth;
        picture.height = kHeight;
        WebPPictureImportRGBA(&picture, card.rgba.data(), kWidth * 4);
        if (frame == 1) {
            picture.argb[0] ^= 0xffffffU;  // a second frame unlike the first
        }
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config));
        WebPPictureFree(&picture);
    }
    WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
    WebPData animation{};
    ASSERT_TRUE(WebPAnimEncoderAssemble(encoder, &animation));
    const Bytes bytes(animation.bytes, animation.bytes + animation.size);
    WebPDataClear(&animation);
    WebPAnimEncoderDelete(encoder);

    const Measured run = renderMeasured(bytes);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(
        run.err.find("filter-host: cannot decode image " + path("hostile") + ": an animated WebP"),
        std::string::npos)
        << run.err;
    expectBounded(run);
}

}  // namespace
