// filter-host stream: raw RGBA frames from stdin through the plug-in to
// stdout, in order, as the middle of an ffmpeg pipe.
//
// The frames go through the host's frame pipeline (FramePipeline.h): a
// source that reads whole frames from stdin and a sink that writes them to
// stdout in their order.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "FrameIo.h"
#include "FramePipeline.h"
#include "HostError.h"
#include "Renderer.h"
#include "Worker.h"

namespace {

// When the reader of stdout goes away: quietly, with a code of its own.
constexpr int kExitReaderGone = 3;

struct Options {
    WorkerOptions worker;
    std::string size;
    uint64_t frames = 0;  // 0: until the input ends
};

// "1920x1080". Throws UsageError.
FrameSize parseSize(const std::string& text) {
    const std::optional<FrameSize> size = parseFrameSize(text);
    if (!size) {
        throw UsageError{
            "stream: --size takes WIDTHxHEIGHT in whole pixels, such as 1920x1080, "
            "not '" +
            text + "'"};
    }
    return *size;
}

// Frames from stdin, whole ones only; a last one cut short is remembered
// for the end of the run. Each is read straight into its slot of the pool,
// a file's in parts side by side.
class StdinSource : public FrameSource {
public:
    explicit StdinSource(size_t bytes) : bytes_(bytes) {
        if (isRegularFile(STDIN_FILENO)) {
            file_ = std::make_unique<FileFrameReader>(STDIN_FILENO, readThreads());
        }
    }
    bool next(PipelineFrame& frame, const std::atomic<bool>& stop) override {
        const size_t got = file_ ? file_->read(frame.pixels, bytes_, stop)
                                 : readFrame(STDIN_FILENO, frame.pixels, bytes_, stop);
        if (got < bytes_) {
            partial_ = got;
            return false;
        }
        return true;
    }
    size_t partial() const { return partial_; }

private:
    // Measured at 4K from tmpfs: four threads read a frame in a quarter of
    // one thread's 9 ms (its first pass through the pool included); more
    // add nothing.
    static unsigned readThreads() {
        return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
    }
    size_t bytes_;
    size_t partial_ = 0;
    std::unique_ptr<FileFrameReader> file_;
};

class StdoutSink : public FrameSink {
public:
    explicit StdoutSink(size_t bytes) : bytes_(bytes) {}
    bool put(const PipelineFrame& frame) override {
        return writeFrame(STDOUT_FILENO, frame.pixels, bytes_);
    }

private:
    size_t bytes_;
};

void printSummary(const Options& options, const PipelineResult& result, size_t workers) {
    std::fprintf(
        stderr, "%llu frames of %s in %.2f s, %.1f a second, %zu workers\n",
        static_cast<unsigned long long>(result.frames), options.size.c_str(), result.seconds,
        result.seconds > 0 ? static_cast<double>(result.frames) / result.seconds : 0.0, workers);
}

int runStream(const Options& options) {
    const FrameSize size = parseSize(options.size);
    // Frames are the data on stdout: a reader that goes away is an EPIPE to
    // see, not a signal that ends the host without a word.
    signal(SIGPIPE, SIG_IGN);
    // Measured through `cat | stream | cat` at 1080p: wider pipes cost less.
    widenPipe(STDIN_FILENO);
    widenPipe(STDOUT_FILENO);
    const std::string context = "cannot stream " + options.size + " frames";
    const WorkerSetup setup = renderWorkerSetup(options.worker);
    // GL's limit first: a size past it is named as such, not as memory that
    // cannot be had.
    std::vector<std::unique_ptr<PluginWorker>> workers = startFrameWorkers(
        setup, workerCount(options.worker.jobs, kStreamWorkers), size.width, size.height, context);
    PipelineSettings settings;
    settings.width = size.width;
    settings.height = size.height;
    settings.maxMemoryMiB = options.worker.maxMemoryMiB;
    settings.maxFrames = options.frames;
    settings.progress = options.worker.progress || isatty(STDERR_FILENO) != 0;
    settings.context = context;
    StdinSource source(size.bytes());
    StdoutSink sink(size.bytes());
    const PipelineResult result = runFramePipeline(workers, source, sink, settings);
    if (settings.progress) {
        printSummary(options, result, workers.size());
    }
    if (result.sinkGone) {
        return kExitReaderGone;
    }
    if (result.failure) {
        // As it was thrown: main words its bound with the flag that moves it.
        throw *result.failure;
    }
    if (source.partial() > 0) {
        throw HostError("the last frame is cut short: " + std::to_string(source.partial()) +
                        " of " + std::to_string(size.bytes()) + " bytes, " +
                        std::to_string(size.bytes() - source.partial()) + " missing (after " +
                        std::to_string(result.frames) + " whole frames, all written)");
    }
    return 0;
}

}  // namespace

void addStreamCommand(CLI::App& app, int& exitCode) {
    CLI::App* stream = app.add_subcommand("stream", "raw RGBA frames through a plug-in");
    stream->footer(
        "Reads raw RGBA frames of WIDTHxHEIGHT (8 bits a channel, rows top to bottom, as "
        "ffmpeg's -f rawvideo -pix_fmt rgba writes them) from stdin, renders each through PLUGIN "
        "and writes them in order, in the same format, to stdout: the middle of an ffmpeg pipe. "
        "Each worker has its own GL context and table, with one load and one setUniforms for the "
        "whole stream and one draw a frame. Progress goes to stderr when it is a terminal or "
        "with --progress. A last frame cut short is an error after every whole frame is "
        "written; a reader that goes away ends the run quietly with exit code 3.");
    auto options = std::make_shared<Options>();
    stream->add_option("PLUGIN", options->worker.plugin, "the plug-in, a shared object")
        ->required();
    stream->add_option("--size", options->size, "the frames' size, WIDTHxHEIGHT")->required();
    addWorkerOptions(*stream, options->worker, WorkerInput::Frames,
                     {WorkerOption::External, WorkerOption::Jobs});
    stream->add_option("--frames", options->frames, "stop after this many frames");
    addWorkerOptions(*stream, options->worker, WorkerInput::Frames,
                     {WorkerOption::Progress, WorkerOption::MaxMemory, WorkerOption::Timeout,
                      WorkerOption::PluginOptions, WorkerOption::Verbose, WorkerOption::NoSandbox});
    stream->callback([options, &exitCode] { exitCode = runStream(*options); });
}
