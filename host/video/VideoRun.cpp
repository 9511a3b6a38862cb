// The video module: a video file through the plug-in into another, its
// sound and every other stream along.
//
// The frames go through the host's frame pipeline (FramePipeline.h), the
// same workers as `stream`: its source thread demuxes, decodes and turns
// frames into RGBA (and hands the other streams' packets straight to the
// muxer), its sink thread turns them back and encodes, so decoding,
// rendering and encoding overlap.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CrashReport.h"
#include "FileOutput.h"
#include "FramePipeline.h"
#include "HostError.h"
#include "PluginOptions.h"
#include "Renderer.h"
#include "VideoReader.h"
#include "VideoRequest.h"
#include "VideoWriter.h"
#include "Worker.h"

namespace {

class DecodingSource : public FrameSource {
public:
    DecodingSource(VideoReader& reader, VideoWriter& writer) : reader_(reader), writer_(writer) {}
    bool next(PipelineFrame& frame, const std::atomic<bool>& /*stop*/) override {
        return reader_.next(frame.pixels, &frame.pts, &frame.duration,
                            [this](AVPacket* packet) { writer_.copyPacket(packet); });
    }

private:
    VideoReader& reader_;
    VideoWriter& writer_;
};

class EncodingSink : public FrameSink {
public:
    explicit EncodingSink(VideoWriter& writer) : writer_(writer) {}
    void prepare(const PipelineFrame& frame) override {
        writer_.prepareFrame(frame.slot, frame.pixels);
    }
    bool put(const PipelineFrame& frame) override {
        writer_.writeFrame(frame.slot, frame.pts, frame.duration);
        return true;
    }

private:
    VideoWriter& writer_;
};

int runVideo(const VideoRequest& options) {
    // FFmpeg's own messages would be lines of their own; ours name the file
    // and the reason.
    av_log_set_level(AV_LOG_QUIET);
    // The input is read while the output is written: no way to have both.
    if (sameFile(options.input, options.output)) {
        throw HostError("cannot write " + options.output + ": it is the input " + options.input +
                        ", which is read as the output is written");
    }
    checkOutputsApart({options.input}, {options.output}, false);
    checkWritable(options.output);
    VideoReader reader(options.input, options.stream, options.skipDamaged);
    const std::string size = std::to_string(reader.width()) + "x" + std::to_string(reader.height());
    if (reader.deeperThan8Bits()) {
        std::fprintf(stderr,
                     "filter-host: %s has more than 8 bits a channel: it is rendered "
                     "through 8\n",
                     options.input.c_str());
    }
    const std::string context = "cannot filter " + options.input + " (" + size + ")";
    // Forked before the decoder and the encoder start threads of their own.
    std::vector<std::unique_ptr<PluginWorker>> workers =
        startFrameWorkers(options.setup, options.workers, reader.width(), reader.height(), context);
    PipelineSettings settings;
    settings.width = reader.width();
    settings.height = reader.height();
    settings.maxMemoryMiB = options.maxMemoryMiB;
    settings.expectedFrames = reader.expectedFrames();
    settings.progress = options.progress || isatty(STDERR_FILENO) != 0;
    settings.context = context;
    const size_t slots = framePoolSlots(settings, workers.size());
    reader.openDecoder();
    VideoWriter writer(options.output, reader, options.encoding, slots);
    DecodingSource source(reader, writer);
    EncodingSink sink(writer);
    const PipelineResult result = runFramePipeline(workers, source, sink, settings);
    if (!result.error.empty()) {
        throw HostError(result.error);
    }
    writer.finish();
    if (settings.progress) {
        std::fprintf(stderr, "%llu frames of %s in %.2f s, %.1f a second, %zu workers, %s\n",
                     static_cast<unsigned long long>(result.frames), size.c_str(), result.seconds,
                     result.seconds > 0 ? static_cast<double>(result.frames) / result.seconds : 0.0,
                     workers.size(), writer.description().c_str());
    }
    return 0;
}

}  // namespace

// The module's own copies of the host's crash report and its cleanup of
// temporary files take over from the executable's, whose state they do not
// share.
extern "C" __attribute__((visibility("default"))) int filterHostRunVideo(
    const VideoRequest* request, std::string* message) {
    installCrashReport();
    installTemporaryFileCleanup();
    try {
        return runVideo(*request);
    } catch (const PluginOptionRefused& error) {
        *message = error.what();
        return 2;
    } catch (const std::exception& error) {
        *message = error.what();
        return 1;
    }
}
