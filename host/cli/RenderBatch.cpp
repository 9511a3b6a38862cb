// filter-host render --out-dir: the pictures of a batch through workers
// side by side.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostError.h"
#include "RenderPicture.h"
#include "ShownText.h"
#include "TemporaryFiles.h"

namespace {

// What a batch has written so far, for the line an interruption ends it
// with: read in the signal handler, so lock-free atomics of their own.
struct Tally {
    std::atomic<size_t> written{0};
    std::atomic<size_t> total{0};
    std::atomic<bool> terminal{false};
};
Tally tally;

char* appendText(char* at, const char* text) {
    while (*text != '\0') {
        *at++ = *text++;
    }
    return at;
}

char* appendNumber(char* at, size_t value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

// "interrupted: 77 of 220 pictures written", from the cleanup's signal
// handler once the temporary files are gone: formatted here and written
// with write(2), as nothing of stdio may be used there.
void noteInterruption() {
    char line[96];
    char* at = line;
    if (tally.terminal.load()) {
        at = appendText(at, "\r\033[K");
    }
    const size_t total = tally.total.load();
    at = appendText(at, "interrupted: ");
    at = appendNumber(at, tally.written.load());
    at = appendText(at, " of ");
    at = appendNumber(at, total);
    at = appendText(at, total == 1 ? " picture written\n" : " pictures written\n");
    [[maybe_unused]] const ssize_t said =
        write(STDERR_FILENO, line, static_cast<size_t>(at - line));
}

// The line above is said while a batch of `total` pictures runs, and no
// longer once its summary is out or it failed.
class InterruptionLine {
public:
    explicit InterruptionLine(size_t total) {
        tally.written = 0;
        tally.total = total;
        tally.terminal = isatty(STDERR_FILENO) != 0;
        setInterruptionNote(noteInterruption);
    }
    ~InterruptionLine() { setInterruptionNote(nullptr); }
    InterruptionLine(const InterruptionLine&) = delete;
    InterruptionLine& operator=(const InterruptionLine&) = delete;
};

// A worker and the host threads that take turns with it: while one has it
// render a picture, the next thread reads its own picture and starts
// decoding it, and the first encodes what is left of its picture once the
// worker is done with it. The lane's pictures have the worker, and are
// reported, in the order they were taken: with one worker, a batch says
// its pictures in the order it was given them.
class Lane {
public:
    explicit Lane(std::unique_ptr<PluginWorker> worker, int threads)
        : worker_(std::move(worker)), threads_(threads) {}

    std::unique_ptr<PluginWorker>& worker() { return worker_; }

    // The next picture of `next` for this lane, or false when none is left
    // or the lane's worker has ended.
    bool take(std::atomic<size_t>& next, size_t count, size_t* index) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) {
            return false;
        }
        *index = next++;
        if (*index >= count) {
            return false;
        }
        pictures_.push_back({*index, false});
        return true;
    }
    // Whether the worker is of no more use; once it is, the lane takes no
    // picture more. Asked by the thread that has the worker.
    bool workerEnded() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = ended_ || !worker_->alive();
        return ended_;
    }
    // Waits until every picture taken before `index` is done with the worker.
    void awaitWorker(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return firstWithWorker() == index; });
    }
    // The worker is done with `index`, or it failed: the next may have it.
    void handOn(size_t index) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Taken& taken : pictures_) {
            taken.handedOn = taken.handedOn || taken.index == index;
        }
        changed_.notify_all();
    }
    // Waits until every picture taken before `index` is reported.
    void awaitReport(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return pictures_.front().index == index; });
    }
    void reported() {
        const std::lock_guard<std::mutex> lock(mutex_);
        pictures_.pop_front();
        changed_.notify_all();
    }

    // A worker is killed when the thread that started it ends (its parent's
    // death signal is the thread's): so every thread of a lane, a fresh
    // worker's starter among them, stays until the last has torn it down,
    // which `tearDown` does.
    template <typename TearDown>
    void leave(const TearDown& tearDown) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--threads_ > 0) {
            changed_.wait(lock, [&] { return finished_; });
            return;
        }
        tearDown(*worker_);
        finished_ = true;
        changed_.notify_all();
    }

