/*
 * Writes small test clips with FFmpeg and reads clips back for comparison. The two makers open
 * their encoders, add streams, write the header, push painted frames through send, drain and mux,
 * then flush and write the trailer. Reading goes through decodeVideo, which walks the file once
 * and hands the opened clip, its packets and its decoded frames to callbacks; readClip and readHdr
 * are sets of such callbacks that copy out what they need. Failures passed to checkAv surface as
 * exceptions.
 */
#include "VideoClips.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

// FFmpeg reports errors as negative numbers. Zero and positive results, such as a stream index,
// pass.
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
    // Limited range luma runs from 16 to 235 and limited chroma from 16 to 240; full range uses 0
    // to 255 for both.
    const int lo = fullRange ? 0 : 16;
    const int span = fullRange ? 255 : 219;
    for (int y = 0; y < kClipHeight; ++y) {
        for (int x = 0; x < kClipWidth; ++x) {
            // A diagonal ramp of 96 steps. Dividing by 95 makes the last step land exactly on the
            // top: 16 + 219 * 95 / 95 = 235. Each frame shifts it by 3, so the luma repeats after
            // 32 frames.
            frame->data[0][y * frame->linesize[0] + x] =
                static_cast<uint8_t>(lo + span * ((x + y + index * 3) % 96) / 95);
        }
    }
    const int chromaSpan = fullRange ? 255 : 224;
    const int chromaLo = fullRange ? 0 : 16;
    for (int y = 0; y < kClipHeight / 2; ++y) {
        for (int x = 0; x < kClipWidth / 2; ++x) {
            // The first chroma plane rises across the width and stands still; the second cycles
            // every 24 rows and moves by one row a frame. Both planes have half the luma's width
            // and height, as 4:2:0 requires.
            frame->data[1][y * frame->linesize[1] + x] =
                static_cast<uint8_t>(chromaLo + chromaSpan * x / (kClipWidth / 2 - 1));
            frame->data[2][y * frame->linesize[2] + x] =
                static_cast<uint8_t>(chromaLo + chromaSpan * ((y + index) % 24) / 23);
        }
    }
}

// Borrows the format context; whoever fills in `format` also closes and frees it.
struct Muxer {
    AVFormatContext* format = nullptr;
    void write(AVPacket* packet, AVCodecContext* codec, AVStream* stream) {
        // The encoder counts in its own time base and the stream may count in another, since
        // writing the header lets the muxer replace the stream's. Both are therefore read at the
        // time of each write.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The interleaved writer takes over the packet's data and leaves the packet blank, which
        // is why callers can use one AVPacket for the whole clip.
        checkAv(av_interleaved_write_frame(format, packet), "write");
    }
};

void drain(AVCodecContext* codec, AVPacket* packet, Muxer& muxer, AVStream* stream) {
    // Ends on any nonzero result: normally EAGAIN, when the encoder wants more input, or end of
    // file after a flush. One frame sent may give no packet or several.
    while (avcodec_receive_packet(codec, packet) == 0) {
        muxer.write(packet, codec, stream);
    }
}

// A stream of packets the test writes itself, in milliseconds.
AVStream* addStream(AVFormatContext* format, AVMediaType type, AVCodecID id) {
    // There is no encoder to copy parameters from, so the type and codec id are set by hand. This
    // has to happen before the header is written.
    AVStream* stream = avformat_new_stream(format, nullptr);
    stream->codecpar->codec_type = type;
    stream->codecpar->codec_id = id;
    stream->time_base = AVRational{1, 1000};
    return stream;
}

// `seconds` of a sine, from 0.
void writeSound(AVCodecContext* aac, double seconds, AVPacket* packet, Muxer& muxer,
                AVStream* sound) {
    AVFrame* samples = av_frame_alloc();
    samples->format = AV_SAMPLE_FMT_FLTP;
    // The AAC encoder takes frames of a fixed size, known only once it has been opened, so `aac`
    // must be open here.
    samples->nb_samples = aac->frame_size;
    samples->sample_rate = 48000;
    av_channel_layout_copy(&samples->ch_layout, &aac->ch_layout);
    checkAv(av_frame_get_buffer(samples, 0), "samples");
    // Whole frames are sent, so the sound can run past `seconds` by less than one frame. With
    // frames of 1024 samples, 0.1 s is 4800 samples and takes five frames, 5120 samples.
    const auto samples48k = static_cast<int64_t>(seconds * 48000);
    for (int64_t at = 0; at < samples48k; at += aac->frame_size) {
        // The encoder may still hold a reference to the previous buffer; this gives the frame a
        // fresh one in that case, so that the samples it holds are not overwritten.
        checkAv(av_frame_make_writable(samples), "writable");
        auto* data = reinterpret_cast<float*>(samples->data[0]);
        for (int s = 0; s < aac->frame_size; ++s) {
            // The phase comes from the sample's position in the whole sound, so the wave continues
            // smoothly from one frame into the next.
            data[s] = 0.5F * std::sin(static_cast<float>(at + s) * 0.05F);
        }
        samples->pts = at;
        checkAv(avcodec_send_frame(aac, samples), "aac");
        drain(aac, packet, muxer, sound);
    }
    // A null frame tells the encoder that no more input comes, so the drain after it brings out
    // what was still held back.
    checkAv(avcodec_send_frame(aac, nullptr), "aac flush");
    drain(aac, packet, muxer, sound);
    av_frame_free(&samples);
}

