// The workers are the host's worker processes (Worker.h), which is also what
// makes them fast: Mesa's llvmpipe lets the contexts of one process draw one
// at a time (measured: four contexts in four threads give 200 frames a
// second of 1080p, in four processes 340). The pool is memory shared with
// them: a frame is rendered where the source put it. Each worker's slots lie
// in a buffer of that worker's own, which no other worker is handed, so that
// a plug-in can reach the frames of its own worker and none of another's;
// the source and the sink, in the host, see every buffer.
#include "FramePipeline.h"

#include <unistd.h>

#include <algorithm>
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
          showProgress_(settings.progress),
          started_(std::chrono::steady_clock::now()) {
        makePool();
    }

    PipelineResult run() {
        std::vector<std::thread> feeders;
        feeders.reserve(workers_.size());
        for (size_t w = 0; w < workers_.size(); ++w) {
            feeders.emplace_back([this, w] { feed(*workers_[w], w); });
        }
        std::thread writer([this] { giveInOrder(); });
        std::thread reader([this] { takeFrames(); });
        reader.join();
        for (auto& queue : queues_) {
            queue->close();
        }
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

    // The slots go to the workers in turn, slot i to worker i % workers,
    // each worker's in a buffer of its own. The first frames taken go to
    // every worker alike; from then on a slot comes free, and is filled
    // again, as its worker's frame is given: a worker that renders faster
    // gets its slots back sooner, as it took any free slot before.
    void makePool() {
        const size_t workers = std::max<size_t>(workers_.size(), 1);
        for (size_t w = 0; w < workers; ++w) {
            const size_t held = slots_ / workers + (w < slots_ % workers ? 1 : 0);
            pools_.push_back(std::make_unique<SharedBuffer>(held * bytes_));
            queues_.push_back(std::make_unique<Channel<FramePtr>>());
        }
        slotOwner_.resize(slots_);
        for (size_t i = 0; i < slots_; ++i) {
            auto frame = std::make_unique<PipelineFrame>();
            frame->slot = static_cast<uint32_t>(i);
            slotOwner_[i] = i % workers;
            frame->pixels = pools_[i % workers]->data() + slotOffset(frame->slot);
            free_.push(std::move(frame));
        }
    }

    size_t slotOffset(uint32_t slot) const { return slot / pools_.size() * bytes_; }

    // A worker's frames: two with it at a time, so that the next is there as
    // soon as it is done with one; answers come in the order sent.
    void feed(PluginWorker& worker, size_t index) {
        Channel<FramePtr>& toRender = *queues_[index];
        const SharedBuffer& pool = *pools_[index];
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
            std::optional<FramePtr> frame = sent.empty() ? toRender.pop() : toRender.tryPop();
            if (!frame && !sent.empty()) {
                takeAnswer();
                continue;
            }
            if (!frame) {
                break;
            }
            if (!stop_.load()) {
                try {
                    worker.send(pool, slotOffset((*frame)->slot), settings_.width,
                                settings_.height);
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
                const size_t owner = slotOwner_[(*frame)->slot];
                queues_[owner]->push(std::move(*frame));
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
    std::vector<std::unique_ptr<SharedBuffer>> pools_;  // a worker's slots each
    std::vector<size_t> slotOwner_;                     // the worker of each slot
    bool showProgress_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sinkGone_{false};
    FirstError error_;
    std::vector<std::unique_ptr<Channel<FramePtr>>> queues_;  // a worker's frames each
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
