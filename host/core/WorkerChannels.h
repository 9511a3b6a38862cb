#ifndef HOST_WORKER_CHANNELS_H
#define HOST_WORKER_CHANNELS_H

#include <cstddef>
#include <deque>
#include <string>

// Internal to the core, for the host's side of a worker (Worker.cpp); not
// for front ends, which have Worker.h.

// The worker's stdout and stderr as the host reads them, and the page where
// the worker publishes the step it is in. What the plug-in printed is shown
// as it comes only when asked for; its last lines are kept either way, to
// go with an error about the plug-in. Either way each line is shown
// (ShownText.h) after "  | ".
struct WorkerChannels {
    int log = -1;
    bool verbose = false;
    std::string partial;  // a line not ended yet
    std::deque<std::string> tail;
    char* page = nullptr;
    static constexpr size_t kPageSize = 4096;
    static constexpr size_t kTailLines = 8;

    // Whole lines, each ended by a line feed.
    void take(const char* text, size_t size);
    // Takes the whole lines among what can be read now; false once the pipe
    // has ended or has nothing more.
    bool relay();
    // What is left once the worker has ended, a line not ended included.
    void drain();
    // The last lines the plug-in printed, each on a line of its own after
    // `message`, unless they were shown already; then forgotten.
    std::string withTail(const std::string& message);
};

#endif  // HOST_WORKER_CHANNELS_H
