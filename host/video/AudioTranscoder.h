#ifndef HOST_AUDIO_TRANSCODER_H
#define HOST_AUDIO_TRANSCODER_H

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

// One sound stream re-encoded on its way to the output, for a container
// that cannot hold its codec or a --audio-codec: decoded, resampled to what
// the encoder takes (its sample format, a rate and a channel layout of its
// lists nearest the input's), cut into the encoder's frame size and
// encoded, the timestamps following the samples from the first packet's.
// Every failure throws HostError naming `path`, the output.
class AudioTranscoder {
public:
    // `to`, the output's stream, gets the encoder's parameters and time base.
    AudioTranscoder(const AVStream& from, const AVCodec& encoder, AVStream* to, bool globalHeader,
                    const std::string& path);
    ~AudioTranscoder();
    AudioTranscoder(const AudioTranscoder&) = delete;
    AudioTranscoder& operator=(const AudioTranscoder&) = delete;

    // A packet of the input stream, in its time base; its packets, in the
    // output stream's, to `out`. Null: the last samples, flushed.
    void push(const AVPacket* packet, const std::function<void(AVPacket*)>& out);

private:
    void openDecoder(const AVStream& from);
    void openEncoder(const AVCodec& encoder, bool globalHeader);
    void openResampler();
    void resample(const AVFrame* frame);
    void encode(bool last, const std::function<void(AVPacket*)>& out);
    void drain(const std::function<void(AVPacket*)>& out);
    [[noreturn]] void fail(const std::string& what, int error) const;

    std::string path_;
    AVRational inputBase_;
    AVStream* to_;
    AVCodecContext* decoder_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* decoded_ = nullptr;
    AVFrame* chunk_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t nextPts_ = AV_NOPTS_VALUE;  // in samples of the encoder's rate
};

#endif  // HOST_AUDIO_TRANSCODER_H
