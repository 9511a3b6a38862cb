#include "FileOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "HostError.h"
#include "StandardDescriptors.h"

namespace {

// The temporary files that exist, for the signal handler. One lock guards
// creating a file together with writing its name down, and renaming or
// removing it together with crossing the name out; the handler takes the
// lock too and never gives it back. So the handler finds every temporary
// file there is, and no thread makes or renames one after its sweep. The
// lock is an atomic flag rather than a mutex because the handler takes it.
// As many slots as the most workers a command takes (kMaxWorkers).
constexpr int kSlots = 64;
struct Pending {
    std::atomic<bool> locked{false};
    bool used[kSlots];
    char paths[kSlots][PATH_MAX + 1];
};
Pending pending;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler takes the lock");

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kInterruptionCount = sizeof(kInterruptions) / sizeof(kInterruptions[0]);
struct sigaction startingDisposition[kInterruptionCount];
bool cleanupInstalled = false;

sigset_t interruptionSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterruptions) {
        sigaddset(&set, signal);
    }
    return set;
}

// Held in a thread with the interruptions blocked: a handler that ran in the
// thread holding the lock would wait for it forever.
class PendingLock {
public:
    PendingLock() {
        const sigset_t set = interruptionSet();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        while (pending.locked.exchange(true, std::memory_order_acquire)) {
            sched_yield();
        }
    }
    ~PendingLock() {
        pending.locked.store(false, std::memory_order_release);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PendingLock(const PendingLock&) = delete;
    PendingLock& operator=(const PendingLock&) = delete;

private:
    sigset_t previous_{};
};

void onInterruption(int signal) {
    // Whoever holds the lock is another thread, in a few system calls.
    while (pending.locked.exchange(true, std::memory_order_acquire)) {
    }
    for (int i = 0; i < kSlots; ++i) {
        if (pending.used[i]) {
            unlink(pending.paths[i]);
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the signal's default action ends the process
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string cannotWrite(const std::string& path, int error) {
    return "cannot write " + path + ": " + std::strerror(error);
}

std::string notASocket(const std::string& path) {
    return "cannot write " + path + ": it is a socket, which cannot be opened as a file";
}

bool isNumber(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor that `path` names when it is an entry of this process's own
// /proc/PID/fd (or a thread's), whatever the links to it: /dev/stdout,
// /dev/fd/N, /proc/self/fd/N. -1 otherwise. Their links lead to "pipe:[N]"
// and the like, or to a file that must be written where the descriptor
// stands, so they are never followed.
int ownDescriptorNamed(const std::string& path) {
    const std::string name = baseNameOf(path);
    if (!isNumber(name)) {
        return -1;
    }
    char real[PATH_MAX];
    if (realpath(folderOf(path).c_str(), real) == nullptr) {
        return -1;
    }
    const std::string folder = real;
    const std::string self = "/proc/" + std::to_string(getpid());
    const std::string task = self + "/task/";
    const bool own = folder == self + "/fd" ||
                     (folder.rfind(task, 0) == 0 && folder.size() > task.size() + 3 &&
                      folder.compare(folder.size() - 3, 3, "/fd") == 0 &&
                      isNumber(folder.substr(task.size(), folder.size() - 3 - task.size())));
    return own ? std::atoi(name.c_str()) : -1;
}

// `path` with its links followed one by one, as the kernel does: a bounded
// number, each relative to the folder of the link that names it. Stops at a
// name of one of the host's own descriptors, whose number goes to
// `descriptor`.
std::string followLinks(const std::string& path, int* descriptor) {
    std::string resolved = path;
    for (int hop = 0; hop < 40; ++hop) {
        *descriptor = ownDescriptorNamed(resolved);
        struct stat status {};
        if (*descriptor >= 0 || lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return resolved;
        }
        std::vector<char> target(PATH_MAX + 1, '\0');
        const ssize_t length = readlink(resolved.c_str(), target.data(), PATH_MAX);
        if (length <= 0) {
            return resolved;
        }
        const std::string link(target.data(), static_cast<size_t>(length));
        resolved = link[0] == '/' ? link : folderOf(resolved).append("/").append(link);
    }
    throw HostError(cannotWrite(path, ELOOP));
}

struct OutputTarget {
    OutputFile::Kind kind;
    int descriptor;
    std::string file;  // a Replaced output's file after its links
};

OutputTarget describeOutput(const std::string& path) {
    if (path == "-") {
        return {OutputFile::Kind::Descriptor, STDOUT_FILENO, path};
    }
    int descriptor = -1;
    std::string resolved = followLinks(path, &descriptor);
    if (descriptor >= 0) {
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            throw HostError(cannotWrite(path, EBADF));
        }
        return {OutputFile::Kind::Descriptor, descriptor, path};
    }
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            throw HostError(cannotWrite(path, EISDIR));
        }
        if (!S_ISREG(status.st_mode)) {
            return {OutputFile::Kind::InPlace, -1, path};
        }
    }
    return {OutputFile::Kind::Replaced, -1, resolved};
}

// The mask new files get. umask() sets it as it reads it, which would give
// a file another thread creates meanwhile the wrong mode.
mode_t creationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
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

// What checkOutputsApart compares: an existing file by its device and inode,
// a name that does not exist yet by the real path of its folder.
struct FileIdentity {
    std::string key;  // empty: nothing to compare
    bool ordinary = false;
    bool characterDevice = false;
};

FileIdentity identify(const std::string& path) {
    if (path == "-") {
        return {};
    }
    int descriptor = -1;
    const std::string resolved = followLinks(path, &descriptor);
    struct stat status {};
    if (descriptor >= 0) {
        return {};
    }
    if (stat(path.c_str(), &status) == 0) {
        return {std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino),
                S_ISREG(status.st_mode), S_ISCHR(status.st_mode)};
    }
    char real[PATH_MAX];
    if (realpath(folderOf(resolved).c_str(), real) == nullptr) {
        return {};
    }
    return {std::string("new:") + real + "/" + baseNameOf(resolved), true, false};
}

}  // namespace

