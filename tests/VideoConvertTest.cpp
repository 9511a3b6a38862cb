// A decoded frame's conversion to RGBA in slices, each on a thread of its
// own: byte for byte what one sws_scale of the whole frame makes, on sizes
// that do not cut into slices evenly (odd sides among them) and on the
// chroma layouts, depths, ranges and matrices decoders give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "VideoConvert.h"

namespace {

struct Size {
    int width;
    int height;
};

const Size kSizes[] = {{1279, 719}, {1920, 1080}, {641, 481}, {3, 7}, {2, 2}};

const AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,
                                  AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE};

const VideoColour kColours[] = {{SWS_CS_ITU709, false}, {SWS_CS_ITU601, true}};

// Every sample of `frame` drawn at random, within its format's depth.
void fill(AVFrame& frame, uint32_t seed) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const int depth = format->comp[0].depth;
    uint32_t state = seed;
    for (int plane = 0; plane < 4 && frame.data[plane] != nullptr; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows =
            chroma ? AV_CEIL_RSHIFT(frame.height, format->log2_chroma_h) : frame.height;
        for (int y = 0; y < rows; ++y) {
            uint8_t* row = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
            for (int x = 0; x<frame.linesize[plane]; x += depth> 8 ? 2 : 1) {
                state = state * 1664525U + 1013904223U;
                if (depth > 8) {
                    const auto sample = static_cast<uint16_t>((state >> 8) & ((1U << depth) - 1));
                    std::memcpy(row + x, &sample, sizeof sample);
                } else {
                    row[x] = static_cast<uint8_t>(state >> 24);
                }
            }
        }
    }
}

std::vector<uint8_t> wholeAtOnce(const AVFrame& frame, const VideoColour& colour) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    SwsContext* converter = makeConverter(frame.width, frame.height, format, true, colour);
    EXPECT_NE(converter, nullptr);
    std::vector<uint8_t> rgba(static_cast<size_t>(frame.width) * frame.height * 4);
    uint8_t* planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
    int strides[4] = {frame.width * 4, 0, 0, 0};
    sws_scale(converter, frame.data, frame.linesize, 0, frame.height, planes, strides);
    sws_freeContext(converter);
    return rgba;
}

std::vector<uint8_t> inSlices(const AVFrame& frame, const VideoColour& colour, int threads) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    SwsContext* converter = makeConverter(frame.width, frame.height, format, true, colour, threads);
    EXPECT_NE(converter, nullptr);
    // Whatever the conversion leaves unwritten shows against the other's.
    std::vector<uint8_t> rgba(static_cast<size_t>(frame.width) * frame.height * 4, 0xa5);
    EXPECT_GE(convertToRgba(converter, frame, rgba.data()), 0);
    sws_freeContext(converter);
    return rgba;
}

TEST(VideoConvertTest, SlicesMakeTheBytesOfTheWholeFrame) {
    for (const Size size : kSizes) {
        for (const AVPixelFormat format : kFormats) {
            AVFrame* frame = av_frame_alloc();
            frame->width = size.width;
            frame->height = size.height;
            frame->format = format;
            ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
            fill(*frame, static_cast<uint32_t>(size.width * 31 + format));
            for (const VideoColour& colour : kColours) {
                const std::vector<uint8_t> whole = wholeAtOnce(*frame, colour);
                for (const int threads : {converterThreads(size.width, size.height), 3, 8}) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 " " + av_get_pix_fmt_name(format) +
                                 (colour.fullRange ? " full range" : " limited range") + ", " +
                                 std::to_string(threads) + " threads");
                    EXPECT_TRUE(inSlices(*frame, colour, threads) == whole);
                }
            }
            av_frame_free(&frame);
        }
    }
}

// One thread for a frame too small to share out, more for larger ones, at
// most one a core.
TEST(VideoConvertTest, ThreadsGrowWithTheFrame) {
    EXPECT_EQ(converterThreads(3, 7), 1);
    EXPECT_LE(converterThreads(640, 360), converterThreads(1920, 1080));
    EXPECT_LE(converterThreads(1920, 1080), converterThreads(3840, 2160));
    EXPECT_GE(converterThreads(3840, 2160), 1);
    EXPECT_LE(converterThreads(3840, 2160), 8);
}

}  // namespace
