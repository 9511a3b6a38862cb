#ifndef HOST_CHECK_CHECK_POOL_H
#define HOST_CHECK_CHECK_POOL_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "CheckRunner.h"
#include "Conformance.h"

// Checks run side by side. Each runs in a keeper: a child of this process
// that calls runCheckIsolated as a one-at-a-time run would, and so is the
// reaper of its check's child and of whatever that leaves behind, stops
// them all at the check's end, and sends up the report. What one check's
// processes leave behind is thus never stopped by, nor mistaken for,
// another's; and each keeper's report comes down a pipe of its own, whole,
// so no check's output can run into another's.

// The default for --jobs: the processors this process may run on, at most
// `most`, at least one.
size_t checkJobsHere(size_t most);

class CheckPool {
public:
    using Clock = std::chrono::steady_clock;

    struct Finished {
        size_t id = 0;
        CheckReport report;
        Clock::time_point started;
        Clock::time_point ended;
        // The keeper itself was killed (a plug-in outside the sandbox can do
        // that): what its check left may have come to this process.
        bool keeperLost = false;
    };

    explicit CheckPool(double timeoutSeconds) : timeoutSeconds_(timeoutSeconds) {}
    // Abandons what still runs (see abandon()).
    ~CheckPool();
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // Runs `check` in a keeper of its own, as `id`. This process must not
    // have touched EGL (CheckRunner.h).
    void start(size_t id, const ConformanceCheck& check, const CheckOptions& options);
    size_t running() const { return keepers_.size(); }
    // The ids of the checks still running.
    std::vector<size_t> runningIds() const;
    // Waits for the next check to end. Throws HostError where its keeper
    // could not run it (no pipe, no fork), as runCheckIsolated does.
    Finished next();
    // Kills every keeper still running, and then every process left below
    // this one: for checks whose result nobody needs, or an error's way
    // out. Only when nothing else below this process must live.
    void abandon();

private:
    struct Keeper {
        size_t id = 0;
        pid_t pid = -1;
        int fd = -1;  // the read end of its report
        std::string received;
        Clock::time_point started;
    };

    Finished finish(size_t index);

    double timeoutSeconds_;
    std::vector<Keeper> keepers_;
};

#endif  // HOST_CHECK_CHECK_POOL_H
