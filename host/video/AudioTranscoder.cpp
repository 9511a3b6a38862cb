/*
 * Re-encodes one audio stream for an encoder that may take other sample rates, channel layouts,
 * sample formats or frame sizes than the source has. Construction opens the decoder, then the
 * encoder from the decoder's parameters, then the resampler and FIFO between the two. Each pushed
 * packet is decoded, resampled into the FIFO, cut into encoder-sized chunks and handed to the
 * caller's callback as finished packets. The running sample count in nextPts_ links the steps by
 * timing the chunks. A null packet ends the stream and flushes what every stage still holds.
 */
#include "AudioTranscoder.h"

#include <climits>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "HostError.h"
#include "VideoConvert.h"

namespace {

// Of the encoder's rates, the input's, else the nearest above it, else the
// highest: Opus takes 48 kHz and less, never 44.1.
int chooseRate(const AVCodec& encoder, int wanted) {
    // A null list means the encoder declares no restriction, so the input's rate stands.
    if (encoder.supported_samplerates == nullptr) {
        return wanted;
    }
    int best = 0;
    for (const int* rate = encoder.supported_samplerates; *rate != 0; ++rate) {
        if (*rate == wanted) {
            return wanted;
        }
        const bool above = *rate > wanted;
        const bool bestAbove = best > wanted;
        // A rate above the wanted one beats any below it. For 44100 against 48000, 24000, 16000,
        // the first pass takes 48000 and the lower rates cannot replace it; for 96000 none is
        // above, so the highest, 48000, stays.
        if (best == 0 || (above && (!bestAbove || *rate < best)) ||
            (!above && !bestAbove && *rate > best)) {
            best = *rate;
        }
    }
    return best;
}

// Tries an exact match first, so that channels are remixed or reordered only when the encoder's
// list lacks the input's layout.
void chooseLayout(const AVCodec& encoder, const AVChannelLayout& wanted, AVChannelLayout* out) {
    if (encoder.ch_layouts == nullptr) {
        av_channel_layout_copy(out, &wanted);
        return;
    }
    for (const AVChannelLayout* layout = encoder.ch_layouts; layout->nb_channels != 0; ++layout) {
        if (av_channel_layout_compare(layout, &wanted) == 0) {
            av_channel_layout_copy(out, layout);
            return;
        }
    }
    // The same count of channels in the encoder's order, else stereo.
    for (const AVChannelLayout* layout = encoder.ch_layouts; layout->nb_channels != 0; ++layout) {
        if (layout->nb_channels == wanted.nb_channels) {
            av_channel_layout_copy(out, layout);
            return;
        }
    }
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(out, &stereo);
}

}  // namespace

AudioTranscoder::AudioTranscoder(const AVStream& from, const AVCodec& encoder, AVStream* to,
                                 bool globalHeader, const std::string& path)
    : path_(path), inputBase_(from.time_base), to_(to) {
    decoded_ = av_frame_alloc();
    chunk_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (decoded_ == nullptr || chunk_ == nullptr || packet_ == nullptr) {
        fail("", AVERROR(ENOMEM));
    }
    openDecoder(from);
    openEncoder(encoder, globalHeader);
    openResampler();
}

// Frees only what this object allocated; to_ is left alone, as it was passed in by the caller.
AudioTranscoder::~AudioTranscoder() {
    av_audio_fifo_free(fifo_);
    swr_free(&resampler_);
    av_packet_free(&packet_);
    av_frame_free(&chunk_);
    av_frame_free(&decoded_);
    avcodec_free_context(&encoder_);
    avcodec_free_context(&decoder_);
}

// Always throws, so callers go on without a return after it and may rely on the checked pointer or
// result.
void AudioTranscoder::fail(const std::string& what, int error) const {
    throw HostError("cannot write " + path_ + ": " + what + avError(error));
}

void AudioTranscoder::openDecoder(const AVStream& from) {
    const AVCodec* codec = avcodec_find_decoder(from.codecpar->codec_id);
    if (codec == nullptr) {
        throw HostError(std::string("cannot write ") + path_ + ": this FFmpeg has no decoder for " +
                        avcodec_get_name(from.codecpar->codec_id) + " sound");
    }
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr || avcodec_parameters_to_context(decoder_, from.codecpar) < 0) {
        fail("", AVERROR(ENOMEM));
    }
    // Tells the decoder the unit of the packets' timestamps, which it needs when it has to adjust
    // them.
    decoder_->pkt_timebase = from.time_base;
    const int error = avcodec_open2(decoder_, codec, nullptr);
    if (error < 0) {
        fail(std::string("decoding its ") + codec->name + " sound: ", error);
    }
}

