// filter-host video: its command line here, the work in the video module
// (VideoRequest.h), loaded as the command runs.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "HostError.h"
#include "PluginOptions.h"
#include "Renderer.h"
#include "VideoRequest.h"
#include "Worker.h"

namespace {

struct Options {
    WorkerOptions worker;  // copied into `request` as the run starts: the module takes that alone
    VideoRequest request;  // the rest, as the module takes it
};

// The folder filter-host runs from.
std::string ownFolder() {
    char path[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    const std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    const size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// The module beside filter-host (a build tree), else where it is installed.
// The handle is never closed: the module's threads and handlers are done
// only when the process ends.
RunVideo loadVideoModule() {
    const std::string folder = ownFolder();
    std::string reasons;
    for (const std::string& candidate :
         {folder + "/" + kVideoModuleName,
          folder + "/" + SEPIA_VIDEO_MODULE_FOLDER + "/" + kVideoModuleName}) {
        if (access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* error = dlerror();
        if (module != nullptr) {
            auto* run = reinterpret_cast<RunVideo>(dlsym(module, kVideoModuleEntry));
            if (run != nullptr) {
                return run;
            }
            error = dlerror();
        }
        throw HostError("video cannot load its module " + candidate + ": " +
                        (error != nullptr ? error : "no entry " + std::string(kVideoModuleEntry)));
    }
    throw HostError(std::string("video needs its module ") + kVideoModuleName +
                    ", which is neither in " + folder + " nor in " + folder + "/" +
                    SEPIA_VIDEO_MODULE_FOLDER);
}

int runVideo(Options& options) {
    VideoRequest& request = options.request;
    request.setup = renderWorkerSetup(options.worker);
    request.workers = workerCount(options.worker.jobs, kStreamWorkers);
    request.progress = options.worker.progress;
    request.maxMemoryMiB = options.worker.maxMemoryMiB;
    std::string message;
    const int code = loadVideoModule()(&request, &message);
    if (code != 0) {
        std::fprintf(stderr, "filter-host: %s\n", message.c_str());
    }
    return code;
}

}  // namespace

void addVideoCommand(CLI::App& app, int& exitCode) {
    CLI::App* video = app.add_subcommand("video", "a video file through a plug-in");
    video->footer(
        "Decodes the first video stream of IN (or the one --stream names), renders every frame "
        "through PLUGIN and encodes it into OUT, whose container follows its name. Every other "
        "stream (sound, subtitles, data) is copied packet for packet; metadata, chapters, the "
        "rotation, the aspect ratio, the colour tags and every timestamp are kept. The encoder "
        "is the input's codec where FFmpeg has an encoder for it, else libx264 (libvpx-vp9 for "
        "WebM). OUT is written whole or not at all.");
    auto options = std::make_shared<Options>();
    video->add_option("PLUGIN", options->worker.plugin, "the plug-in, a shared object")->required();
    video->add_option("IN", options->request.input, "the video to filter")->required();
    video->add_option("OUT", options->request.output, "the video to write")->required();
    addWorkerOptions(*video, options->worker, WorkerInput::Frames,
                     {WorkerOption::External, WorkerOption::Jobs});
    video
        ->add_option("--stream", options->request.stream, "the index of the video stream to filter")
        ->check(CLI::NonNegativeNumber);
    video->add_option("--codec", options->request.encoding.codec,
                      "the encoder, such as libx264, libvpx-vp9 or ffv1");
    CLI::Option* crf = video
                           ->add_option("--crf", options->request.encoding.crf,
                                        "constant quality, lower is better (libx264: 0 to 51)")
                           ->check(CLI::Range(0, 63));
    video->add_option("--bitrate", options->request.encoding.bitrate, "bits a second, such as 4M")
        ->excludes(crf);
    video->add_option("--preset", options->request.encoding.preset,
                      "the encoder's speed, such as ultrafast or veryslow (libx264)");
    video->add_flag("--skip-damaged", options->request.skipDamaged,
                    "leave out frames that cannot be decoded instead of failing");
    addWorkerOptions(*video, options->worker, WorkerInput::Frames,
                     {WorkerOption::Progress, WorkerOption::MaxMemory, WorkerOption::Timeout,
                      WorkerOption::PluginOptions, WorkerOption::Verbose});
    video->callback([options, &exitCode] { exitCode = runVideo(*options); });
}
