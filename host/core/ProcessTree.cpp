#include "ProcessTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Rounds of killing what was left behind: each round's victims may leave
// orphans of their own to this process.
constexpr int kRounds = 64;

// The processes whose parent is this one, from /proc/<pid>/stat: unlike
// /proc/self/task/*/children, it is there whatever the kernel's options.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* stat = std::fopen(path.c_str(), "re");
        if (stat == nullptr) {
            continue;
        }
        char line[512];
        const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
        std::fclose(stat);
        // "pid (name) state ppid ...", where the name may hold anything.
        const char* close = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        int parent = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 &&
            parent == self) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

std::string becomeChildReaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
        return "";
    }
    return std::strerror(errno);
}

void stopLeftoverProcesses() {
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<pid_t> left = children();
        if (left.empty()) {
            return;
        }
        for (const pid_t pid : left) {
            kill(pid, SIGKILL);
        }
        for (const pid_t pid : left) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}
