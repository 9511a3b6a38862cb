// VideoWriter's streams as ffmpeg's default mapping makes them: the
// filtered video, every other stream copied where the container can hold
// it, sound it cannot hold re-encoded to the container's own codec, and
// anything else it cannot hold left out; each change said in one line.
#include <algorithm>
#include <cstring>

#include "HostError.h"
#include "VideoWriter.h"

namespace {

// Each entry gets a buffer of its own that belongs to the output stream, so nothing points back
// into the input. An entry whose buffer cannot be allocated is passed over and the rest still
// copied.
void copySideData(const AVStream& from, AVStream* to) {
    for (int i = 0; i < from.nb_side_data; ++i) {
        const AVPacketSideData& data = from.side_data[i];
        uint8_t* copy = av_stream_new_side_data(to, data.type, data.size);
        if (copy != nullptr) {
            std::memcpy(copy, data.data, data.size);
        }
    }
}

// "stream 2 (bin_data)", as the lines name an input stream.
std::string streamName(const AVStream& stream) {
    return "stream " + std::to_string(stream.index) + " (" +
           avcodec_get_name(stream.codecpar->codec_id) + ")";
}

// What only the first frame said, in the output's stream, where the
// container writes it (MP4's mdcv and clli, Matroska's MasteringMetadata).
void addHdr(const HdrMetadata& hdr, AVStream* to) {
    // A type the stream already has is left alone, so this must run after copySideData: the
    // stream's own values then win over what hdrOf found elsewhere. Null data adds nothing.
    const auto add = [to](AVPacketSideDataType type, const void* data, size_t size) {
        if (data != nullptr && av_stream_get_side_data(to, type, nullptr) == nullptr) {
            uint8_t* copy = av_stream_new_side_data(to, type, size);
            if (copy != nullptr) {
                std::memcpy(copy, data, size);
            }
        }
    };
    add(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, hdr.display, sizeof(AVMasteringDisplayMetadata));
    add(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, hdr.light, sizeof(AVContentLightMetadata));
}

}  // namespace

// The three tables grow by one for each input stream, kept or not, because copyPacket looks them
// up by the packet's input index. With video 0, a data stream 1 left out and sound 2, streamMap_
// ends as {0, -1, 1}.
void VideoWriter::addStreams(const VideoReader& input, const VideoEncoderChoice& encoding) {
    const AVFormatContext* in = input.format();
    av_dict_copy(&format_->metadata, in->metadata, 0);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* from = in->streams[i];
        inputTimeBases_.push_back(from->time_base);
        streamMap_.push_back(-1);
        transcoders_.emplace_back();
        const bool video = static_cast<int>(i) == input.videoStream();
        const AVCodec* audio = nullptr;
        if (!video && !keepStream(*from, encoding, &audio)) {
            continue;
        }
        AVStream* to = avformat_new_stream(format_, nullptr);
        if (to == nullptr) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
        streamMap_.back() = to->index;
        if (video) {
            videoOut_ = to->index;
            // Needs the encoder already opened, which is why the constructor calls openEncoder
            // before this method.
            avcodec_parameters_from_context(to->codecpar, encoder_);
            to->time_base = encoder_->time_base;
            // When the encoder counts in another time base than the input's frames, writeFrame
            // moves the timestamps onto it, so the stream announces the encoder's rate; otherwise
            // the input's rates still hold.
            const bool ownBase = av_cmp_q(frameBase_, encoder_->time_base) != 0;
            to->avg_frame_rate = ownBase ? encoder_->framerate : from->avg_frame_rate;
            to->r_frame_rate = ownBase ? encoder_->framerate : from->r_frame_rate;
        } else if (audio != nullptr) {
            transcoders_.back() = std::make_unique<AudioTranscoder>(
                *from, *audio, to, (container_->flags & AVFMT_GLOBALHEADER) != 0, path_);
        } else {
            avcodec_parameters_copy(to->codecpar, from->codecpar);
            // The input container's tag may mean nothing in the output's.
            to->codecpar->codec_tag = 0;
            // Only a wish: the muxer may settle on another base when the header is written, so
            // copyPacket rescales to whatever the stream holds by then.
            to->time_base = from->time_base;
        }
        to->sample_aspect_ratio = from->sample_aspect_ratio;
        to->disposition = from->disposition;
        av_dict_copy(&to->metadata, from->metadata, 0);
        copySideData(*from, to);
        if (video) {
            addHdr(hdrOf(input), to);
        }
    }
    addChapters(input);
}

