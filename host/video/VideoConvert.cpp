#include "VideoConvert.h"

#include <algorithm>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

namespace {

// libswscale's frame calls, which slice a frame for its threads, copy a
// source that holds no buffer and allocate a destination without one: the
// pool's slot goes in as a buffer that frees nothing.
void keepMemory(void* /*opaque*/, uint8_t* /*data*/) {}

AVFrame* rgbaView(uint8_t* rgba, int width, int height) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        return nullptr;
    }
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    frame->buf[0] = av_buffer_create(rgba, size, keepMemory, nullptr, 0);
    if (frame->buf[0] == nullptr) {
        av_frame_free(&frame);
        return nullptr;
    }
    frame->data[0] = rgba;
    frame->linesize[0] = width * 4;
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_RGBA;
    return frame;
}

}  // namespace

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

VideoColour colourOf(const AVCodecParameters& parameters) {
    VideoColour colour;
    switch (parameters.color_space) {
        case AVCOL_SPC_BT709: colour.swsMatrix = SWS_CS_ITU709; break;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: colour.swsMatrix = SWS_CS_ITU601; break;
        case AVCOL_SPC_SMPTE240M: colour.swsMatrix = SWS_CS_SMPTE240M; break;
        case AVCOL_SPC_FCC: colour.swsMatrix = SWS_CS_FCC; break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: colour.swsMatrix = SWS_CS_BT2020; break;
        default:
            // Untagged, as players take it: HD is BT.709, SD BT.601.
            colour.swsMatrix = parameters.height >= 720 || parameters.width >= 1280 ? SWS_CS_ITU709
                                                                                    : SWS_CS_ITU601;
            break;
    }
    const auto format = static_cast<AVPixelFormat>(parameters.format);
    colour.fullRange = parameters.color_range == AVCOL_RANGE_JPEG ||
                       format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                       format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                       format == AV_PIX_FMT_YUVJ411P;
    return colour;
}

SwsContext* makeConverter(int width, int height, AVPixelFormat yuv, bool toRgba,
                          const VideoColour& colour, int threads) {
    SwsContext* context = sws_alloc_context();
    if (context == nullptr) {
        return nullptr;
    }
    av_opt_set_int(context, "srcw", width, 0);
    av_opt_set_int(context, "srch", height, 0);
    av_opt_set_int(context, "dstw", width, 0);
    av_opt_set_int(context, "dsth", height, 0);
    av_opt_set_pixel_fmt(context, "src_format", toRgba ? yuv : AV_PIX_FMT_RGBA, 0);
    av_opt_set_pixel_fmt(context, "dst_format", toRgba ? AV_PIX_FMT_RGBA : yuv, 0);
    // SWS_ACCURATE_RND both ways: YUV to RGBA without it takes a third of
    // the time (0.85 s against 2.6 for 250 frames of 1080p) on SIMD code
    // whose rounding puts the frames some 3 dB further from the input's.
    av_opt_set_int(context, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND, 0);
    av_opt_set_int(context, "threads", std::max(threads, 1), 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    const int* matrix = sws_getCoefficients(colour.swsMatrix);
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    const int yuvRange = colour.fullRange ? 1 : 0;
    if (toRgba) {
        sws_setColorspaceDetails(context, matrix, yuvRange, rgb, 1, 0, 1 << 16, 1 << 16);
    } else {
        sws_setColorspaceDetails(context, rgb, 1, matrix, yuvRange, 0, 1 << 16, 1 << 16);
    }
    return context;
}

int converterThreads(int width, int height) {
    // Measured at 4K: eight threads take a frame's 18 ms to 4, four leave
    // the whole run a tenth slower than eight; a slice below about a tenth
    // of 720p costs more to hand out than it saves.
    constexpr int64_t kMostThreads = 8;
    constexpr int64_t kSlicePixels = 1 << 17;
    const int64_t slices = static_cast<int64_t>(width) * height / kSlicePixels;
    const int64_t cores = std::max(av_cpu_count(), 1);
    return static_cast<int>(std::clamp<int64_t>(slices, 1, std::min(cores, kMostThreads)));
}

int convertToRgba(SwsContext* converter, const AVFrame& from, uint8_t* rgba) {
    AVFrame* to = rgbaView(rgba, from.width, from.height);
    if (to == nullptr) {
        return AVERROR(ENOMEM);
    }
    const int error = sws_scale_frame(converter, to, &from);
    av_frame_free(&to);
    return error;
}