private:
    struct Taken {
        size_t index;
        bool handedOn;
    };
    size_t firstWithWorker() const {
        for (const Taken& taken : pictures_) {
            if (!taken.handedOn) {
                return taken.index;
            }
        }
        return SIZE_MAX;
    }

    std::unique_ptr<PluginWorker> worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Taken> pictures_;  // taken and not yet reported, in order
    int threads_;                 // still taking pictures
    bool finished_ = false;
    bool ended_ = false;  // its worker ended: no picture more
};

// Host threads a lane: two keep a worker busy through its pictures'
// reading, decoding and encoding; more only add pictures in memory.
constexpr int kThreadsALane = 2;

// The pictures of a batch, handed out to the lanes' threads one at a time,
// and what became of them. A worker that ends or stops fails its picture;
// the pictures its lane had taken since wait for the next round, whose
// fresh workers are started, as the first round's were, while no other
// thread runs: a process forked beside busy threads may inherit a lock one
// of them held (a sanitizer's allocator's, the dynamic loader's) and hang.
class Batch {
public:
    Batch(const std::vector<Job>& jobs, const RenderOptions& options)
        : jobs_(jobs),
          options_(options),
          terminal_(isatty(STDERR_FILENO) != 0),
          deferredOnce_(jobs.size(), 0) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            round_.push_back(i);
        }
    }

    // The pictures of this round.
    size_t pictures() const { return round_.size(); }
    // Makes the pictures the round just done put off the next round's;
    // false when there are none.
    bool nextRound() {
        // And those no lane took, once every lane's worker had ended.
        for (size_t at = next_; at < round_.size(); ++at) {
            deferred_.push_back(round_[at]);
        }
        std::sort(deferred_.begin(), deferred_.end());
        round_.swap(deferred_);
        deferred_.clear();
        next_ = 0;
        return !round_.empty();
    }

    // Every picture of the round fails with `error`: its workers did not start.
    void failRound(const std::string& error) {
        for (const size_t i : round_) {
            report(jobs_[i], "", error);
        }
    }

    // The round's pictures until none is left, through `lane`'s worker.
    void work(Lane& lane) {
        size_t at = 0;
        while (lane.take(next_, round_.size(), &at)) {
            const size_t i = round_[at];
            std::string done;
            std::string error;
            bool putOff = false;
            try {
                done = renderJob(lane, i, at, &putOff);
            } catch (const HostError& e) {
                error = worded(e);
            }
            lane.handOn(at);
            lane.awaitReport(at);
            if (putOff) {
                const std::lock_guard<std::mutex> lock(mutex_);
                deferred_.push_back(i);
                deferredOnce_[i] = 1;
            } else {
                report(jobs_[i], done, error);
            }
            lane.reported();
        }
        lane.leave([this](PluginWorker& worker) {
            try {
                worker.finish();
            } catch (const HostError& e) {
                const std::lock_guard<std::mutex> said(mutex_);
                teardownFailed_ = true;
                std::fprintf(stderr, "%sfilter-host: %s", terminal_ ? "\r\033[K" : "",
                             shownMessage(worded(e)).c_str());
            }
        });
    }

    size_t failed() const { return failed_; }
    bool teardownFailed() const { return teardownFailed_; }
    bool terminal() const { return terminal_; }

