#ifndef HOST_COMMAND_H
#define HOST_COMMAND_H

#include <string>
#include <vector>

// A subcommand of filter-host: its name, what `filter-host NAME --help`
// prints, and the function that runs it with the arguments after its name
// and returns the exit code. Failures are thrown: UsageError for a wrong
// command line (exit 2), HostError for anything else (exit 1).
struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

// A wrong command line; main points the user at the matching --help.
struct UsageError {
    std::string message;
};

extern const Command kInfoCommand;
extern const Command kRenderCommand;
extern const Command kTestCardCommand;
extern const Command kCheckCommand;

#endif  // HOST_COMMAND_H
