// filter-host info: what a plug-in says about itself.
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "HostError.h"
#include "Worker.h"

namespace {

int runInfo(const std::string& plugin, bool verbose) {
    WorkerSetup setup;
    setup.plugin = plugin;
    setup.verbose = verbose;
    setup.role = WorkerRole::Info;
    PluginWorker worker(setup);
    try {
        worker.awaitReady();
        worker.finish();
    } catch (const HostError& error) {
        // info has no --timeout: its worker has the start-up time alone.
        throw HostError(error.what());
    }
    std::printf("plug-in:         %s\n%s", plugin.c_str(), worker.answers().c_str());
    return 0;
}

}  // namespace

void addInfoCommand(CLI::App& app, int& exitCode) {
    CLI::App* info = app.add_subcommand("info", "what a plug-in says about itself");
    info->footer(
        "Loads PLUGIN, creates a filter and prints its vendor, name, validity, primary-program "
        "flag, fixed code and program-binary format, and the GL renderer in use.");
    auto plugin = std::make_shared<std::string>();
    auto verbose = std::make_shared<bool>(false);
    info->add_option("PLUGIN", *plugin, "the plug-in, a shared object")->required();
    addVerboseOption(*info, *verbose);
    info->callback([plugin, verbose, &exitCode] { exitCode = runInfo(*plugin, *verbose); });
}
