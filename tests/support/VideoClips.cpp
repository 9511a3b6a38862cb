#include "VideoClips.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

void checkAv(int error, const char* what) {
    if (error < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(error, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

namespace {

// Smooth colourful pictures that move: chroma subsampling loses little of
// them, and a wrong matrix shows.
void paint(AVFrame* frame, int index, bool fullRange) {
    const int lo = fullRange ? 0 : 16;
    const int span = fullRange ? 255 : 219;
    for (int y = 0; y < kClipHeight; ++y) {
        for (int x = 0; x < kClipWidth; ++x) {
            frame->data[0][y * frame->linesize[0] + x] =
                static_cast<uint8_t>(lo + span * ((x + y + index * 3) % 96) / 95);
        }
    }
    const int chromaSpan = fullRange ? 255 : 224;
    const int chromaLo = fullRange ? 0 : 16;
    for (int y = 0; y < kClipHeight / 2; ++y) {
        for (int x = 0; x < kClipWidth / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] =
                static_cast<uint8_t>(chromaLo + chromaSpan * x / (kClipWidth / 2 - 1));
            frame->data[2][y * frame->linesize[2] + x] =
                static_cast<uint8_t>(chromaLo + chromaSpan * ((y + index) % 24) / 23);
        }
    }
}

struct Muxer {
    AVFormatContext* format = nullptr;
    void write(AVPacket* packet, AVCodecContext* codec, AVStream* stream) {
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        checkAv(av_interleaved_write_frame(format, packet), "write");
    }
};

void drain(AVCodecContext* codec, AVPacket* packet, Muxer& muxer, AVStream* stream) {
    while (avcodec_receive_packet(codec, packet) == 0) {
        muxer.write(packet, codec, stream);
    }
}

}  // namespace

void makeClip(const std::string& path, const ClipRecipe& recipe) {
    Muxer muxer;
    checkAv(avformat_alloc_output_context2(&muxer.format, nullptr, nullptr, path.c_str()), "mux");
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    const bool hasVideo = !recipe.pts.empty();
    AVStream* video = hasVideo ? avformat_new_stream(muxer.format, nullptr) : nullptr;
    AVCodecContext* encoder = avcodec_alloc_context3(h264);
    encoder->width = kClipWidth;
    encoder->height = kClipHeight;
    const bool full = recipe.range == AVCOL_RANGE_JPEG;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->color_range = recipe.range;
    encoder->colorspace = recipe.space;
    encoder->time_base = recipe.timeBase;
    encoder->framerate = AVRational{30, 1};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "qp", "0", 0);
    checkAv(avcodec_open2(encoder, h264, &options), "libx264");
    av_dict_free(&options);
    if (hasVideo) {
        avcodec_parameters_from_context(video->codecpar, encoder);
        video->time_base = recipe.timeBase;
    }
    if (recipe.rotation != 0) {
        auto* matrix = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
        av_display_rotation_set(matrix, recipe.rotation);
    }
    AVStream* sound = nullptr;
    AVCodecContext* aac = nullptr;
    if (recipe.sound) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        aac = avcodec_alloc_context3(codec);
        aac->sample_rate = 48000;
        aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&aac->ch_layout, 1);
        aac->time_base = AVRational{1, 48000};
        aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        checkAv(avcodec_open2(aac, codec, nullptr), "aac");
        sound = avformat_new_stream(muxer.format, nullptr);
        avcodec_parameters_from_context(sound->codecpar, aac);
        sound->time_base = aac->time_base;
    }
    AVStream* text = nullptr;
    if (recipe.subtitles) {
        text = avformat_new_stream(muxer.format, nullptr);
        text->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        text->codecpar->codec_id = AV_CODEC_ID_MOV_TEXT;
        text->time_base = AVRational{1, 1000};
    }
    checkAv(avio_open(&muxer.format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    checkAv(avformat_write_header(muxer.format, nullptr), "header");

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kClipWidth;
    frame->height = kClipHeight;
    checkAv(av_frame_get_buffer(frame, 0), "frame");
    for (size_t i = 0; i < recipe.pts.size(); ++i) {
        checkAv(av_frame_make_writable(frame), "writable");
        paint(frame, static_cast<int>(i), full);
        frame->pts = recipe.pts[i];
        checkAv(avcodec_send_frame(encoder, frame), "encode");
        drain(encoder, packet, muxer, video);
    }
    if (hasVideo) {
        checkAv(avcodec_send_frame(encoder, nullptr), "flush");
        drain(encoder, packet, muxer, video);
    }
    if (aac != nullptr) {
        AVFrame* samples = av_frame_alloc();
        samples->format = AV_SAMPLE_FMT_FLTP;
        samples->nb_samples = aac->frame_size;
        samples->sample_rate = 48000;
        av_channel_layout_copy(&samples->ch_layout, &aac->ch_layout);
        checkAv(av_frame_get_buffer(samples, 0), "samples");
        for (int64_t at = 0; at < 48000 / 5; at += aac->frame_size) {
            checkAv(av_frame_make_writable(samples), "writable");
            auto* data = reinterpret_cast<float*>(samples->data[0]);
            for (int s = 0; s < aac->frame_size; ++s) {
                data[s] = 0.5F * std::sin(static_cast<float>(at + s) * 0.05F);
            }
            samples->pts = at;
            checkAv(avcodec_send_frame(aac, samples), "aac");
            drain(aac, packet, muxer, sound);
        }
        checkAv(avcodec_send_frame(aac, nullptr), "aac flush");
        drain(aac, packet, muxer, sound);
        av_frame_free(&samples);
    }
    if (text != nullptr) {
        for (const char* line : {"first", "second line"}) {
            const auto length = static_cast<uint16_t>(std::strlen(line));
            checkAv(av_new_packet(packet, length + 2), "subtitle");
            packet->data[0] = static_cast<uint8_t>(length >> 8);
            packet->data[1] = static_cast<uint8_t>(length & 0xff);
            std::memcpy(packet->data + 2, line, length);
            packet->pts = packet->dts = line[0] == 'f' ? 0 : 100;
            packet->duration = 90;
            packet->stream_index = text->index;
            av_packet_rescale_ts(packet, AVRational{1, 1000}, text->time_base);
            checkAv(av_interleaved_write_frame(muxer.format, packet), "subtitle");
        }
    }
    checkAv(av_write_trailer(muxer.format), "trailer");
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    avcodec_free_context(&aac);
    avio_closep(&muxer.format->pb);
    avformat_free_context(muxer.format);
}

void decodeVideo(const std::string& path, const std::function<void(const OpenClip&)>& opened,
                 const std::function<void(const OpenClip&, const AVPacket&)>& packet,
                 const std::function<void(const OpenClip&, const AVFrame&)>& frame) {
    OpenClip clip;
    checkAv(avformat_open_input(&clip.format, path.c_str(), nullptr, nullptr), "open");
    checkAv(avformat_find_stream_info(clip.format, nullptr), "info");
    clip.video = av_find_best_stream(clip.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    checkAv(clip.video, "video stream");
    const AVStream* stream = clip.format->streams[clip.video];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    clip.decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(clip.decoder, stream->codecpar);
    clip.decoder->pkt_timebase = stream->time_base;
    checkAv(avcodec_open2(clip.decoder, codec, nullptr), "decoder");
    opened(clip);
    AVPacket* read = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    const auto receive = [&] {
        while (avcodec_receive_frame(clip.decoder, decoded) == 0) {
            frame(clip, *decoded);
            av_frame_unref(decoded);
        }
    };
    while (av_read_frame(clip.format, read) >= 0) {
        packet(clip, *read);
        if (read->stream_index == clip.video) {
            avcodec_send_packet(clip.decoder, read);
            receive();
        }
        av_packet_unref(read);
    }
    avcodec_send_packet(clip.decoder, nullptr);
    receive();
    av_frame_free(&decoded);
    av_packet_free(&read);
    avcodec_free_context(&clip.decoder);
    avformat_close_input(&clip.format);
}

ClipContents readClip(const std::string& path) {
    ClipContents contents;
    SwsContext* scaler = nullptr;
    const AVStream* stream = nullptr;
    const auto opened = [&](const OpenClip& clip) {
        stream = clip.format->streams[clip.video];
        contents.packets.resize(clip.format->nb_streams);
        for (unsigned i = 0; i < clip.format->nb_streams; ++i) {
            contents.types.push_back(clip.format->streams[i]->codecpar->codec_type);
        }
        contents.space = stream->codecpar->color_space;
        contents.range = stream->codecpar->color_range;
        contents.format = static_cast<AVPixelFormat>(stream->codecpar->format);
        const auto* matrix = reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        contents.rotation = matrix == nullptr ? 0 : av_display_rotation_get(matrix);
        scaler = sws_getContext(kClipWidth, kClipHeight, AV_PIX_FMT_YUV420P, kClipWidth,
                                kClipHeight, AV_PIX_FMT_RGBA, SWS_BILINEAR | SWS_ACCURATE_RND,
                                nullptr, nullptr, nullptr);
        const int matrixId = contents.space == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
        sws_setColorspaceDetails(scaler, sws_getCoefficients(matrixId),
                                 contents.range == AVCOL_RANGE_JPEG ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    };
    const auto packet = [&](const OpenClip& clip, const AVPacket& read) {
        const AVStream* of = clip.format->streams[read.stream_index];
        contents.packets[read.stream_index].push_back(
            {av_rescale_q(read.pts, of->time_base, AVRational{1, 1000000}),
             std::vector<uint8_t>(read.data, read.data + read.size)});
    };
    const auto frame = [&](const OpenClip& /*clip*/, const AVFrame& decoded) {
        Image image;
        image.width = kClipWidth;
        image.height = kClipHeight;
        image.rgba.resize(size_t{kClipWidth} * kClipHeight * 4);
        uint8_t* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
        int strides[4] = {kClipWidth * 4, 0, 0, 0};
        sws_scale(scaler, decoded.data, decoded.linesize, 0, kClipHeight, planes, strides);
        contents.frames.push_back(std::move(image));
        contents.frameTimes.push_back(
            av_rescale_q(decoded.best_effort_timestamp, stream->time_base, AVRational{1, 1000000}));
        contents.frameTimesExact.push_back(av_mul_q(
            AVRational{static_cast<int>(decoded.best_effort_timestamp), 1}, stream->time_base));
    };
    decodeVideo(path, opened, packet, frame);
    sws_freeContext(scaler);
    return contents;
}

std::vector<Packet> withoutFillers(const std::vector<Packet>& packets) {
    std::vector<Packet> kept;
    for (const Packet& packet : packets) {
        if (packet.data != std::vector<uint8_t>{0, 0}) {
            kept.push_back(packet);
        }
    }
    return kept;
}