std::string resolveOutputPath(const std::string& path) {
    int descriptor = -1;
    return followLinks(path, &descriptor);
}

void checkWritable(const std::string& path) {
    const OutputTarget target = describeOutput(path);
    if (target.kind == OutputFile::Kind::Descriptor) {
        return;
    }
    struct stat status {};
    if (target.kind == OutputFile::Kind::InPlace) {
        if (stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
            throw HostError(notASocket(path));
        }
        if (access(path.c_str(), W_OK) != 0) {
            throw HostError(cannotWrite(path, errno));
        }
        return;
    }
    const std::string folder = folderOf(target.file);
    if (stat(folder.c_str(), &status) != 0) {
        throw HostError(cannotWrite(path, errno) + " (folder " + folder + ")");
    }
    if (!S_ISDIR(status.st_mode)) {
        throw HostError(cannotWrite(path, ENOTDIR) + " (" + folder + ")");
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        throw HostError(cannotWrite(path, errno) + " (folder " + folder + ")");
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool isStandardOutput(const std::string& path) {
    try {
        const OutputTarget target = describeOutput(path);
        return target.kind == OutputFile::Kind::Descriptor && target.descriptor == STDOUT_FILENO;
    } catch (const HostError&) {
        return false;
    }
}

bool isReplacedWhole(const std::string& path) {
    try {
        return describeOutput(path).kind == OutputFile::Kind::Replaced;
    } catch (const HostError&) {
        return false;
    }
}

void checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, bool overwriteInput) {
    // Maps rather than every pair with every other: a batch may be long.
    std::map<std::string, std::vector<size_t>> inputsAt;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const FileIdentity input = identify(inputs[i]);
        if (!input.key.empty() && input.ordinary) {
            inputsAt[input.key].push_back(i);
        }
    }
    std::map<std::string, size_t> outputsAt;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FileIdentity output = identify(outputs[i]);
        if (output.key.empty()) {
            continue;
        }
        const auto read = inputsAt.find(output.key);
        if (output.ordinary && read != inputsAt.end()) {
            for (const size_t j : read->second) {
                if (j != i) {
                    throw HostError("cannot write " + outputs[i] + ": it is " + inputs[j] +
                                    ", another input of the batch, which would be lost");
                }
            }
            if (!overwriteInput) {
                throw HostError("cannot write " + outputs[i] + ": it is the input " + inputs.at(i) +
                                ", which would be lost (--overwrite-input allows it)");
            }
        }
        if (output.characterDevice) {
            continue;
        }
        const auto [other, added] = outputsAt.emplace(output.key, i);
        if (!added) {
            throw HostError("cannot write " + outputs[i] + ": it is the same file as " +
                            outputs[other->second] + ", the output of " + inputs.at(other->second));
        }
    }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    const OutputTarget target = describeOutput(path);
    kind_ = target.kind;
    if (kind_ == Kind::Descriptor) {
        fd_ = target.descriptor;
    } else if (kind_ == Kind::InPlace) {
        openInPlace();
    } else {
        target_ = target.file;
        openReplacing();
    }
}

void OutputFile::openInPlace() {
    // No O_CREAT or O_TRUNC: a device is written as it is, and a FIFO waits
    // for its reader here, as with any program.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd_ < 0) {
        const int error = errno;
        if (stat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
            throw HostError(notASocket(path_));
        }
        throw HostError(cannotWrite(path_, error));
    }
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
        // An ordinary file took the device's place since it was looked at:
        // it is replaced whole, as ordinary files are.
        ::close(fd_);
        fd_ = -1;
        kind_ = Kind::Replaced;
        target_ = resolveOutputPath(path_);
        openReplacing();
    }
}

