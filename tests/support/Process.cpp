/*
 * Starts child processes with posix_spawn, sends their stdout and stderr to files, and turns the
 * wait status and those files into a ProcessResult. Both ways of running go through spawn:
 * runProcess then waits without a limit, while startProcess hands back a StartedProcess that
 * finishProcess polls against a deadline. collect comes after the child is reaped, as it reads and
 * then deletes what the child wrote. Those files have fixed names in the scratch directory, so
 * children alive at the same time need a directory each.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The result borrows the strings' buffers, so `strings` must outlive it and stay unchanged. The
// closing null ends the array, as exec expects of argv and envp.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The pieces of `text` between `separator`s; none for empty text.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // An inner empty piece is kept and a trailing separator adds none: "a||b" gives "a", "", "b",
    // while "a|" gives just "a", because start is then 2, the size of the text.
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::vector<std::string> emulated(std::vector<std::string> argv) {
    // Empty in a native build.
    std::vector<std::string> words =
        split(std::string_view(SEPIA_EMULATOR, sizeof(SEPIA_EMULATOR) - 1), '|');
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

namespace {

StartedProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     const std::string& scratchDir, const std::string& stdinPath,
                     const std::string& stdoutPath, const std::string& workingDir, bool ownGroup) {
    // posix_spawn wants pointers to writable chars, so the arguments and the environment are
    // copied into strings that live until the call returns.
    std::vector<std::string> argvStrings = argv;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argvPointers = pointersTo(argvStrings);
    std::vector<char*> envPointers = pointersTo(envStrings);

    StartedProcess process;
    process.ownOut = stdoutPath.empty();
    process.outPath = process.ownOut ? scratchDir + "/.stdout" : stdoutPath;
    process.errPath = scratchDir + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, process.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, process.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After the opens, which name their files in full anyway.
    if (!workingDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        // Group 0 means a new group numbered by the child's own pid, which is what lets
        // finishProcess signal the whole group as -pid.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argvPointers[0], &actions, &attributes,
                                    argvPointers.data(), envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number, 0 for success, so failure is recorded here as the -1
    // that both waiting functions test for.
    process.pid = spawned == 0 ? pid : -1;
    return process;
}

// `status` must come from the waitpid that reaped the child. An exit with 3 gives exitCode 3 and
// signal 0; a death by SIGKILL gives exitCode -1 and signal 9.
ProcessResult collect(const StartedProcess& process, int status) {
    ProcessResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ""};
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.err = slurp(process.errPath);
    std::filesystem::remove(process.errPath);
    // When the caller named the stdout file it is left in place and `out` stays empty.
    if (process.ownOut) {
        result.out = slurp(process.outPath);
        std::filesystem::remove(process.outPath);
    }
    return result;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv, const std::string& scratchDir,
                         const std::string& stdinPath, const std::string& stdoutPath,
                         const std::string& workingDir) {
    const StartedProcess process =
        spawn(argv, extraEnv, scratchDir, stdinPath, stdoutPath, workingDir, false);
    if (process.pid < 0) {
        return {-1, "", "cannot start " + argv[0]};
    }
    int status = 0;
    waitpid(process.pid, &status, 0);
    return collect(process, status);
}

StartedProcess startProcess(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv, const std::string& scratchDir,
                            const std::string& stdinPath, const std::string& stdoutPath,
                            const std::string& workingDir) {
    return spawn(argv, extraEnv, scratchDir, stdinPath, stdoutPath, workingDir, true);
}

ProcessResult finishProcess(const StartedProcess& process, double seconds,
                            const std::function<void(int pid)>& whileRunning) {
    if (process.pid < 0) {
        return {-1, "", "cannot start the process"};
    }
    // The cast keeps fractions of a second, so 0.25 becomes 250 ms, and the steady clock is not
    // moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    int status = 0;
    while (waitpid(process.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The negative pid addresses a process group, so `process` has to come from
            // startProcess, which makes the child a group leader.
            kill(-process.pid, SIGKILL);
            // This wait reaps the killed child before its files are read.
            waitpid(process.pid, &status, 0);
            ProcessResult result = collect(process, status);
            result.timedOut = true;
            return result;
        }
        // The child has not been reaped at this point, so the pid still belongs to it even if it
        // has just exited.
        if (whileRunning) {
            whileRunning(process.pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return collect(process, status);
}

std::vector<std::string> splitLines(const std::string& text) { return split(text, '\n'); }

std::string shellOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

long peakResidentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    // Reading by words skips the padding after the label: "VmHWM:   1234 kB" matches the label and
    // then yields 1234.
    while (status >> word) {
        if (word == "VmHWM:") {
            long kb = -1;
            status >> kb;
            return kb;
        }
    }
    return -1;
}
