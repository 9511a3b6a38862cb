#include "VideoInterruption.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "ProgramName.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// What the handler reads: plain values and lock-free atomics only.
std::atomic<long> tenthsReached{0};
std::atomic<bool> said{false};
struct sigaction chained[2];

static_assert(std::atomic<long>::is_always_lock_free, "read from a signal handler");

// `value` in decimal at `out`, which has room; the characters written.
size_t decimal(unsigned long value, char* out) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) {
        out[i] = digits[count - 1 - i];
    }
    return count;
}

size_t append(char* line, size_t at, const char* text) {
    while (*text != '\0') {
        line[at++] = *text++;
    }
    return at;
}

void sayInterrupted() {
    if (said.exchange(true)) {
        return;
    }
    char line[160];
    size_t at = 0;
    const char* program = programName();
    if (program != nullptr && std::strlen(program) < 64) {
        at = append(line, at, program);
        at = append(line, at, ": ");
    }
    at = append(line, at, "interrupted at ");
    const long tenths = tenthsReached.load();
    at += decimal(static_cast<unsigned long>(tenths / 10), line + at);
    line[at++] = '.';
    line[at++] = static_cast<char>('0' + tenths % 10);
    at = append(line, at, " s; nothing written\n");
    const ssize_t written = write(STDERR_FILENO, line, at);
    static_cast<void>(written);
}

void onInterruption(int signal, siginfo_t* info, void* context) {
    sayInterrupted();
    const struct sigaction& next = chained[signal == SIGINT ? 0 : 1];
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        next.sa_sigaction(signal, info, context);
        return;
    }
    if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
        next.sa_handler(signal);
        return;
    }
    // No handler before ours: the signal's own end.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

}  // namespace

InterruptionLine::InterruptionLine() {
    tenthsReached.store(0);
    said.store(false);
    struct sigaction action {};
    action.sa_sigaction = onInterruption;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // One of them at a time, as the cleanup that follows takes them.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    for (size_t i = 0; i < 2; ++i) {
        sigaction(kSignals[i], nullptr, &previous_[i]);
        if ((previous_[i].sa_flags & SA_SIGINFO) == 0 && previous_[i].sa_handler == SIG_IGN) {
            continue;
        }
        chained[i] = previous_[i];
        installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

InterruptionLine::~InterruptionLine() {
    for (size_t i = 0; i < 2; ++i) {
        if (installed_[i]) {
            sigaction(kSignals[i], &previous_[i], nullptr);
        }
    }
}

void InterruptionLine::reached(double seconds) {
    tenthsReached.store(seconds > 0 ? std::lround(seconds * 10) : 0);
}
