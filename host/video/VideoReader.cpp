#include "VideoReader.h"

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "HostError.h"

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
                          const VideoColour& colour) {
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

namespace {

int findVideoStream(AVFormatContext* format, int asked, const std::string& path) {
    if (asked >= 0) {
        if (asked >= static_cast<int>(format->nb_streams)) {
            throw HostError(path + " has no stream " + std::to_string(asked) + " (it has " +
                            std::to_string(format->nb_streams) + ")");
        }
        if (format->streams[asked]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            throw HostError("stream " + std::to_string(asked) + " of " + path +
                            " is no video stream");
        }
        return asked;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        // A cover picture is a video stream of one frame, not the video.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    throw HostError(path + " has no video stream");
}

}  // namespace

VideoReader::VideoReader(const std::string& path, int stream, bool skipDamaged,
                         VideoWarnings& warnings)
    : path_(path), skipDamaged_(skipDamaged), warnings_(warnings) {
    int error = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
    if (error < 0) {
        throw HostError("cannot read " + path + ": " +
                        (error == AVERROR_INVALIDDATA ? std::string("not a video FFmpeg can read")
                                                      : avError(error)));
    }
    error = avformat_find_stream_info(format_, nullptr);
    if (error < 0) {
        avformat_close_input(&format_);
        throw HostError("cannot read " + path + ": " + avError(error));
    }
    try {
        video_ = findVideoStream(format_, stream, path);
        const AVCodecParameters& parameters = *format_->streams[video_]->codecpar;
        if (parameters.width <= 0 || parameters.height <= 0 || parameters.format < 0) {
            throw HostError("cannot read " + path + ": its video stream has no frame size");
        }
    } catch (...) {
        release();
        throw;
    }
}

VideoReader::~VideoReader() { release(); }

void VideoReader::openDecoder() {
    const AVCodecParameters& parameters = *format_->streams[video_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) {
        throw HostError("cannot read " + path_ + ": this FFmpeg has no decoder for its " +
                        avcodec_get_name(parameters.codec_id) + " video");
    }
    decoder_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (decoder_ == nullptr || frame_ == nullptr || packet_ == nullptr ||
        avcodec_parameters_to_context(decoder_, &parameters) < 0) {
        throw HostError("cannot read " + path_ + ": out of memory");
    }
    decoder_->pkt_timebase = format_->streams[video_]->time_base;
    decoder_->thread_count = 0;
    const int error = avcodec_open2(decoder_, codec, nullptr);
    if (error < 0) {
        throw HostError("cannot decode " + path_ + ": " + avError(error));
    }
}

void VideoReader::release() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
}

uint64_t VideoReader::expectedFrames() const {
    const AVStream* stream = format_->streams[video_];
    if (stream->nb_frames > 0) {
        return static_cast<uint64_t>(stream->nb_frames);
    }
    const AVRational rate = stream->avg_frame_rate;
    if (format_->duration > 0 && rate.num > 0 && rate.den > 0) {
        return static_cast<uint64_t>(static_cast<double>(format_->duration) / AV_TIME_BASE *
                                     av_q2d(rate));
    }
    return 0;
}

bool VideoReader::deeperThan8Bits() const {
    const AVPixFmtDescriptor* descriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters().format));
    return descriptor != nullptr && descriptor->comp[0].depth > 8;
}

std::string VideoReader::at(int64_t pts) const {
    if (pts == AV_NOPTS_VALUE) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, " at %.3f s",
                  static_cast<double>(pts) * av_q2d(format_->streams[video_]->time_base));
    return text;
}

void VideoReader::damaged(int64_t pts, int error) {
    if (!skipDamaged_) {
        throw HostError("cannot decode the frame" + at(pts) + " of " + path_ + ": " +
                        avError(error) + " (--skip-damaged leaves it out)");
    }
    ++skipped_;
    warnings_.warn(("left out a damaged frame" + at(pts) + " of " + path_).c_str());
}

void VideoReader::convert(const AVFrame* frame, uint8_t* rgba) {
    if (frame->width != width() || frame->height != height()) {
        throw HostError("cannot filter " + path_ + ": its frames change size" + at(frame->pts) +
                        ", from " + std::to_string(width()) + "x" + std::to_string(height()) +
                        " to " + std::to_string(frame->width) + "x" +
                        std::to_string(frame->height));
    }
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if (scaler_ == nullptr || scalerFormat_ != frame->format) {
        sws_freeContext(scaler_);
        scaler_ = makeConverter(frame->width, frame->height, format, true, colourOf(parameters()));
        scalerFormat_ = frame->format;
    }
    if (scaler_ == nullptr) {
        throw HostError("cannot filter " + path_ + ": no conversion from " +
                        av_get_pix_fmt_name(format) + " to RGBA");
    }
    uint8_t* planes[4] = {rgba, nullptr, nullptr, nullptr};
    int strides[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides);
}

bool VideoReader::receive(uint8_t* rgba, int64_t* pts, int64_t* duration) {
    for (;;) {
        const int error = avcodec_receive_frame(decoder_, frame_);
        if (error == AVERROR(EAGAIN)) {
            return false;
        }
        if (error == AVERROR_EOF) {
            ended_ = true;
            return false;
        }
        if (error < 0) {
            damaged(lastPacketPts_, error);
            continue;
        }
        int64_t time = frame_->best_effort_timestamp;
        if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            av_frame_unref(frame_);
            damaged(time, AVERROR_INVALIDDATA);
            continue;
        }
        if (time == AV_NOPTS_VALUE) {
            time = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + 1;
        }
        lastPts_ = time;
        *pts = time;
        *duration = frame_->pkt_duration;
        convert(frame_, rgba);
        av_frame_unref(frame_);
        return true;
    }
}

bool VideoReader::next(uint8_t* rgba, int64_t* pts, int64_t* duration,
                       const std::function<void(AVPacket*)>& other) {
    for (;;) {
        if (receive(rgba, pts, duration)) {
            return true;
        }
        if (ended_) {
            return false;
        }
        const int error = av_read_frame(format_, packet_);
        if (error == AVERROR_EOF) {
            avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        if (error < 0) {
            throw HostError("cannot read " + path_ + ": " + avError(error));
        }
        if (packet_->stream_index != video_) {
            other(packet_);
            av_packet_unref(packet_);
            continue;
        }
        lastPacketPts_ = packet_->pts;
        const int sent = avcodec_send_packet(decoder_, packet_);
        const int64_t packetPts = packet_->pts;
        av_packet_unref(packet_);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            damaged(packetPts, sent);
        }
    }
}
