#ifndef HOST_WORKER_PROCESS_H
#define HOST_WORKER_PROCESS_H

#include <sys/types.h>

#include <cstdint>

#include "Worker.h"

// Internal to the core, for PluginWorker's constructor (Worker.cpp) in the
// child it has just forked; not for front ends, which have Worker.h.

// Right after fork: the host's signal handling, descriptors and buffered
// output are not the worker's. stdin is /dev/null, stdout and stderr the
// pipe to the host (`log`), `line` to the host descriptor 3, and nothing
// else is open, not even another worker's line that this process inherited.
// Ends the process when the host (`host`) is already gone.
void becomeWorker(int line, int log, pid_t host);

// Runs the plug-in as `setup` says, answering the host over descriptor 3
// with `token`, and ends the process, never returning to the host's code.
[[noreturn]] void serveAsWorker(const WorkerSetup& setup, uint64_t token);

#endif  // HOST_WORKER_PROCESS_H
