// filter-host stream: raw RGBA frames from stdin through the plug-in to
// stdout, in order, as the middle of an ffmpeg pipe.
//
// One thread reads frames into a fixed pool of buffers, the workers (each
// with its own context, table and renderer) render them as they come, and
// one thread writes them out in their order: reading, GL work and writing
// overlap, and once the pool is made a frame allocates nothing.
//
// The workers are processes: Mesa's llvmpipe lets the contexts of one
// process draw one at a time (measured: four contexts in four threads give
// 200 frames a second of 1080p, in four processes 340). The pool is shared
// memory, and a frame's slot number goes to its worker and back through a
// pair of pipes.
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
#include "EglSession.h"
#include "FrameIo.h"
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

// A frame in flight: its place in the stream and its two buffers.
struct Frame {
    uint64_t index = 0;
    uint32_t slot = 0;
    uint8_t* in = nullptr;
    uint8_t* out = nullptr;
};

// The frames' memory, shared with the workers: an input and an output
// buffer for each slot.
class SharedFrames {
public:
    SharedFrames(size_t slots, size_t frameBytes) : slots_(slots), frameBytes_(frameBytes) {
        size_ = slots * frameBytes * 2;
        void* memory =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw HostError(std::string("cannot make memory for the frames: ") +
                            std::strerror(errno));
        }
        base_ = static_cast<uint8_t*>(memory);
    }
    ~SharedFrames() { munmap(base_, size_); }
    SharedFrames(const SharedFrames&) = delete;
    SharedFrames& operator=(const SharedFrames&) = delete;

    size_t slots() const { return slots_; }
    uint8_t* in(size_t slot) const { return base_ + slot * frameBytes_ * 2; }
    uint8_t* out(size_t slot) const { return in(slot) + frameBytes_; }

private:
    size_t slots_;
    size_t frameBytes_;
    size_t size_ = 0;
    uint8_t* base_ = nullptr;
};

