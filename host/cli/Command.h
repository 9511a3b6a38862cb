#ifndef HOST_COMMAND_H
#define HOST_COMMAND_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "PluginOptions.h"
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
// most `most`. A stream's frames gain nothing past 4, where llvmpipe's own
// threads already fill the cores; a batch's pictures, each decoded and
// encoded beside its worker, gain up to a worker a core.
constexpr unsigned kStreamWorkers = 4;
unsigned workerCount(unsigned asked, unsigned most);

// --timeout: the seconds a plug-in's worker may take over one frame before
// it is stopped (its start-up and teardown: at least kStartSeconds).
void addTimeoutOption(CLI::App& command, double& seconds);

// --option NAME=VALUE, repeatable, for the plug-in: it stops the run with
// exit code 2 when the plug-in refuses one.
void addPluginOptionsOption(CLI::App& command, std::vector<PluginOption>& options);

// A worker that renders frames, as render, stream and video make one from
// their command lines.
WorkerSetup renderWorkerSetup(const std::string& plugin, TextureKind kind, double stepSeconds,
                              const std::vector<PluginOption>& options, bool verbose);

// --verbose: the plug-in's output as it comes.
void addVerboseOption(CLI::App& command, bool& verbose);

// A wrong command line; main points the user at the matching --help.
struct UsageError {
    std::string message;
};

#endif  // HOST_COMMAND_H
