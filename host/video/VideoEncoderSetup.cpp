// VideoWriter's video encoder: which one, its settings, and the words when
// it refuses one of them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "HostError.h"
#include "VideoWriter.h"

namespace {

// HDR10's mastering display and light levels as x265's own options: x265
// writes them into the stream's SEI, where players look for them, and
// takes them from nothing else. Its lines on stderr (some 25 of them) only
// with --verbose.
std::string x265Params(const HdrMetadata& hdr, bool verbose) {
    std::string params = verbose ? "" : "log-level=none";
    // The lambda puts a colon between options only when something is already there, so the string
    // never starts with one: "log-level=none:max-cll=1000,400" normally, plain "max-cll=1000,400"
    // with verbose.
    const auto add = [&params](const std::string& param) {
        params += (params.empty() ? "" : ":") + param;
    };
    const AVMasteringDisplayMetadata* display = hdr.display;
    // Both flags are needed because the master-display option carries primaries and luminances
    // together; with only one half known it is left out altogether.
    if (display != nullptr && display->has_primaries != 0 && display->has_luminance != 0) {
        // Chromaticities in 0.00002, luminances in 0.0001 cd/m2; G, B, R.
        const auto xy = [](AVRational value) { return std::lround(av_q2d(value) * 50000); };
        // A red x of 0.708 becomes 35400, a peak of 1000 cd/m2 becomes 10000000 and a black level
        // of 0.0001 becomes 1.
        const auto cd = [](AVRational value) { return std::llround(av_q2d(value) * 10000); };
        // FFmpeg stores the primaries as R, G, B, hence the indices 1, 2, 0 below for the G, B, R
        // that x265 expects.
        const AVRational(*p)[2] = display->display_primaries;
        char text[192];
        std::snprintf(text, sizeof text,
                      "master-display=G(%ld,%ld)B(%ld,%ld)R(%ld,%ld)WP(%ld,%ld)L(%lld,%lld)",
                      xy(p[1][0]), xy(p[1][1]), xy(p[2][0]), xy(p[2][1]), xy(p[0][0]), xy(p[0][1]),
                      xy(display->white_point[0]), xy(display->white_point[1]),
                      cd(display->max_luminance), cd(display->min_luminance));
        add(text);
    }
    const AVContentLightMetadata* light = hdr.light;
    if (light != nullptr) {
        add("max-cll=" + std::to_string(light->MaxCLL) + "," + std::to_string(light->MaxFALL));
    }
    return params;
}

// x264's and x265's presets, which they judge only as they open, and say
// so on stderr themselves.
bool presetOfX26x(const AVCodec& codec, const std::string& preset) {
    // Other encoders have presets of their own, so any value passes here and is left to apply()
    // and the opening of the encoder.
    if (std::strcmp(codec.name, "libx264") != 0 && std::strcmp(codec.name, "libx265") != 0) {
        return true;
    }
    const std::vector<std::string> known{"ultrafast", "superfast", "veryfast", "faster",
                                         "fast",      "medium",    "slow",     "slower",
                                         "veryslow",  "placebo"};
    // An empty preset is not in the list and gives false, so the caller has to test separately
    // whether a preset was given at all.
    return std::find(known.begin(), known.end(), preset) != known.end();
}

// Turns the user's choices into FFmpeg option names and values, each with the command-line flag it
// came from. An empty flag marks a setting the user did not ask for: apply() passes over its
// failure in silence, and refused() never blames it.
std::vector<EncoderSetting> settingsFor(const AVCodec& codec, const HdrMetadata& hdr,
                                        const VideoEncoderChoice& encoding) {
    std::vector<EncoderSetting> settings;
    if (encoding.crf >= 0) {
        settings.push_back({"crf", std::to_string(encoding.crf), "--crf"});
    }
    // A bit rate from the user skips the VP8/VP9 branch, so its quality defaults cannot override
    // it. A crf given as well is still passed along with it.
    if (*encoding.bitrate != '\0') {
        settings.push_back({"b", encoding.bitrate, "--bitrate"});
    } else if (codec.id == AV_CODEC_ID_VP9 || codec.id == AV_CODEC_ID_VP8) {
        // libvpx's default is a bit rate for the web of 2004; a quality
        // instead, as for H.264.
        settings.push_back({"b", "0", ""});
        // The user's own crf was added above and must not be replaced: crf 20 for VP9 gives crf=20
        // with b=0, no crf gives crf=31 with b=0.
        if (encoding.crf < 0) {
            settings.push_back({"crf", "31", ""});
        }
    }
    if (*encoding.preset != '\0') {
        settings.push_back({"preset", encoding.preset, "--preset"});
    }
    if (std::strcmp(codec.name, "libsvtav1") == 0 && !encoding.verbose) {
        // SVT-AV1 prints its banner and every setting itself, at a level only
        // its own SVT_LOG variable sets: errors alone, unless the user set it.
        setenv("SVT_LOG", "1", 0);
    }
    if (std::strcmp(codec.name, "libx265") == 0) {
        const std::string params = x265Params(hdr, encoding.verbose);
        // Empty when verbose is on and the input has no HDR metadata; there is then nothing to
        // hand to x265.
        if (!params.empty()) {
            settings.push_back({"x265-params", params, ""});
        }
    }
    return settings;
}

}  // namespace

