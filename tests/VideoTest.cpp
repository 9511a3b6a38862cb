// filter-host video on clips the tests make with FFmpeg's libraries: the
// frames come out as many, at the same times, in the same colours (the
// sepia of the input's, through the input's own matrix and range), the
// other streams' packets byte for byte, the rotation and the tags kept; and
// bad inputs and outputs each give one line and leave no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "FilterHostTest.h"
#include "PictureFiles.h"
#include "SepiaMatrix.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

struct ClipRecipe {
    const char* file = "in.mp4";
    AVColorSpace space = AVCOL_SPC_BT709;
    AVColorRange range = AVCOL_RANGE_MPEG;
    AVRational timeBase{1, 90000};
    std::vector<int64_t> pts{0, 3000, 6000, 9000, 12000, 15000};
    double rotation = 0;  // degrees, as a display matrix
    bool sound = false;
    bool subtitles = false;
};

void check(int error, const char* what) {
    if (error < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(error, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// Smooth colourful pictures that move: chroma subsampling loses little of
// them, and a wrong matrix shows.
void paint(AVFrame* frame, int index, bool fullRange) {
    const int lo = fullRange ? 0 : 16;
    const int span = fullRange ? 255 : 219;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            frame->data[0][y * frame->linesize[0] + x] =
                static_cast<uint8_t>(lo + span * ((x + y + index * 3) % 96) / 95);
        }
    }
    const int chromaSpan = fullRange ? 255 : 224;
    const int chromaLo = fullRange ? 0 : 16;
    for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] =
                static_cast<uint8_t>(chromaLo + chromaSpan * x / (kWidth / 2 - 1));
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
        check(av_interleaved_write_frame(format, packet), "write");
    }
};

void drain(AVCodecContext* codec, AVPacket* packet, Muxer& muxer, AVStream* stream) {
    while (avcodec_receive_packet(codec, packet) == 0) {
        muxer.write(packet, codec, stream);
    }
}

