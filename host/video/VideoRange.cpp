// VideoReader's time range and the end of the file: which frames and
// packets fall within --start and --duration, and whether the file ended
// where it said it would.
#include <algorithm>
#include <cstdio>

#include "HostError.h"
#include "VideoReader.h"

namespace {

// A file is taken as cut short when it stops more than a second and more
// than a twentieth before the duration its header declares: declared
// durations are a little off in files that are whole (a B-frame delay, an
// edit list, the last frame's duration unknown, sound that outlasts the
// picture by a frame or two).
constexpr double kShortfallSeconds = 1.0;
constexpr double kShortfallShare = 0.05;

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

}  // namespace

bool VideoReader::keep(int64_t time) {
    if (time >= last_) {
        pastTheEnd_ = true;
        return false;
    }
    if (first_ != AV_NOPTS_VALUE && time < first_) {
        return false;
    }
    if (!offsetKnown_) {
        // The range's first frame starts the output at 0.
        offset_ = time;
        offsetKnown_ = true;
    }
    return true;
}

void VideoReader::noteRead(const AVPacket& packet) {
    const AVStream* stream = format_->streams[packet.stream_index];
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time != AV_NOPTS_VALUE) {
        const int64_t end = av_rescale_q(time + std::max<int64_t>(packet.duration, 0),
                                         stream->time_base, AV_TIME_BASE_Q);
        reached_ = reached_ == AV_NOPTS_VALUE ? end : std::max(reached_, end);
    }
    // MOV's demuxer marks the packet the end of the file cut in two.
    if ((packet.flags & AV_PKT_FLAG_CORRUPT) != 0 && format_->pb != nullptr &&
        avio_feof(format_->pb) != 0) {
        cutAtTheEnd_ = true;
    }
}

bool VideoReader::shift(AVPacket* packet) const {
    const AVStream* stream = format_->streams[packet->stream_index];
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
        return true;  // a cover picture belongs to no time
    }
    const AVRational videoBase = format_->streams[video_]->time_base;
    const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (time != AV_NOPTS_VALUE) {
        if (first_ != AV_NOPTS_VALUE &&
            av_compare_ts(time, stream->time_base, offset_, videoBase) < 0) {
            return false;
        }
        if (last_ != INT64_MAX && av_compare_ts(time, stream->time_base, last_, videoBase) >= 0) {
            return false;
        }
    }
    if (offset_ != 0) {
        const int64_t by = av_rescale_q(offset_, videoBase, stream->time_base);
        packet->pts = packet->pts == AV_NOPTS_VALUE ? packet->pts : packet->pts - by;
        packet->dts = packet->dts == AV_NOPTS_VALUE ? packet->dts : packet->dts - by;
    }
    return true;
}

void VideoReader::handOnWaiting(const std::function<void(AVPacket*)>& other) {
    while (!waiting_.empty()) {
        AVPacket* waiting = waiting_.front();
        waiting_.pop_front();
        handOn(waiting, other);
        av_packet_free(&waiting);
    }
}

void VideoReader::handOn(AVPacket* packet, const std::function<void(AVPacket*)>& other) {
    if (!offsetKnown_ || holding_) {
        // Until the range's first frame is decoded, its time is not known;
        // while the first frame is primed, nothing takes them yet.
        AVPacket* copy = av_packet_clone(packet);
        if (copy != nullptr) {
            waiting_.push_back(copy);
        }
        return;
    }
    if (shift(packet)) {
        other(packet);
    }
}

void VideoReader::readPastTheEnd(const std::function<void(AVPacket*)>& other) {
    if (ended_) {
        return;
    }
    ended_ = true;
    // The other streams' packets up to the range's end come interleaved
    // with the frames after it, a little later in the file.
    const AVRational videoBase = format_->streams[video_]->time_base;
    const int64_t beyond = last_ + av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, videoBase);
    while (av_read_frame(format_, packet_) >= 0) {
        const int64_t time = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
        const bool done = time != AV_NOPTS_VALUE &&
                          av_compare_ts(time, format_->streams[packet_->stream_index]->time_base,
                                        beyond, videoBase) > 0;
        if (packet_->stream_index != video_) {
            handOn(packet_, other);
        }
        av_packet_unref(packet_);
        if (done) {
            break;
        }
    }
}

bool VideoReader::endedEarly() const {
    if (cutAtTheEnd_ || readError_ != 0 || (format_->pb != nullptr && format_->pb->error < 0)) {
        return true;
    }
    if (format_->duration <= 0) {
        return false;
    }
    const double declared = static_cast<double>(format_->duration) / AV_TIME_BASE;
    const int64_t origin = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
    const double got =
        reached_ == AV_NOPTS_VALUE ? 0 : static_cast<double>(reached_ - origin) / AV_TIME_BASE;
    const double shortfall = declared - got;
    return shortfall > kShortfallSeconds && shortfall > kShortfallShare * declared;
}

void VideoReader::checkEnd() {
    if (endChecked_) {
        return;
    }
    endChecked_ = true;
    if (first_ != AV_NOPTS_VALUE && !offsetKnown_ && !endedEarly()) {
        throw HostError("cannot filter " + name_ + ": it has no frame from " +
                        secondsText(startSeconds_) + " on (--start)");
    }
    if (!endedEarly()) {
        return;
    }
    const int64_t origin = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
    const double got =
        reached_ == AV_NOPTS_VALUE ? 0 : static_cast<double>(reached_ - origin) / AV_TIME_BASE;
    std::string words = name_ + " ended at " + secondsText(std::max(got, 0.0));
    if (format_->duration > 0) {
        words += " of " + secondsText(static_cast<double>(format_->duration) / AV_TIME_BASE);
    }
    if (readError_ != 0) {
        words += " (" + avError(readError_) + ")";
    }
    const uint64_t expected = expectedFrames();
    words += ": " + std::to_string(frames_) +
             (expected > frames_ ? " of " + std::to_string(expected) : std::string()) + " frames";
    if (!skipDamaged_) {
        throw HostError(words + "; nothing written (--skip-damaged writes what there is)");
    }
    warnings_.warn((words + " written (--skip-damaged)").c_str());
}
