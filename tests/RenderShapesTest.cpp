// Filters that are not colour filters through `render`: a picture large
// enough to go in strips must come out as the filter gives it whole, for a
// filter that uses a pixel's place or its neighbours as much as for one that
// does not; the probe that decides tells them apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCompare.h"
#include "Renderer.h"
#include "ShapedFilters.h"
#include "Worker.h"

namespace {

// Past the million pixels of one strip, by one column: two strips, and
// without evening them out a second strip of one row.
constexpr int kWidth = 1025;
constexpr int kHeight = 1024;
// Steps of 8-bit rounding between GL's float arithmetic and the CPU's.
constexpr int kTolerance = 1;

// `actual` against the reference pixels of a picture of its size.
ImageDifference againstReference(const Image& actual, std::vector<uint8_t> expected) {
    Image reference;
    reference.width = actual.width;
    reference.height = actual.height;
    reference.rgba = std::move(expected);
    return compareImages(reference, actual, kTolerance);
}

class RenderShapesTest : public FilterHostTest {
protected:
    // A PNG of opaque noise, written by the host's own encoder.
    std::vector<uint8_t> writeNoise(const std::string& name, int width, int height) const {
        Image picture;
        picture.width = width;
        picture.height = height;
        picture.rgba = opaqueNoise(width, height, 7);
        writeImage(path(name), picture, ImageFormat::Png);
        return picture.rgba;
    }
};

struct ShapeCase {
    const char* plugin;
    Shape shape;
    bool pixelLocal;
};

const ShapeCase kShapes[] = {
    {SHAPED_TINT_PATH, Shape::Tint, true},
    {SHAPED_VIGNETTE_PATH, Shape::Vignette, false},
    {SHAPED_BLUR_PATH, Shape::Blur, false},
};

// Each filter's render of a picture of two strips, PNG and JPEG out, is its
// whole-frame output; --verbose says what the probe found.
TEST_F(RenderShapesTest, APictureInStripsIsTheFiltersWholeOutput) {
    const std::vector<uint8_t> input = writeNoise("noise.png", kWidth, kHeight);
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.plugin);
        const std::vector<uint8_t> expected = shapedReference(c.shape, kWidth, kHeight, input);
        const ProcessResult r =
            runHost({"render", "--verbose", c.plugin, path("noise.png"), path("out.png")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string verdict = c.pixelLocal ? ": pixel-local, probed in" : ": not pixel-local";
        EXPECT_NE(r.err.find(verdict), std::string::npos) << r.err;
        const Image out = readImage(path("out.png"));
        ASSERT_EQ(out.width, kWidth);
        ASSERT_EQ(out.height, kHeight);
        const ImageDifference difference = againstReference(out, expected);
        EXPECT_LE(difference.largest, kTolerance)
            << describeDifference(difference, kTolerance) << " at " << difference.largestX << ","
            << difference.largestY << " of " << kWidth << "x" << kHeight;
    }
}

// What the probe finds for each kind of filter, through the worker every
// front end uses; a worker set up for whole frames never claims pieces.
TEST_F(RenderShapesTest, TheProbeTellsColourFiltersFromTheOthers) {
    const struct {
        const char* plugin;
        bool pixelLocal;
    } cases[] = {
        {SEPIA_LIBRARY_PATH, true},        {SHAPED_TINT_PATH, true},
        {SHAPED_HEIGHT_STEP_PATH, true},   {SHAPED_VIGNETTE_PATH, false},
        {SHAPED_BLUR_PATH, false},         {SHAPED_FIXED_BLUR_PATH, false},
        {CHECKED_FRAME_COUNT_PATH, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        WorkerSetup setup;
        setup.plugin = c.plugin;
        setup.piecePixels = size_t{1} << 22;
        PluginWorker worker(setup);
        worker.awaitReady();
        EXPECT_EQ(worker.pixelLocal(), c.pixelLocal) << worker.localityNote();
        worker.finish();

        setup.piecePixels = 0;
        PluginWorker whole(setup);
        whole.awaitReady();
        EXPECT_FALSE(whole.pixelLocal()) << whole.localityNote();
        whole.finish();
    }
}

// A filter that divides by height - 1 in draw renders a picture whose
// height leaves one row over a strip's: strips are evened out, so no frame
// of one row reaches it.
TEST_F(RenderShapesTest, NoStripIsAFrameOfOneRow) {
    const std::vector<uint8_t> input = writeNoise("noise.png", kWidth, kHeight);
    const ProcessResult r =
        runHost({"render", SHAPED_HEIGHT_STEP_PATH, path("noise.png"), path("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Image out = readImage(path("out.png"));
    ASSERT_EQ(out.width, kWidth);
    ASSERT_EQ(out.height, kHeight);
    const std::vector<uint8_t> expected = shapedReference(Shape::Tint, kWidth, kHeight, input);
    EXPECT_LE(againstReference(out, expected).largest, kTolerance);
    for (const int height : {1, 2, 3, 1023, 1024, 1025, 4097, 20000}) {
        for (const int most : {1, 2, 7, 1023, 4096}) {
            const int rows = balancedRows(height, most);
            const int pieces = (height + rows - 1) / rows;
            const int last = height - (pieces - 1) * rows;
            EXPECT_LE(rows, most) << height << " rows, " << most << " at most";
            EXPECT_EQ(pieces, (height + most - 1) / most) << height << " rows, " << most;
            EXPECT_GT(last, rows - pieces) << height << " rows, " << most;
        }
    }
}

// A plug-in that crashes in the probe fails the picture with one line that
// says what the host was finding out, and nothing is written.
TEST_F(RenderShapesTest, ACrashInTheProbeIsNamedAndLeavesNoFile) {
    writeNoise("noise.png", kWidth, kHeight);
    const ProcessResult r = runHost({"render", SPY_PLUGIN_PATH, path("noise.png"), path("out.png")},
                                    {"SPY_LOG=" + path("spy.log"), "SPY_CRASH_ON_DRAW=2"});
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<std::string> lines = hostLines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    EXPECT_EQ(lines[0].rfind("filter-host: cannot render " + path("noise.png") +
                                 ": probing whether the plug-in may draw it in strips (a frame "
                                 "of noise whole and in pieces): plug-in " SPY_PLUGIN_PATH
                                 " crashed in draw(",
                             0),
              0U)
        << lines[0];
    EXPECT_FALSE(std::filesystem::exists(path("out.png")));
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".filter-host", 0), std::string::npos)
            << entry.path();
    }
}

// A probe whose draw is refused fails its picture and leaves the worker as
// it was: the next picture that needs the probe tries it again and is told
// the same, never that the worker answered out of turn.
TEST_F(RenderShapesTest, AFailedProbeIsTriedAgainForTheNextPicture) {
    writeNoise("a.png", kWidth, kHeight);
    writeNoise("b.png", kWidth, kHeight);
    // Its draw answers -6 (and it writes into every pipe it finds).
    const ProcessResult r = runHost({"render", CHECKED_FORGE_PATH, path("a.png"), path("b.png"),
                                     "--out-dir", path("out"), "--jobs", "1"});
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<std::string> lines = hostLines(r.err);
    ASSERT_EQ(lines.size(), 3U) << r.err;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i], "filter-host: [" + std::to_string(i + 1) + "/2] cannot render " +
                                path(i == 0 ? "a.png" : "b.png") +
                                ": probing whether the plug-in may draw it in strips (a frame of "
                                "noise whole and in pieces): the plug-in's draw returned -6");
    }
    EXPECT_EQ(lines[2].rfind("2 pictures: 0 written, 2 failed", 0), 0U) << lines[2];
}

