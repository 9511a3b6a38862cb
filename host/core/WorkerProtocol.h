#ifndef HOST_WORKER_PROTOCOL_H
#define HOST_WORKER_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "HostError.h"

// Internal to the core, shared by the host's side of a worker (Worker.cpp)
// and the worker's own (WorkerProcess.cpp); not for front ends, which have
// Worker.h. Both sides are built from the same sources, so the records need
// no versioning: a worker is always the host's own fork.

constexpr uint32_t kMagic = 0x6b726f77;  // "work"

enum Op : uint32_t { kFrame = 1, kFinish = 2, kProbe = 3, kRest = 4 };
enum Status : uint32_t { kReady = 1, kDone = 2, kFailed = 3, kFinished = 4, kRefused = 5 };

struct Request {
    uint32_t magic;
    uint32_t op;
    uint64_t sequence;
    uint64_t buffer;  // the SharedBuffer the frame is in
    uint64_t offset;
    int32_t width;
    int32_t height;
};

// Every answer is one record of this size; anything else on the line is not
// an answer.
constexpr size_t kTextMax = 2048;
struct ReplyRecord {
    uint32_t magic;
    uint32_t status;
    uint64_t token;
    uint64_t sequence;  // the request answered; 0 for the start-up
    int32_t maxSide;
    uint32_t pixelLocal;  // the answer to kProbe: frames may go in pieces
    // A failure's bound (HostError's Limit) and where in the text its
    // remedy goes, for the front end to word as the host's own.
    uint32_t limit;
    uint32_t remedyAt;
    uint32_t textLength;
    char text[kTextMax];
};

// A record's bound; a number the host has no bound of is none.
inline Limit limitFromWire(uint32_t number) {
    const auto limit = static_cast<Limit>(number);
    switch (limit) {
        case Limit::StepTime:
        case Limit::FrameMemory:
        case Limit::Pixels:
        case Limit::InputAsOutput: return limit;
        case Limit::None: break;
    }
    return Limit::None;
}

// The worker's descriptor for its line to the host, after it has set itself up.
constexpr int kWorkerSocket = 3;

#endif  // HOST_WORKER_PROTOCOL_H
