// The workers are the host's worker processes (Worker.h), which is also what
// makes them fast: Mesa's llvmpipe lets the contexts of one process draw one
// at a time (measured: four contexts in four threads give 200 frames a
// second of 1080p, in four processes 340). The pool is memory shared with
// them, one buffer a slot: a frame is rendered where the source put it.
#include "FramePipeline.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "HostError.h"
#include "Renderer.h"

namespace {

size_t frameBytes(const PipelineSettings& settings) {
    return static_cast<size_t>(settings.width) * static_cast<size_t>(settings.height) * 4;
}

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
        return takeFront();
    }
    // An item if one is there now, without waiting.
    std::optional<T> tryPop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return takeFront();
    }
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::optional<T> takeFront() {
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

using FramePtr = std::unique_ptr<PipelineFrame>;

// The first error of any thread, to end the run with, as it was thrown.
class FirstError {
public:
    void set(const HostError& error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) {
            error_ = error;
        }
    }
    std::optional<HostError> get() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    std::mutex mutex_;
    std::optional<HostError> error_;
};

class PipelineRun {
public:
    PipelineRun(std::vector<std::unique_ptr<PluginWorker>>& workers, FrameSource& source,
                FrameSink& sink, const PipelineSettings& settings)
        : workers_(workers),
          source_(source),
          sink_(sink),
          settings_(settings),
          bytes_(frameBytes(settings)),
          slots_(framePoolSlots(settings, workers.size())),
          pool_(slots_ * bytes_),
          showProgress_(settings.progress),
          started_(std::chrono::steady_clock::now()) {
        for (size_t i = 0; i < slots_; ++i) {
            auto frame = std::make_unique<PipelineFrame>();
            frame->slot = static_cast<uint32_t>(i);
            frame->pixels = pool_.data() + i * bytes_;
            free_.push(std::move(frame));
        }
    }