// The user's switches come first, then sound to re-encode, then what the container can hold.
// `audio` is set only on the way out with an encoder, so the caller must pass it in as null.
bool VideoWriter::keepStream(const AVStream& from, const VideoEncoderChoice& encoding,
                             const AVCodec** audio) const {
    const AVMediaType type = from.codecpar->codec_type;
    const AVCodecID id = from.codecpar->codec_id;
    if ((type == AVMEDIA_TYPE_AUDIO && !encoding.audio) ||
        (type == AVMEDIA_TYPE_SUBTITLE && !encoding.subtitles)) {
        return false;
    }
    const std::string container = container_->name;
    // A codec asked for applies to all kept sound, even where the container could hold the
    // original. The name is read without a null check: empty means not asked.
    const bool asked = type == AVMEDIA_TYPE_AUDIO && *encoding.audioCodec != '\0';
    if (asked || (type == AVMEDIA_TYPE_AUDIO && !containerTakes(container_, id))) {
        const AVCodec* codec = asked ? avcodec_find_encoder_by_name(encoding.audioCodec)
                                     : softwareEncoder(container_->audio_codec);
        // The lookup by name finds encoders of every kind, so a video encoder's name such as
        // libx264 has to be turned away here.
        if (asked && (codec == nullptr || codec->type != AVMEDIA_TYPE_AUDIO)) {
            throw HostError(std::string("there is no audio encoder ") + encoding.audioCodec +
                            " in this FFmpeg");
        }
        // Sound is never dropped without the user's word: no usable encoder ends the run. Asking
        // for aac in a webm file stops here, and the line names aac; with no encoder at all it
        // names the input's codec.
        if (codec == nullptr || !containerTakes(container_, codec->id)) {
            throw HostError("cannot write " + path_ + ": a " + container + " file holds no " +
                            (codec == nullptr ? avcodec_get_name(id) : codec->name) +
                            " sound (--audio-codec chooses another, --no-audio leaves it out)");
        }
        if (!asked) {
            warnings_.warn(("re-encoded " + streamName(from) + " to " +
                            avcodec_get_name(codec->id) + ": a " + container +
                            " file cannot hold " + avcodec_get_name(id))
                               .c_str());
        }
        *audio = codec;
        return true;
    }
    // Sound gets this far only if the container takes it, so what is left out here is subtitles,
    // data, attachments or a further video stream.
    if (!containerTakes(container_, id)) {
        warnings_.warn(
            ("left out " + streamName(from) + ": a " + container + " file cannot hold it").c_str());
        return false;
    }
    return true;
}

void VideoWriter::addChapters(const VideoReader& input) {
    const AVFormatContext* in = input.format();
    // Chapters move with the range, as the streams' packets do.
    const int64_t origin = in->start_time != AV_NOPTS_VALUE ? in->start_time : 0;
    // The range counts from the file's own start time, in microseconds. With origin 0, start 10 s
    // and duration 20 s the bounds are 10000000 and 30000000. A chapter from 5 to 15 s in
    // milliseconds shifts by 10000 and becomes 0 to 5000, its start held at zero; one ending at
    // exactly 10 s is dropped.
    const int64_t start = origin + static_cast<int64_t>(input.rangeStart() * AV_TIME_BASE);
    const int64_t end = input.rangeDuration() < 0
                            ? INT64_MAX
                            : start + static_cast<int64_t>(input.rangeDuration() * AV_TIME_BASE);
    const bool ranged = input.rangeStart() > 0 || input.rangeDuration() >= 0;
    for (unsigned i = 0; i < in->nb_chapters; ++i) {
        const AVChapter* from = in->chapters[i];
        const int64_t shift = ranged ? av_rescale_q(start, AV_TIME_BASE_Q, from->time_base) : 0;
        if (ranged && (av_compare_ts(from->end, from->time_base, start, AV_TIME_BASE_Q) <= 0 ||
                       av_compare_ts(from->start, from->time_base, end, AV_TIME_BASE_Q) >= 0)) {
            continue;
        }
        // Zeroed memory matters: av_dict_copy below needs the metadata pointer to start as null.
        auto* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (to == nullptr) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
        to->id = from->id;
        to->time_base = from->time_base;
        to->start = std::max<int64_t>(from->start - shift, 0);
        to->end = from->end - shift;
        av_dict_copy(&to->metadata, from->metadata, 0);
        // On success the format context owns the chapter and frees it with itself. On failure this
        // variant leaves the array as it was and the chapter still ours, so its metadata and the
        // chapter are freed before the throw.
        if (av_dynarray_add_nofree(&format_->chapters,
                                   reinterpret_cast<int*>(&format_->nb_chapters), to) < 0) {
            av_dict_free(&to->metadata);
            av_free(to);
            throw HostError("cannot write " + path_ + ": out of memory");
        }
    }
}
