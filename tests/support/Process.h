#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <functional>
#include <string>
#include <vector>

// Programs the tests start as a user would, in a child process. In a cross
// build each is started under the same emulator that runs the tests.
struct ProcessResult {
    int exitCode;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
    int signal = 0;         // the signal that ended it, if one did
    bool timedOut = false;  // it overran its time and was killed
};

// The emulator's words in front of `argv` in a cross build; `argv` as it is
// otherwise.
std::vector<std::string> emulated(std::vector<std::string> argv);

// Runs `argv` (argv[0] a path) with the test's environment plus `extraEnv`,
// and collects its stdout and stderr through files in `scratchDir`, which
// are removed again. Standard input is `stdinPath`, or /dev/null; standard
// output goes to `stdoutPath` instead when one is given (/dev/full, say).
// It runs in `workingDir`, or in the test's own when that is empty.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv, const std::string& scratchDir,
                         const std::string& stdinPath = "/dev/null",
                         const std::string& stdoutPath = "", const std::string& workingDir = "");

// A child started as runProcess starts one, not waited for yet, for a test
// that signals it or watches it while it runs. It leads a process group of
// its own, so that a child that overruns goes with everything it started.
struct StartedProcess {
    int pid = -1;  // -1 when it could not be started
    std::string outPath;
    std::string errPath;
    bool ownOut = true;  // stdout went to a file of ours, to be read and removed
};

StartedProcess startProcess(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv, const std::string& scratchDir,
                            const std::string& stdinPath = "/dev/null",
                            const std::string& stdoutPath = "", const std::string& workingDir = "");

// Waits for `process` at most `seconds`, calling `whileRunning` (if given)
// with its pid every few milliseconds meanwhile. One that is still running
// then is killed with its process group, and its result says timedOut.
ProcessResult finishProcess(const StartedProcess& process, double seconds,
                            const std::function<void(int pid)>& whileRunning = {});

// The lines of `text`, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// stdout of a shell command line, as popen gives it.
std::string shellOutput(const std::string& command);

// The peak resident size (VmHWM) of process `pid` so far, in kB, or -1 once
// it has none (it ended).
long peakResidentKb(int pid);

#endif  // TESTS_PROCESS_H
