#ifndef HOST_CHECK_RUNNER_H
#define HOST_CHECK_RUNNER_H

#include <string>

#include "Conformance.h"

enum class Verdict { Passed, Failed, Skipped, Crashed, TimedOut };

// "passed", "failed", "skipped", "crashed", "timed out".
const char* verdictName(Verdict verdict);

struct CheckReport {
    Verdict verdict = Verdict::Crashed;
    std::string reason;  // the check's note, or what went wrong
    std::string output;  // what the child printed (the plug-in's log and all)
    double seconds = 0;
};

// Runs `check` in a child process of its own, which loads the plug-in and
// makes its own EGL context, so that whatever the plug-in does there stays
// there. The verdict comes back through a pipe; the child's stdout and stderr
// go to a file of their own, never to this process's stdout. A child still
// running after `timeoutSeconds` is killed, with everything it started.
// Call it before this process touches EGL: a child forked from a process
// with a GL driver loaded inherits the driver's threads' state half-made.
CheckReport runCheckIsolated(const ConformanceCheck& check, const CheckOptions& options,
                             double timeoutSeconds);

#endif  // HOST_CHECK_RUNNER_H
