/*
 * Demuxes a video file or standard input, decodes one video stream into RGBA frames and passes the
 * other streams' packets to a callback. The constructor opens the input and turns the asked range
 * into the stream's time base; openDecoder() must follow before prime() or next(). next()
 * alternates between draining the decoder through receive() and reading one more packet, until the
 * range or the input ends. Timestamps leave here relative to offset_, the time of the range's
 * first kept frame when a start was asked for.
 */
#include "VideoReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "HostError.h"

namespace {

// `asked` counts all the file's streams, not just the video ones; a negative value means the first
// video stream that is no cover picture. A cover picture asked for by number is accepted.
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

VideoReader::VideoReader(const VideoSourceChoice& choice, VideoWarnings& warnings)
    : path_(std::string(choice.path) == "-" ? "pipe:0" : choice.path),
      name_(std::string(choice.path) == "-" ? "standard input" : choice.path),
      warnings_(warnings),
      skipDamaged_(choice.skipDamaged),
      startSeconds_(std::max(choice.start, 0.0)),
      durationSeconds_(choice.duration) {
    int error = avformat_open_input(&format_, path_.c_str(), nullptr, nullptr);
    // avformat_open_input frees the context itself when it fails, so there is nothing to close
    // here, unlike after the next call.
    if (error < 0) {
        throw HostError("cannot read " + name_ + ": " +
                        (error == AVERROR_INVALIDDATA ? std::string("not a video FFmpeg can read")
                                                      : avError(error)));
    }
    error = avformat_find_stream_info(format_, nullptr);
    if (error < 0) {
        avformat_close_input(&format_);
        throw HostError("cannot read " + name_ + ": " + avError(error));
    }
    // A constructor that throws gets no destructor call, so what is open has to be released here.
    try {
        open(choice);
    } catch (...) {
        release();
        throw;
    }
}

void VideoReader::open(const VideoSourceChoice& choice) {
    video_ = findVideoStream(format_, choice.stream, name_);
    const AVStream* stream = format_->streams[video_];
    const AVCodecParameters& parameters = *stream->codecpar;
    if (parameters.width <= 0 || parameters.height <= 0 || parameters.format < 0) {
        throw HostError("cannot read " + name_ + ": its video stream has no frame size");
    }
    // As ffmpeg's -ss and -t: seconds from the file's own start.
    const int64_t origin = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
    const auto microseconds = [](double seconds) {
        return static_cast<int64_t>(std::llround(seconds * AV_TIME_BASE));
    };
    // With a start, offset_ stays unknown until keep() meets the first frame in the range. A start
    // of 2 s and a duration of 3 s, in a time base of 1/1000 and a file starting at 0, give first_
    // 2000 and last_ 5000; a frame at 5000 is already out.
    if (startSeconds_ > 0) {
        first_ =
            av_rescale_q(origin + microseconds(startSeconds_), AV_TIME_BASE_Q, stream->time_base);
        offsetKnown_ = false;
        seekToStart();
    }
    if (durationSeconds_ >= 0) {
        last_ = av_rescale_q(origin + microseconds(startSeconds_ + durationSeconds_),
                             AV_TIME_BASE_Q, stream->time_base);
    }
}

void VideoReader::seekToStart() {
    // Stream -1 makes the seek count in AV_TIME_BASE units, hence the conversion back. The target
    // is also the upper limit, so the seek does not land after the start and miss frames of the
    // range.
    const int64_t target =
        av_rescale_q(first_, format_->streams[video_]->time_base, AV_TIME_BASE_Q);
    // The key frame at or before the start; a pipe cannot seek, and is read
    // from its start instead, the frames before the range left out alike.
    avformat_seek_file(format_, -1, INT64_MIN, target, target, 0);
}

VideoReader::~VideoReader() { release(); }

void VideoReader::openDecoder() {
    const AVCodecParameters& parameters = *format_->streams[video_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) {
        throw HostError("cannot read " + name_ + ": this FFmpeg has no decoder for its " +
                        avcodec_get_name(parameters.codec_id) + " video");
    }
    // The members own these, so a throw below leaves them to release().
    decoder_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (decoder_ == nullptr || frame_ == nullptr || packet_ == nullptr ||
        avcodec_parameters_to_context(decoder_, &parameters) < 0) {
        throw HostError("cannot read " + name_ + ": out of memory");
    }
    decoder_->pkt_timebase = format_->streams[video_]->time_base;
    // 0 lets FFmpeg choose the number of threads.
    decoder_->thread_count = 0;
    const int error = avcodec_open2(decoder_, codec, nullptr);
    if (error < 0) {
        throw HostError("cannot decode " + name_ + ": " + avError(error));
    }
}

// Runs from the destructor and from a failed constructor. The FFmpeg calls that take a pointer's
// address also null it; sws_freeContext does not, so scaler_ is cleared by hand.
void VideoReader::release() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
    for (AVPacket*& waiting : waiting_) {
        av_packet_free(&waiting);
    }
    waiting_.clear();
}

