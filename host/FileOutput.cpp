#include "FileOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HostError.h"

namespace {

// The temporary file being written, for the signal handler; it holds at
// most one name at a time, copied into a fixed buffer so that the handler
// reads no object that may be changing.
char pendingTemporary[PATH_MAX + 1];
std::atomic<bool> pendingSet{false};

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

void onInterruption(int signal) {
    if (pendingSet.load()) {
        unlink(pendingTemporary);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Blocks the interruptions while the pending name changes, so that the
// handler never sees half a name.
class InterruptionsBlocked {
public:
    InterruptionsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : kInterruptions) {
            sigaddset(&set, signal);
        }
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~InterruptionsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    InterruptionsBlocked(const InterruptionsBlocked&) = delete;
    InterruptionsBlocked& operator=(const InterruptionsBlocked&) = delete;

private:
    sigset_t previous_{};
};

void setPending(const std::string& temporary) {
    const InterruptionsBlocked blocked;
    if (temporary.size() < sizeof(pendingTemporary)) {
        std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
        pendingSet.store(true);
    }
}

void clearPending() {
    const InterruptionsBlocked blocked;
    pendingSet.store(false);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string cannotWrite(const std::string& path, int error) {
    return "cannot write " + path + ": " + std::strerror(error);
}

void writeAll(int fd, const void* bytes, size_t size, const std::string& path) {
    const auto* data = static_cast<const char*>(bytes);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw HostError(cannotWrite(path, n < 0 ? errno : ENOSPC));
        }
        written += static_cast<size_t>(n);
    }
}

}  // namespace

std::string resolveOutputPath(const std::string& path) {
    std::string resolved = path;
    // As the kernel does: a bounded number of links, each relative to the
    // folder of the link that names it.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status {};
        if (lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return resolved;
        }
        std::vector<char> target(PATH_MAX + 1, '\0');
        const ssize_t length = readlink(resolved.c_str(), target.data(), PATH_MAX);
        if (length < 0) {
            return resolved;
        }
        const std::string link(target.data(), static_cast<size_t>(length));
        resolved = link[0] == '/' ? link : folderOf(resolved) + "/" + link;
    }
    throw HostError(cannotWrite(path, ELOOP));
}

void checkWritable(const std::string& path) {
    if (path == "-") {
        return;
    }
    const std::string target = resolveOutputPath(path);
    const std::string folder = folderOf(target);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        throw HostError(cannotWrite(path, errno) + " (folder " + folder + ")");
    }
    if (!S_ISDIR(status.st_mode)) {
        throw HostError(cannotWrite(path, ENOTDIR) + " (" + folder + ")");
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        throw HostError(cannotWrite(path, errno) + " (folder " + folder + ")");
    }
    if (stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw HostError(cannotWrite(path, EISDIR));
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void writeFileReplacing(const std::string& path, const void* bytes, size_t size) {
    if (path == "-") {
        writeAll(STDOUT_FILENO, bytes, size, "standard output");
        return;
    }
    const std::string target = resolveOutputPath(path);
    // A short hidden name in the same folder: the rename stays on one file
    // system, and a long output name does not make it too long.
    std::string temporary = folderOf(target) + "/.filter-host-XXXXXX";
    int fd = -1;
    {
        const InterruptionsBlocked blocked;
        fd = mkstemp(temporary.data());
        if (fd >= 0) {
            setPending(temporary);
        }
    }
    if (fd < 0) {
        throw HostError(cannotWrite(path, errno));
    }
    // Whatever fails from here on leaves no temporary file behind.
    const auto abandon = [&](bool open) {
        if (open) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        clearPending();
    };
    try {
        writeAll(fd, bytes, size, path);
    } catch (const HostError&) {
        abandon(true);
        throw;
    }
    // mkstemp creates the file for its owner only: an existing output keeps
    // its own mode, a new one gets what an ordinary new file would.
    struct stat existing {};
    mode_t mode = 0;
    if (stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
        const int error = errno;
        abandon(true);
        throw HostError(cannotWrite(path, error));
    }
    const bool closed = ::close(fd) == 0;
    if (!closed || std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        abandon(false);
        throw HostError(cannotWrite(path, error));
    }
    clearPending();
}

void installTemporaryFileCleanup() {
    struct sigaction action {};
    action.sa_handler = onInterruption;
    sigemptyset(&action.sa_mask);
    for (const int signal : kInterruptions) {
        sigaction(signal, &action, nullptr);
    }
}
