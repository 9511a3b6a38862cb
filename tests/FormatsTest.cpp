// WebP, TIFF, HEIC and AVIF as the field's libraries make them, read by
// filter-host and rendered through libsepia.so, written by it and read back
// with those libraries. Files in these formats made to cost the machine are
// in HostileFormatsTest.cpp.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "FormatsFixture.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;
using namespace formats;

// A stored picture as a viewer shows it by its orientation tag: 6 turns it
// a quarter clockwise, 8 a quarter anticlockwise.
Image shownAs(const Image& stored, int orientation) {
    // Orientations other than 6 and 8 hand the picture back as stored, which is what the cases
    // that pass 0 rely on. A case with another turning or mirroring tag needs its own mapping
    // below first.
    if (orientation != 6 && orientation != 8) {
        return stored;
    }
    // A quarter turn swaps width and height, and the byte count stays the same, so the buffer is
    // sized from the stored one.
    Image shown = fromRgba(stored.height, stored.width, Bytes(stored.rgba.size()));
    for (int y = 0; y < stored.height; ++y) {
        for (int x = 0; x < stored.width; ++x) {
            // Worked on a stored picture 3 wide and 2 high: its top left pixel (0, 0) goes to (1,
            // 0), the top right of the 2 by 3 result, for orientation 6, and to (0, 2), the bottom
            // left, for orientation 8.
            const int tx = orientation == 6 ? stored.height - 1 - y : y;
            const int ty = orientation == 6 ? x : stored.width - 1 - x;
            std::memcpy(shown.pixel(tx, ty), stored.pixel(x, y), 4);
        }
    }
    return shown;
}

// One input of the parameterised test. `make` is a function so that no picture is encoded while
// the cases are registered, only when a test runs. `profile` and `exif` say what the decoded
// picture has to carry; left false, the test demands that it carries none.
struct InputCase {
    const char* name;
    const char* file;
    std::function<Made()> make;
    bool profile = false;
    bool exif = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a case would be shown as the raw bytes of the struct.
void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

// The expected pixels are those makeTiff hands back through `stored`, not the card's own, because
// a grey layout or one without alpha cannot hold all of the card. That is what lets the test
// compare exactly for each layout.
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
    // `stored` is in the order of the file, so it is turned here to match a decoder that applies
    // the tag: with orientation 6 or 8 the expected picture is kHeight wide and kWidth high.
    made.expected = shownAs(fromRgba(kWidth, kHeight, std::move(stored)), orientation);
    return made;
}

// What libheif itself decodes from `bytes`.
Image libheifDecode(const Bytes& bytes) {
    // The handle and the image start as null because the releases at the end run whichever step
    // failed. The caller tells a failure by the size: the test requires a width above 0 before it
    // compares anything.
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    Image decoded;
    // The context reads straight from `bytes` without a copy, so the buffer has to outlive it; the
    // context is freed before this function returns. The && chain stops at the first error, so no
    // step works on a handle that was not made.
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr)
                .code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                          nullptr)
                .code == heif_error_Ok) {
        // Rows may be padded, so they are copied one at a time and only width * 4 bytes of each.
        // With a width of 10 and a stride of 48, row 2 starts at byte 96 and gives 40 bytes; one
        // copy of the whole plane would take the padding for pixels.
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
    // Only size and pixels come back from libheifDecode. Whether a profile is expected is told by
    // InputCase::profile, which must agree with the `profile` given here.
    made.expected = libheifDecode(made.bytes);
    return made;
}

// FormatsTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test base.
class FormatInputs : public FormatsTest, public ::testing::WithParamInterface<InputCase> {};