// An estimate, with 0 for unknown. For 10 s declared at 25 frames a second, a start of 4 s and a
// duration of 3 s end at 7 s and give 75 frames; a start past the declared end gives 0.
uint64_t VideoReader::expectedFrames() const {
    const AVStream* stream = format_->streams[video_];
    const AVRational rate = stream->avg_frame_rate;
    // Without a declared duration, as a pipe may have none, the end of the asked range stands in
    // for it.
    const double declared = format_->duration > 0
                                ? static_cast<double>(format_->duration) / AV_TIME_BASE
                                : (durationSeconds_ >= 0 ? startSeconds_ + durationSeconds_ : 0);
    const bool ranged = startSeconds_ > 0 || durationSeconds_ >= 0;
    // The container's count is for the whole stream, so it does not serve for a range.
    if (stream->nb_frames > 0 && !ranged) {
        return static_cast<uint64_t>(stream->nb_frames);
    }
    if (declared > 0 && rate.num > 0 && rate.den > 0) {
        const double end =
            durationSeconds_ >= 0 ? std::min(declared, startSeconds_ + durationSeconds_) : declared;
        return static_cast<uint64_t>(std::max(end - startSeconds_, 0.0) * av_q2d(rate));
    }
    return 0;
}

double VideoReader::seconds(int64_t pts) const {
    // next() took offset_ off, so it is added back to give the input's own time: pts 500 with an
    // offset of 2000 in 1/1000 is 2.5 s.
    return static_cast<double>(pts + offset_) * av_q2d(format_->streams[video_]->time_base);
}

bool VideoReader::deeperThan8Bits() const {
    const AVPixFmtDescriptor* descriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters().format));
    // The first component's depth speaks for the format; an unknown format counts as not deeper.
    return descriptor != nullptr && descriptor->comp[0].depth > 8;
}

// Takes the stream's raw time, without offset_, unlike seconds(). Without a timestamp the text is
// empty, so messages still read well.
std::string VideoReader::at(int64_t pts) const {
    if (pts == AV_NOPTS_VALUE) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, " at %.3f s",
                  static_cast<double>(pts) * av_q2d(format_->streams[video_]->time_base));
    return text;
}

// Returns only if the damage may be passed over, and the callers then carry on with the next frame
// or packet; otherwise it throws.
void VideoReader::damaged(int64_t pts, int error) {
    if (format_->pb != nullptr && avio_feof(format_->pb) != 0 && endedEarly()) {
        // The file's last, cut frames: its early end says it in one line.
        ++skipped_;
        if (!skipDamaged_) {
            checkEnd();
        }
        return;
    }
    if (!skipDamaged_) {
        throw HostError("cannot decode the frame" + at(pts) + " of " + name_ + ": " +
                        avError(error) + " (--skip-damaged leaves it out)");
    }
    ++skipped_;
    warnings_.warn(("left out a damaged frame" + at(pts) + " of " + name_).c_str());
}

void VideoReader::convert(const AVFrame* frame, uint8_t* rgba) {
    // The caller's buffer and the pipeline were sized from the stream's parameters, so a frame of
    // another size cannot go into it.
    if (frame->width != width() || frame->height != height()) {
        throw HostError("cannot filter " + name_ + ": its frames change size" + at(frame->pts) +
                        ", from " + std::to_string(width()) + "x" + std::to_string(height()) +
                        " to " + std::to_string(frame->width) + "x" +
                        std::to_string(frame->height));
    }
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // The pixel format can change in mid-stream; the converter is kept until it does.
    if (scaler_ == nullptr || scalerFormat_ != frame->format) {
        sws_freeContext(scaler_);
        // In order on the source thread, which every frame waits for: in
        // slices, each on a thread of its own.
        scaler_ = makeConverter(frame->width, frame->height, format, true, colourOf(parameters()),
                                converterThreads(frame->width, frame->height));
        scalerFormat_ = frame->format;
    }
    if (scaler_ == nullptr) {
        throw HostError("cannot filter " + name_ + ": no conversion from " +
                        av_get_pix_fmt_name(format) + " to RGBA");
    }
    const int error = convertToRgba(scaler_, *frame, rgba);
    if (error < 0) {
        throw HostError("cannot filter " + name_ + ": " + avError(error));
    }
}

