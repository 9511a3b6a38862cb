// filter-host info: what a plug-in says about itself.
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "HostError.h"
#include "ShownText.h"
#include "Worker.h"

namespace {

int runInfo(const std::string& plugin, bool verbose, bool sandbox) {
    WorkerSetup setup;
    setup.plugin = plugin;
    setup.verbose = verbose;
    setup.sandbox = sandbox;
    setup.role = WorkerRole::Info;
    PluginWorker worker(setup);
    try {
        worker.awaitReady();
        worker.finish();
    } catch (const HostError& error) {
        // info has no --timeout: its worker has the start-up time alone.
        throw HostError(error.what());
    }
    // The answers are the plug-in's words, from a process it runs in.
    std::printf("plug-in:         %s\n%ssandbox:         %s\n", shown(plugin).c_str(),
                shownLines(worker.answers(), "").c_str(), worker.sandbox().c_str());
    return 0;
}

}  // namespace

void addInfoCommand(CLI::App& app, int& exitCode) {
    CLI::App* info = app.add_subcommand("info", "what a plug-in says about itself");
    info->footer(
        "Loads PLUGIN, creates a filter and prints its vendor, name, validity, primary-program "
        "flag, fixed code and program-binary format, the GL renderer in use, and which parts of "
        "the sandbox its worker runs in.");
    auto plugin = std::make_shared<std::string>();
    auto verbose = std::make_shared<bool>(false);
    auto sandbox = std::make_shared<bool>(true);
    info->add_option("PLUGIN", *plugin, "the plug-in, a shared object")->required();
    addVerboseOption(*info, *verbose);
    addNoSandboxOption(*info, *sandbox);
    info->callback(
        [plugin, verbose, sandbox, &exitCode] { exitCode = runInfo(*plugin, *verbose, *sandbox); });
}
