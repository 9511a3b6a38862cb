// What pictures in strips cost: render's host holds a ring of a few strips
// and the codecs' own state, whatever the picture's height, for every
// format whose decoder hands its rows over as they come.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "Process.h"
#include "SepiaMatrix.h"

namespace {

using StripMemoryTest = FilterHostTest;

// Rows that change from one to the next and columns that change across,
// gently, so that even a tall file stays small.
Image gentlePicture(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<uint8_t>(y * 3);
            p[2] = static_cast<uint8_t>(255 - y * 255 / (height - 1));
            p[3] = 255;
        }
    }
    return image;
}

// render's pictures go in strips through a ring of a few of them: a
// picture past the ring's eight strips takes no more of the host's memory
// however tall, where the whole picture would take its 4 bytes a pixel
// (1200 x 24000 is 115 MB of them, 72 MB more than 1200 x 9000) and could
// not go through GL in one piece at all. Both fill the ring, which a
// sanitizer's shadow makes several times its size. Its every pixel follows the sepia matrix. A PNG
// is read from the file as it decodes; a TIFF is held whole, which its deflate keeps small here,
// and decoded a strip at a time.
TEST_F(StripMemoryTest, ATallPictureTakesNoMoreMemoryThanAShortOne) {
    constexpr int kTallWidth = 1200;
    // The two runs differ in nothing but the height, so what the host and
    // its setup (a sanitizer's shadow, an emulator) take besides the
    // pixels is in both and drops out: the limit stays what it is
    // natively, well under the whole picture's growth, everywhere.
    constexpr long kGrowthLimitKb = 60L * 1024;
    for (const std::string input : {"in.png", "in.tif"}) {
        SCOPED_TRACE(input);
        std::vector<long> peaksKb;
        for (const int height : {9000, 24000}) {
            SCOPED_TRACE(height);
            // Not held while the host runs: under an emulator the child is a
            // copy of this process until it execs, and would be measured
            // with the picture in it.
            writeImage(path(input), gentlePicture(kTallWidth, height));
            const StartedProcess process =
                startProcess(emulated({FILTER_HOST_PATH, "render", SEPIA_LIBRARY_PATH, path(input),
                                       path("out.png")}),
                             {}, dir_.string());
            long peakKb = 0;
            const ProcessResult r = finishProcess(
                process, std::stod(timeLimit(120)),
                [&peakKb](int pid) { peakKb = std::max(peakKb, peakResidentKb(pid)); });
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ASSERT_GT(peakKb, 0) << "no peak was read";
            EXPECT_LE(largestSepiaError(readImage(path(input)), readImage(path("out.png"))),
                      kSepiaTolerance);
            peaksKb.push_back(peakKb);
        }
        EXPECT_LT(peaksKb[1] - peaksKb[0], kGrowthLimitKb)
            << "kB at the peak: " << peaksKb[0] << " for the short picture, " << peaksKb[1]
            << " for the tall one";
        // For the report of what a tall picture costs.
        RecordProperty(input + " peak kB, short", std::to_string(peaksKb[0]));
        RecordProperty(input + " peak kB, tall", std::to_string(peaksKb[1]));
    }
}

}  // namespace
