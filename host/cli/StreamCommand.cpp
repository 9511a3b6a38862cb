// filter-host stream: raw RGBA frames from stdin through the plug-in to
// stdout, in order, as the middle of an ffmpeg pipe.
//
// One thread reads frames into a fixed pool of buffers, the workers (each
// with its own context, table and renderer) render them as they come, and
// one thread writes them out in their order: reading, GL work and writing
// overlap, and once the pool is made a frame allocates nothing.
//
// The workers are the host's worker processes (Worker.h), which is also what
// makes them fast: Mesa's llvmpipe lets the contexts of one process draw one
// at a time (measured: four contexts in four threads give 200 frames a
// second of 1080p, in four processes 340). The pool is memory shared with
// them, one buffer a slot: a frame is rendered where it was read.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "FrameIo.h"
#include "HostError.h"
#include "Renderer.h"
#include "Worker.h"

namespace {

// When the reader of stdout goes away: quietly, with a code of its own.
constexpr int kExitReaderGone = 3;

// What the frame pool may take: with four workers, ten frames of 8K video
// (7680x4320) come to 1.3 GiB.
constexpr uint64_t kDefaultFrameBudgetMiB = 2048;

struct Options {
    std::string plugin;
    std::string size;
    bool external = false;
    unsigned jobs = 0;
    uint64_t frames = 0;  // 0: until the input ends
    bool progress = false;
    double stepSeconds = kDefaultStepSeconds;
    std::vector<PluginOption> pluginOptions;
    bool verbose = false;
    uint64_t maxMemoryMiB = kDefaultFrameBudgetMiB;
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

// A frame in flight: its place in the stream and its slot in the pool,
// where it is read, rendered in place and written from.
struct Frame {
    uint64_t index = 0;
    uint32_t slot = 0;
    uint8_t* pixels = nullptr;
};

// A queue between threads that can be closed: pop waits for an item or for
// the close.
template <typename T>
class Channel {
public:
    void push(T item) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // An item if one is there now, without waiting.
    std::optional<T> tryPop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

using FramePtr = std::unique_ptr<Frame>;

// The first error of any thread, to end the run with.
class FirstError {
public:
    void set(const std::string& message) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (message_.empty()) {
            message_ = message;
        }
    }
    std::string get() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return message_;
    }

private:
    std::mutex mutex_;
    std::string message_;
};

// The workers, started side by side and set up before this process starts
// a thread: a plug-in that does not load, or a size GL cannot render, is
// refused before anything is read.
std::vector<std::unique_ptr<PluginWorker>> startWorkers(const Options& options, FrameSize size,
                                                        unsigned count) {
    WorkerSpec spec;
    spec.plugin = options.plugin;
    spec.kind = options.external ? TextureKind::External : TextureKind::Texture2D;
    spec.stepSeconds = options.stepSeconds;
    spec.options = options.pluginOptions;
    spec.verbose = options.verbose;
    std::vector<std::unique_ptr<PluginWorker>> workers;
    workers.reserve(count);
    for (unsigned w = 0; w < count; ++w) {
        workers.push_back(std::make_unique<PluginWorker>(spec));
    }
    try {
        for (auto& worker : workers) {
            worker->awaitReady();
            checkSizeWithin(size.width, size.height, worker->maxSide());
        }
    } catch (const PluginOptionRefused&) {
        throw;
    } catch (const HostError& e) {
        throw HostError("cannot stream " + options.size + " frames: " + e.what());
    }
    return workers;
}

// Enough buffers that every worker has two and the reader and the writer
// each hold one more, within the memory budget.
size_t poolSlots(const Options& options, FrameSize size, size_t workers) {
    const size_t slots = workers * 2 + 2;
    const uint64_t budget = options.maxMemoryMiB << 20;
    const uint64_t need = static_cast<uint64_t>(slots) * size.bytes();
    if (need > budget) {
        throw HostError("cannot stream " + options.size + " frames: " + std::to_string(slots) +
                        " frame buffers of " + std::to_string(size.bytes()) + " bytes need " +
                        std::to_string((need + (1 << 20) - 1) >> 20) +
                        " MiB, more than the frame budget of " +
                        std::to_string(options.maxMemoryMiB) +
                        " MiB (--max-memory raises it, fewer --jobs need less)");
    }
    return slots;
}

// One run: the reader (the calling thread), a thread for each worker and
// the writer, joined by channels of frames.
class StreamRun {
public:
    StreamRun(const Options& options, FrameSize size,
              std::vector<std::unique_ptr<PluginWorker>> workers)
        : options_(options),
          size_(size),
          workers_(std::move(workers)),
          slots_(poolSlots(options, size, workers_.size())),
          pool_(slots_ * size.bytes()),
          showProgress_(options.progress || isatty(STDERR_FILENO) != 0),
          started_(std::chrono::steady_clock::now()) {
        for (size_t i = 0; i < slots_; ++i) {
            auto frame = std::make_unique<Frame>();
            frame->slot = static_cast<uint32_t>(i);
            frame->pixels = pool_.data() + i * size.bytes();
            free_.push(std::move(frame));
        }
    }

