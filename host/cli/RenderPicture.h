// filter-host render's steps for one picture, which a single render and
// a batch share.
#ifndef HOST_CLI_RENDER_PICTURE_H
#define HOST_CLI_RENDER_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Command.h"
#include "Image.h"
#include "PictureStrips.h"
#include "RenderJobs.h"
#include "Worker.h"

struct RenderOptions {
    WorkerOptions worker;  // --jobs: workers for --out-dir
    int quality = kDefaultQuality;
    int compression = kFastestPngCompression;
    uint64_t maxPixels = kDefaultMaxPixels;
    bool strip = false;
    bool lossless = false;        // WebP
    bool whole = false;           // one piece a picture, as large as GL takes
    bool strips = false;          // strips without the probe, on the user's word
    RenderRequest plan;           // the files, --out-dir, --format and what goes with them
    unsigned encoderThreads = 0;  // a picture's encoder's, at most (WriteSettings::threads)
};

const char* kindName(TextureKind kind);

// The setup of each of `workers` workers that render pictures.
WorkerSetup pictureWorkerSetup(const RenderOptions& options, size_t workers);

// A picture read and its header checked against the budget: all that can
// fail before a worker is needed.
EncodedImage readJob(const Job& job, const RenderOptions& options);

// One picture, read already, through `worker` (ready) and written: in
// strips, decoded, rendered and encoded at once, where the picture and its
// output allow; else whole. `whenRendered`, when given, is called as soon
// as the worker is asked for nothing more for this picture, while the
// picture may still be encoded. Returns the picture's size.
std::string renderEncoded(PluginWorker& worker, EncodedImage encoded, const Job& job,
                          const RenderOptions& options, const std::function<void()>& whenRendered,
                          StripDecoding* started = nullptr);

// Every picture of `plan` (a batch) through workers side by side; the exit code.
int renderMany(const RenderOptions& options, const RenderPlan& plan);

#endif  // HOST_CLI_RENDER_PICTURE_H
