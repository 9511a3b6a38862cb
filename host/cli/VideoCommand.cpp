// filter-host video: its command line here; the run in the video front
// end (VideoFront.h), with FFmpeg from the video module, loaded as the
// command runs.
#include <memory>
#include <string>

#include "Command.h"
#include "Renderer.h"
#include "VideoFront.h"
#include "VideoRequest.h"
#include "Worker.h"

namespace {

// Binds the video command line to two structs and, once it is parsed, merges them into one
// VideoRequest for filterVideo. CLI11 writes through pointers into a shared Options that the
// callbacks keep alive. Values the request has fields for are parsed straight into it; the worker
// options go through WorkerOptions, because the shared helpers fill that type. An exception from
// the run passes out through the parse, so the exit code is set only when the run returns.
struct Options {
    WorkerOptions worker;  // copied into `request` as the run starts
    VideoRequest request;  // the rest, as the front end takes it
};

// Failures go on to main, which says them as every command's.
int runVideo(Options& options) {
    VideoRequest& request = options.request;
    request.setup = renderWorkerSetup(options.worker);
    // The same count renderWorkerSetup divides the cores by, from the same jobs value and cap;
    // change one without the other and the raster threads no longer fit the workers.
    request.workers = workerCount(options.worker.jobs, kStreamWorkers);
    request.progress = options.worker.progress;
    request.maxMemoryMiB = options.worker.maxMemoryMiB;
    // The module is an argument, so it is loaded before filterVideo starts, and command lines that
    // never get this far do without it.
    filterVideo(request, loadVideoCodec(SEPIA_VIDEO_MODULE_FOLDER));
    return 0;
}

}  // namespace

void addVideoCommand(CLI::App& app, int& exitCode) {
    CLI::App* video = app.add_subcommand("video", "a video file through a plug-in");
    video->footer(
        "Decodes the first video stream of IN (or the one --stream names), renders every frame "
        "through PLUGIN and encodes it into OUT, whose container follows its name; IN - reads "
        "standard input. Every other stream (sound, subtitles, data) is copied packet for "
        "packet; metadata, chapters, HDR10 mastering data, the rotation, the aspect ratio, the "
        "colour tags and every timestamp are kept. A stream OUT's container cannot hold is left "
        "out, and sound it cannot hold re-encoded to its usual codec (Opus for WebM, AAC for "
        "MP4 and MOV), each said in one line. The encoder is the input's codec where FFmpeg has "
        "an encoder for it, else libx264 (libvpx-vp9 for WebM). A file that ends before the "
        "time it declares fails unless --skip-damaged. OUT is written whole or not at all.");
    auto options = std::make_shared<Options>();
    video->add_option("PLUGIN", options->worker.plugin, "the plug-in, a shared object")->required();
    video->add_option("IN", options->request.input, "the video to filter")->required();
    video->add_option("OUT", options->request.output, "the video to write")->required();
    // --help lists options in the order they are added, hence two calls: these two come before the
    // video's own, the rest after. A WorkerOption may stand in only one of the lists, since CLI11
    // throws on a name added twice.
    addWorkerOptions(*video, options->worker, WorkerInput::Frames,
                     {WorkerOption::External, WorkerOption::Jobs});
    video
        ->add_option("--stream", options->request.stream, "the index of the video stream to filter")
        ->check(CLI::NonNegativeNumber);
    video->add_option("--codec", options->request.encoding.codec,
                      "the encoder, such as libx264, libvpx-vp9 or ffv1");
    // The encoder is not known while parsing, so the range is the widest needed: libvpx-vp9 goes
    // up to 63, and 55 passes here even if libx264 is then used. The pointer is kept for --bitrate
    // to exclude.
    CLI::Option* crf = video
                           ->add_option("--crf", options->request.encoding.crf,
                                        "constant quality, lower is better (libx264: 0 to 51)")
                           ->check(CLI::Range(0, 63));
    video->add_option("--bitrate", options->request.encoding.bitrate, "bits a second, such as 4M")
        ->excludes(crf);
    video->add_option("--preset", options->request.encoding.preset,
                      "the encoder's speed, such as ultrafast or veryslow (libx264)");
    video->add_option("--audio-codec", options->request.encoding.audioCodec,
                      "re-encode the sound with this encoder, such as aac or libopus");
    // A callback because the flag has to store false; a plain flag would store true.
    video->add_flag_callback(
        "--no-audio", [options] { options->request.encoding.audio = false; },
        "leave the sound out");
    video->add_flag_callback(
        "--no-subtitles", [options] { options->request.encoding.subtitles = false; },
        "leave the subtitles out");
    video
        ->add_option("--start", options->request.start,
                     "seconds into IN to start at, at the first frame from then on")
        ->check(CLI::NonNegativeNumber);
    // Unlike --start, 0 is refused here, as it would ask for no frames.
    video->add_option("--duration", options->request.duration, "seconds of IN to filter")
        ->check(CLI::PositiveNumber);
    video->add_flag("--skip-damaged", options->request.skipDamaged,
                    "leave out frames that cannot be decoded, and write a file that ends early "
                    "as far as it goes, instead of failing");
    addWorkerOptions(*video, options->worker, WorkerInput::Frames,
                     {WorkerOption::Progress, WorkerOption::MaxMemory, WorkerOption::Timeout,
                      WorkerOption::PluginOptions, WorkerOption::Verbose, WorkerOption::NoSandbox});
    video->callback([options, &exitCode] { exitCode = runVideo(*options); });
}