// A clip of lossless H.264 (the frames are exactly the pixels painted),
// with AAC sound and 3GPP text subtitles where asked.
void makeClip(const std::string& path, const ClipRecipe& recipe) {
    Muxer muxer;
    check(avformat_alloc_output_context2(&muxer.format, nullptr, nullptr, path.c_str()), "mux");
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    const bool hasVideo = !recipe.pts.empty();
    AVStream* video = hasVideo ? avformat_new_stream(muxer.format, nullptr) : nullptr;
    AVCodecContext* encoder = avcodec_alloc_context3(h264);
    encoder->width = kWidth;
    encoder->height = kHeight;
    const bool full = recipe.range == AVCOL_RANGE_JPEG;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->color_range = recipe.range;
    encoder->colorspace = recipe.space;
    encoder->time_base = recipe.timeBase;
    encoder->framerate = AVRational{30, 1};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "qp", "0", 0);
    check(avcodec_open2(encoder, h264, &options), "libx264");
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
        check(avcodec_open2(aac, codec, nullptr), "aac");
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
    check(avio_open(&muxer.format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    check(avformat_write_header(muxer.format, nullptr), "header");

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    check(av_frame_get_buffer(frame, 0), "frame");
    for (size_t i = 0; i < recipe.pts.size(); ++i) {
        check(av_frame_make_writable(frame), "writable");
        paint(frame, static_cast<int>(i), full);
        frame->pts = recipe.pts[i];
        check(avcodec_send_frame(encoder, frame), "encode");
        drain(encoder, packet, muxer, video);
    }
    if (hasVideo) {
        check(avcodec_send_frame(encoder, nullptr), "flush");
        drain(encoder, packet, muxer, video);
    }
    if (aac != nullptr) {
        AVFrame* samples = av_frame_alloc();
        samples->format = AV_SAMPLE_FMT_FLTP;
        samples->nb_samples = aac->frame_size;
        samples->sample_rate = 48000;
        av_channel_layout_copy(&samples->ch_layout, &aac->ch_layout);
        check(av_frame_get_buffer(samples, 0), "samples");
        for (int64_t at = 0; at < 48000 / 5; at += aac->frame_size) {
            check(av_frame_make_writable(samples), "writable");
            auto* data = reinterpret_cast<float*>(samples->data[0]);
            for (int s = 0; s < aac->frame_size; ++s) {
                data[s] = 0.5F * std::sin(static_cast<float>(at + s) * 0.05F);
            }
            samples->pts = at;
            check(avcodec_send_frame(aac, samples), "aac");
            drain(aac, packet, muxer, sound);
        }
        check(avcodec_send_frame(aac, nullptr), "aac flush");
        drain(aac, packet, muxer, sound);
        av_frame_free(&samples);
    }
    if (text != nullptr) {
        for (const char* line : {"first", "second line"}) {
            const auto length = static_cast<uint16_t>(std::strlen(line));
            check(av_new_packet(packet, length + 2), "subtitle");
            packet->data[0] = static_cast<uint8_t>(length >> 8);
            packet->data[1] = static_cast<uint8_t>(length & 0xff);
            std::memcpy(packet->data + 2, line, length);
            packet->pts = packet->dts = line[0] == 'f' ? 0 : 100;
            packet->duration = 90;
            packet->stream_index = text->index;
            av_packet_rescale_ts(packet, AVRational{1, 1000}, text->time_base);
            check(av_interleaved_write_frame(muxer.format, packet), "subtitle");
        }
    }
    check(av_write_trailer(muxer.format), "trailer");
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    avcodec_free_context(&aac);
    avio_closep(&muxer.format->pb);
    avformat_free_context(muxer.format);
}

struct Packet {
    int64_t pts;  // in microseconds
    std::vector<uint8_t> data;
    bool operator==(const Packet& other) const { return pts == other.pts && data == other.data; }
};

// What the tests compare of a file: each stream's packets (for those that
// are copied), the video's frames as RGBA and its frame times.
struct ClipContents {
    std::vector<std::vector<Packet>> packets;  // by stream
    std::vector<AVMediaType> types;
    std::vector<Image> frames;
    std::vector<int64_t> frameTimes;  // microseconds, exactly as rational
    std::vector<AVRational> frameTimesExact;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    double rotation = 0;
};

// Decoded with the matrix and range `clip` is tagged with.
ClipContents readClip(const std::string& path) {
    ClipContents contents;
    AVFormatContext* format = nullptr;
    check(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    check(avformat_find_stream_info(format, nullptr), "info");
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    check(video, "video stream");
    AVStream* stream = format->streams[video];
    contents.packets.resize(format->nb_streams);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        contents.types.push_back(format->streams[i]->codecpar->codec_type);
    }
    contents.space = stream->codecpar->color_space;
    contents.range = stream->codecpar->color_range;
    contents.format = static_cast<AVPixelFormat>(stream->codecpar->format);
    const auto* matrix = reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    contents.rotation = matrix == nullptr ? 0 : av_display_rotation_get(matrix);
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    decoder->pkt_timebase = stream->time_base;
    check(avcodec_open2(decoder, codec, nullptr), "decoder");
    SwsContext* scaler =
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_RGBA,
                       SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const int matrixId = contents.space == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    sws_setColorspaceDetails(scaler, sws_getCoefficients(matrixId),
                             contents.range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto receive = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            Image image;
            image.width = kWidth;
            image.height = kHeight;
            image.rgba.resize(size_t{kWidth} * kHeight * 4);
            uint8_t* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
            int strides[4] = {kWidth * 4, 0, 0, 0};
            sws_scale(scaler, frame->data, frame->linesize, 0, kHeight, planes, strides);
            contents.frames.push_back(std::move(image));
            contents.frameTimes.push_back(av_rescale_q(frame->best_effort_timestamp,
                                                       stream->time_base, AVRational{1, 1000000}));
            contents.frameTimesExact.push_back(av_mul_q(
                AVRational{static_cast<int>(frame->best_effort_timestamp), 1}, stream->time_base));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        const AVStream* of = format->streams[packet->stream_index];
        contents.packets[packet->stream_index].push_back(
            {av_rescale_q(packet->pts, of->time_base, AVRational{1, 1000000}),
             std::vector<uint8_t>(packet->data, packet->data + packet->size)});
        if (packet->stream_index == video) {
            avcodec_send_packet(decoder, packet);
            receive();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    sws_freeContext(scaler);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return contents;
}

// MP4's muxer fills the gaps between subtitles with empty samples of its
// own (two bytes of zero length), more of them when the samples it is given
// already hold its fillers: what the streams say is the rest.
std::vector<Packet> withoutFillers(const std::vector<Packet>& packets) {
    std::vector<Packet> kept;
    for (const Packet& packet : packets) {
        if (packet.data != std::vector<uint8_t>{0, 0}) {
            kept.push_back(packet);
        }
    }
    return kept;
}

// The PSNR of `output` against the sepia of `input`, in dB.
double sepiaPsnr(const Image& input, const Image& output) {
    double squares = 0;
    size_t count = 0;
    for (int y = 0; y < input.height; ++y) {
        for (int x = 0; x < input.width; ++x) {
            const Rgba want = expectedSepia(at(input, x, y));
            const Rgba got = at(output, x, y);
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(want[c]) - got[c];
                squares += d * d;
                ++count;
            }
        }
    }
    const double mse = squares / static_cast<double>(count);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class VideoTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out,
                        const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"video", SEPIA_LIBRARY_PATH, in, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(args);
    }
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }
    // One line of the host's (the plug-in's own log lines aside).
    static void expectOneLine(const ProcessResult& r, const std::string& message) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        size_t lines = 0;
        for (size_t at = 0; (at = r.err.find("filter-host: ", at)) != std::string::npos; ++at) {
            lines += at == 0 || r.err[at - 1] == '\n' ? 1 : 0;
        }
        EXPECT_EQ(lines, 1U) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // Nothing but the files the test made, no temporary one left.
    void expectOnly(const std::vector<std::string>& names) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> want = names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want);
    }
};