    int run() {
        std::vector<std::thread> feeders;
        feeders.reserve(workers_.size());
        for (auto& worker : workers_) {
            feeders.emplace_back([this, w = worker.get()] { feed(*w); });
        }
        std::thread writer([this] { writeInOrder(); });
        readFrames();
        toRender_.close();
        for (std::thread& thread : feeders) {
            thread.join();
        }
        rendered_.close();
        writer.join();
        return conclude();
    }

private:
    void fail(const std::string& message) {
        error_.set(message);
        stop_ = true;
    }

    // A worker's frames: two with it at a time, so that the next is there as
    // soon as it is done with one; answers come in the order sent.
    void feed(PluginWorker& worker) {
        constexpr size_t kInFlight = 2;
        std::deque<FramePtr> sent;
        const auto takeAnswer = [&] {
            if (!stop_.load()) {
                try {
                    worker.awaitFrame();
                } catch (const HostError& e) {
                    fail(std::string(e.what()) + " (frame " +
                         std::to_string(sent.front()->index + 1) + ")");
                }
            }
            rendered_.push(std::move(sent.front()));
            sent.pop_front();
        };
        for (;;) {
            // With a frame at the worker, wait for no new one: the writer
            // may be waiting for that very frame.
            std::optional<FramePtr> frame = sent.empty() ? toRender_.pop() : toRender_.tryPop();
            if (!frame && !sent.empty()) {
                takeAnswer();
                continue;
            }
            if (!frame) {
                break;
            }
            if (!stop_.load()) {
                try {
                    worker.send(pool_, (*frame)->slot * size_.bytes(), size_.width, size_.height);
                } catch (const HostError& e) {
                    fail(e.what());
                }
            }
            sent.push_back(std::move(*frame));
            if (sent.size() == kInFlight) {
                takeAnswer();
            }
        }
        while (!sent.empty()) {
            takeAnswer();
        }
        try {
            // A plug-in whose teardown fails fails the stream, even with
            // every frame out; the other workers' frames still go out.
            worker.finish();
        } catch (const HostError& e) {
            error_.set(e.what());
        }
    }

    // Frames in their order, whatever order they are done in.
    void writeInOrder() {
        // No more frames are in flight than the pool holds, so each has a
        // place of its own by its index.
        std::vector<FramePtr> waiting(slots_);
        auto lastReport = started_;
        while (std::optional<FramePtr> frame = rendered_.pop()) {
            const uint64_t index = (*frame)->index;
            waiting[index % slots_] = std::move(*frame);
            for (FramePtr* next = &waiting[written_ % slots_]; *next && (*next)->index == written_;
                 next = &waiting[written_ % slots_]) {
                FramePtr done = std::move(*next);
                writeOne(*done);
                free_.push(std::move(done));
                const auto now = std::chrono::steady_clock::now();
                if (showProgress_ && now - lastReport > std::chrono::milliseconds(500)) {
                    lastReport = now;
                    const double seconds = std::chrono::duration<double>(now - started_).count();
                    std::fprintf(stderr, "\r\033[Kframes %llu, %.1f a second",
                                 static_cast<unsigned long long>(written_),
                                 static_cast<double>(written_) / seconds);
                }
            }
        }
    }

