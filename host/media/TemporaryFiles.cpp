#include "TemporaryFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "FileOutput.h"

namespace {

// The temporary files that exist, for the signal handler. One lock guards
// creating a file together with writing its name down, and renaming or
// removing it together with crossing the name out; the handler takes the
// lock too and never gives it back. So the handler finds every temporary
// file there is, and no thread makes or renames one after its sweep. The
// lock is an atomic flag rather than a mutex because the handler takes it.
struct Pending {
    std::atomic<bool> locked{false};
    bool used[outputs::kTemporarySlots];
    char paths[outputs::kTemporarySlots][PATH_MAX + 1];
};
Pending pending;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler takes the lock");

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kInterruptionCount = sizeof(kInterruptions) / sizeof(kInterruptions[0]);
struct sigaction startingDisposition[kInterruptionCount];
bool cleanupInstalled = false;
std::atomic<InterruptionNote> interruptionNote{nullptr};
static_assert(std::atomic<InterruptionNote>::is_always_lock_free, "the signal handler reads it");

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
    for (int i = 0; i < outputs::kTemporarySlots; ++i) {
        if (pending.used[i]) {
            unlink(pending.paths[i]);
        }
    }
    if (const InterruptionNote note = interruptionNote.load()) {
        note();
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

// The last six characters of `name` (mkostemp's XXXXXX) made new, as
// mkostemp makes them, for a name that linkat(2) may not find taken.
void fillRandomly(std::string& name, unsigned attempt) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                                        (static_cast<unsigned long long>(getpid()) << 20) ^ attempt;
        for (size_t i = 0; i < sizeof(bytes); ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
        }
    }
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        name[name.size() - sizeof(bytes) + i] = kLetters[bytes[i] % (sizeof(kLetters) - 1)];
    }
}

}  // namespace

namespace outputs {

TemporaryFile createTemporaryFile(std::string& pathTemplate) {
    TemporaryFile file;
    const PendingLock lock;
    int slot = 0;
    while (slot < kTemporarySlots && pending.used[slot]) {
        ++slot;
    }
    if (slot == kTemporarySlots) {
        file.slotsTaken = true;
        return file;
    }
    file.fd = mkostemp(pathTemplate.data(), O_CLOEXEC);
    file.error = errno;
    if (file.fd >= 0) {
        std::memcpy(pending.paths[slot], pathTemplate.c_str(), pathTemplate.size() + 1);
        pending.used[slot] = true;
        file.slot = slot;
    }
    return file;
}

int renameTemporaryFile(int slot, const std::string& temporary, const std::string& target) {
    const PendingLock lock;
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        return errno;
    }
    pending.used[slot] = false;
    return 0;
}

void removeTemporaryFile(int slot, const std::string& temporary) {
    const PendingLock lock;
    ::unlink(temporary.c_str());
    if (slot >= 0) {
        pending.used[slot] = false;
    }
}

int linkTemporaryFile(int fd, const std::string& pathTemplate, const std::string& target) {
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    std::string name = pathTemplate;
    const PendingLock lock;
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        fillRandomly(name, attempt);
        error = linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                    ? 0
                    : errno;
    }
    if (error == 0 && std::rename(name.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(name.c_str());
    }
    return error;
}

}  // namespace outputs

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

void setInterruptionNote(InterruptionNote note) { interruptionNote.store(note); }

void resetSignalsAfterFork() {
    interruptionNote.store(nullptr);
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
