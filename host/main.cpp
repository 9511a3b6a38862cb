// filter-host: renders images through any filter plug-in of this ABI, the
// way a device's filter host drives one, on a headless EGL context, and
// checks a plug-in against the ABI.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Command.h"
#include "CrashReport.h"

namespace {

// Returned when a command throws a std::exception; a command that returns normally sets the exit
// status itself through the value of its run.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: filter-host COMMAND [ARGS]\n"
    "\n"
    "Renders images through a filter plug-in (a shared object exporting Create\n"
    "and Destroy) on a headless OpenGL ES 2 context.\n"
    "\n"
    "commands:\n"
    "  info PLUGIN                     what the plug-in says about itself\n"
    "  render PLUGIN IN OUT [--external]\n"
    "                                  turn image IN into OUT through the plug-in\n"
    "  testcard OUT                    write a test image\n"
    "  check PLUGIN [OPTIONS]          run the conformance checks on the plug-in\n"
    "\n"
    "'filter-host COMMAND --help' tells more about each command.\n";

// The one table that dispatch and the help hint both search; a command added here also needs its
// line in kUsage, which is written by hand.
const Command* const kCommands[] = {&kInfoCommand, &kRenderCommand, &kTestCardCommand,
                                    &kCheckCommand};

// Null for an unknown name, which main relies on twice: to refuse the command and to choose which
// help to point to.
const Command* findCommand(const std::string& name) {
    const auto* found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&name](const Command* c) { return name == c->name; });
    return found != std::end(kCommands) ? *found : nullptr;
}

// Matches at any position, so "render a.png --help" prints help although its arguments are
// incomplete; a file named "-h" therefore cannot be passed to a command.
bool wantsHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

}  // namespace

int main(int argc, char** argv) {
    installCrashReport();
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // A reference into `all`, declared outside the try so that the handler below can still name
    // the command.
    const std::string& command = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    try {
        if (command == "--help" || command == "-h" || command == "help") {
            // Help that was asked for goes to stdout with status 0; the same text for a missing
            // command goes to stderr with status 2.
            std::fputs(kUsage, stdout);
            return 0;
        }
        const Command* entry = findCommand(command);
        if (entry == nullptr) {
            throw UsageError{"unknown command " + command};
        }
        if (wantsHelp(args)) {
            std::fputs(entry->usage, stdout);
            return 0;
        }
        return entry->run(args);
    } catch (const UsageError& error) {
        // Looked up again because `entry` is out of scope here: a usage error from render points
        // to "filter-host render --help", an unknown "foo" to "filter-host --help".
        const std::string help = findCommand(command) != nullptr
                                     ? "filter-host " + command + " --help"
                                     : std::string("filter-host --help");
        std::fprintf(stderr, "filter-host: %s (see '%s')\n", error.message.c_str(), help.c_str());
        return kExitUsage;
    } catch (const std::exception& error) {
        // HostError and anything else: the one line says what went wrong.
        std::fprintf(stderr, "filter-host: %s\n", error.what());
        return kExitFailure;
    }
}
