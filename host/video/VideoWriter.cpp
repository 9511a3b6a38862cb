#include "VideoWriter.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "HostError.h"

namespace {

constexpr int kIoBufferBytes = 1 << 16;

// The first name of a demuxer's list ("mov,mp4,m4a,..." -> "mov").
std::string firstName(const char* names) {
    const std::string all = names == nullptr ? "" : names;
    return all.substr(0, all.find(','));
}

// An encoder of this id that runs on the CPU; FFmpeg's own list order
// prefers the libraries (libx264) to the hardware ones.
const AVCodec* softwareEncoder(AVCodecID id) {
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        if (codec->id == id && av_codec_is_encoder(codec) != 0 &&
            (codec->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_EXPERIMENTAL)) == 0) {
            return codec;
        }
    }
    return nullptr;
}

bool containerTakes(const AVOutputFormat* container, AVCodecID id) {
    // Negative: the muxer cannot tell; the header will.
    return avformat_query_codec(container, id, FF_COMPLIANCE_NORMAL) != 0;
}

void copySideData(const AVStream& from, AVStream* to) {
    for (int i = 0; i < from.nb_side_data; ++i) {
        const AVPacketSideData& data = from.side_data[i];
        uint8_t* copy = av_stream_new_side_data(to, data.type, data.size);
        if (copy != nullptr) {
            std::memcpy(copy, data.data, data.size);
        }
    }
}

}  // namespace

int writeVideoBytes(void* opaque, uint8_t* bytes, int size) {
    auto* writer = static_cast<VideoWriter*>(opaque);
    if (!writer->bytes_.write(bytes, static_cast<size_t>(size))) {
        writer->ioError_ = writer->bytes_.error();
        return AVERROR(EIO);
    }
    return size;
}

int64_t seekVideoBytes(void* opaque, int64_t offset, int whence) {
    auto* writer = static_cast<VideoWriter*>(opaque);
    if (whence == AVSEEK_SIZE) {
        return -1;
    }
    const int64_t at = writer->bytes_.seek(offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(static_cast<int>(-at)) : at;
}

VideoWriter::VideoWriter(VideoByteSink& bytes, const std::string& path, const VideoReader& input,
                         const VideoEncoderChoice& encoding, size_t slots)
    : bytes_(bytes), path_(path), frames_(slots, nullptr), scalers_(slots, nullptr) {
    try {
        chooseFormat(input);
        openEncoder(input, encoding);
        addStreams(input);
        openOutput();
    } catch (...) {
        release();
        throw;
    }
}

VideoWriter::~VideoWriter() { release(); }

void VideoWriter::release() {
    if (format_ != nullptr && format_->pb != nullptr) {
        av_freep(&format_->pb->buffer);
        avio_context_free(&format_->pb);
    }
    avformat_free_context(format_);
    format_ = nullptr;
    for (SwsContext*& scaler : scalers_) {
        sws_freeContext(scaler);
        scaler = nullptr;
    }
    av_packet_free(&packet_);
    for (AVFrame*& frame : frames_) {
        av_frame_free(&frame);
    }
    avcodec_free_context(&encoder_);
}

void VideoWriter::fail(const std::string& what, int error) {
    throw HostError("cannot write " + path_ + ": " + what +
                    (ioError_.empty() ? avError(error) : ioError_));
}

void VideoWriter::chooseFormat(const VideoReader& input) {
    container_ = av_guess_format(nullptr, path_.c_str(), nullptr);
    const std::string name = path_.substr(path_.rfind('/') + 1);
    if (container_ == nullptr && name.find('.') == std::string::npos) {
        // A device or a FIFO has no suffix: the input's container.
        container_ =
            av_guess_format(firstName(input.format()->iformat->name).c_str(), nullptr, nullptr);
    }
    if (container_ == nullptr) {
        throw HostError("cannot write " + path_ +
                        ": FFmpeg writes no container of that name (such as .mp4, .mkv, .mov or "
                        ".webm)");
    }
    if (avformat_alloc_output_context2(&format_, container_, nullptr, nullptr) < 0) {
        throw HostError("cannot write " + path_ + ": out of memory");
    }
}

const AVCodec* VideoWriter::chooseEncoder(const std::string& name, AVCodecID input) const {
    const AVCodec* codec = nullptr;
    if (!name.empty()) {
        codec = avcodec_find_encoder_by_name(name.c_str());
        const AVCodecDescriptor* named = avcodec_descriptor_get_by_name(name.c_str());
        if (codec == nullptr && named != nullptr) {
            codec = softwareEncoder(named->id);
        }
        if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
            throw HostError("there is no video encoder " + name + " in this FFmpeg");
        }
    } else {
        codec = softwareEncoder(input);
        if (codec == nullptr || !containerTakes(container_, codec->id)) {
            const bool webm = std::strcmp(container_->name, "webm") == 0;
            codec = avcodec_find_encoder_by_name(webm ? "libvpx-vp9" : "libx264");
            if (codec == nullptr) {
                throw HostError(std::string("there is no encoder ") +
                                (webm ? "libvpx-vp9" : "libx264") + " in this FFmpeg for " +
                                avcodec_get_name(input) + " video (--codec chooses another)");
            }
        }
    }
    if (!containerTakes(container_, codec->id)) {
        throw HostError("cannot write " + path_ + ": a " + container_->name + " file holds no " +
                        avcodec_get_name(codec->id) + " video (--codec chooses another)");
    }
    return codec;
}