private:
    // Picture `i`, taken `at`-th in this round. Sets `putOff` instead where
    // the lane's worker has ended before it, once a picture: a picture put
    // off before fails with the worker's end.
    std::string renderJob(Lane& lane, size_t i, size_t at, bool* putOff) {
        const Job& job = jobs_[i];
        EncodedImage encoded = readJob(job, options_);
        // Decoding starts while another picture has the worker.
        StripDecoding started(encoded, job.output, job.format, !options_.whole);
        lane.awaitWorker(at);
        if (lane.workerEnded() && deferredOnce_[i] == 0) {
            *putOff = true;
            return "";
        }
        PluginWorker& worker = *lane.worker();
        bool handedOn = false;
        const auto handOn = [&] {
            worker.rest();
            handedOn = true;
            lane.handOn(at);
        };
        std::string size;
        try {
            size = renderEncoded(worker, std::move(encoded), job, options_, handOn, &started);
        } catch (const HostError&) {
            if (!handedOn) {
                lane.workerEnded();
            }
            throw;
        }
        if (!handedOn) {
            handOn();
        }
        return size;
    }

    void report(const Job& job, const std::string& done, const std::string& error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        tally.written += error.empty() ? 1 : 0;
        if (!error.empty()) {
            ++failed_;
            std::fprintf(stderr, "%sfilter-host: [%zu/%zu] %s", terminal_ ? "\r\033[K" : "",
                         finished_, jobs_.size(), shownMessage(error).c_str());
        } else if (terminal_) {
            std::fprintf(stderr, "\r\033[K%s %s", progressBar(finished_, jobs_.size()).c_str(),
                         shown(job.output).c_str());
        } else {
            std::fprintf(stderr, "[%zu/%zu] %s: %s\n", finished_, jobs_.size(),
                         shown(job.output).c_str(), done.c_str());
        }
    }

    const std::vector<Job>& jobs_;
    const RenderOptions& options_;
    bool terminal_;
    std::vector<size_t> round_;     // the pictures of this round, in order
    std::vector<size_t> deferred_;  // put off to the next
    // Bytes, not bits: threads set those of their own pictures side by side.
    std::vector<char> deferredOnce_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    size_t finished_ = 0;
    size_t failed_ = 0;
    bool teardownFailed_ = false;
};

// The summary: "3 pictures: 2 written, 1 failed, 4 skipped (...)".
void summarize(const RenderPlan& plan, const Batch& batch, size_t workers,
               const RenderOptions& options) {
    const size_t total = plan.jobs.size();
    std::string skipped;
    if (plan.skipped > 0) {
        skipped = ", " + std::to_string(plan.skipped) + " skipped as their outputs exist";
    }
    skipped += leftAloneWords(plan.leftAlone);
    std::fprintf(stderr, "%s%s: %zu written, %zu failed%s (%s texture, %s, through %s)\n",
                 batch.terminal() ? "\r\033[K" : "", counted(total, "picture").c_str(),
                 total - batch.failed(), batch.failed(), skipped.c_str(),
                 kindName(textureKind(options.worker)), counted(workers, "worker").c_str(),
                 shown(options.worker.plugin).c_str());
}

// One round of `batch` through `workers` fresh workers, every one started
// before any thread: they set up side by side, and a plug-in that cannot
// start fails them all the same way.
void runRound(Batch& batch, size_t workers, const WorkerSetup& setup) {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (size_t w = 0; w < workers; ++w) {
        lanes.push_back(
            std::make_unique<Lane>(std::make_unique<PluginWorker>(setup), kThreadsALane));
    }
    for (auto& lane : lanes) {
        lane->worker()->awaitReady();
    }
    std::vector<std::thread> threads;
    for (size_t t = 1; t < lanes.size() * kThreadsALane; ++t) {
        threads.emplace_back([&batch, lane = lanes[t % lanes.size()].get()] { batch.work(*lane); });
    }
    batch.work(*lanes[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

int renderMany(const RenderOptions& options, const RenderPlan& plan) {
    if (plan.jobs.empty() && plan.skipped == 0) {
        throw HostError("render: no pictures to render in what was given (the host reads " +
                        supportedFormats() + ")");
    }
    const InterruptionLine interrupted(plan.jobs.size());
    const size_t count = std::min<size_t>(plan.jobs.size(), batchWorkerCount(options.worker.jobs));
    const WorkerSetup setup = pictureWorkerSetup(options, count);
    // The pictures side by side keep the cores busy: an encoder's threads
    // of its own would only hold more rows in memory at once.
    RenderOptions batchOptions = options;
    batchOptions.encoderThreads = static_cast<unsigned>(std::max<size_t>(
        1, std::max(std::thread::hardware_concurrency(), 1U) / (count * kThreadsALane)));
    Batch batch(plan.jobs, batchOptions);
    if (count > 0) {
        // The first round's workers that cannot start say why, and no
        // picture is tried; a later round's fail the pictures left.
        runRound(batch, count, setup);
        while (batch.nextRound()) {
            try {
                runRound(batch, std::min(count, batch.pictures()), setup);
            } catch (const HostError& error) {
                batch.failRound(worded(error));
            }
        }
    }
    summarize(plan, batch, count, options);
    return batch.failed() == 0 && !batch.teardownFailed() ? 0 : 1;
}