// Works in two stages: readImage in this process has to match the expected pixels exactly, then
// the host renders the same file and its output is measured against that decoded picture. A wrong
// decode therefore stops the test before the render is judged.
TEST_P(FormatInputs, DecodeAsTheirLibraryDoesAndRenderWithinOneStep) {
    const InputCase& c = GetParam();
    const Made made = c.make();
    ASSERT_GT(made.expected.width, 0);
    writeBytes(path(c.file), made.bytes);

    const Image decoded = readImage(path(c.file));
    ASSERT_EQ(decoded.width, made.expected.width);
    ASSERT_EQ(decoded.height, made.expected.height);
    // The sizes were just found equal, so one index serves both buffers. int{} makes a failure
    // print numbers instead of characters; index 13, for example, is reported as pixel 3, channel
    // 1.
    for (size_t i = 0; i < decoded.rgba.size(); ++i) {
        ASSERT_EQ(int{decoded.rgba[i]}, int{made.expected.rgba[i]})
            << "pixel " << i / 4 << " channel " << i % 4;
    }
    // Compared for equality in both directions: a profile lost fails, and so does one that appears
    // where the case has none.
    EXPECT_EQ(decoded.iccProfile, c.profile ? minimalIccProfile() : Bytes{});
    EXPECT_EQ(decoded.exif, c.exif ? exifBlock() : Bytes{});

    // The output is a PNG, which is lossless, so the tolerance below covers the rendering alone
    // and not an encoder's loss.
    const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, path(c.file), path("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Image output = readImage(path("out.png"));
    ASSERT_EQ(output.width, decoded.width);
    EXPECT_LE(largestSepiaError(decoded, output), kSepiaTolerance);
    EXPECT_EQ(output.iccProfile, decoded.iccProfile) << "the profile travels to the output";
}

// The values after each lambda are `profile` and `exif` and must match what its `make` puts in the
// file. The arguments of tiffCase are bits, channels, tiled, orientation and profile. The last
// lambda turns the case name into the test name, so names must be unique and made of letters and
// digits.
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
        // This test has no fixture and so no folder of its own: the process id keeps runs side by
        // side apart, and the bit depth keeps the two rounds apart.
        const std::string file = ::testing::TempDir() + "/formats-associated-" +
                                 std::to_string(getpid()) + "-" + std::to_string(bits) + ".tif";
        writeBytes(file, tiff);
        const Image decoded = readImage(file);
        // Removed before the first assertion, since a failed ASSERT returns at once and would
        // leave the file behind.
        std::remove(file.c_str());
        ASSERT_EQ(decoded.rgba.size(), expected.size());
        int worst = 0;
        for (size_t i = 0; i < expected.size(); i += 4) {
            ASSERT_EQ(decoded.rgba[i + 3], expected[i + 3]) << bits << " bits, pixel " << i / 4;
            // At alpha 8 one 8-bit step of a premultiplied colour stands for 255 / 8, about 32
            // steps of the colour once undone; at alpha 64 it stands for about 4. Colours below 64
            // are left out for that reason, while alpha is checked at every pixel.
            if (expected[i + 3] >= 64) {
                for (size_t c = 0; c < 3; ++c) {
                    // The bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and
                    // counts as 2 instead of wrapping round.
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
    // The zeros stay when the file cannot be opened or a tag is absent, so the caller's comparison
    // fails instead of reading an unset value.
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
    // TIFFGetField takes variable arguments, so the compiler does not check these pointers: their
    // types must be the ones libtiff writes for each tag, uint16_t for these three and a uint32_t
    // count with a pointer for the profile.
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &fields.bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &fields.samples);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &fields.compression);
    uint32_t size = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) != 0) {
        // The profile's memory belongs to libtiff and goes with TIFFClose, so it is copied out
        // first.
        fields.profile.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    TIFFClose(tiff);
    return fields;
}

// The chunk `name` of a WebP, empty for none.
Bytes webpChunk(const Bytes& webp, const char* name) {
    const WebPData data{webp.data(), webp.size()};
    // The 0 asks for no copy: the mux, and the chunk found through it, point into `webp`. The
    // chunk is copied into `bytes` before the mux is deleted.
    WebPMux* mux = WebPMuxCreate(&data, 0);
    WebPData chunk{};
    Bytes bytes;
    if (mux != nullptr && WebPMuxGetChunk(mux, name, &chunk) == WEBP_MUX_OK) {
        bytes.assign(chunk.bytes, chunk.bytes + chunk.size);
    }
    WebPMuxDelete(mux);
    return bytes;
}

// Gives 0 when the bytes do not parse as a WebP, so a file of another format fails a comparison
// with 1 or 2.
int webpKind(const Bytes& webp) {  // 1 lossy, 2 lossless
    WebPBitstreamFeatures features{};
    return WebPGetFeatures(webp.data(), webp.size(), &features) == VP8_STATUS_OK ? features.format
                                                                                 : 0;
}

// The test card with a profile and EXIF, as a lossless WebP: what the
// renders below start from.
class FormatOutputs : public FormatsTest {
protected:
    // This override replaces the base's SetUp, which therefore has to be called by hand. `input_`
    // keeps the picture expected of in.webp, the reference the outputs are measured against.
    void SetUp() override {
        FormatsTest::SetUp();
        const Made made = webpCase(true, true);
        writeBytes(path("in.webp"), made.bytes);
        input_ = made.expected;
    }

    // `extra` holds options that follow the two paths. The exit code is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value; after a failure an empty
    // Image is returned and no output is read.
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
    // Decoded by libwebp and not by the host's reader, so a mistake shared by the host's writer
    // and reader cannot cancel itself out.
    const Image decoded = libwebpDecode(written);
    ASSERT_EQ(decoded.width, kWidth);
    EXPECT_LE(largestSepiaError(input_, decoded), kSepiaTolerance);
    EXPECT_EQ(webpChunk(written, "ICCP"), minimalIccProfile());
    EXPECT_EQ(webpChunk(written, "EXIF"), exifBlock());

