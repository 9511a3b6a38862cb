#ifndef HOST_COMMAND_H
#define HOST_COMMAND_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "PluginOptions.h"
#include "Renderer.h"
#include "ShownText.h"
#include "VideoRequest.h"
#include "Worker.h"

// A subcommand of filter-host adds itself to the command line: its options,
// its --help, and a callback that runs it once the line is parsed and leaves
// the exit code in `exitCode`. Failures are thrown: UsageError for a command
// line that parses but makes no sense (exit 2, as CLI11's own errors), and
// HostError for anything else (exit 1).
using AddCommand = void (*)(CLI::App& app, int& exitCode);

void addInfoCommand(CLI::App& app, int& exitCode);
void addRenderCommand(CLI::App& app, int& exitCode);
void addTestCardCommand(CLI::App& app, int& exitCode);
void addCheckCommand(CLI::App& app, int& exitCode);
void addStreamCommand(CLI::App& app, int& exitCode);
void addVideoCommand(CLI::App& app, int& exitCode);

// The most workers a command takes: as many outputs as FileOutput can clean
// up after on a signal at once.
constexpr unsigned kMaxWorkers = 64;

// The workers for --jobs `asked`; 0 asks for the default: one a core, at
// most `most`. A stream's frames gain nothing past 4: on 15 cores 5 or 6
// workers (of 3 or 4 llvmpipe threads) took 0.9 to 1.1 of the time of 4 at
// 1080p and at 4K, 8 lost at 4K, and every worker adds two frames to the
// pool.
constexpr unsigned kStreamWorkers = 4;
unsigned workerCount(unsigned asked, unsigned most);

// A batch's workers for --jobs `asked`; 0 asks for two for every five
// cores, rounded: each picture is decoded and encoded on two threads of the
// host's beside its worker. On 15 cores 6 workers (of 3 llvmpipe threads)
// took 1.0 to 1.1 times the time of 8 or 15 for 1080p and 4K JPEGs, and
// each costs some 30 MB with its picture's memory: a batch's whole tree
// then takes less memory than vips on every core.
unsigned batchWorkerCount(unsigned asked);

// --option NAME=VALUE, repeatable, for the plug-in: it stops the run with
// exit code 2 when the plug-in refuses one.
void addPluginOptionsOption(CLI::App& command, std::vector<PluginOption>& options);

// --verbose: the plug-in's output as it comes.
void addVerboseOption(CLI::App& command, bool& verbose);

// --no-sandbox: the plug-in's worker without its sandbox (Sandbox.h), for a
// plug-in that needs more than it allows; every run says so.
void addNoSandboxOption(CLI::App& command, bool& sandbox);

// What render, stream and video take alike from their command lines: the
// plug-in and how its workers run it.
struct WorkerOptions {
    std::string plugin;
    bool external = false;
    unsigned jobs = 0;  // 0: as many as suit the machine
    double stepSeconds = kDefaultStepSeconds;
    std::vector<PluginOption> pluginOptions;
    bool verbose = false;
    bool progress = false;
    bool sandbox = true;  // false: --no-sandbox
    // With four workers, ten frames of 8K video (7680x4320) come to 1.3 GiB.
    uint64_t maxMemoryMiB = kDefaultFrameBudgetMiB;
};

// An option of WorkerOptions. --timeout: the seconds a plug-in's worker may
// take over one frame before it is stopped (its start-up and teardown: at
// least kStartSeconds). --max-memory: the MiB of the frame pool.
enum class WorkerOption {
    External,
    Jobs,
    Progress,
    MaxMemory,
    Timeout,
    PluginOptions,
    Verbose,
    NoSandbox
};

// Render's workers take pictures, and its --jobs is for --out-dir alone;
// stream's and video's take frames. The help of --external and --jobs says
// which.
enum class WorkerInput { Pictures, Frames };

// llvmpipe's rasteriser threads for each of `workers` workers side by side
// (WorkerSetup::rasterThreads), where llvmpipe would give each of them one
// a core: its share of the cores, rounded up. A worker of frames has one
// more, as its own thread copies each frame in and out while its
// rasteriser threads wait; a batch's cores are shared with the host's
// decoders and encoders. On 15 cores 4 stream workers of 5 threads took
// the time of 4 of 15 (0.96 to 1.07 at 1080p, 0.95 to 1.04 at 4K, medians
// of runs on a shared machine) with a third of the threads.
unsigned rasterThreads(unsigned workers, WorkerInput input);

// Adds `which` in that order: each command lists its options where its
// --help has always had them, among its own.
void addWorkerOptions(CLI::App& command, WorkerOptions& options, WorkerInput input,
                      std::initializer_list<WorkerOption> which);

TextureKind textureKind(const WorkerOptions& options);

// A worker that renders frames, as render, stream and video make one from
// their command lines; its llvmpipe threads are those of the workers a
// stream or a video starts (workerCount(jobs, kStreamWorkers)), which
// render sets for its own.
WorkerSetup renderWorkerSetup(const WorkerOptions& options);

// An error's line as filter-host says it: what() and, for a bound the user
// set, the flag that moves it.
std::string worded(const std::exception& error);

// A wrong command line; main points the user at the matching --help.
struct UsageError {
    std::string message;
};

#endif  // HOST_COMMAND_H