// A picture past GL's side through a filter that is not pixel-local cannot
// go in strips nor whole: one line that says why, and no file. With
// --strips the user takes it on their word, and it renders.
TEST_F(RenderShapesTest, APictureTooLargeToGoWholeIsRefusedWithTheReason) {
    WorkerSetup setup;
    setup.plugin = SEPIA_LIBRARY_PATH;
    PluginWorker probe(setup);
    probe.awaitReady();
    const int limit = probe.maxSide();
    probe.finish();
    writeNoise("wide.png", limit + 1, 2);

    const ProcessResult refused =
        runHost({"render", SHAPED_VIGNETTE_PATH, path("wide.png"), path("out.png")});
    EXPECT_EQ(refused.exitCode, 1);
    const std::vector<std::string> lines = hostLines(refused.err);
    ASSERT_EQ(lines.size(), 1U) << refused.err;
    EXPECT_EQ(lines[0], "filter-host: cannot render " + path("wide.png") + ": plug-in " +
                            SHAPED_VIGNETTE_PATH +
                            " samples its neighbours or its place in the frame, so the picture "
                            "must go through GL whole, and " +
                            std::to_string(limit + 1) + " is past this GL's limit of " +
                            std::to_string(limit) + " (--strips renders it in strips)");
    EXPECT_FALSE(std::filesystem::exists(path("out.png")));

    const ProcessResult forced =
        runHost({"render", "--strips", SHAPED_VIGNETTE_PATH, path("wide.png"), path("out.png")});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_TRUE(std::filesystem::exists(path("out.png")));
    const ProcessResult both = runHost(
        {"render", "--strips", "--whole", SHAPED_VIGNETTE_PATH, path("wide.png"), path("b.png")});
    EXPECT_NE(both.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(path("b.png")));
}

}  // namespace