// Two subtitles, 3GPP text, and two packets of data, where there are
// streams for them.
void writeTextAndData(AVPacket* packet, Muxer& muxer, AVStream* text, AVStream* data) {
    if (text != nullptr) {
        for (const char* line : {"first", "second line"}) {
            const auto length = static_cast<uint16_t>(std::strlen(line));
            checkAv(av_new_packet(packet, length + 2), "subtitle");
            // A 3GPP text sample is a 16-bit big-endian length followed by the text, so "first" is
            // stored as 0, 5 and five letters, without a terminating null.
            packet->data[0] = static_cast<uint8_t>(length >> 8);
            packet->data[1] = static_cast<uint8_t>(length & 0xff);
            std::memcpy(packet->data + 2, line, length);
            // The first line starts at 0 ms and the second at 100 ms. Each lasts 90 ms, which
            // leaves a gap of 10 ms between them.
            packet->pts = packet->dts = line[0] == 'f' ? 0 : 100;
            packet->duration = 90;
            packet->stream_index = text->index;
            av_packet_rescale_ts(packet, AVRational{1, 1000}, text->time_base);
            checkAv(av_interleaved_write_frame(muxer.format, packet), "subtitle");
        }
    }
    // The test for a stream sits in the loop condition, so without one the body never runs.
    for (int i = 0; data != nullptr && i < 2; ++i) {
        checkAv(av_new_packet(packet, 4), "data");
        std::memcpy(packet->data, "sepi", 4);
        packet->pts = packet->dts = int64_t{i} * 100;
        packet->duration = 100;
        packet->stream_index = data->index;
        av_packet_rescale_ts(packet, AVRational{1, 1000}, data->time_base);
        checkAv(av_interleaved_write_frame(muxer.format, packet), "data");
    }
}

}  // namespace

// An empty `pts` makes a clip without a video stream, though the encoder is still opened. A recipe
// with a rotation needs at least one pts, because the rotation is attached to the video stream.
void makeClip(const std::string& path, const ClipRecipe& recipe) {
    Muxer muxer;
    checkAv(avformat_alloc_output_context2(&muxer.format, nullptr, nullptr, path.c_str()), "mux");
    const AVCodec* h264 = avcodec_find_encoder_by_name(recipe.encoder);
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
    // Puts the codec's parameter sets in extradata for the container's header instead of repeating
    // them in the packets. It takes effect only if set before avcodec_open2.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (std::strcmp(recipe.encoder, "libx264") == 0) {
        // A quantizer of 0 makes 8-bit x264 lossless, so the decoded pictures match the painted
        // ones. Other encoders run with their defaults.
        av_dict_set(&options, "qp", "0", 0);
    }
    checkAv(avcodec_open2(encoder, h264, &options), "libx264");
    // avcodec_open2 leaves the options it did not recognise in the dictionary, which still has to
    // be freed.
    av_dict_free(&options);
    if (hasVideo) {
        // Copied after the encoder is opened, since opening it is what produces the extradata.
        avcodec_parameters_from_context(video->codecpar, encoder);
        video->time_base = recipe.timeBase;
    }
    if (recipe.rotation != 0) {
        // The display matrix is nine 32-bit integers stored as side data that the stream owns, so
        // nothing frees it here. It is attached before the header is written, as the header
        // carries it.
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
        // One tick is one sample, which lets writeSound use the sample position directly as the
        // pts.
        aac->time_base = AVRational{1, 48000};
        aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        checkAv(avcodec_open2(aac, codec, nullptr), "aac");
        sound = avformat_new_stream(muxer.format, nullptr);
        avcodec_parameters_from_context(sound->codecpar, aac);
        sound->time_base = aac->time_base;
    }
    AVStream* text = recipe.subtitles
                         ? addStream(muxer.format, AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_MOV_TEXT)
                         : nullptr;
    AVStream* data =
        recipe.data ? addStream(muxer.format, AVMEDIA_TYPE_DATA, AV_CODEC_ID_BIN_DATA) : nullptr;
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
        // Taken as given, in units of recipe.timeBase, so uneven steps make a clip with a varying
        // frame rate.
        frame->pts = recipe.pts[i];
        checkAv(avcodec_send_frame(encoder, frame), "encode");
        drain(encoder, packet, muxer, video);
    }
    if (hasVideo) {
        // Encoders can hold frames back to look ahead or reorder them; without this flush the last
        // ones would be missing from the clip.
        checkAv(avcodec_send_frame(encoder, nullptr), "flush");
        drain(encoder, packet, muxer, video);
    }
    // The streams are written one after another, not by time. The interleaved writer queues
    // packets and puts them in order of their timestamps.
    if (aac != nullptr) {
        writeSound(aac, recipe.soundSeconds, packet, muxer, sound);
    }
    writeTextAndData(packet, muxer, text, data);
    // Writes out the packets still queued and finishes the container, so it has to come before the
    // file is closed.
    checkAv(av_write_trailer(muxer.format), "trailer");
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    // Without sound the pointer is null, which avcodec_free_context accepts.
    avcodec_free_context(&aac);
    avio_closep(&muxer.format->pb);
    avformat_free_context(muxer.format);
}

