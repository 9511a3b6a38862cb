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

// What the folders walked hold besides their pictures, left alone and
// counted for the summary. Hidden entries are neither taken nor counted.
struct LeftAlone {
    size_t folders = 0;      // met without --recursive
    size_t notPictures = 0;  // files whose names are of no format the host reads
    // Links to folders, broken links, FIFOs, sockets and devices: nothing a
    // picture is read from, whatever their names.
    size_t special = 0;
};

struct RenderPlan {
    std::vector<Job> jobs;
    size_t skipped = 0;  // outputs that exist, with --no-clobber
    LeftAlone leftAlone;
    bool batch = false;  // --out-dir
};

// Throws UsageError for a command line that cannot apply (a folder as IN or
// OUT without --out-dir, an option that does nothing here, two inputs that
// would write one output) and HostError for a file or folder that fails. The
// output folder, and with --recursive the folders of its tree, are made.
RenderPlan planRender(const RenderRequest& request);

// "1 picture", "2 pictures".
std::string counted(size_t count, const char* noun);

// What the folders held besides their pictures, by kind, for the summary:
// ", 1 folder not entered (--recursive), 3 files that are not pictures left
// alone"; empty when they held nothing else.
std::string leftAloneWords(const LeftAlone& left);

// "[#######             ] 35/100", for a terminal.
std::string progressBar(size_t done, size_t total);

#endif  // HOST_CLI_RENDER_JOBS_H
