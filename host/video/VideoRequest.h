#ifndef HOST_VIDEO_REQUEST_H
#define HOST_VIDEO_REQUEST_H

#include <cstdint>
#include <string>

#include "Worker.h"

// `filter-host video` runs in a module of its own, filter-host-video.so,
// which the command loads when it runs: FFmpeg's libraries (well over a
// hundred with what they link) then cost nothing to the other commands,
// which start in a fraction of the time. The module is self-contained: it
// carries its own copy of the host's core and exports its entry alone, so
// that none of its symbols meets a plug-in's. It runs one video and is
// given everything the command line said.

// The encoder the user asked for; empty or negative: the default.
struct VideoEncoding {
    std::string codec;
    int crf = -1;
    std::string bitrate;
    std::string preset;
};

constexpr uint64_t kDefaultFrameBudgetMiB = 2048;

struct VideoRequest {
    WorkerSetup setup;  // the plug-in, its texture kind, options and limits
    unsigned workers = 1;
    std::string input;
    std::string output;
    int stream = -1;  // the video stream to filter; -1: the first
    bool skipDamaged = false;
    bool progress = false;  // a line at the end, with the frame rate
    uint64_t maxMemoryMiB = kDefaultFrameBudgetMiB;
    VideoEncoding encoding;
};

// The module's file name, and its entry: runs `request` and returns the
// exit code, 0 when the video is written; otherwise `message` holds the
// one line for the user (without "filter-host: "), and the code is 2 where
// the plug-in refused an option, as for a wrong command line, else 1.
constexpr const char* kVideoModuleName = "filter-host-video.so";
constexpr const char* kVideoModuleEntry = "filterHostRunVideo";
using RunVideo = int (*)(const VideoRequest* request, std::string* message);

#endif  // HOST_VIDEO_REQUEST_H