// False has three meanings, which next() tells apart by the flags: pastTheEnd_ for the range's
// end, ended_ for a drained decoder, and neither when the decoder wants another packet.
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
            // A failed call yields no frame to take a time from, so the last video packet's time
            // stands in.
            damaged(lastPacketPts_, error);
            continue;
        }
        int64_t time = frame_->best_effort_timestamp;
        if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            // Released first, since damaged() may throw.
            av_frame_unref(frame_);
            damaged(time, AVERROR_INVALIDDATA);
            continue;
        }
        if (time == AV_NOPTS_VALUE) {
            // A frame without a time goes one tick after the one before, 3001 after 3000, or at 0
            // if it is the first. lastPts_ also follows frames that keep() turns down, so the
            // count runs on from them.
            time = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + 1;
        }
        lastPts_ = time;
        if (!keep(time)) {
            av_frame_unref(frame_);
            // Past the range decoding stops; before it, the frame was needed only as a reference
            // for later ones and the loop goes on.
            if (pastTheEnd_) {
                return false;
            }
            continue;
        }
        ++frames_;
        *pts = time - offset_;
        *duration = frame_->pkt_duration;
        if (rgba == nullptr) {
            // frame_ is left referenced here: it holds the picture until next() converts it.
            held_ = true;  // prime(): converted when next() asks for it
            return true;
        }
        convert(frame_, rgba);
        av_frame_unref(frame_);
        return true;
    }
}

// Decodes the first frame ahead without converting it. While holding_ is set, handOn() queues
// copies of the other streams' packets, so the empty callback is never called and next() can
// deliver them later.
void VideoReader::prime() {
    holding_ = true;
    const bool got = next(nullptr, &heldPts_, &heldDuration_, [](AVPacket* /*packet*/) {});
    holding_ = false;
    held_ = got;
}

bool VideoReader::next(uint8_t* rgba, int64_t* pts, int64_t* duration,
                       const std::function<void(AVPacket*)>& other) {
    // The primed frame goes out first, then the packets queued while it was being found; its time
    // has settled offset_, by which they are shifted.
    if (held_) {
        held_ = false;
        *pts = heldPts_;
        *duration = heldDuration_;
        convert(frame_, rgba);
        av_frame_unref(frame_);
        handOnWaiting(other);
        return true;
    }
    for (;;) {
        // Draining before each read makes room in the decoder: once it has no frame to give, it
        // accepts a packet.
        if (receive(rgba, pts, duration)) {
            if (rgba != nullptr) {
                handOnWaiting(other);
            }
            return true;
        }
        // Checked before ended_: a frame past the range shows that the input reached far enough,
        // so checkEnd() is not needed, but other streams may still have packets inside the range.
        if (pastTheEnd_) {
            readPastTheEnd(other);
            return false;
        }
        if (ended_) {
            checkEnd();
            return false;
        }
        const int error = av_read_frame(format_, packet_);
        if (error < 0) {
            // The end, or as far as the file can be read: whether that was
            // early is told once the decoder has given its last frames.
            readError_ = error == AVERROR_EOF ? 0 : error;
            // A null packet starts the flush: frames delayed inside the decoder still come out of
            // receive(), until it reports the end and sets ended_.
            avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        // Packets of all streams count towards how far the file was read, which endedEarly()
        // compares with the declared duration.
        noteRead(*packet_);
        if (packet_->stream_index != video_) {
            // handOn() clones what it has to keep, so the packet can be unreferenced right after.
            handOn(packet_, other);
            av_packet_unref(packet_);
            continue;
        }
        lastPacketPts_ = packet_->pts;
        const int sent = avcodec_send_packet(decoder_, packet_);
        // Copied out because av_packet_unref resets the packet's fields, and damaged() needs the
        // time afterwards.
        const int64_t packetPts = packet_->pts;
        av_packet_unref(packet_);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            damaged(packetPts, sent);
        }
    }
}