void VideoWriter::openEncoder(const VideoReader& input, const VideoEncoderChoice& encoding) {
    const AVCodecParameters& in = input.parameters();
    const AVCodec* codec = chooseEncoder(encoding.codec, in.codec_id);
    encoder_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    if (encoder_ == nullptr || packet_ == nullptr) {
        throw HostError("cannot write " + path_ + ": out of memory");
    }
    const AVStream* stream = input.format()->streams[input.videoStream()];
    auto format = static_cast<AVPixelFormat>(in.format);
    if (codec->pix_fmts != nullptr) {
        bool kept = false;
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
            kept = kept || *f == format;
        }
        if (!kept) {
            format = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, format, 0, nullptr);
        }
    }
    encoder_->width = in.width;
    encoder_->height = in.height;
    encoder_->pix_fmt = format;
    encoder_->time_base = stream->time_base;
    encoder_->framerate =
        av_guess_frame_rate(input.format(), const_cast<AVStream*>(stream), nullptr);
    encoder_->sample_aspect_ratio = in.sample_aspect_ratio;
    encoder_->color_range = in.color_range;
    encoder_->colorspace = in.color_space;
    encoder_->color_primaries = in.color_primaries;
    encoder_->color_trc = in.color_trc;
    encoder_->chroma_sample_location = in.chroma_location;
    encoder_->field_order = in.field_order;
    encoder_->thread_count = 0;
    if ((container_->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* options = nullptr;
    if (encoding.crf >= 0) {
        av_dict_set_int(&options, "crf", encoding.crf, 0);
    }
    if (*encoding.bitrate != '\0') {
        av_dict_set(&options, "b", encoding.bitrate, 0);
    } else if (codec->id == AV_CODEC_ID_VP9 || codec->id == AV_CODEC_ID_VP8) {
        // libvpx's default is a bit rate for the web of 2004; a quality
        // instead, as for H.264.
        av_dict_set(&options, "b", "0", 0);
        if (encoding.crf < 0) {
            av_dict_set(&options, "crf", "31", 0);
        }
    }
    if (*encoding.preset != '\0') {
        av_dict_set(&options, "preset", encoding.preset, 0);
    }
    const int error = avcodec_open2(encoder_, codec, &options);
    const AVDictionaryEntry* unused = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string refused = unused == nullptr ? "" : unused->key;
    av_dict_free(&options);
    if (error < 0) {
        throw HostError(std::string("cannot encode with ") + codec->name + ": " + avError(error));
    }
    if (!refused.empty()) {
        throw HostError(std::string("the encoder ") + codec->name + " takes no --" +
                        (refused == "b" ? std::string("bitrate") : refused));
    }
    openScaler(in, format);
}

void VideoWriter::openScaler(const AVCodecParameters& in, AVPixelFormat format) {
    for (size_t slot = 0; slot < frames_.size(); ++slot) {
        scalers_[slot] = makeConverter(in.width, in.height, format, false, colourOf(in));
        if (scalers_[slot] == nullptr) {
            throw HostError(std::string("cannot write ") + path_ + ": no conversion from RGBA to " +
                            av_get_pix_fmt_name(format));
        }
        AVFrame* frame = av_frame_alloc();
        frames_[slot] = frame;
        if (frame == nullptr) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
        frame->format = format;
        frame->width = in.width;
        frame->height = in.height;
        if (av_frame_get_buffer(frame, 0) < 0) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
    }
}

void VideoWriter::addStreams(const VideoReader& input) {
    const AVFormatContext* in = input.format();
    av_dict_copy(&format_->metadata, in->metadata, 0);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* from = in->streams[i];
        inputTimeBases_.push_back(from->time_base);
        AVStream* to = avformat_new_stream(format_, nullptr);
        if (to == nullptr) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
        streamMap_.push_back(to->index);
        if (static_cast<int>(i) == input.videoStream()) {
            videoOut_ = to->index;
            avcodec_parameters_from_context(to->codecpar, encoder_);
            to->time_base = encoder_->time_base;
            to->avg_frame_rate = from->avg_frame_rate;
            to->r_frame_rate = from->r_frame_rate;
        } else {
            const AVCodecID id = from->codecpar->codec_id;
            if (!containerTakes(container_, id)) {
                throw HostError("cannot write " + path_ + ": a " + container_->name +
                                " file holds no " + avcodec_get_name(id) + " (stream " +
                                std::to_string(i) + " of the input)");
            }
            avcodec_parameters_copy(to->codecpar, from->codecpar);
            // The input container's tag may mean nothing in the output's.
            to->codecpar->codec_tag = 0;
            to->time_base = from->time_base;
        }
        to->sample_aspect_ratio = from->sample_aspect_ratio;
        to->disposition = from->disposition;
        av_dict_copy(&to->metadata, from->metadata, 0);
        copySideData(*from, to);
    }
    for (unsigned i = 0; i < in->nb_chapters; ++i) {
        const AVChapter* from = in->chapters[i];
        auto* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (to == nullptr) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
        to->id = from->id;
        to->time_base = from->time_base;
        to->start = from->start;
        to->end = from->end;
        av_dict_copy(&to->metadata, from->metadata, 0);
        if (av_dynarray_add_nofree(&format_->chapters,
                                   reinterpret_cast<int*>(&format_->nb_chapters), to) < 0) {
            av_dict_free(&to->metadata);
            av_free(to);
            throw HostError("cannot write " + path_ + ": out of memory");
        }
    }
}

