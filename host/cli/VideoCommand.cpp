// filter-host video: a video file through the plug-in into another, its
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
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "Command.h"
#include "FileOutput.h"
#include "FramePipeline.h"
#include "HostError.h"
#include "Renderer.h"
#include "VideoReader.h"
#include "VideoWriter.h"
#include "Worker.h"

namespace {

constexpr uint64_t kDefaultFrameBudgetMiB = 2048;

struct Options {
    std::string plugin;
    std::string input;
    std::string output;
    bool external = false;
    unsigned jobs = 0;
    int stream = -1;
    bool skipDamaged = false;
    bool progress = false;
    double stepSeconds = kDefaultStepSeconds;
    std::vector<PluginOption> pluginOptions;
    uint64_t maxMemoryMiB = kDefaultFrameBudgetMiB;
    VideoEncoding encoding;
    bool verbose = false;
};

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

int runVideo(const Options& options) {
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
    const WorkerSetup setup = renderWorkerSetup(
        options.plugin, options.external ? TextureKind::External : TextureKind::Texture2D,
        options.stepSeconds, options.pluginOptions, options.verbose);
    const std::string context = "cannot filter " + options.input + " (" + size + ")";
    // Forked before the decoder and the encoder start threads of their own.
    std::vector<std::unique_ptr<PluginWorker>> workers = startFrameWorkers(
        setup, workerCount(options.jobs, kStreamWorkers), reader.width(), reader.height(), context);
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

void addVideoCommand(CLI::App& app, int& exitCode) {
    CLI::App* video = app.add_subcommand("video", "a video file through a plug-in");
    video->footer(
        "Decodes the first video stream of IN (or the one --stream names), renders every frame "
        "through PLUGIN and encodes it into OUT, whose container follows its name. Every other "
        "stream (sound, subtitles, data) is copied packet for packet; metadata, chapters, the "
        "rotation, the aspect ratio, the colour tags and every timestamp are kept. The encoder "
        "is the input's codec where FFmpeg has an encoder for it, else libx264 (libvpx-vp9 for "
        "WebM). OUT is written whole or not at all.");
    auto options = std::make_shared<Options>();
    video->add_option("PLUGIN", options->plugin, "the plug-in, a shared object")->required();
    video->add_option("IN", options->input, "the video to filter")->required();
    video->add_option("OUT", options->output, "the video to write")->required();
    video->add_flag("--external", options->external,
                    "sample the frames as external-image textures, as a camera's come");
    video
        ->add_option("--jobs", options->jobs,
                     "workers, each with its own GL context and table (default: the cores, "
                     "at most 4)")
        ->check(CLI::Range(1U, kMaxWorkers));
    video->add_option("--stream", options->stream, "the index of the video stream to filter")
        ->check(CLI::NonNegativeNumber);
    video->add_option("--codec", options->encoding.codec,
                      "the encoder, such as libx264, libvpx-vp9 or ffv1");
    CLI::Option* crf = video
                           ->add_option("--crf", options->encoding.crf,
                                        "constant quality, lower is better (libx264: 0 to 51)")
                           ->check(CLI::Range(0, 63));
    video->add_option("--bitrate", options->encoding.bitrate, "bits a second, such as 4M")
        ->excludes(crf);
    video->add_option("--preset", options->encoding.preset,
                      "the encoder's speed, such as ultrafast or veryslow (libx264)");
    video->add_flag("--skip-damaged", options->skipDamaged,
                    "leave out frames that cannot be decoded instead of failing");
    video->add_flag("--progress", options->progress, "report progress on stderr");
    video
        ->add_option("--max-memory", options->maxMemoryMiB,
                     "MiB the pool of frame buffers may take (workers x 2 + 2 frames)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
        ->capture_default_str();
    addTimeoutOption(*video, options->stepSeconds);
    addPluginOptionsOption(*video, options->pluginOptions);
    addVerboseOption(*video, options->verbose);
    video->callback([options, &exitCode] { exitCode = runVideo(*options); });
}
