#ifndef HOST_FRAME_PIPELINE_H
#define HOST_FRAME_PIPELINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostError.h"
#include "Worker.h"

// Frames through the plug-in's workers in order, from wherever they come to
// wherever they go. One thread takes frames from a source into a fixed pool
// of buffers shared with the workers (each worker's slots in a buffer only
// that worker maps), a thread a worker renders them in place (two at a
// worker at a time), and one thread hands them to a sink in their order:
// taking, rendering and giving overlap, the pool bounds the memory, and once
// the pool is made a frame allocates nothing.

// A frame in flight: its place in the run, its slot in the pool, and what
// the source tells the sink about it (a video frame's timestamps).
struct PipelineFrame {
    uint64_t index = 0;
    uint32_t slot = 0;
    uint8_t* pixels = nullptr;
    int64_t pts = 0;
    int64_t duration = 0;
};

// Where frames come from; called from the pipeline's source thread only.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills frame.pixels (the run's frame bytes) and, as it needs, pts and
    // duration; false when there are no more frames. Should return soon
    // after `stop` is set. Throws HostError.
    virtual bool next(PipelineFrame& frame, const std::atomic<bool>& stop) = 0;
};

// Where frames go, in order; called from the pipeline's sink thread only.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Called on the thread of the worker that rendered the frame, before
    // it is in order: work that frames can do side by side (a conversion
    // for an encoder) instead of one after another in put(). Throws
    // HostError.
    virtual void prepare(const PipelineFrame& /*frame*/) {}
    // False when the consumer went away: the run stops quietly. Throws
    // HostError.
    virtual bool put(const PipelineFrame& frame) = 0;
};

struct PipelineSettings {
    int width = 0;
    int height = 0;
    uint64_t maxMemoryMiB = 2048;  // the pool's budget
    uint64_t maxFrames = 0;        // 0: until the source ends
    uint64_t expectedFrames = 0;   // for the time left; 0: unknown
    bool progress = false;         // a progress line on stderr
    std::string context;           // starts the pool's and the workers' errors
};

struct PipelineResult {
    uint64_t frames = 0;  // taken from the source
    double seconds = 0;
    bool sinkGone = false;
    // The first error of any stage, as thrown: its bound still named, for
    // the front end to word.
    std::optional<HostError> failure;
};

// Starts `count` workers of `setup` side by side and waits until each is
// set up and renders `width` x `height`: a plug-in that does not load, or a
// size GL cannot render, is refused before anything is read. Throws
// HostError starting with `context`. Call before the process has threads.
std::vector<std::unique_ptr<PluginWorker>> startFrameWorkers(const WorkerSetup& setup,
                                                             unsigned count, int width, int height,
                                                             const std::string& context);

// The pool's buffers for `workers`: two a worker and one each for the
// source and the sink. Throws HostError (Limit::FrameMemory) when they
// exceed the budget.
size_t framePoolSlots(const PipelineSettings& settings, size_t workers);

// Runs the frames through; the calling thread waits for all the stages.
// Workers finish their teardown before it returns; the teardown's failure
// is the run's error too. Throws HostError for a pool that cannot be had.
PipelineResult runFramePipeline(std::vector<std::unique_ptr<PluginWorker>>& workers,
                                FrameSource& source, FrameSink& sink,
                                const PipelineSettings& settings);

#endif  // HOST_FRAME_PIPELINE_H