void VideoWriter::openOutput() {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    AVIOContext* io = buffer == nullptr
                          ? nullptr
                          : avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr,
                                               writeVideoBytes, seekVideoBytes);
    if (io == nullptr) {
        av_free(buffer);
        throw HostError("cannot write " + path_ + ": out of memory");
    }
    format_->pb = io;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    if (!bytes_.canSeek()) {
        io->seekable = 0;
        // A FIFO or a pipe: MP4 and MOV as fragments, whose index comes
        // first and needs no going back.
        if (std::strcmp(container_->name, "mp4") == 0 ||
            std::strcmp(container_->name, "mov") == 0 ||
            std::strcmp(container_->name, "ipod") == 0) {
            av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        }
    }
    const int error = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (error < 0) {
        fail(std::string("FFmpeg's ") + container_->name + " muxer refuses the streams: ", error);
    }
}

std::string VideoWriter::description() const {
    return std::string(encoder_->codec->name) + " " + av_get_pix_fmt_name(encoder_->pix_fmt);
}

void VideoWriter::mux(AVPacket* packet) {
    const std::lock_guard<std::mutex> lock(muxing_);
    const int error = av_interleaved_write_frame(format_, packet);
    if (error < 0) {
        fail("", error);
    }
}

void VideoWriter::drainEncoder() {
    for (;;) {
        const int error = avcodec_receive_packet(encoder_, packet_);
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) {
            return;
        }
        if (error < 0) {
            fail(std::string("encoding with ") + encoder_->codec->name + ": ", error);
        }
        const auto duration = durations_.find(packet_->pts);
        if (duration != durations_.end()) {
            if (packet_->duration == 0) {
                packet_->duration = duration->second;
            }
            durations_.erase(duration);
        }
        packet_->stream_index = videoOut_;
        av_packet_rescale_ts(packet_, encoder_->time_base, format_->streams[videoOut_]->time_base);
        mux(packet_);
    }
}

void VideoWriter::prepareFrame(size_t slot, const uint8_t* rgba) {
    AVFrame* frame = frames_.at(slot);
    // The encoder may still hold this slot's last frame: a fresh one then.
    if (av_frame_make_writable(frame) < 0) {
        throw HostError("cannot write " + path_ + ": out of memory");
    }
    const uint8_t* planes[4] = {rgba, nullptr, nullptr, nullptr};
    const int strides[4] = {encoder_->width * 4, 0, 0, 0};
    sws_scale(scalers_[slot], planes, strides, 0, encoder_->height, frame->data, frame->linesize);
}

void VideoWriter::writeFrame(size_t slot, int64_t pts, int64_t duration) {
    AVFrame* frame = frames_.at(slot);
    frame->pts = pts;
    frame->pkt_duration = duration;
    durations_[pts] = duration;
    const int error = avcodec_send_frame(encoder_, frame);
    if (error < 0) {
        fail(std::string("encoding with ") + encoder_->codec->name + ": ", error);
    }
    drainEncoder();
}

void VideoWriter::copyPacket(AVPacket* packet) {
    const auto from = static_cast<size_t>(packet->stream_index);
    if (from >= streamMap_.size() || streamMap_[from] < 0) {
        return;
    }
    const int to = streamMap_[from];
    av_packet_rescale_ts(packet, inputTimeBases_[from], format_->streams[to]->time_base);
    packet->stream_index = to;
    packet->pos = -1;
    mux(packet);
}

void VideoWriter::finish() {
    int error = avcodec_send_frame(encoder_, nullptr);
    if (error < 0) {
        fail(std::string("encoding with ") + encoder_->codec->name + ": ", error);
    }
    drainEncoder();
    mux(nullptr);
    error = av_write_trailer(format_);
    if (error < 0) {
        fail("", error);
    }
    avio_flush(format_->pb);
    if (!ioError_.empty() || format_->pb->error < 0) {
        fail("", format_->pb->error);
    }
}