// `opened` is called once, before any packet. `packet` then gets the packets of every stream in
// file order, and `frame` the decoded pictures of the chosen video stream. What they are given is
// released after the call or at the end of this function, so a callback must copy what it keeps.
void decodeVideo(const std::string& path, const std::function<void(const OpenClip&)>& opened,
                 const std::function<void(const OpenClip&, const AVPacket&)>& packet,
                 const std::function<void(const OpenClip&, const AVFrame&)>& frame) {
    OpenClip clip;
    checkAv(avformat_open_input(&clip.format, path.c_str(), nullptr, nullptr), "open");
    checkAv(avformat_find_stream_info(clip.format, nullptr), "info");
    clip.video = av_find_best_stream(clip.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // The value is a stream index when it is not negative, so a file without video throws here.
    checkAv(clip.video, "video stream");
    const AVStream* stream = clip.format->streams[clip.video];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    clip.decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(clip.decoder, stream->codecpar);
    // Tells the decoder the unit of the packets' timestamps.
    clip.decoder->pkt_timebase = stream->time_base;
    checkAv(avcodec_open2(clip.decoder, codec, nullptr), "decoder");
    opened(clip);
    AVPacket* read = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    const auto receive = [&] {
        // A packet may complete no picture or several, so this takes whatever is ready each time.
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
    // A null packet starts draining, which brings out pictures the decoder was holding for
    // reordering.
    avcodec_send_packet(clip.decoder, nullptr);
    receive();
    av_frame_free(&decoded);
    av_packet_free(&read);
    avcodec_free_context(&clip.decoder);
    avformat_close_input(&clip.format);
}

// The three callbacks share `contents`, `scaler` and `stream`, and rely on `opened` running first
// to set them. `stream` points into the clip and is dead once decodeVideo returns. The clip must
// have the size kClipWidth by kClipHeight, because the scaler and the images are made for it.
ClipContents readClip(const std::string& path) {
    ClipContents contents;
    SwsContext* scaler = nullptr;
    const AVStream* stream = nullptr;
    const auto opened = [&](const OpenClip& clip) {
        stream = clip.format->streams[clip.video];
        // One list for each stream, so that a packet's stream index can be used directly.
        contents.packets.resize(clip.format->nb_streams);
        for (unsigned i = 0; i < clip.format->nb_streams; ++i) {
            contents.types.push_back(clip.format->streams[i]->codecpar->codec_type);
        }
        contents.space = stream->codecpar->color_space;
        contents.range = stream->codecpar->color_range;
        contents.format = static_cast<AVPixelFormat>(stream->codecpar->format);
        const auto* matrix = reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        // FFmpeg sets the rotation in clockwise degrees but reads it in counterclockwise ones, so
        // a recipe's 90 comes back as -90.
        contents.rotation = matrix == nullptr ? 0 : av_display_rotation_get(matrix);
        // Source and target have the same size, so this only converts colour and fills in the
        // subsampled chroma.
        scaler = sws_getContext(kClipWidth, kClipHeight, AV_PIX_FMT_YUV420P, kClipWidth,
                                kClipHeight, AV_PIX_FMT_RGBA, SWS_BILINEAR | SWS_ACCURATE_RND,
                                nullptr, nullptr, nullptr);
        // BT.709 is the only space told apart; anything else, including an unspecified one, is
        // converted as BT.601.
        const int matrixId = contents.space == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
        // The output is always full range. The last three values leave the picture as it is:
        // brightness 0, then contrast and saturation of 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(scaler, sws_getCoefficients(matrixId),
                                 contents.range == AVCOL_RANGE_JPEG ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    };
    const auto packet = [&](const OpenClip& clip, const AVPacket& read) {
        const AVStream* of = clip.format->streams[read.stream_index];
        // Times become microseconds, so 100 in a time base of 1/1000 is stored as 100000.
        contents.packets[read.stream_index].push_back(
            {av_rescale_q(read.pts, of->time_base, AVRational{1, 1000000}),
             std::vector<uint8_t>(read.data, read.data + read.size)});
    };
    const auto frame = [&](const OpenClip& /*clip*/, const AVFrame& decoded) {
        Image image;
        image.width = kClipWidth;
        image.height = kClipHeight;
        image.rgba.resize(size_t{kClipWidth} * kClipHeight * 4);
        // RGBA is packed into one plane, so only the first pointer and stride are used, with 4
        // bytes a pixel.
        uint8_t* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
        int strides[4] = {kClipWidth * 4, 0, 0, 0};
        sws_scale(scaler, decoded.data, decoded.linesize, 0, kClipHeight, planes, strides);
        contents.frames.push_back(std::move(image));
        contents.frameTimes.push_back(
            av_rescale_q(decoded.best_effort_timestamp, stream->time_base, AVRational{1, 1000000}));
        // Keeps the time as a fraction, without the rounding of microseconds: tick 1 of 1/30 is
        // 1/30 here and 33333 above. The timestamp is narrowed to int, so it has to fit in 32
        // bits.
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
        // Two zero bytes are a text sample of length 0, which stands for a stretch with no
        // subtitle. A packet is dropped only if these are its whole content.
        if (packet.data != std::vector<uint8_t>{0, 0}) {
            kept.push_back(packet);
        }
    }
    return kept;
}

namespace {

// A flat 10-bit picture, a step brighter each frame.
void paintTen(AVFrame* frame, int index) {
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? kClipHeight : kClipHeight / 2;
        const int columns = plane == 0 ? kClipWidth : kClipWidth / 2;
        for (int y = 0; y < rows; ++y) {
            // linesize counts bytes while the samples are 16 bits wide, so the row is located in
            // bytes before the cast.
            auto* row = reinterpret_cast<uint16_t*>(
                frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane]);
            for (int x = 0; x < columns; ++x) {
                // Ten bits hold at most 1023. The sixth frame starts at 200 + 40 * 5 = 400, so the
                // width added by x has to fit in what remains.
                row[x] = static_cast<uint16_t>(plane == 0 ? 200 + 40 * index + x : 480 + y);
            }
        }
    }
}

void addHdrSideData(AVStream* stream, const HdrTags& tags) {
    auto* display = reinterpret_cast<AVMasteringDisplayMetadata*>(av_stream_new_side_data(
        stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
    // BT.2020's primaries and D65, as x265's string below says them.
    const int primaries[3][2] = {{34000, 16000}, {13250, 34500}, {7500, 3000}};
    for (int c = 0; c < 3; ++c) {
        // Chromaticities count in steps of 1/50000, so 34000 is 0.68. The rows here go red, green,
        // blue, while the x265 string lists green, blue, red; a change to one must be carried to
        // the other.
        display->display_primaries[c][0] = AVRational{primaries[c][0], 50000};
        display->display_primaries[c][1] = AVRational{primaries[c][1], 50000};
    }
    display->white_point[0] = AVRational{15635, 50000};
    display->white_point[1] = AVRational{16450, 50000};
    display->max_luminance = AVRational{tags.peakNits, 1};
    display->min_luminance = AVRational{1, 10000};
    // Readers look at these flags before the values; tagsOf ignores the luminance when its flag is
    // 0.
    display->has_primaries = 1;
    display->has_luminance = 1;
    auto* light = reinterpret_cast<AVContentLightMetadata*>(av_stream_new_side_data(
        stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
    light->MaxCLL = tags.maxCll;
    light->MaxFALL = tags.maxFall;
}

// Either pointer may be null. The fields it would have filled then keep the defaults of HdrTags.
HdrTags tagsOf(const AVMasteringDisplayMetadata* display, const AVContentLightMetadata* light) {
    HdrTags tags;
    if (display != nullptr && display->has_luminance != 0) {
        tags.peakNits = static_cast<int>(std::lround(av_q2d(display->max_luminance)));
    }
    if (light != nullptr) {
        tags.maxCll = light->MaxCLL;
        tags.maxFall = light->MaxFALL;
    }
    return tags;
}

}  // namespace

// With `seiOnly` the tags are given to the encoder alone and the container's stream gets no side
// data, so a reader finds them only in the coded video.
void makeHdrClip(const std::string& path, const HdrTags& tags, bool seiOnly) {
    Muxer muxer;
    checkAv(avformat_alloc_output_context2(&muxer.format, nullptr, nullptr, path.c_str()), "mux");
    const AVCodec* x265 = avcodec_find_encoder_by_name("libx265");
    if (x265 == nullptr) {
        throw std::runtime_error("this FFmpeg has no libx265");
    }
    AVCodecContext* encoder = avcodec_alloc_context3(x265);
    encoder->width = kClipWidth;
    encoder->height = kClipHeight;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    encoder->color_primaries = AVCOL_PRI_BT2020;
    encoder->color_trc = AVCOL_TRC_SMPTE2084;
    encoder->colorspace = AVCOL_SPC_BT2020_NCL;
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->time_base = AVRational{1, 30};
    encoder->framerate = AVRational{30, 1};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    char params[256];
    // x265 takes luminance in steps of 0.0001 nits, so a peak of 1000 becomes 10000000, and the
    // minimum of 1 equals the 1/10000 in addHdrSideData. The product is an int, which limits
    // peakNits to 214748.
    std::snprintf(params, sizeof params,
                  "log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
                  "WP(15635,16450)L(%d,1):max-cll=%u,%u",
                  tags.peakNits * 10000, tags.maxCll, tags.maxFall);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "x265-params", params, 0);
    checkAv(avcodec_open2(encoder, x265, &options), "libx265");
    av_dict_free(&options);
    AVStream* video = avformat_new_stream(muxer.format, nullptr);
    avcodec_parameters_from_context(video->codecpar, encoder);
    video->time_base = encoder->time_base;
    // The side data has to be on the stream before the header is written, since the header is
    // where the container stores it.
    if (!seiOnly) {
        addHdrSideData(video, tags);
    }
    checkAv(avio_open(&muxer.format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    checkAv(avformat_write_header(muxer.format, nullptr), "header");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    frame->format = encoder->pix_fmt;
    frame->width = kClipWidth;
    frame->height = kClipHeight;
    checkAv(av_frame_get_buffer(frame, 0), "frame");
    for (int i = 0; i < 6; ++i) {
        checkAv(av_frame_make_writable(frame), "writable");
        paintTen(frame, i);
        frame->pts = i;
        checkAv(avcodec_send_frame(encoder, frame), "encode");
        drain(encoder, packet, muxer, video);
    }
    checkAv(avcodec_send_frame(encoder, nullptr), "flush");
    drain(encoder, packet, muxer, video);
    checkAv(av_write_trailer(muxer.format), "trailer");
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    avio_closep(&muxer.format->pb);
    avformat_free_context(muxer.format);
}

// Collects the tags from two places, the container's stream and the first decoded picture, so a
// test can tell which of them carries the tags.
HdrFound readHdr(const std::string& path) {
    HdrFound found;
    bool first = true;
    decodeVideo(
        path,
        [&](const OpenClip& clip) {
            const AVStream* stream = clip.format->streams[clip.video];
            found.stream =
                tagsOf(reinterpret_cast<const AVMasteringDisplayMetadata*>(av_stream_get_side_data(
                           stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr)),
                       reinterpret_cast<const AVContentLightMetadata*>(av_stream_get_side_data(
                           stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr)));
        },
        [](const OpenClip& /*clip*/, const AVPacket& /*packet*/) {},
        [&](const OpenClip& /*clip*/, const AVFrame& decoded) {
            // Later pictures are ignored, though decoding still runs to the end of the file.
            if (!first) {
                return;
            }
            first = false;
            const AVFrameSideData* display =
                av_frame_get_side_data(&decoded, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
            const AVFrameSideData* light =
                av_frame_get_side_data(&decoded, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
            // A missing piece of side data is passed on as null, which tagsOf turns into default
            // values instead of reading through it.
            found.frame = tagsOf(
                display == nullptr
                    ? nullptr
                    : reinterpret_cast<const AVMasteringDisplayMetadata*>(display->data),
                light == nullptr ? nullptr
                                 : reinterpret_cast<const AVContentLightMetadata*>(light->data));
        });
    return found;
}