    PipelineResult run() {
        std::vector<std::thread> feeders;
        feeders.reserve(workers_.size());
        for (auto& worker : workers_) {
            feeders.emplace_back([this, w = worker.get()] { feed(*w); });
        }
        std::thread writer([this] { giveInOrder(); });
        std::thread reader([this] { takeFrames(); });
        reader.join();
        toRender_.close();
        for (std::thread& thread : feeders) {
            thread.join();
        }
        rendered_.close();
        writer.join();
        PipelineResult result;
        result.frames = taken_;
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        result.sinkGone = sinkGone_.load();
        result.failure = error_.get();
        if (showProgress_) {
            std::fputs("\r\033[K", stderr);
        }
        return result;
    }

private:
    void fail(const HostError& error) {
        error_.set(error);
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
                    sink_.prepare(*sent.front());
                } catch (const HostError& e) {
                    fail(e.followedBy(" (frame " + std::to_string(sent.front()->index + 1) + ")"));
                }
            }
            rendered_.push(std::move(sent.front()));
            sent.pop_front();
        };
        for (;;) {
            // With a frame at the worker, wait for no new one: the sink may
            // be waiting for that very frame.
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
                    worker.send(pool_, (*frame)->slot * bytes_, settings_.width, settings_.height);
                } catch (const HostError& e) {
                    fail(e);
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
            // A plug-in whose teardown fails fails the run, even with every
            // frame out; the other workers' frames still go out.
            worker.finish();
        } catch (const HostError& e) {
            error_.set(e);
        }
    }

    // Frames in their order, whatever order they are done in.
    void giveInOrder() {
        // No more frames are in flight than the pool holds, so each has a
        // place of its own by its index.
        std::vector<FramePtr> waiting(slots_);
        auto lastReport = started_;
        while (std::optional<FramePtr> frame = rendered_.pop()) {
            const uint64_t index = (*frame)->index;
            waiting[index % slots_] = std::move(*frame);
            for (FramePtr* next = &waiting[given_ % slots_]; *next && (*next)->index == given_;
                 next = &waiting[given_ % slots_]) {
                FramePtr done = std::move(*next);
                giveOne(*done);
                free_.push(std::move(done));
                const auto now = std::chrono::steady_clock::now();
                if (showProgress_ && now - lastReport > std::chrono::milliseconds(500)) {
                    lastReport = now;
                    report(now);
                }
            }
        }
    }

    void report(std::chrono::steady_clock::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - started_).count();
        const double rate = static_cast<double>(given_) / seconds;
        if (settings_.expectedFrames > given_ && rate > 0) {
            std::fprintf(stderr, "\r\033[Kframes %llu of %llu, %.1f a second, %.0f s left",
                         static_cast<unsigned long long>(given_),
                         static_cast<unsigned long long>(settings_.expectedFrames), rate,
                         static_cast<double>(settings_.expectedFrames - given_) / rate);
        } else {
            std::fprintf(stderr, "\r\033[Kframes %llu, %.1f a second",
                         static_cast<unsigned long long>(given_), rate);
        }
    }

    void giveOne(const PipelineFrame& frame) {
        if (!stop_.load()) {
            try {
                if (!sink_.put(frame)) {
                    sinkGone_ = true;
                    stop_ = true;
                }
            } catch (const HostError& e) {
                fail(e);
            }
        }
        // Stopped: the frames still coming are counted, not given.
        given_ = stop_.load() ? frame.index + 1 : given_ + 1;
    }

    void takeFrames() {
        try {
            while (!stop_.load() && (settings_.maxFrames == 0 || taken_ < settings_.maxFrames)) {
                std::optional<FramePtr> frame = free_.pop();
                if (!source_.next(**frame, stop_)) {
                    free_.push(std::move(*frame));
                    break;
                }
                (*frame)->index = taken_++;
                toRender_.push(std::move(*frame));
            }
        } catch (const HostError& e) {
            fail(e);
        }
    }

    std::vector<std::unique_ptr<PluginWorker>>& workers_;
    FrameSource& source_;
    FrameSink& sink_;
    const PipelineSettings& settings_;
    size_t bytes_;
    size_t slots_;
    SharedBuffer pool_;
    bool showProgress_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sinkGone_{false};
    FirstError error_;
    Channel<FramePtr> toRender_;
    Channel<FramePtr> rendered_;
    Channel<FramePtr> free_;
    uint64_t given_ = 0;  // the sink thread's
    uint64_t taken_ = 0;  // the source thread's, read once it is joined
};

}  // namespace

std::vector<std::unique_ptr<PluginWorker>> startFrameWorkers(const WorkerSetup& setup,
                                                             unsigned count, int width, int height,
                                                             const std::string& context) {
    std::vector<std::unique_ptr<PluginWorker>> workers;
    workers.reserve(count);
    for (unsigned w = 0; w < count; ++w) {
        workers.push_back(std::make_unique<PluginWorker>(setup));
    }
    try {
        for (auto& worker : workers) {
            worker->awaitReady();
            checkSizeWithin(width, height, worker->maxSide());
        }
    } catch (const PluginOptionRefused&) {
        // As a wrong command line: said as it is.
        throw;
    } catch (const HostError& e) {
        throw HostError(context + ": ", e);
    }
    return workers;
}

size_t framePoolSlots(const PipelineSettings& settings, size_t workers) {
    const size_t slots = workers * 2 + 2;
    const uint64_t budget = settings.maxMemoryMiB << 20;
    const uint64_t need = static_cast<uint64_t>(slots) * frameBytes(settings);
    if (need > budget) {
        throw HostError(settings.context + ": " + std::to_string(slots) + " frame buffers of " +
                            std::to_string(frameBytes(settings)) + " bytes need " +
                            std::to_string((need + (1 << 20) - 1) >> 20) +
                            " MiB, more than the frame budget of " +
                            std::to_string(settings.maxMemoryMiB) + " MiB",
                        Limit::FrameMemory);
    }
    return slots;
}

PipelineResult runFramePipeline(std::vector<std::unique_ptr<PluginWorker>>& workers,
                                FrameSource& source, FrameSink& sink,
                                const PipelineSettings& settings) {
    PipelineRun run(workers, source, sink, settings);
    return run.run();
}
