/*
 * Keeps the position a running video has reached in an atomic and writes it out in one line when
 * the cleanup calls sayInterrupted. The constructor hooks that function up, reached() moves the
 * position on, and the destructor unhooks it, so the line can be said only while an
 * InterruptionLine lives.
 */
#include "VideoInterruption.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "ProgramName.h"
#include "TemporaryFiles.h"

namespace {

// What the handler reads: plain values and lock-free atomics only.
std::atomic<long> tenthsReached{0};
std::atomic<bool> said{false};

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
    // The exchange lets the first call through and turns back later ones, so the line comes once.
    if (said.exchange(true)) {
        return;
    }
    char line[160];
    size_t at = 0;
    const char* program = programName();
    // A name of at most 63 characters leaves the 160 bytes room for the rest; a longer one is left
    // out.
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

}  // namespace

InterruptionLine::InterruptionLine() {
    // Reset before the note is set, or a signal could report an earlier run's position.
    tenthsReached.store(0);
    said.store(false);
    setInterruptionNote(sayInterrupted);
}

InterruptionLine::~InterruptionLine() { setInterruptionNote(nullptr); }

void InterruptionLine::reached(double seconds) {
    // Kept in tenths: 12.34 s is stored as 123 and said as 12.3.
    tenthsReached.store(seconds > 0 ? std::lround(seconds * 10) : 0);
}