bool readExactly(int fd, void* into, size_t size) {
    auto* bytes = static_cast<uint8_t*>(into);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool writeExactly(int fd, const void* from, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(from);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A worker's answers: a length and that many bytes of text; 0 for "done".
void answer(int fd, const std::string& problem) {
    const auto length = static_cast<uint32_t>(problem.size());
    writeExactly(fd, &length, sizeof(length));
    writeExactly(fd, problem.data(), problem.size());
}

// One worker process: its own context, table and renderer, made once, then
// one frame for each slot number it is sent.
class WorkerProcess {
public:
    WorkerProcess(const std::string& plugin, FrameSize size, TextureKind kind,
                  const SharedFrames& frames) {
        int commands[2];
        int replies[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) {
            throw HostError(std::string("cannot start a stream worker: ") + std::strerror(errno));
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw HostError(std::string("cannot start a stream worker: ") + std::strerror(errno));
        }
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(replies[0]);
            serve(plugin, size, kind, frames, commands[0], replies[1]);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        commands_ = commands[1];
        replies_ = replies[0];
    }
    ~WorkerProcess() { finish(); }
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Throws HostError with the worker's reason, or how it ended.
    void awaitAnswer() {
        uint32_t length = 0;
        if (!readExactly(replies_, &length, sizeof(length))) {
            throw HostError("a stream worker ended: " + ending());
        }
        if (length != 0) {
            std::string problem(length, '\0');
            readExactly(replies_, problem.data(), length);
            throw HostError(problem);
        }
    }

    // Hands the worker a frame; its answer comes in the order of the
    // frames sent.
    void send(uint32_t slot) {
        if (!writeExactly(commands_, &slot, sizeof(slot))) {
            throw HostError("a stream worker ended: " + ending());
        }
    }

    // No more frames: the worker tears down and ends. True when it ended
    // with exit code 0; a plug-in whose teardown crashes fails the stream
    // even after every frame is out.
    bool finish() {
        if (commands_ >= 0) {
            ::close(commands_);
            commands_ = -1;
        }
        ending();
        if (replies_ >= 0) {
            ::close(replies_);
            replies_ = -1;
        }
        return endedCleanly_;
    }

    // How the worker ended, once finish has waited for it.
    const std::string& ended() const { return ended_; }

private:
    [[noreturn]] static void serve(const std::string& plugin, FrameSize size, TextureKind kind,
                                   const SharedFrames& frames, int commands, int replies) {
        // Only frames go to stdout, and only from the main process: what the
        // plug-in prints goes to stderr.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        try {
            const PluginLibrary library(plugin);
            EglSession egl;
            checkRenderableSize(size.width, size.height);
            const PluginInstance instance(library);
            FrameRenderer renderer(egl, instance.table(), kind);
            answer(replies, "");
            uint32_t slot = 0;
            while (readExactly(commands, &slot, sizeof(slot))) {
                renderer.renderFrame(frames.in(slot), size.width, size.height, frames.out(slot));
                answer(replies, "");
            }
        } catch (const HostError& error) {
            answer(replies, error.what());
        }
        std::fflush(nullptr);
        // Not the parent's exit handlers, nor the GL driver's.
        _exit(0);
    }

    // How the worker ended, once it has; "" while it runs.
    std::string ending() {
        if (pid_ <= 0) {
            return ended_;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return ended_;
        }
        pid_ = -1;
        if (WIFSIGNALED(status)) {
            ended_ = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                     strsignal(WTERMSIG(status)) + ")";
        } else {
            ended_ = "exited with code " + std::to_string(WEXITSTATUS(status));
            endedCleanly_ = WEXITSTATUS(status) == 0;
        }
        return ended_;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
    std::string ended_;
    bool endedCleanly_ = false;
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

int runStream(const Options& options) {
    const FrameSize size = parseSize(options.size);
    const TextureKind kind = options.external ? TextureKind::External : TextureKind::Texture2D;
    const unsigned workers = workerCount(options.jobs);
    // Frames are the data on stdout: a reader that goes away is an EPIPE to
    // see, not a signal that ends the host without a word.
    signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> stop{false};
    FirstError error;
    Channel<FramePtr> toRender;
    Channel<FramePtr> rendered;
    Channel<FramePtr> free;
    // Enough buffers that every worker has one and the reader and the
    // writer each hold one more.
    const size_t poolSize = workers * 2 + 2;
    const SharedFrames pool(poolSize, size.bytes());
    for (size_t i = 0; i < poolSize; ++i) {
        auto frame = std::make_unique<Frame>();
        frame->slot = static_cast<uint32_t>(i);
        frame->in = pool.in(i);
        frame->out = pool.out(i);
        free.push(std::move(frame));
    }

    // Workers first, before this process starts a thread: a size GL cannot
    // render is refused before anything is read, and so is a plug-in that
    // does not load.
    std::vector<std::unique_ptr<WorkerProcess>> processes;
    processes.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        processes.push_back(std::make_unique<WorkerProcess>(options.plugin, size, kind, pool));
    }
    for (auto& process : processes) {
        try {
            process->awaitAnswer();
        } catch (const HostError& e) {
            error.set(std::string("cannot stream ") + options.size + " frames: " + e.what());
        }
    }
    if (!error.get().empty()) {
        throw HostError(error.get());
    }
    std::vector<std::thread> workerThreads;
    workerThreads.reserve(processes.size());
    for (auto& process : processes) {
        workerThreads.emplace_back([&, worker = process.get()] {
            // Two frames with each worker: the next is there as soon as it
            // is done with one.
            constexpr size_t kInFlight = 2;
            std::deque<FramePtr> sent;
            const auto takeAnswer = [&] {
                if (!stop.load()) {
                    try {
                        worker->awaitAnswer();
                    } catch (const HostError& e) {
                        error.set(e.what());
                        stop = true;
                    }
                }
                rendered.push(std::move(sent.front()));
                sent.pop_front();
            };
            for (;;) {
                // With a frame at the worker, wait for no new one: the
                // writer may be waiting for that very frame.
                std::optional<FramePtr> frame = sent.empty() ? toRender.pop() : toRender.tryPop();
                if (!frame && !sent.empty()) {
                    takeAnswer();
                    continue;
                }
                if (!frame) {
                    break;
                }
                if (!stop.load()) {
                    try {
                        worker->send((*frame)->slot);
                    } catch (const HostError& e) {
                        error.set(e.what());
                        stop = true;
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
            if (!worker->finish()) {
                error.set("a stream worker ended when it was done: " + worker->ended());
            }
        });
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
                        if (!writeFrame(STDOUT_FILENO, done->out, size.bytes())) {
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
            const size_t got = readFrame(STDIN_FILENO, (*frame)->in, size.bytes(), stop);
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
        ->check(CLI::Range(1U, kMaxWorkers));
    stream->add_option("--frames", options->frames, "stop after this many frames");
    stream->add_flag("--progress", options->progress, "report progress on stderr");
    stream->callback([options, &exitCode] { exitCode = runStream(*options); });
}