// Looks for each of the two records first in the stream's side data and then, only if it is
// missing there, on the first decoded frame, so one may come from each place. The pointers are
// borrowed from the input: they must be used while its stream and first frame are still alive.
// Either stays null when neither place has it.
HdrMetadata hdrOf(const VideoReader& input) {
    const AVStream* stream = input.format()->streams[input.videoStream()];
    HdrMetadata hdr;
    hdr.display = reinterpret_cast<const AVMasteringDisplayMetadata*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr));
    hdr.light = reinterpret_cast<const AVContentLightMetadata*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr));
    const AVFrame* first = input.firstFrame();
    if (first == nullptr) {
        return hdr;
    }
    const AVFrameSideData* display =
        av_frame_get_side_data(first, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    const AVFrameSideData* light = av_frame_get_side_data(first, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    // The size is checked before the cast, so that a record shorter than the struct is not read
    // past its end.
    if (hdr.display == nullptr && display != nullptr &&
        display->size >= sizeof(AVMasteringDisplayMetadata)) {
        hdr.display = reinterpret_cast<const AVMasteringDisplayMetadata*>(display->data);
    }
    if (hdr.light == nullptr && light != nullptr && light->size >= sizeof(AVContentLightMetadata)) {
        hdr.light = reinterpret_cast<const AVContentLightMetadata*>(light->data);
    }
    return hdr;
}

// Gives the first encoder for the codec in FFmpeg's list that is neither flagged as hardware nor
// experimental, or null when there is none.
const AVCodec* softwareEncoder(AVCodecID id) {
    // FFmpeg's own list order prefers the libraries (libx264) to the
    // hardware ones.
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        if (codec->id == id && av_codec_is_encoder(codec) != 0 &&
            (codec->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_EXPERIMENTAL)) == 0) {
            return codec;
        }
    }
    return nullptr;
}

// A name is tried first as an encoder ("libx264") and then as a codec ("h264"), for which
// softwareEncoder picks one. Without a name the input's codec is kept if it can be encoded and the
// container takes it; otherwise webm gets VP9 and the rest H.264. Throws rather than returning
// null.
const AVCodec* VideoWriter::chooseEncoder(const std::string& name, AVCodecID input) const {
    const AVCodec* codec = nullptr;
    if (!name.empty()) {
        // An exact encoder name bypasses softwareEncoder's filter, so a hardware encoder can be
        // had by asking for it.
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
    // Needed for a named encoder and for the libx264 fallback, neither of which has been held
    // against the container yet.
    if (!containerTakes(container_, codec->id)) {
        throw HostError("cannot write " + path_ + ": a " + container_->name + " file holds no " +
                        avcodec_get_name(codec->id) + " video (--codec chooses another)");
    }
    return codec;
}

// Gives each slot its own converter and its own frame, so that slots can be converted side by side
// without sharing state. Each converter runs on one thread, makeConverter's default. `scalers_`
// must be at least as long as `frames_`.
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
        // av_frame_get_buffer works out the planes and their sizes from these three fields, so
        // they are set before it is called.
        frame->format = format;
        frame->width = in.width;
        frame->height = in.height;
        if (av_frame_get_buffer(frame, 0) < 0) {
            throw HostError("cannot write " + path_ + ": out of memory");
        }
    }
}

