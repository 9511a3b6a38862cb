#ifndef HOST_CHECK_CHECK_SESSION_H
#define HOST_CHECK_CHECK_SESSION_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "CheckReports.h"
#include "Conformance.h"

// A run of `filter-host check`: the checks chosen, each in a child of its
// own (CheckRunner.h), in one repetition or several, with a line a check
// for people and the outcomes for the reports.

struct SessionSettings {
    // Its seed is the first repetition's; each next one takes the next seed.
    CheckOptions options;
    std::vector<const ConformanceCheck*> selection;
    int repeat = 1;
    double timeoutSeconds = 30;
    // Checks run side by side, at most this many at once (CheckPool.h);
    // with 1, one after another in children of this process.
    size_t jobs = 1;
};

struct SessionResult {
    std::vector<Outcome> outcomes;
    Tally tally;
};

// The seed of repetition `repetition` (from 1).
uint64_t repetitionSeed(uint64_t first, int repetition);

// Runs the selection `repeat` times. Prints to `lines` the seed to replay
// the run with, each repetition's seed when there are several, one line a
// check and a summary that names the repetitions that did not pass; what a
// check that did not pass printed, its end, goes to `log` beneath its line.
// Text of the plug-in's is escaped (CheckReports.h). With `jobs` above 1
// the checks run side by side, and the lines, their order and the outcomes
// are those of a run one at a time. The same rule as for runCheckIsolated:
// this process must not have touched EGL, nor have children of its own.
SessionResult runSession(const SessionSettings& settings, FILE* lines, FILE* log);

#endif  // HOST_CHECK_CHECK_SESSION_H
