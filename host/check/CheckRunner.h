#ifndef HOST_CHECK_RUNNER_H
#define HOST_CHECK_RUNNER_H

#include <cstddef>
#include <string>
#include <vector>

#include "CheckRecord.h"
#include "Conformance.h"

// "passed", "failed", "skipped", "crashed", "timed out", "warning".
const char* verdictName(Verdict verdict);

// Of what a check's child prints, the parent keeps the end, this much.
constexpr size_t kOutputKept = size_t{64} * 1024;

struct CheckReport {
    Verdict verdict = Verdict::Crashed;
    std::string reason;        // the check's note, or what went wrong
    std::string output;        // the end of what the child printed (the plug-in's log and all)
    size_t outputDropped = 0;  // bytes printed before `output`, not kept
    // The call into the plug-in the child was in when it crashed, exited or
    // ran out of time ("draw(1025, 1)"), as the plug-in steps name it
    // (CrashReport.h); empty when it was in none, or gave its result.
    std::string step;
    double seconds = 0;
};

// What a caller that runs checks side by side (CheckPool.h) asks of each
// check's child, before the child runs anything of the check's.
struct CheckChildSetup {
    // The caller's descriptors, which the plug-in's code must not reach.
    std::vector<int> closed;
    // Killed as soon as the process that started it ends, so that the
    // plug-in cannot reach past a caller it killed (outside the sandbox)
    // to the caller's parent.
    bool endsWithParent = false;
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
                             double timeoutSeconds, const CheckChildSetup& setup = {});

// All of `text` into `fd`, through EINTR; what the reader no longer takes
// is dropped, as a report to a parent that has gone can only be.
void writeAll(int fd, const std::string& text);

// The GL that the checks run on, as a context of its own reports it.
struct GlDescription {
    std::string renderer;  // GL_RENDERER; empty when no context could be made
    std::string version;   // GL_VERSION
    std::string problem;   // why there is none
};

// Asked of a child of its own, which makes a context as a check's child
// does but loads no plug-in, so that this process stays free of EGL.
GlDescription describeGlIsolated(double timeoutSeconds);

#endif  // HOST_CHECK_RUNNER_H
