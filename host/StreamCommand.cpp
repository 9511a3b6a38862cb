// filter-host stream: raw RGBA frames from stdin through the plug-in to
// stdout, in order, as the middle of an ffmpeg pipe.
//
// One thread reads frames into a fixed pool of buffers, the workers (each
// with its own context, table and renderer) render them as they come, and
// one thread writes them out in their order: reading, GL work and writing
// overlap, and once the pool is made a frame allocates nothing.
#include <poll.h>
#include <signal.h>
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
#include "EglSession.h"
#include "HostError.h"
#include "PluginLibrary.h"
#include "Renderer.h"

namespace {

// When the reader of stdout goes away: quietly, with a code of its own.
constexpr int kExitReaderGone = 3;

struct Options {
    std::string plugin;
    std::string size;
    bool external = false;
    unsigned jobs = 0;
    uint64_t frames = 0;  // 0: until the input ends
    bool progress = false;
};

struct FrameSize {
    int width;
    int height;
    size_t bytes() const { return static_cast<size_t>(width) * height * 4; }
};

// "1920x1080". Throws UsageError.
FrameSize parseSize(const std::string& text) {
    const size_t x = text.find('x');
    char* end = nullptr;
    const long width = x == std::string::npos ? 0 : std::strtol(text.c_str(), &end, 10);
    const bool widthOk = x != std::string::npos && end == text.c_str() + x;
    const long height = widthOk ? std::strtol(text.c_str() + x + 1, &end, 10) : 0;
    if (!widthOk || *end != '\0' || width < 1 || height < 1 || width > 1 << 20 ||
        height > 1 << 20) {
        throw UsageError{
            "stream: --size takes WIDTHxHEIGHT in whole pixels, such as 1920x1080, "
            "not '" +
            text + "'"};
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

// A frame in flight: its place in the stream and its two buffers.
struct Frame {
    uint64_t index = 0;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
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

// Reads exactly `size` bytes unless the input ends or `stop` is set; returns
// how many it read. Polls so that a stop is seen while stdin is quiet.
size_t readFrame(uint8_t* into, size_t size, const std::atomic<bool>& stop) {
    size_t got = 0;
    while (got < size && !stop.load()) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 100) == 0) {
            continue;
        }
        const ssize_t n = ::read(STDIN_FILENO, into + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw HostError(std::string("cannot read frames from standard input: ") +
                            std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

// Writes all of `size` bytes; false when the reader went away.
bool writeFrame(const uint8_t* bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            return false;
        }
        if (n <= 0) {
            throw HostError(std::string("cannot write frames to standard output: ") +
                            std::strerror(n < 0 ? errno : ENOSPC));
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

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

int runStream(const Options& options) {
    const FrameSize size = parseSize(options.size);
    const TextureKind kind = options.external ? TextureKind::External : TextureKind::Texture2D;
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned workers = options.jobs != 0 ? options.jobs : std::min(cores, 4U);
    // Frames are the data on stdout: a reader that goes away is an EPIPE to
    // see, not a signal that ends the host without a word.
    signal(SIGPIPE, SIG_IGN);

    const PluginLibrary library(options.plugin);
    std::atomic<bool> stop{false};
    FirstError error;
    Channel<FramePtr> toRender;
    Channel<FramePtr> rendered;
    Channel<FramePtr> free;
    // Enough buffers that every worker has one and the reader and the
    // writer each hold one more.
    const size_t poolSize = workers * 2 + 2;
    for (size_t i = 0; i < poolSize; ++i) {
        auto frame = std::make_unique<Frame>();
        frame->in.resize(size.bytes());
        frame->out.resize(size.bytes());
        free.push(std::move(frame));
    }

    // Workers first: a size GL cannot render is refused before anything is
    // read, and so is a plug-in that does not load.
    std::mutex readyMutex;
    std::condition_variable readyChanged;
    unsigned ready = 0;
    std::vector<std::thread> workerThreads;
    for (unsigned w = 0; w < workers; ++w) {
        workerThreads.emplace_back([&] {
            std::unique_ptr<EglSession> egl;
            std::unique_ptr<PluginInstance> instance;
            std::unique_ptr<FrameRenderer> renderer;
            try {
                egl = std::make_unique<EglSession>();
                checkRenderableSize(size.width, size.height);
                instance = std::make_unique<PluginInstance>(library);
                renderer = std::make_unique<FrameRenderer>(*egl, instance->table(), kind);
            } catch (const HostError& e) {
                error.set(std::string("cannot stream ") + options.size + " frames: " + e.what());
                stop = true;
            }
            {
                const std::lock_guard<std::mutex> lock(readyMutex);
                ++ready;
            }
            readyChanged.notify_all();
            if (!renderer) {
                return;
            }
            while (std::optional<FramePtr> frame = toRender.pop()) {
                if (!stop.load()) {
                    try {
                        renderer->renderFrame((*frame)->in.data(), size.width, size.height,
                                              (*frame)->out.data());
                    } catch (const HostError& e) {
                        error.set(e.what());
                        stop = true;
                    }
                }
                rendered.push(std::move(*frame));
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(readyMutex);
        readyChanged.wait(lock, [&] { return ready == workers; });
    }

    // The writer: frames in their order, whatever order they are done in.
    std::atomic<bool> readerGone{false};
    std::atomic<uint64_t> written{0};
    const bool showProgress = options.progress || isatty(STDERR_FILENO) != 0;
    const auto started = std::chrono::steady_clock::now();
    std::thread writer([&] {
        // No more frames are in flight than the pool holds, so each has a
        // slot of its own by its index.
        std::vector<FramePtr> waiting(poolSize);
        auto lastReport = started;
        while (std::optional<FramePtr> frame = rendered.pop()) {
            const uint64_t index = (*frame)->index;
            waiting[index % poolSize] = std::move(*frame);
            for (FramePtr* next = &waiting[written.load() % poolSize];
                 *next && (*next)->index == written.load();
                 next = &waiting[written.load() % poolSize]) {
                FramePtr done = std::move(*next);
                if (!stop.load()) {
                    try {
                        if (!writeFrame(done->out.data(), done->out.size())) {
                            readerGone = true;
                            stop = true;
                        }
                    } catch (const HostError& e) {
                        error.set(e.what());
                        stop = true;
                    }
                }
                if (!stop.load()) {
                    ++written;
                } else {
                    // Stopped: the frames still coming are counted, not written.
                    written = done->index + 1;
                }
                free.push(std::move(done));
                const auto now = std::chrono::steady_clock::now();
                if (showProgress && now - lastReport > std::chrono::milliseconds(500)) {
                    lastReport = now;
                    const double seconds = std::chrono::duration<double>(now - started).count();
                    std::fprintf(stderr, "\r\033[Kframes %llu, %.1f a second",
                                 static_cast<unsigned long long>(written.load()),
                                 static_cast<double>(written.load()) / seconds);
                }
            }
        }
    });

    // The reader, on this thread.
    uint64_t read = 0;
    size_t partial = 0;
    try {
        while (!stop.load() && (options.frames == 0 || read < options.frames)) {
            std::optional<FramePtr> frame = free.pop();
            const size_t got = readFrame((*frame)->in.data(), size.bytes(), stop);
            if (got < size.bytes()) {
                partial = got;
                free.push(std::move(*frame));
                break;
            }
            (*frame)->index = read++;
            toRender.push(std::move(*frame));
        }
    } catch (const HostError& e) {
        error.set(e.what());
        stop = true;
    }
    toRender.close();
    for (std::thread& thread : workerThreads) {
        thread.join();
    }
    rendered.close();
    writer.join();

    if (showProgress) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "\r\033[K%llu frames of %s in %.2f s, %.1f a second, %u workers\n",
                     static_cast<unsigned long long>(read), options.size.c_str(), seconds,
                     seconds > 0 ? static_cast<double>(read) / seconds : 0.0, workers);
    }
    if (readerGone.load()) {
        return kExitReaderGone;
    }
    const std::string message = error.get();
    if (!message.empty()) {
        throw HostError(message);
    }
    if (partial > 0) {
        throw HostError("the last frame is cut short: " + std::to_string(partial) + " of " +
                        std::to_string(size.bytes()) + " bytes, " +
                        std::to_string(size.bytes() - partial) + " missing (after " +
                        std::to_string(read) + " whole frames, all written)");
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
    stream->add_option("PLUGIN", options->plugin, "the plug-in, a shared object")->required();
    stream->add_option("--size", options->size, "the frames' size, WIDTHxHEIGHT")->required();
    stream->add_flag("--external", options->external,
                     "sample the frames as external-image textures, as a camera's come");
    stream
        ->add_option("--jobs", options->jobs,
                     "workers, each with its own GL context and table (default: the cores, "
                     "at most 4)")
        ->check(CLI::Range(1U, 64U));
    stream->add_option("--frames", options->frames, "stop after this many frames");
    stream->add_flag("--progress", options->progress, "report progress on stderr");
    stream->callback([options, &exitCode] { exitCode = runStream(*options); });
}
