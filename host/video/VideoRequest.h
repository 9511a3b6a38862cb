#ifndef HOST_VIDEO_REQUEST_H
#define HOST_VIDEO_REQUEST_H

#include <cstdint>
#include <string>

#include "Worker.h"

// What `filter-host video` is asked to do, as its command line said it:
// the front end (VideoFront.h) runs it on the workers and the frame
// pipeline, with the video module's FFmpeg (VideoCodec.h) at both ends.

// The encoder the user asked for; empty or negative: the default.
struct VideoEncoding {
    std::string codec;
    int crf = -1;
    std::string bitrate;
    std::string preset;
    std::string audioCodec;  // the sound re-encoded with it; empty: copied
    bool audio = true;       // false: --no-audio
    bool subtitles = true;   // false: --no-subtitles
};

constexpr uint64_t kDefaultFrameBudgetMiB = 2048;

struct VideoRequest {
    WorkerSetup setup;  // the plug-in, its texture kind, options and limits
    unsigned workers = 1;
    std::string input;  // "-": standard input
    std::string output;
    int stream = -1;  // the video stream to filter; -1: the first
    bool skipDamaged = false;
    double start = 0;       // seconds, --start
    double duration = -1;   // seconds, --duration; negative: to the end
    bool progress = false;  // a line at the end, with the frame rate
    uint64_t maxMemoryMiB = kDefaultFrameBudgetMiB;
    VideoEncoding encoding;
};

#endif  // HOST_VIDEO_REQUEST_H