// Each case a clip of its own; the output is a lossless encode, so what
// differs from the CPU's sepia of the input's pixels is the rounding of
// the conversions and the chroma of 4:2:0.
TEST_F(VideoTest, FramesTimesStreamsAndTagsAreKept) {
    const struct {
        const char* name;
        ClipRecipe recipe;
    } cases[] = {
        {"BT.709 limited, rotated 90, sound and subtitles",
         {"in.mp4",
          AVCOL_SPC_BT709,
          AVCOL_RANGE_MPEG,
          {1, 90000},
          {0, 3000, 6000, 9000, 12000},
          90,
          true,
          true}},
        {"BT.601 full range", {"in.mp4", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG}},
        {"BT.601 limited, variable frame rate",
         {"in.mp4",
          AVCOL_SPC_BT470BG,
          AVCOL_RANGE_MPEG,
          {1, 90000},
          {0, 1500, 6000, 7000, 16000, 16500, 30000}}},
        {"BT.709 full range in Matroska, variable frame rate",
         {"in.mkv", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, {1, 1000}, {0, 40, 50, 120, 200}, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = path(c.recipe.file);
        const std::string out = path(std::string("out") + std::strrchr(c.recipe.file, '.'));
        makeClip(in, c.recipe);
        const ProcessResult r = video(in, out, {"--codec", "libx264", "--crf", "0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const ClipContents before = readClip(in);
        const ClipContents after = readClip(out);
        ASSERT_EQ(before.frames.size(), c.recipe.pts.size());
        ASSERT_EQ(after.frames.size(), before.frames.size());
        EXPECT_EQ(after.types, before.types);
        for (size_t i = 0; i < before.frames.size(); ++i) {
            EXPECT_EQ(av_cmp_q(after.frameTimesExact[i], before.frameTimesExact[i]), 0)
                << "frame " << i << ": " << after.frameTimes[i] << " us, was "
                << before.frameTimes[i];
            EXPECT_GE(sepiaPsnr(before.frames[i], after.frames[i]), 35.0) << "frame " << i;
        }
        for (size_t s = 0; s < before.types.size() && s < after.types.size(); ++s) {
            if (before.types[s] != AVMEDIA_TYPE_VIDEO) {
                EXPECT_FALSE(before.packets[s].empty());
                EXPECT_TRUE(withoutFillers(after.packets[s]) == withoutFillers(before.packets[s]))
                    << "stream " << s;
            }
        }
        EXPECT_EQ(after.space, before.space);
        EXPECT_EQ(after.range, before.range);
        EXPECT_EQ(after.format, before.format) << "yuv420p stays yuv420p";
        EXPECT_EQ(after.rotation, before.rotation);
        EXPECT_EQ(before.rotation == 0, c.recipe.rotation == 0) << "the clip has its rotation";
        std::filesystem::remove(out);
    }
}

TEST_F(VideoTest, TheDefaultEncoderIsTheInputsCodec) {
    makeClip(path("in.mp4"), {});
    const ProcessResult r = video(path("in.mp4"), path("out.mp4"), {"--progress"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("6 frames of 64x48"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libx264 yuv420p"), std::string::npos) << r.err;
    EXPECT_EQ(readClip(path("out.mp4")).frames.size(), 6U);
}

TEST_F(VideoTest, BadInputsGiveOneLineAndNoOutput) {
    makeClip(path("clip.mp4"), {});
    const std::vector<uint8_t> whole = readBytes(path("clip.mp4"));
    writeBytes(path("text.mp4"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    writeBytes(
        path("cut.mp4"),
        std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    ClipRecipe soundOnly;
    soundOnly.pts.clear();
    soundOnly.sound = true;
    makeClip(path("sound.m4a"), soundOnly);
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {"text.mp4", "cannot read "},
        {"cut.mp4", "cannot read "},
        {"sound.m4a", "sound.m4a has no video stream"},
        {"missing.mp4", "cannot read "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ProcessResult r = video(path(c.input), path("out.mp4"));
        expectOneLine(r, c.message);
        EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
    }
    expectOnly({"clip.mp4", "text.mp4", "cut.mp4", "sound.m4a"});
}

// filter-host itself loads no FFmpeg library, which would cost every
// command its start-up: `video` brings them with its module. A filter-host
// without its module says so in one line, and where it looked.
TEST_F(VideoTest, OnlyTheVideoModuleLoadsFfmpeg) {
    const std::string trace = "LD_TRACE_LOADED_OBJECTS=1";
    const ProcessResult loaded =
        runHost({"--version"}, {emulated({}).empty() ? trace : "QEMU_SET_ENV=" + trace});
    ASSERT_NE(loaded.out.find("libEGL"), std::string::npos) << loaded.out << loaded.err;
    EXPECT_EQ(loaded.out.find("libavcodec"), std::string::npos) << loaded.out;

    std::filesystem::create_directories(path("alone"));
    const std::string alone = path("alone/filter-host");
    std::filesystem::copy_file(FILTER_HOST_PATH, alone);
    const ProcessResult r =
        runProcess(emulated({alone, "video", SEPIA_LIBRARY_PATH, path("in.mp4"), path("out.mp4")}),
                   {}, path("alone"));
    expectOneLine(
        r, "video needs its module filter-host-video.so, which is neither in " + path("alone"));
    EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
}

TEST_F(VideoTest, BadOutputsAndEncodersGiveOneLineAndLeaveTheOutputAlone) {
    makeClip(path("in.mp4"), {});
    writeBytes(path("old.mp4"), std::vector<uint8_t>{'o', 'l', 'd'});
    const struct {
        const char* out;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {"in.mp4", {}, "in.mp4, which is read as the output is written"},
        {"old.mp4", {"--codec", "nosuchcodec"}, "there is no video encoder nosuchcodec"},
        {"old.webm", {"--codec", "libx264"}, "a webm file holds no h264 video"},
        {"old.mp4", {"--preset", "nosuchpreset"}, "cannot encode with libx264"},
        {"old.xyz", {}, "FFmpeg writes no container"},
        {"no/such/folder/out.mp4", {}, "no/such/folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const ProcessResult r = video(path("in.mp4"), path(c.out), c.extra);
        expectOneLine(r, c.message);
        EXPECT_EQ(readBytes(path("old.mp4")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    expectOnly({"in.mp4", "old.mp4"});
}

// Where the bytes of the third video packet of `path` lie.
std::pair<int64_t, int> thirdVideoPacket(const std::string& path) {
    AVFormatContext* format = nullptr;
    check(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    AVPacket* packet = av_packet_alloc();
    std::pair<int64_t, int> where{-1, 0};
    int seen = 0;
    while (where.first < 0 && av_read_frame(format, packet) >= 0) {
        if (format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            ++seen == 3) {
            where = {packet->pos, packet->size};
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return where;
}

TEST_F(VideoTest, ADamagedFrameFailsTheRunWithItsTimeUnlessSkipped) {
    ClipRecipe recipe;
    recipe.file = "bad.mkv";
    recipe.timeBase = {1, 1000};
    recipe.pts = {0, 40, 80, 120, 160, 200};
    makeClip(path("bad.mkv"), recipe);
    const auto [pos, size] = thirdVideoPacket(path("bad.mkv"));
    ASSERT_GT(pos, 0);
    std::vector<uint8_t> bytes = readBytes(path("bad.mkv"));
    std::fill_n(bytes.begin() + pos + size / 3, std::min(size / 3, 64), 0xff);
    writeBytes(path("bad.mkv"), bytes);

    const ProcessResult failed = video(path("bad.mkv"), path("out.mkv"));
    expectOneLine(failed, "cannot decode the frame at 0.080 s of " + path("bad.mkv"));
    EXPECT_NE(failed.err.find("--skip-damaged"), std::string::npos) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.mkv")));

    const ProcessResult skipped = video(path("bad.mkv"), path("out.mkv"), {"--skip-damaged"});
    ASSERT_EQ(skipped.exitCode, 0) << skipped.err;
    EXPECT_NE(skipped.err.find("left out a damaged frame at 0.080 s"), std::string::npos)
        << skipped.err;
    EXPECT_EQ(readClip(path("out.mkv")).frames.size(), recipe.pts.size() - 1);
}

// A FIFO cannot seek: the MP4 comes as fragments, whole when read back.
TEST_F(VideoTest, AFifoIsWrittenAsItIs) {
    makeClip(path("in.mp4"), {});
    ASSERT_EQ(mkfifo(path("out.mp4").c_str(), 0600), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        const int fd = open(path("out.mp4").c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t buffer[65536];
        for (ssize_t n = 0; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
            got.insert(got.end(), buffer, buffer + n);
        }
        close(fd);
    });
    const ProcessResult r = video(path("in.mp4"), path("out.mp4"));
    reader.join();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat status {};
    ASSERT_EQ(stat(path("out.mp4").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "still the FIFO";
    writeBytes(path("got.mp4"), got);
    EXPECT_EQ(readClip(path("got.mp4")).frames.size(), 6U);
}

// Stopped while a frame is with a worker: no temporary file is left, and
// the output that was there stays as it was.
TEST_F(VideoTest, ASignalLeavesNothingBehind) {
    makeClip(path("in.mp4"), {});
    writeBytes(path("out.mp4"), std::vector<uint8_t>{'o', 'l', 'd'});
    const StartedProcess started =
        startProcess(emulated({FILTER_HOST_PATH, "video", HOSTILE_HANG_IN_DRAW_PATH, path("in.mp4"),
                               path("out.mp4"), "--jobs", "1"}),
                     {}, dir_.string());
    bool signalled = false;
    const ProcessResult r = finishProcess(started, 60, [&](int pid) {
        if (signalled) {
            return;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path().filename().string().rfind(".filter-host-", 0) == 0) {
                // The output is being written; the frame is at the worker.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(pid, SIGTERM);
                signalled = true;
                return;
            }
        }
    });
    EXPECT_TRUE(signalled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(readBytes(path("out.mp4")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    expectOnly({"in.mp4", "out.mp4"});
}

}  // namespace