void AudioTranscoder::openEncoder(const AVCodec& encoder, bool globalHeader) {
    encoder_ = avcodec_alloc_context3(&encoder);
    if (encoder_ == nullptr) {
        fail("", AVERROR(ENOMEM));
    }
    encoder_->sample_rate = chooseRate(encoder, decoder_->sample_rate);
    chooseLayout(encoder, decoder_->ch_layout, &encoder_->ch_layout);
    // The first listed format will do, since the resampler converts to whatever is set here.
    encoder_->sample_fmt =
        encoder.sample_fmts != nullptr ? encoder.sample_fmts[0] : decoder_->sample_fmt;
    encoder_->time_base = AVRational{1, encoder_->sample_rate};
    if (globalHeader) {
        // Puts the codec's setup data in extradata instead of the stream; it has to be set before
        // the encoder is opened.
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    const int error = avcodec_open2(encoder_, &encoder, nullptr);
    if (error < 0) {
        fail(std::string("cannot encode sound with ") + encoder.name + ": ", error);
    }
    // Copied after opening, because that is when the encoder fills in its extradata and final
    // parameters.
    avcodec_parameters_from_context(to_->codecpar, encoder_);
    to_->time_base = encoder_->time_base;
}

void AudioTranscoder::openResampler() {
    int error = swr_alloc_set_opts2(&resampler_, &encoder_->ch_layout, encoder_->sample_fmt,
                                    encoder_->sample_rate, &decoder_->ch_layout,
                                    decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
    if (error >= 0) {
        error = swr_init(resampler_);
    }
    if (error < 0) {
        fail("resampling its sound: ", error);
    }
    // 4096 samples is only the starting size; the FIFO grows when a write needs more.
    fifo_ = av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, 4096);
    if (fifo_ == nullptr) {
        fail("", AVERROR(ENOMEM));
    }
}

void AudioTranscoder::resample(const AVFrame* frame) {
    // Only the first call sets the start; encode() then advances it by sample counts. A first
    // timestamp of 500 in a 1/1000 base becomes 24000 at 48 kHz, and a missing one becomes 0.
    if (nextPts_ == AV_NOPTS_VALUE) {
        const int64_t first = frame != nullptr ? frame->best_effort_timestamp : AV_NOPTS_VALUE;
        nextPts_ = first == AV_NOPTS_VALUE
                       ? 0
                       : av_rescale_q(first, inputBase_, AVRational{1, encoder_->sample_rate});
    }
    const int in = frame != nullptr ? frame->nb_samples : 0;
    // An upper bound that includes samples held back from earlier calls, so a flush with no input
    // still gets room for them.
    const int room = swr_get_out_samples(resampler_, in);
    if (room <= 0) {
        return;
    }
    uint8_t** planes = nullptr;
    if (av_samples_alloc_array_and_samples(&planes, nullptr, encoder_->ch_layout.nb_channels, room,
                                           encoder_->sample_fmt, 0) < 0) {
        fail("", AVERROR(ENOMEM));
    }
    const int got = swr_convert(
        resampler_, planes, room,
        frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, in);
    const int written =
        got > 0 ? av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), got) : 0;
    // The planes share one block that starts at planes[0], so it goes first and the pointer array
    // second. Both are freed before the check below can throw.
    av_freep(&planes[0]);
    av_freep(&planes);
    if (got < 0 || written < got) {
        fail("resampling its sound: ", got < 0 ? got : AVERROR(ENOMEM));
    }
}

void AudioTranscoder::encode(bool last, const std::function<void(AVPacket*)>& out) {
    // A frame_size of 0 means the encoder accepts any count, and 1024 is then used.
    const int size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    // With a size of 960 and 2500 samples queued, two full chunks go out and 580 wait for more
    // sound; with `last` set they go out as a short final chunk.
    while (av_audio_fifo_size(fifo_) >= size || (last && av_audio_fifo_size(fifo_) > 0)) {
        const int count = std::min(size, av_audio_fifo_size(fifo_));
        // The encoder may still hold a reference to the previous chunk's buffer, so every chunk
        // gets a new one.
        av_frame_unref(chunk_);
        chunk_->nb_samples = count;
        chunk_->format = encoder_->sample_fmt;
        chunk_->sample_rate = encoder_->sample_rate;
        av_channel_layout_copy(&chunk_->ch_layout, &encoder_->ch_layout);
        if (av_frame_get_buffer(chunk_, 0) < 0) {
            fail("", AVERROR(ENOMEM));
        }
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(chunk_->data), count);
        // The encoder's time base is one over its sample rate, so a count of samples is already a
        // valid timestamp.
        chunk_->pts = nextPts_;
        nextPts_ += count;
        const int error = avcodec_send_frame(encoder_, chunk_);
        if (error < 0) {
            fail(std::string("encoding sound with ") + encoder_->codec->name + ": ", error);
        }
        // Emptying the encoder after each frame keeps it ready to accept the next one.
        drain(out);
    }
}

void AudioTranscoder::drain(const std::function<void(AVPacket*)>& out) {
    while (avcodec_receive_packet(encoder_, packet_) == 0) {
        // The muxer may change the stream's time base when it writes the header, so the two bases
        // can differ by now.
        av_packet_rescale_ts(packet_, encoder_->time_base, to_->time_base);
        packet_->stream_index = to_->index;
        out(packet_);
        // The packet is reused, so a callback that wants to keep the data must take its own
        // reference before it returns.
        av_packet_unref(packet_);
    }
}

void AudioTranscoder::push(const AVPacket* packet, const std::function<void(AVPacket*)>& out) {
    // A damaged packet is sound left out, not the run's end.
    avcodec_send_packet(decoder_, packet);
    while (avcodec_receive_frame(decoder_, decoded_) == 0) {
        resample(decoded_);
        av_frame_unref(decoded_);
        encode(false, out);
    }
    // The decoder has been drained by the loop above. The order then follows the sound: the
    // resampler's tail into the FIFO, the FIFO's remainder into the encoder, and last the null
    // frame that makes the encoder release its delayed packets. No packet can be pushed after
    // this.
    if (packet == nullptr) {
        resample(nullptr);
        encode(true, out);
        avcodec_send_frame(encoder_, nullptr);
        drain(out);
    }
}