    // The same render with --strip shows the difference between the two chunks: EXIF goes, while
    // the colour profile stays because the pixel values are read by it.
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
    // Only the order of the sizes is checked, as exact sizes depend on the encoder. Both files
    // come from the same input, so the quality is all that differs.
    EXPECT_LT(low.size(), high.size());
    EXPECT_EQ(webpChunk(high, "ICCP"), minimalIccProfile());
}

TEST_F(FormatOutputs, TiffIsEightBitDeflateWithItsProfileWhateverItsName) {
    // The first word of each row is the output's name and the rest are options, none for the first
    // two rows. The third name has an extension that tells no format, so --format alone decides.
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
    // One byte over the limit, the smallest size that has to be dropped. The start is still the
    // minimal profile, and the rest is filler.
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
        // Dropping the profile is a warning, not a failure: the exit code stays 0 and the output
        // is checked to have no profile.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("filter-host: warning: " + path(in) +
                             ": its colour profile is dropped: it is larger than the limit of"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(readImage(path("out.png")).iccProfile.empty());
    }
}

TEST_F(FormatsTest, AnOpaqueTiffIsWrittenWithoutAlpha) {
    // Only the file's bytes are used here. It has three samples and so no alpha; the card with its
    // alpha ramp gives four in the FormatOutputs test.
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
    // Both rounds write to the same folder: a.tif becomes a.webp and then a.tif, so neither output
    // replaces the other, and the input lies outside that folder.
    for (const char* format : {"webp", "tiff"}) {
        const ProcessResult r = runHost({"render", SEPIA_LIBRARY_PATH, path("a.tif"), "--out-dir",
                                         path("out"), "--format", format});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Kind 1 shows that WebP is written lossy when --lossless is not given.
    EXPECT_EQ(webpKind(readBytes(path("out/a.webp"))), 1);
    EXPECT_EQ(tiffFields(path("out/a.tif")).bits, 8);
}

TEST_F(FormatsTest, TheTestCardIsWrittenInEveryFormat) {
    for (const char* format : {"webp", "tiff", "jpg"}) {
        // Each name ends in .png whatever the format, so the checks below prove that --format wins
        // over the extension and that readImage goes by the content.
        const std::string out = path(std::string("card-") + format + ".png");
        const ProcessResult r = runHost({"testcard", out, "--format", format});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(readImage(out).width, 640) << format;
    }
    EXPECT_EQ(webpKind(readBytes(path("card-webp.png"))), 1);
    EXPECT_EQ(tiffFields(path("card-tiff.png")).samples, 4);
    // A JPEG starts with the byte 0xff, a PNG with 0x89, so the first byte is enough to tell them
    // apart.
    EXPECT_EQ(readBytes(path("card-jpg.png"))[0], 0xff) << "a JPEG";
}

TEST(OutputNames, TheNewExtensionsAndFormatNamesAreTaken) {
    EXPECT_EQ(outputFormatFor("a.webp"), ImageFormat::Webp);
    // The dot in the folder's name is not taken for the start of the extension, and the case of
    // the letters does not matter.
    EXPECT_EQ(outputFormatFor("dir.x/a.WebP"), ImageFormat::Webp);
    EXPECT_EQ(outputFormatFor("a.tif"), ImageFormat::Tiff);
    EXPECT_EQ(outputFormatFor("a.TIFF"), ImageFormat::Tiff);
    // A format asked for wins over the extension; an empty one, as two lines further down, leaves
    // the choice to the extension.
    EXPECT_EQ(formatFor("a.png", "webp"), ImageFormat::Webp);
    EXPECT_EQ(formatFor("a.png", "tiff"), ImageFormat::Tiff);
    EXPECT_EQ(formatFor("a.webp", ""), ImageFormat::Webp);
    // A format is asked for by a name or by an extension of its own.
    EXPECT_EQ(formatFor("a.png", "jpg"), ImageFormat::Jpeg);
    EXPECT_EQ(formatFor("a.png", "tif"), ImageFormat::Tiff);
    // "-" has no extension to go by, and with no format asked for the result is PNG.
    EXPECT_EQ(formatFor("-", ""), ImageFormat::Png);
    try {
        // HEIC is read but not written. The message is held word for word, list of extensions
        // included, so adding a writable format means changing this text too.
        outputFormatFor("a.heic");
        ADD_FAILURE() << "a .heic output is taken";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot write a.heic: unsupported output extension 'heic' (use .png, .jpg, "
                  ".jpeg, .webp, .tif or .tiff)");
    }
}

}  // namespace