// Sets what follows from the input and the container, and nothing of the user's. refused() calls
// it again for each trial encoder, so that a trial differs from the real one only by the setting
// left out.
void VideoWriter::configure(AVCodecContext* encoder, const VideoReader& input) const {
    const AVCodecParameters& in = input.parameters();
    const AVCodec* codec = encoder->codec;
    auto format = static_cast<AVPixelFormat>(in.format);
    // No list means the encoder does not say what it takes, and the input's format is tried as it
    // is. With a list, the input's format is kept if it is there; if not, FFmpeg picks the entry
    // that loses least.
    if (codec->pix_fmts != nullptr) {
        bool kept = false;
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
            kept = kept || *f == format;
        }
        if (!kept) {
            format = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, format, 0, nullptr);
        }
    }
    const AVStream* stream = input.format()->streams[input.videoStream()];
    encoder->width = in.width;
    encoder->height = in.height;
    encoder->pix_fmt = format;
    // The rate may come back as 0/1 when it cannot be guessed, which is why the AVI case below
    // checks it before inverting it: 25/1 gives a time base of 1/25, but 0/1 would give a zero
    // denominator.
    encoder->framerate =
        av_guess_frame_rate(input.format(), const_cast<AVStream*>(stream), nullptr);
    encoder->time_base = stream->time_base;
    // AVI keeps no timestamps: its time base is its frame rate, which a
    // time base of 1/90000 would make 90000 frames a second.
    if (std::strcmp(container_->name, "avi") == 0 && encoder->framerate.num > 0 &&
        encoder->framerate.den > 0) {
        encoder->time_base = av_inv_q(encoder->framerate);
    }
    encoder->sample_aspect_ratio = in.sample_aspect_ratio;
    encoder->color_range = in.color_range;
    encoder->colorspace = in.color_space;
    encoder->color_primaries = in.color_primaries;
    encoder->color_trc = in.color_trc;
    encoder->chroma_sample_location = in.chroma_location;
    encoder->field_order = in.field_order;
    // Zero lets FFmpeg choose the number of threads.
    encoder->thread_count = 0;
    // Such containers keep the codec's headers once in the file's own header, so the encoder has
    // to supply them apart from the packets.
    if ((container_->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
}

// `without` is compared by address, so it must point into this same `settings` vector; an equal
// copy would not be skipped. Null applies them all.
void VideoWriter::apply(AVCodecContext* encoder, const std::vector<EncoderSetting>& settings,
                        const EncoderSetting* without) const {
    for (const EncoderSetting& setting : settings) {
        if (&setting == without) {
            continue;
        }
        // Searching the children reaches the encoder's private options, such as crf and preset, as
        // well as the context's own, such as b.
        const int error =
            av_opt_set(encoder, setting.key.c_str(), setting.value.c_str(), AV_OPT_SEARCH_CHILDREN);
        if (error >= 0 || setting.flag.empty()) {
            continue;
        }
        const std::string name = encoder->codec->name;
        if (error == AVERROR_OPTION_NOT_FOUND) {
            throw HostError("the encoder " + name + " takes no " + setting.flag);
        }
        throw HostError("cannot encode with " + name + ": " + setting.flag + " " + setting.value +
                        " is not one it takes");
    }
}

// Always throws. Each setting of the user's is left out in turn on a fresh encoder, and the first
// whose absence lets it open is named. If two settings are bad at once, no trial opens and the
// message falls back to FFmpeg's own error.
void VideoWriter::refused(const AVCodec& codec, const VideoReader& input,
                          const std::vector<EncoderSetting>& settings, int error) const {
    // A value the option takes as a string (libx264's preset) is only
    // judged as the encoder opens: the one it opens without is the one.
    for (const EncoderSetting& setting : settings) {
        if (setting.flag.empty()) {
            continue;
        }
        AVCodecContext* trial = avcodec_alloc_context3(&codec);
        if (trial == nullptr) {
            break;
        }
        configure(trial, input);
        // These settings were all accepted by apply() on the real encoder before it was opened, so
        // what is being tested here is the opening.
        apply(trial, settings, &setting);
        const bool opens = avcodec_open2(trial, &codec, nullptr) >= 0;
        avcodec_free_context(&trial);
        if (opens) {
            throw HostError(std::string("cannot encode with ") + codec.name + ": " + setting.flag +
                            " " + setting.value + " is not one it takes");
        }
    }
    throw HostError(std::string("cannot encode with ") + codec.name + ": " + avError(error));
}

// Options only count if set before avcodec_open2, so configure() and apply() come first. The
// scaler comes last because its frames must have the pixel format configure() settled on.
void VideoWriter::openEncoder(const VideoReader& input, const VideoEncoderChoice& encoding) {
    const AVCodec* codec = chooseEncoder(encoding.codec, input.parameters().codec_id);
    encoder_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    if (encoder_ == nullptr || packet_ == nullptr) {
        throw HostError("cannot write " + path_ + ": out of memory");
    }
    // The input stream's time base is kept apart from the encoder's, which for AVI is the inverse
    // of the frame rate instead.
    frameBase_ = input.format()->streams[input.videoStream()]->time_base;
    configure(encoder_, input);
    const std::vector<EncoderSetting> settings = settingsFor(*codec, hdrOf(input), encoding);
    // Checked by name before opening, so a mistyped preset gets this message without x264 or x265
    // printing its own.
    if (!presetOfX26x(*codec, encoding.preset) && *encoding.preset != '\0') {
        throw HostError(std::string("cannot encode with ") + codec->name + ": --preset " +
                        encoding.preset + " is not one it takes");
    }
    apply(encoder_, settings, nullptr);
    const int error = avcodec_open2(encoder_, codec, nullptr);
    if (error < 0) {
        refused(*codec, input, settings, error);
    }
    openScaler(input.parameters(), encoder_->pix_fmt);
}
