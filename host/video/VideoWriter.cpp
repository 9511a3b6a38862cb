/*
 * Encodes the prepared frames and muxes them with the other streams' packets, the container's
 * bytes leaving through two callbacks into the byte sink. The constructor's steps build on one
 * another: container, encoder, streams, then the header, which fixes the streams. After that a
 * frame goes from prepareFrame to writeFrame to drainEncoder, while copyPacket brings the other
 * packets; both paths meet in mux, under its lock. finish() comes last, once no more frames or
 * packets will follow. A sink's error waits in ioError_ until fail() words it.
 */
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
    // Without a comma find gives npos and substr the whole string, so a single name passes
    // unchanged; null becomes empty.
    const std::string all = names == nullptr ? "" : names;
    return all.substr(0, all.find(','));
}

}  // namespace

// FFmpeg only carries an error number back, so the sink's own words are kept in ioError_ for
// fail() and a plain EIO is returned.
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
    // AVSEEK_SIZE asks for the size instead of moving; -1 says it is not known.
    if (whence == AVSEEK_SIZE) {
        return -1;
    }
    // The force bit is FFmpeg's own and is taken off, leaving a plain whence. The sink reports
    // failure as a negative errno: -29 becomes AVERROR(29).
    const int64_t at = writer->bytes_.seek(offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(static_cast<int>(-at)) : at;
}

VideoWriter::VideoWriter(VideoByteSink& bytes, const std::string& path, const VideoReader& input,
                         const VideoEncoderChoice& encoding, size_t slots, VideoWarnings& warnings)
    : bytes_(bytes),
      path_(path),
      warnings_(warnings),
      frames_(slots, nullptr),
      scalers_(slots, nullptr) {
    // A constructor that throws gets no destructor call, so what was built so far is released
    // here. The slots start as null, which lets release() run after any step.
    try {
        chooseFormat(input);
        openEncoder(input, encoding);
        addStreams(input, encoding);
        openOutput();
    } catch (...) {
        release();
        throw;
    }
}

VideoWriter::~VideoWriter() { release(); }

void VideoWriter::release() {
    transcoders_.clear();
    if (format_ != nullptr && format_->pb != nullptr) {
        // The context does not free its buffer, and FFmpeg may have replaced the one given to it,
        // so the current pointer is freed, before the context that holds it.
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
    // Only the last path component counts, so a dot in a directory's name is no suffix. Without a
    // slash rfind gives npos, and adding 1 wraps to 0: the whole path. An unknown suffix, as in
    // out.xyz, gets no fallback and is refused below.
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
    // From here release() frees the buffer and its context; until here a failure has to free the
    // buffer itself.
    format_->pb = io;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    if (!bytes_.canSeek()) {
        // Having been given a seek callback, FFmpeg takes the output as seekable unless told
        // otherwise.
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
    // Copied packets and encoded frames can arrive from different threads, and one format context
    // takes one call at a time. The call takes over the packet's data and leaves it blank, so
    // drainEncoder can use packet_ again. Null flushes the packets still held for interleaving.
    const std::lock_guard<std::mutex> lock(muxing_);
    const int error = av_interleaved_write_frame(format_, packet);
    if (error < 0) {
        fail("", error);
    }
}

void VideoWriter::drainEncoder() {
    for (;;) {
        const int error = avcodec_receive_packet(encoder_, packet_);
        // EAGAIN means the encoder wants more frames first, EOF that it has given its last packet
        // after finish().
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) {
            return;
        }
        if (error < 0) {
            fail(std::string("encoding with ") + encoder_->codec->name + ": ", error);
        }
        // Packets may come out in another order than the frames went in, so the duration is found
        // by pts. This must precede the rescaling, as both key and duration are in the encoder's
        // time base.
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
    // RGBA is packed in a single plane, a row taking width x 4 bytes: 7680 for a width of 1920.
    const uint8_t* planes[4] = {rgba, nullptr, nullptr, nullptr};
    const int strides[4] = {encoder_->width * 4, 0, 0, 0};
    sws_scale(scalers_[slot], planes, strides, 0, encoder_->height, frame->data, frame->linesize);
}

void VideoWriter::writeFrame(size_t slot, int64_t pts, int64_t duration) {
    AVFrame* frame = frames_.at(slot);
    if (av_cmp_q(frameBase_, encoder_->time_base) != 0) {
        pts = av_rescale_q(pts, frameBase_, encoder_->time_base);
        duration = av_rescale_q(duration, frameBase_, encoder_->time_base);
        // Rounding to a coarser base can make two frames share a timestamp. From 1/1000 to 1/25,
        // 40 and 50 both become 1, so the second is moved to 2.
        if (lastFramePts_ != AV_NOPTS_VALUE && pts <= lastFramePts_) {
            pts = lastFramePts_ + 1;
        }
    }
    lastFramePts_ = pts;
    frame->pts = pts;
    frame->pkt_duration = duration;
    // Stored under the final pts, the one the packet will carry.
    durations_[pts] = duration;
    const int error = avcodec_send_frame(encoder_, frame);
    if (error < 0) {
        fail(std::string("encoding with ") + encoder_->codec->name + ": ", error);
    }
    drainEncoder();
}

void VideoWriter::copyPacket(AVPacket* packet) {
    const auto from = static_cast<size_t>(packet->stream_index);
    // A stream that turned up after the tables were built has no entry, and a negative index
    // becomes a huge one by the cast: both are dropped, like the streams left out.
    if (from >= streamMap_.size() || streamMap_[from] < 0) {
        return;
    }
    const int to = streamMap_[from];
    if (transcoders_[from] != nullptr) {
        transcoders_[from]->push(packet, [this](AVPacket* encoded) { mux(encoded); });
        return;
    }
    av_packet_rescale_ts(packet, inputTimeBases_[from], format_->streams[to]->time_base);
    packet->stream_index = to;
    // The byte position was the input file's and means nothing in the output.
    packet->pos = -1;
    mux(packet);
}

void VideoWriter::finish() {
    // A null frame starts the draining, after which the encoder takes no more frames. The encoder
    // and the transcoders must be emptied before the interleaving queue, and that before the
    // trailer.
    int error = avcodec_send_frame(encoder_, nullptr);
    if (error < 0) {
        fail(std::string("encoding with ") + encoder_->codec->name + ": ", error);
    }
    drainEncoder();
    for (const std::unique_ptr<AudioTranscoder>& transcoder : transcoders_) {
        if (transcoder != nullptr) {
            transcoder->push(nullptr, [this](AVPacket* encoded) { mux(encoded); });
        }
    }
    mux(nullptr);
    error = av_write_trailer(format_);
    if (error < 0) {
        fail("", error);
    }
    avio_flush(format_->pb);
    // Bytes still buffered are written only by the flush, which returns nothing, so a late write
    // error shows only here.
    if (!ioError_.empty() || format_->pb->error < 0) {
        fail("", format_->pb->error);
    }
}
