#ifndef HOST_SANDBOX_H
#define HOST_SANDBOX_H

#include <string>
#include <vector>

// The walls a worker puts up around itself before it opens the plug-in,
// with the kernel's own means, each as far as the kernel has it:
//   no-new-privs  nothing it executes gains rights (set-uid programs)
//   landlock      files: read-only the plug-in, the system's libraries and
//                 what the GL driver reads; no writes but /dev/null; of
//                 /proc only the worker's own
//   seccomp       signals only to the worker's own process group; no
//                 ptrace, no reading or writing another process's memory,
//                 no sockets but AF_UNIX
// A plug-in that needs more runs with --no-sandbox.

// What a plug-in may have beyond what every worker gets.
struct SandboxRules {
    std::string plugin;                 // read, as the user named it
    std::vector<std::string> readable;  // files or folders, read-only
    std::vector<std::string> writable;  // folders it may also write below
};

// Enters the sandbox and says which parts hold, for the user:
// "landlock v3, seccomp, no-new-privs", or "seccomp, no-new-privs;
// landlock: not in this kernel". Irreversible: for a worker alone.
std::string enterSandbox(const SandboxRules& rules);

// For check 'sandbox''s child alone, inside the sandbox already: what the
// sandbox refuses with EPERM is refused once more, now with a SIGSYS first,
// whose handler counts the call and answers EPERM in its place, so that the
// plug-in sees what a worker's plug-in sees; and every open is made again
// by the handler, so that the files Landlock refuses are kept. Call it before any thread
// starts (threads take the filter of the one that starts them). Returns
// why nothing is trapped, or "" once it is: seccomp not in force here (a
// kernel or an emulator without it), or no handler for this architecture.
std::string trapRefusals();

// A call refused since trapRefusals, counted.
struct Refusal {
    std::string call;   // the system call's name, "socket"
    long argument = 0;  // a socket's domain; 0 for any other call
    unsigned count = 0;
};
// A file Landlock refused since trapRefusals, counted.
struct RefusedFile {
    std::string name;      // as the plug-in gave it to open
    bool writing = false;  // asked to write, create or truncate it
    unsigned count = 0;
};
struct TrappedRefusals {
    std::vector<Refusal> calls;      // in the order first refused
    std::vector<RefusedFile> files;  // in the order first refused
    unsigned notKept = 0;            // refused beyond what the table holds
    bool handlerReplaced = false;    // the SIGSYS handler is no longer ours
};
TrappedRefusals trappedRefusals();

// In a worker or a check's child, right after fork: a build with the
// leak checker makes the process traceable again (the host is not), for
// the checker to run should the plug-in call exit. Nothing otherwise.
void letLeakCheckerTrace();

// The one line on stderr that every run without the sandbox prints, once
// in the process however many workers it starts: "filter-host: warning:
// --no-sandbox: plug-in P runs with the host's own rights".
void warnWithoutSandbox(const std::string& plugin);

// What the worker says of its sandbox when it runs without one.
constexpr const char* kSandboxOff = "off (--no-sandbox)";

// The folders the user lets a sandboxed plug-in write below, from
// FILTER_HOST_WRITABLE (separated by ':'): a plug-in that keeps a log, or
// a test fixture that reports what it did.
std::vector<std::string> writableFromEnvironment();

#endif  // HOST_SANDBOX_H
