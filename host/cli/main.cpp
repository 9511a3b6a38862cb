// filter-host: renders pictures through any filter plug-in of this ABI, the
// way a device's filter host drives one, on a headless EGL context, and
// checks a plug-in against the ABI.
#include <sys/prctl.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Command.h"
#include "CrashReport.h"
#include "FileOutput.h"
#include "LeakChecked.h"
#include "PluginOptions.h"
#include "ProcessTree.h"
#include "ProgramName.h"
#include "StandardDescriptors.h"
#include "Worker.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const AddCommand kCommands[] = {addInfoCommand,     addRenderCommand, addStreamCommand,
                                addTestCardCommand, addCheckCommand,  addVideoCommand};

// The subcommand named on the command line, if any, for the pointer to its
// --help.
std::string commandNamed(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == argv[i]) {
                return sub->get_name();
            }
        }
    }
    return "";
}

int usageError(const CLI::App& app, int argc, char** argv, const std::string& message) {
    const std::string command = commandNamed(app, argc, argv);
    std::fprintf(stderr, "filter-host: %s (see 'filter-host %s%s--help')\n", message.c_str(),
                 command.c_str(), command.empty() ? "" : " ");
    return kExitUsage;
}

// What a command takes by place and what it was given, for a positional
// left out: "video takes PLUGIN IN OUT: OUT is missing (given a.mp4 as
// PLUGIN, b.mp4 as IN)", since CLI11's "OUT is required" does not say that
// the first argument was taken for the plug-in.
std::string missingPositionals(const CLI::App& command) {
    std::string takes;
    std::vector<std::string> missing;
    std::string given;
    for (const CLI::Option* option :
         command.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
        const std::string name = option->get_name();
        const bool many = option->get_items_expected_max() > 1;
        takes += (takes.empty() ? "" : " ") + (option->get_required() ? name : "[" + name + "]") +
                 (many ? "..." : "");
        if (option->count() == 0 && option->get_required()) {
            missing.push_back(name);
        }
        for (const std::string& value : option->results()) {
            given.append(given.empty() ? "given " : ", ").append(value).append(" as ").append(name);
        }
    }
    if (missing.empty()) {
        return "";
    }
    std::string names = missing.front();
    for (size_t i = 1; i < missing.size(); ++i) {
        names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    return command.get_name() + " takes " + takes + ": " + names +
           (missing.size() == 1 ? " is" : " are") + " missing" +
           (given.empty() ? "" : " (" + given + ")");
}

int run(int argc, char** argv) {
    CLI::App app{
        "Renders pictures, raw frames and video files through a filter plug-in (a shared object "
        "exporting Create and Destroy) on a headless OpenGL ES 2 context, and checks plug-ins "
        "against the filter ABI.",
        "filter-host"};
    app.set_version_flag("--version", std::string("filter-host ") + SEPIA_VERSION);
    app.require_subcommand(1, 1);
    app.footer("'filter-host COMMAND --help' tells more about each command.");
    int exitCode = 0;
    for (const AddCommand add : kCommands) {
        add(app, exitCode);
    }

    // `filter-host help [COMMAND]`, as many tools have it.
    if (argc >= 2 && std::strcmp(argv[1], "help") == 0) {
        if (argc == 2) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        const CLI::App* sub = nullptr;
        try {
            sub = app.get_subcommand(argv[2]);
        } catch (const CLI::OptionNotFound&) {
            return usageError(app, 0, nullptr, std::string("no command ") + argv[2]);
        }
        std::fputs(sub->help("filter-host").c_str(), stdout);
        return 0;
    }
    // CLI11 would take an unknown command for a stray argument.
    if (argc >= 2 && argv[1][0] != '-' && commandNamed(app, 2, argv).empty()) {
        return usageError(app, 0, nullptr, std::string("unknown command ") + argv[1]);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::RequiredError& error) {
        const std::string name = commandNamed(app, argc, argv);
        const std::string missing =
            name.empty() ? "" : missingPositionals(*app.get_subcommand(name));
        return usageError(app, argc, argv, missing.empty() ? error.what() : missing);
    } catch (const CLI::ParseError& error) {
        return usageError(app, argc, argv, error.what());
    } catch (const UsageError& error) {
        return usageError(app, argc, argv, error.message);
    } catch (const PluginOptionRefused& error) {
        // As a wrong command line: the option given cannot be had.
        std::fprintf(stderr, "filter-host: %s", shownMessage(error.what()).c_str());
        return kExitUsage;
    } catch (const std::exception& error) {
        // HostError and anything else: the one line says what went wrong.
        std::fprintf(stderr, "filter-host: %s", shownMessage(worded(error)).c_str());
        return kExitFailure;
    }
    return exitCode;
}

}  // namespace

void addPluginOptionsOption(CLI::App& command, std::vector<PluginOption>& options) {
    command
        .add_option_function<std::vector<std::string>>(
            "--option",
            [&options](const std::vector<std::string>& given) {
                for (const std::string& text : given) {
                    const std::optional<PluginOption> option = parsePluginOption(text);
                    if (!option) {
                        throw CLI::ValidationError("--option",
                                                   "takes NAME=VALUE, not '" + text + "'");
                    }
                    options.push_back(*option);
                }
            },
            "an option for the plug-in, NAME=VALUE (repeat it): a whole 32-bit number goes "
            "through setIntOption, anything else through setStrOption, before load")
        ->type_name("NAME=VALUE");
}

void addVerboseOption(CLI::App& command, bool& verbose) {
    command.add_flag("--verbose,-v", verbose,
                     "show what the plug-in prints (its log lines) as it comes; otherwise only "
                     "its last lines are shown, with an error about it");
}

namespace {

// No other process of the user's may open this one's /proc files (its
// descriptors, its memory) or trace it: a plug-in, in a worker or started
// by one, cannot write into the host's stdout through /proc/<host>/fd/1.
// Workers inherit it.
void shutOthersOut() {
    prctl(PR_SET_DUMPABLE, 0);
    if (kLeakChecked) {
        // The leak checker traces this process from a child of its own as
        // it exits, after every plug-in process is gone.
        std::atexit([] { prctl(PR_SET_DUMPABLE, 1); });
    }
}

// Whatever a plug-in started comes to this process, and is stopped before
// it ends; check's children, too.
int runWithinReach(int argc, char** argv) {
    becomeChildReaper();
    const int code = run(argc, argv);
    stopLeftoverProcesses();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // What the core's own lines about this process call it.
    setProgramName("filter-host");
    // Then, before anything opens one: no file or pipe of ours may take a
    // closed standard descriptor's number.
    guardStandardDescriptors();
    installCrashReport();
    installTemporaryFileCleanup();
    shutOthersOut();
    try {
        return runWithinReach(argc, argv);
    } catch (...) {
        // Only the command line's own set-up is left to throw here.
        std::fputs("filter-host: internal error while setting up the command line\n", stderr);
        return kExitFailure;
    }
}
