#ifndef HOST_CHECK_RUNNER_H
#define HOST_CHECK_RUNNER_H

#include <cstddef>
#include <string>

#include "CheckRecord.h"
#include "Conformance.h"

// "passed", "failed", "skipped", "crashed", "timed out".
const char* verdictName(Verdict verdict);

// Of what a check's child prints, the parent keeps the end, this much.
constexpr size_t kOutputKept = size_t{64} * 1024;

struct CheckReport {
    Verdict verdict = Verdict::Crashed;
    std::string reason;        // the check's note, or what went wrong
    std::string output;        // the end of what the child printed (the plug-in's log and all)
    size_t outputDropped = 0;  // bytes printed before `output`, not kept
    double seconds = 0;
};

// Runs `check` in a child process of its own, which loads the plug-in and
// makes its own EGL context, so that whatever the plug-in does there stays
// there. The verdict comes back through a pipe as one record tied to this
// run (CheckRecord.h); the child's stdout and stderr come through another,
// never to this process's stdout. The child's end is seen when it exits, not
// when its pipes close, since what it started may hold them; a child still
// running after `timeoutSeconds` is stopped. Either way its process group is
// killed, and so is every process left as this one's child (orphans of the
// check come here, this process being their reaper): the caller must have no
// children of its own while checks run.
// Call it before this process touches EGL: a child forked from a process
// with a GL driver loaded inherits the driver's threads' state half-made.
CheckReport runCheckIsolated(const ConformanceCheck& check, const CheckOptions& options,
                             double timeoutSeconds);

#endif  // HOST_CHECK_RUNNER_H
