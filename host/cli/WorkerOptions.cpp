// The options render, stream and video share (and --no-sandbox, info's and
// check's too), declared once so that their
// names, checks and help stay the same in all three.
#include <algorithm>
#include <cstdint>
#include <thread>

#include "Command.h"

namespace {

// Declares the worker options that several commands share and turns the parsed values into worker
// counts, raster threads and a WorkerSetup. A command calls addWorkerOptions with the options it
// wants, which binds each to a field of its WorkerOptions, so that struct must outlive the parse.
// Afterwards renderWorkerSetup and workerCount read the same fields. The thread arithmetic rests
// on the core count, which is taken as at least 1.
void addTimeoutOption(CLI::App& command, double& seconds) {
    command
        .add_option("--timeout", seconds,
                    "seconds the plug-in may take over one frame before its worker is stopped; "
                    "its start-up and teardown may take at least 60")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
}

void addExternalOption(CLI::App& command, bool& external, WorkerInput input) {
    command.add_flag("--external", external,
                     input == WorkerInput::Pictures
                         ? "sample the input as an external-image texture "
                           "(GL_TEXTURE_EXTERNAL_OES over an EGLImage), as camera and video "
                           "frames arrive, instead of an ordinary 2D texture"
                         : "sample the frames as external-image textures, as a camera's come");
}

// The range starts at 1, so a 0 in `jobs` can only mean that the option was not given, which is
// how workerCount and batchWorkerCount read it.
void addJobsOption(CLI::App& command, unsigned& jobs, WorkerInput input) {
    command
        .add_option("--jobs", jobs,
                    input == WorkerInput::Pictures
                        ? "workers for --out-dir, each with its own GL context and table "
                          "(default: two for every five cores)"
                        : "workers, each with its own GL context and table (default: the "
                          "cores, at most 4)")
        ->check(CLI::Range(1U, kMaxWorkers));
}

// The upper bound, 2^30 MiB, is 2^50 bytes, so the limit still fits 64 bits when turned into
// bytes. The default shown in --help is read from the field during this call, so the field must
// already hold it.
void addMaxMemoryOption(CLI::App& command, uint64_t& mebibytes) {
    command
        .add_option("--max-memory", mebibytes,
                    "MiB the pool of frame buffers may take (workers x 2 + 2 frames)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
        ->capture_default_str();
}

}  // namespace

void addNoSandboxOption(CLI::App& command, bool& sandbox) {
    // A callback rather than CLI11's "{false}", which --help would show.
    command.add_flag_callback(
        "--no-sandbox", [&sandbox] { sandbox = false; },
        "run the plug-in with the host's own rights, outside the sandbox its "
        "worker otherwise enters (files, signals, other processes, network)");
}

namespace {

// hardware_concurrency may return 0 when the count is unknown; 1 then stands in.
unsigned cores() { return std::max(1U, std::thread::hardware_concurrency()); }

}  // namespace

// `most` caps only the default: on 8 cores with a cap of 4, 0 gives 4, but an explicit 6 stays 6.
unsigned workerCount(unsigned asked, unsigned most) {
    if (asked != 0) {
        return asked;
    }
    return std::min(cores(), most);
}

// Adding 1 before dividing rounds to the nearest third: 13 cores give 4 workers, 14 and 15 give 5.
// A single core would give 0, which the clamp lifts to 1.
unsigned batchWorkerCount(unsigned asked) {
    // A worker for every three cores, each kept busy by two host threads
    // (RenderBatch.cpp): 100 1080p JPEGs took the same time with five
    // workers as with six on 15 cores, in 42 MB less.
    return asked != 0 ? asked : std::clamp((cores() + 1) / 3, 1U, kMaxWorkers);
}

// Each worker's share of the cores, rounded up, and one thread more for frames: 15 cores over 4
// workers give 18 / 4 = 4 for pictures and 5 for frames. A count of 0 is taken as 1 to keep the
// division valid.
unsigned rasterThreads(unsigned workers, WorkerInput input) {
    const unsigned side = std::max(1U, workers);
    const unsigned share = (cores() + side - 1) / side;
    return input == WorkerInput::Frames ? share + 1 : share;
}

// The order of `which` is the order in --help. `input` changes only the help of --external and
// --jobs.
void addWorkerOptions(CLI::App& command, WorkerOptions& options, WorkerInput input,
                      std::initializer_list<WorkerOption> which) {
    for (const WorkerOption option : which) {
        switch (option) {
            case WorkerOption::External: addExternalOption(command, options.external, input); break;
            case WorkerOption::Jobs: addJobsOption(command, options.jobs, input); break;
            case WorkerOption::Progress:
                command.add_flag("--progress", options.progress, "report progress on stderr");
                break;
            case WorkerOption::MaxMemory: addMaxMemoryOption(command, options.maxMemoryMiB); break;
            case WorkerOption::Timeout: addTimeoutOption(command, options.stepSeconds); break;
            case WorkerOption::PluginOptions:
                addPluginOptionsOption(command, options.pluginOptions);
                break;
            case WorkerOption::Verbose: addVerboseOption(command, options.verbose); break;
            case WorkerOption::NoSandbox: addNoSandboxOption(command, options.sandbox); break;
        }
    }
}

TextureKind textureKind(const WorkerOptions& options) {
    return options.external ? TextureKind::External : TextureKind::Texture2D;
}

// Progress, the memory limit and the worker count have no place in the setup; a caller such as
// runVideo takes them from the options itself.
WorkerSetup renderWorkerSetup(const WorkerOptions& options) {
    WorkerSetup setup;
    setup.plugin = options.plugin;
    setup.kind = textureKind(options);
    setup.stepSeconds = options.stepSeconds;
    setup.options = options.pluginOptions;
    setup.verbose = options.verbose;
    setup.sandbox = options.sandbox;
    // Holds for a run with exactly this many workers on frames: 8 cores with --jobs 2 give each
    // worker 4 + 1 = 5 threads.
    setup.rasterThreads =
        rasterThreads(workerCount(options.jobs, kStreamWorkers), WorkerInput::Frames);
    return setup;
}
