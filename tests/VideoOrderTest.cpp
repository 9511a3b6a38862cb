// The order filter-host video drives a table in, as the spy plug-in sees
// it: every frame drawn after the table's draw for it, as render's and
// stream's are (HostOrderTest). The spy's mark is in alpha, so the clips
// are of codecs that keep alpha and every bit of every pixel: raw RGBA,
// and FFV1, a real lossless codec, on BGRA.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "FilterHostTest.h"
#include "Image.h"
#include "SpyLog.h"
#include "VideoClips.h"

namespace {

// The frames, strides and scalers in this file are all sized from these two, so a clip of another
// size would not fit: one RGBA picture is 8 * 6 * 4 = 192 bytes.
constexpr int kWidth = 8;
constexpr int kHeight = 6;

// One conversion of kWidth x kHeight frames between two RGB layouts, which
// only moves bytes.
SwsContext* converter(AVPixelFormat from, AVPixelFormat to) {
    // Both sides have the same size, so the point filter has nothing to blend. The caller owns the
    // context and frees it with sws_freeContext.
    return sws_getContext(kWidth, kHeight, from, kWidth, kHeight, to, SWS_POINT, nullptr, nullptr,
                          nullptr);
}

// Sends one frame and writes whatever packets the encoder has ready, which may be none. A null
// `frame` starts the flush, after which the loop drains what the encoder still held back.
void encodeAll(AVCodecContext* encoder, AVFrame* frame, AVFormatContext* format, AVStream* stream,
               AVPacket* packet) {
    checkAv(avcodec_send_frame(encoder, frame), "encode");
    while (avcodec_receive_packet(encoder, packet) == 0) {
        // The encoder counts in 1/30 s, but writing the header may have given the stream another
        // time base: in milliseconds, frame 3 goes from 3 to 100.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The muxer takes over the packet's reference and leaves the packet blank, so the loop can
        // reuse it without an unref.
        checkAv(av_interleaved_write_frame(format, packet), "write");
    }
}

// `pictures` as a clip of `codec` in `pixels`, at 30 frames a second.
void makeRgbClip(const std::string& path, const char* codec, AVPixelFormat pixels,
                 const std::vector<Image>& pictures) {
    AVFormatContext* format = nullptr;
    // FFmpeg picks the container from the extension of `path`.
    checkAv(avformat_alloc_output_context2(&format, nullptr, nullptr, path.c_str()), "mux");
    const AVCodec* found = avcodec_find_encoder_by_name(codec);
    if (found == nullptr) {
        throw std::runtime_error(std::string("no encoder ") + codec);
    }
    AVCodecContext* encoder = avcodec_alloc_context3(found);
    encoder->width = kWidth;
    encoder->height = kHeight;
    encoder->pix_fmt = pixels;
    encoder->time_base = AVRational{1, 30};
    encoder->framerate = AVRational{30, 1};
    // Some containers keep the codec's setup data in their own header. The flag has to be set
    // before avcodec_open2, which is when the encoder decides where to put that data.
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    checkAv(avcodec_open2(encoder, found, nullptr), codec);
    AVStream* stream = avformat_new_stream(format, nullptr);
    // Copied only once the encoder is open, so that the setup data it produced goes along.
    avcodec_parameters_from_context(stream->codecpar, encoder);
    stream->time_base = encoder->time_base;
    checkAv(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    checkAv(avformat_write_header(format, nullptr), "header");
    AVFrame* frame = av_frame_alloc();
    frame->format = pixels;
    frame->width = kWidth;
    frame->height = kHeight;
    checkAv(av_frame_get_buffer(frame, 0), "frame");
    SwsContext* scaler = converter(AV_PIX_FMT_RGBA, pixels);
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i < pictures.size(); ++i) {
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame a buffer of its own before the next picture is drawn into it.
        checkAv(av_frame_make_writable(frame), "writable");
        const uint8_t* planes[4] = {pictures[i].rgba.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {kWidth * 4, 0, 0, 0};
        sws_scale(scaler, planes, strides, 0, kHeight, frame->data, frame->linesize);
        // In the encoder's time base of 1/30 s, the index of a picture is its timestamp.
        frame->pts = static_cast<int64_t>(i);
        encodeAll(encoder, frame, format, stream, packet);
    }
    encodeAll(encoder, nullptr, format, stream, packet);
    checkAv(av_write_trailer(format), "trailer");
    av_packet_free(&packet);
    sws_freeContext(scaler);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    avio_closep(&format->pb);
    avformat_free_context(format);
}

struct RgbClip {
    std::string codec;
    std::string pixels;
    std::vector<std::vector<uint8_t>> frames;  // RGBA
};

// Decodes the whole video of `path` back to RGBA, with the names of its codec and pixel format, so
// that the test can check that nothing on the way dropped alpha.
RgbClip readRgbClip(const std::string& path) {
    RgbClip clip;
    SwsContext* scaler = nullptr;
    // The scaler can be made only here, where the decoder's pixel format is known. The `frame`
    // callback uses it, so this one has to run before the first frame.
    const auto opened = [&](const OpenClip& open) {
        clip.codec = open.decoder->codec->name;
        clip.pixels = av_get_pix_fmt_name(open.decoder->pix_fmt);
        scaler = converter(open.decoder->pix_fmt, AV_PIX_FMT_RGBA);
    };
    const auto frame = [&](const OpenClip& /*open*/, const AVFrame& decoded) {
        std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
        uint8_t* planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
        int strides[4] = {kWidth * 4, 0, 0, 0};
        sws_scale(scaler, decoded.data, decoded.linesize, 0, kHeight, planes, strides);
        clip.frames.push_back(std::move(rgba));
    };
    decodeVideo(
        path, opened, [](const OpenClip&, const AVPacket&) {}, frame);
    sws_freeContext(scaler);
    return clip;
}

// One case of the test. The container follows from the extension of `file`, for the input and the
// output alike.
struct OrderClip {
    const char* name;
    const char* file;
    const char* codec;  // the input's, which the output keeps
    AVPixelFormat pixels;
    bool external;  // the frames sampled as external-image textures
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const OrderClip& clip, std::ostream* out) { *out << clip.name; }

class VideoOrderTest : public FilterHostTest, public ::testing::WithParamInterface<OrderClip> {
protected:
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }
};

// One worker, so that its draws are the frames' in their order, as for
// stream.
TEST_P(VideoOrderTest, EveryFrameIsDrawnAfterItsOwnDraw) {
    const OrderClip& c = GetParam();
    std::vector<Image> pictures;
    pictures.reserve(kSpyColours.size());
    for (const Colour& colour : kSpyColours) {
        pictures.push_back(flatPicture(kWidth, kHeight, colour));
    }
    makeRgbClip(path(c.file), c.codec, c.pixels, pictures);
    // strrchr keeps the dot, so in.nut gives out.nut and the output has the input's container.
    const std::string out = path(std::string("out") + std::strrchr(c.file, '.'));
    std::vector<std::string> args{"video", SPY_PLUGIN_PATH, path(c.file), out, "--jobs", "1"};
    if (c.external) {
        args.emplace_back("--external");
    }
    const ProcessResult r = runHost(args, {"SPY_LOG=" + path("spy.log")});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const RgbClip clip = readRgbClip(out);
    // Checked before the pixels: a codec or format without alpha would lose the marks, and the
    // comparisons below would then fail for a reason that has nothing to do with order.
    ASSERT_EQ(clip.codec, c.codec) << "the input's codec, which keeps the marks";
    ASSERT_EQ(clip.pixels, av_get_pix_fmt_name(c.pixels));
    ASSERT_EQ(clip.frames.size(), pictures.size());
    const std::vector<SpyCall> draws = spyDraws(readSpyLog(path("spy.log")));
    // This also guards the loop below, which indexes the draws, the frames and the colours with
    // the same k.
    ASSERT_EQ(draws.size(), pictures.size()) << "one draw a frame";
    for (size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        // Marks count from 1, so the first frame, k = 0, has to carry mark 1.
        EXPECT_EQ(draws[k].mark, static_cast<long>(k + 1)) << "one worker draws in order";
        expectDrawnAfter(draws[k], clip.frames[k], kSpyColours[k]);
    }
}

// The last two cases differ only in `external`, so a failure in just one of them points to how the
// frames are sampled. The names become part of the test names, which allow no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Clips, VideoOrderTest,
    ::testing::Values(OrderClip{"RawRgbaInNut", "in.nut", "rawvideo", AV_PIX_FMT_RGBA, false},
                      OrderClip{"Ffv1BgraInMatroska", "in.mkv", "ffv1", AV_PIX_FMT_BGRA, false},
                      OrderClip{"Ffv1BgraInMatroskaAsExternalImages", "in.mkv", "ffv1",
                                AV_PIX_FMT_BGRA, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
