#include "ProcessTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Rounds of killing what was left behind: each round's victims may leave
// orphans of their own to this process.
constexpr int kRounds = 64;

// Every process's parent, from /proc/<pid>/stat: unlike
// /proc/self/task/*/children, it is there whatever the kernel's options.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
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
        if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2) {
            found[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
        }
    }
    closedir(proc);
    return found;
}

// The processes whose parent is this one.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (const auto& [pid, parent] : parents()) {
        if (parent == self) {
            found.push_back(pid);
        }
    }
    return found;
}

// Every process below this one, however deep.
std::vector<pid_t> descendants() {
    const std::map<pid_t, pid_t> parent = parents();
    const pid_t self = getpid();
    std::vector<pid_t> found;
    for (const auto& entry : parent) {
        // A chain of parents is finite: the depth bound only guards against
        // a table read while it changed.
        pid_t up = entry.second;
        for (size_t depth = 0; up > 1 && up != self && depth < parent.size(); ++depth) {
            const auto next = parent.find(up);
            up = next == parent.end() ? 0 : next->second;
        }
        if (up == self) {
            found.push_back(entry.first);
        }
    }
    return found;
}

// Whether no thread of this process has a child, from the kernel's own
// lists: one file to read, where the whole of /proc is a file a process.
// False where the kernel keeps no such lists (they are an option of its).
bool knownChildless() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool childless = true;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
        FILE* list = std::fopen(path.c_str(), "re");
        childless = list != nullptr && std::fgetc(list) == EOF;
        if (list != nullptr) {
            std::fclose(list);
        }
        if (!childless) {
            break;
        }
    }
    closedir(tasks);
    return childless;
}

// Every process below this one stopped, over and again until no new one
// appears: a stopped process forks no more, so that a chain that forks as
// fast as it is killed cannot keep a link out of reach. Bounded in time.
std::set<pid_t> freezeDescendants() {
    std::set<pid_t> stopped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (bool fresh = true; fresh && std::chrono::steady_clock::now() < deadline;) {
        fresh = false;
        for (const pid_t pid : descendants()) {
            if (stopped.insert(pid).second) {
                kill(pid, SIGSTOP);
                fresh = true;
            }
        }
    }
    return stopped;
}

}  // namespace

std::string becomeChildReaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
        return "";
    }
    return std::strerror(errno);
}

void stopLeftoverProcesses() {
    // Nothing below a process that has no child.
    if (knownChildless()) {
        return;
    }
    for (const pid_t pid : freezeDescendants()) {
        kill(pid, SIGKILL);
    }
    // The killed are reaped as they come to this process: a child's own
    // children are its reaper's once it has died.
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
