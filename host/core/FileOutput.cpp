#include "FileOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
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
#include "StandardDescriptors.h"

namespace {

// The temporary files being written, for the signal handler: one slot a
// file, so that workers writing side by side each have theirs. A name is
// copied into its slot before the slot is marked used, so that the handler
// reads no name that is being changed.
// As many as the most workers a command takes (kMaxWorkers).
constexpr int kSlots = 64;
struct PendingSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX + 1];
};
PendingSlot pending[kSlots];
std::atomic<bool> slotTaken[kSlots];

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

void onInterruption(int signal) {
    for (PendingSlot& slot : pending) {
        if (slot.used.load()) {
            unlink(slot.path);
        }
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Returns the slot now holding `temporary`, or -1 when all are taken (the
// file is then not removed on a signal, the one thing lost).
int setPending(const std::string& temporary) {
    if (temporary.size() >= sizeof(PendingSlot::path)) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (slotTaken[i].compare_exchange_strong(expected, true)) {
            std::memcpy(pending[i].path, temporary.c_str(), temporary.size() + 1);
            pending[i].used.store(true);
            return i;
        }
    }
    return -1;
}

void clearPending(int slot) {
    if (slot >= 0) {
        pending[slot].used.store(false);
        slotTaken[slot].store(false);
    }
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
        if (n < 0 && errno == EBADF && fd == STDOUT_FILENO && standardOutputClosed()) {
            throw HostError("cannot write " + path + ": it was closed when filter-host started");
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
        resolved = link[0] == '/' ? link : folderOf(resolved).append("/").append(link);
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

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    target_ = resolveOutputPath(path);
    // A short hidden name in the same folder: the rename stays on one file
    // system, and a long output name does not make it too long.
    temporary_ = folderOf(target_) + "/.filter-host-XXXXXX";
    // The name is in its slot before a signal can find the file there.
    sigset_t interruptions;
    sigset_t previous;
    sigemptyset(&interruptions);
    for (const int signal : kInterruptions) {
        sigaddset(&interruptions, signal);
    }
    pthread_sigmask(SIG_BLOCK, &interruptions, &previous);
    fd_ = mkstemp(temporary_.data());
    const int error = errno;
    if (fd_ >= 0) {
        slot_ = setPending(temporary_);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd_ < 0) {
        throw HostError(cannotWrite(path, error));
    }
}

OutputFile::~OutputFile() {
    if (!done_) {
        abandon();
    }
}

void OutputFile::abandon() {
    done_ = true;
    if (path_ == "-") {
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(temporary_.c_str());
    clearPending(slot_);
}

void OutputFile::write(const void* bytes, size_t size) {
    try {
        writeAll(fd_, bytes, size, path_ == "-" ? "standard output" : path_);
    } catch (const HostError&) {
        abandon();
        throw;
    }
}

void OutputFile::commit() {
    done_ = true;
    if (path_ == "-") {
        return;
    }
    // mkstemp creates the file for its owner only: an existing output keeps
    // its own mode, a new one gets what an ordinary new file would.
    struct stat existing {};
    mode_t mode = 0;
    if (stat(target_.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const bool moded = fchmod(fd_, mode) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!moded || !closed || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        abandon();
        throw HostError(cannotWrite(path_, error));
    }
    clearPending(slot_);
}

void writeFileReplacing(const std::string& path, const void* bytes, size_t size) {
    OutputFile file(path);
    file.write(bytes, size);
    file.commit();
}

void installTemporaryFileCleanup() {
    struct sigaction action {};
    action.sa_handler = onInterruption;
    sigemptyset(&action.sa_mask);
    for (const int signal : kInterruptions) {
        sigaction(signal, &action, nullptr);
    }
}