void OutputFile::openReplacing() {
    // A short hidden name in the same folder: the rename stays on one file
    // system, and a long output name does not make it too long.
    temporary_ = folderOf(target_) + "/.filter-host-XXXXXX";
    if (temporary_.size() > PATH_MAX) {
        throw HostError(cannotWrite(path_, ENAMETOOLONG));
    }
    int error = 0;
    {
        const PendingLock lock;
        int slot = 0;
        while (slot < kSlots && pending.used[slot]) {
            ++slot;
        }
        if (slot == kSlots) {
            throw HostError("cannot write " + path_ + ": more outputs at once than " +
                            std::to_string(kSlots));
        }
        fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
        error = errno;
        if (fd_ >= 0) {
            std::memcpy(pending.paths[slot], temporary_.c_str(), temporary_.size() + 1);
            pending.used[slot] = true;
            slot_ = slot;
        }
    }
    if (fd_ < 0) {
        throw HostError(cannotWrite(path_, error));
    }
}

OutputFile::~OutputFile() {
    if (!done_) {
        abandon();
    }
}

void OutputFile::abandon() {
    done_ = true;
    if (kind_ == Kind::Descriptor) {
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (kind_ == Kind::Replaced) {
        const PendingLock lock;
        ::unlink(temporary_.c_str());
        if (slot_ >= 0) {
            pending.used[slot_] = false;
            slot_ = -1;
        }
    }
}

void OutputFile::write(const void* bytes, size_t size) {
    try {
        writeAll(fd_, bytes, size, path_ == "-" ? "standard output" : path_);
    } catch (const HostError&) {
        abandon();
        throw;
    }
}

long long OutputFile::seek(long long offset, int whence) {
    return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

void OutputFile::keepOwnerAndMode() {
    // mkstemp creates the file for its owner only: an existing output keeps
    // its own mode, a new one gets what an ordinary new file would.
    struct stat existing {};
    mode_t mode = 0666 & ~creationMask();
    if (stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
        struct stat made {};
        if (fstat(fd_, &made) == 0 &&
            (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
            fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
            // Only root may give a file away; anyone else keeps at least the
            // group when it is one of theirs, as an editor saving it would.
            if (geteuid() == 0) {
                throw HostError(cannotWrite(path_, errno) + " (cannot give it back its owner " +
                                std::to_string(existing.st_uid) + ":" +
                                std::to_string(existing.st_gid) + ")");
            }
            (void)fchown(fd_, static_cast<uid_t>(-1), existing.st_gid);
        }
    }
    // After fchown, which clears the set-user and set-group bits.
    if (fchmod(fd_, mode) != 0) {
        throw HostError(cannotWrite(path_, errno));
    }
}

void OutputFile::commit() {
    done_ = true;
    if (kind_ == Kind::Descriptor) {
        return;
    }
    if (kind_ == Kind::InPlace) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            throw HostError(cannotWrite(path_, errno));
        }
        return;
    }
    try {
        keepOwnerAndMode();
    } catch (const HostError&) {
        abandon();
        throw;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    int error = closed ? 0 : errno;
    if (closed) {
        const PendingLock lock;
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = errno;
        } else {
            pending.used[slot_] = false;
            slot_ = -1;
        }
    }
    if (error != 0) {
        abandon();
        throw HostError(cannotWrite(path_, error));
    }
}

void writeFileReplacing(const std::string& path, const void* bytes, size_t size) {
    OutputFile file(path);
    file.write(bytes, size);
    file.commit();
}

void installTemporaryFileCleanup() {
    if (cleanupInstalled) {
        return;
    }
    cleanupInstalled = true;
    struct sigaction action {};
    action.sa_handler = onInterruption;
    // One handler at a time in a thread: a second one there would wait for
    // the lock the first holds.
    action.sa_mask = interruptionSet();
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kInterruptionCount; ++i) {
        sigaction(kInterruptions[i], nullptr, &startingDisposition[i]);
        if (startingDisposition[i].sa_handler != SIG_IGN) {
            sigaction(kInterruptions[i], &action, nullptr);
        }
    }
    pthread_atfork(nullptr, nullptr, resetSignalsAfterFork);
}

void resetSignalsAfterFork() {
    for (size_t i = 0; i < kInterruptionCount; ++i) {
        if (cleanupInstalled) {
            sigaction(kInterruptions[i], &startingDisposition[i], nullptr);
        }
    }
    for (bool& used : pending.used) {
        used = false;
    }
    pending.locked.store(false);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}