    void writeOne(const Frame& frame) {
        if (!stop_.load()) {
            try {
                if (!writeFrame(STDOUT_FILENO, frame.pixels, size_.bytes())) {
                    readerGone_ = true;
                    stop_ = true;
                }
            } catch (const HostError& e) {
                fail(e.what());
            }
        }
        // Stopped: the frames still coming are counted, not written.
        written_ = stop_.load() ? frame.index + 1 : written_ + 1;
    }

    void readFrames() {
        try {
            while (!stop_.load() && (options_.frames == 0 || read_ < options_.frames)) {
                std::optional<FramePtr> frame = free_.pop();
                const size_t got = readFrame(STDIN_FILENO, (*frame)->pixels, size_.bytes(), stop_);
                if (got < size_.bytes()) {
                    partial_ = got;
                    free_.push(std::move(*frame));
                    break;
                }
                (*frame)->index = read_++;
                toRender_.push(std::move(*frame));
            }
        } catch (const HostError& e) {
            fail(e.what());
        }
    }

    int conclude() {
        if (showProgress_) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            std::fprintf(stderr,
                         "\r\033[K%llu frames of %s in %.2f s, %.1f a second, %zu workers\n",
                         static_cast<unsigned long long>(read_), options_.size.c_str(), seconds,
                         seconds > 0 ? static_cast<double>(read_) / seconds : 0.0, workers_.size());
        }
        if (readerGone_.load()) {
            return kExitReaderGone;
        }
        const std::string message = error_.get();
        if (!message.empty()) {
            throw HostError(message);
        }
        if (partial_ > 0) {
            throw HostError("the last frame is cut short: " + std::to_string(partial_) + " of " +
                            std::to_string(size_.bytes()) + " bytes, " +
                            std::to_string(size_.bytes() - partial_) + " missing (after " +
                            std::to_string(read_) + " whole frames, all written)");
        }
        return 0;
    }

    const Options& options_;
    FrameSize size_;
    std::vector<std::unique_ptr<PluginWorker>> workers_;
    size_t slots_;
    SharedBuffer pool_;
    bool showProgress_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> readerGone_{false};
    FirstError error_;
    Channel<FramePtr> toRender_;
    Channel<FramePtr> rendered_;
    Channel<FramePtr> free_;
    uint64_t written_ = 0;  // the writer's
    uint64_t read_ = 0;     // the reader's, read by the summary once joined
    size_t partial_ = 0;
};

int runStream(const Options& options) {
    const FrameSize size = parseSize(options.size);
    // Frames are the data on stdout: a reader that goes away is an EPIPE to
    // see, not a signal that ends the host without a word.
    signal(SIGPIPE, SIG_IGN);
    // GL's limit first: a size past it is named as such, not as memory that
    // cannot be had.
    StreamRun run(options, size, startWorkers(options, size, workerCount(options.jobs)));
    return run.run();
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
    stream->add_option("PLUGIN", options->plugin, "the plug-in, a shared object")->required();
    stream->add_option("--size", options->size, "the frames' size, WIDTHxHEIGHT")->required();
    stream->add_flag("--external", options->external,
                     "sample the frames as external-image textures, as a camera's come");
    stream
        ->add_option("--jobs", options->jobs,
                     "workers, each with its own GL context and table (default: the cores, "
                     "at most 4)")
        ->check(CLI::Range(1U, kMaxWorkers));
    stream->add_option("--frames", options->frames, "stop after this many frames");
    stream->add_flag("--progress", options->progress, "report progress on stderr");
    stream
        ->add_option("--max-memory", options->maxMemoryMiB,
                     "MiB the pool of frame buffers may take (workers x 2 + 2 frames)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
        ->capture_default_str();
    addTimeoutOption(*stream, options->stepSeconds);
    addPluginOptionsOption(*stream, options->pluginOptions);
    addVerboseOption(*stream, options->verbose);
    stream->callback([options, &exitCode] { exitCode = runStream(*options); });
}
