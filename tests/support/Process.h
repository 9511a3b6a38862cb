#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <string>
#include <vector>

// Programs the tests start as a user would, in a child process. In a cross
// build each is started under the same emulator that runs the tests.
struct ProcessResult {
    int exitCode;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// The emulator's words in front of `argv` in a cross build; `argv` as it is
// otherwise.
std::vector<std::string> emulated(std::vector<std::string> argv);

// Runs `argv` (argv[0] a path) with the test's environment plus `extraEnv`,
// and collects its stdout and stderr through files in `scratchDir`, which
// are removed again. Standard input is `stdinPath`, or /dev/null; standard
// output goes to `stdoutPath` instead when one is given (/dev/full, say).
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv, const std::string& scratchDir,
                         const std::string& stdinPath = "/dev/null",
                         const std::string& stdoutPath = "");

// The lines of `text`, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// stdout of a shell command line, as popen gives it.
std::string shellOutput(const std::string& command);

#endif  // TESTS_PROCESS_H
