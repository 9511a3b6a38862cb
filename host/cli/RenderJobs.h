#ifndef HOST_CLI_RENDER_JOBS_H
#define HOST_CLI_RENDER_JOBS_H

#include <cstddef>
#include <string>
#include <vector>

#include "Image.h"

// What `render` is to make, worked out from its command line before any
// picture is read or any worker started: every output named, every folder
// walked, every option that cannot apply refused.

// One picture to make: where it comes from, where it goes, in what format.
struct Job {
    std::string input;
    std::string output;
    ImageFormat format;
};

// The command line as far as the plan goes.
struct RenderRequest {
    std::vector<std::string> files;  // IN OUT, or with outDir the inputs
    std::string outDir;
    std::string format;  // "png", "jpeg", "jpg", "webp", "tiff" or "" for the names'
    bool recursive = false;
    bool noClobber = false;
    bool overwriteInput = false;
    bool force = false;  // a picture to a terminal
    bool qualityGiven = false;
    bool losslessGiven = false;
    bool compressionGiven = false;
    bool jobsGiven = false;
};

struct RenderPlan {
    std::vector<Job> jobs;
    size_t skipped = 0;         // outputs that exist, with --no-clobber
    size_t foldersSkipped = 0;  // folders met without --recursive
    bool batch = false;         // --out-dir
};

// Throws UsageError for a command line that cannot apply (a folder as IN or
// OUT without --out-dir, an option that does nothing here, two inputs that
// would write one output) and HostError for a file or folder that fails. The
// output folder, and with --recursive the folders of its tree, are made.
RenderPlan planRender(const RenderRequest& request);

// "1 picture", "2 pictures".
std::string counted(size_t count, const char* noun);

#endif  // HOST_CLI_RENDER_JOBS_H
