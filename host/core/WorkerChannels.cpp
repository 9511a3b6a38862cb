#include "WorkerChannels.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "ShownText.h"

namespace {

// A longer line is shown in pieces of this length.
constexpr size_t kLongestLine = 4096;
// What is read of a worker's output at most, once it has ended: a grandchild
// the plug-in started may hold the pipe and go on writing.
constexpr size_t kDrainAfterEnd = size_t{1} << 22;

// What goes before each of the plug-in's lines: no line it prints can pass
// for one of the host's.
constexpr const char* kLinePrefix = "  | ";

// Lines of several workers go out whole, never mixed.
std::mutex relayMutex;

void emit(const char* text, size_t size) {
    const std::lock_guard<std::mutex> lock(relayMutex);
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void WorkerChannels::take(const char* text, size_t size) {
    if (verbose) {
        const std::string lines = shownLines(std::string_view(text, size), kLinePrefix);
        emit(lines.data(), lines.size());
    }
    // Only the chunk's last lines can be among the last ones kept.
    size_t end = size;
    std::deque<std::string> lines;
    while (end > 0 && lines.size() < kTailLines) {
        size_t start = end - 1;
        while (start > 0 && text[start - 1] != '\n') {
            --start;
        }
        lines.emplace_front(text + start, std::min(end - start, kLongestLine));
        end = start;
    }
    for (std::string& line : lines) {
        if (line.empty() || line.back() != '\n') {
            line += '\n';
        }
        tail.push_back(std::move(line));
    }
    while (tail.size() > kTailLines) {
        tail.pop_front();
    }
}

bool WorkerChannels::relay() {
    if (log < 0) {
        return false;
    }
    char buffer[1 << 16];
    const ssize_t n = ::read(log, buffer, sizeof(buffer));
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(log);
            log = -1;
        }
        return false;
    }
    partial.append(buffer, static_cast<size_t>(n));
    const size_t end = partial.rfind('\n');
    if (end != std::string::npos) {
        take(partial.data(), end + 1);
        partial.erase(0, end + 1);
    }
    if (partial.size() > kLongestLine) {
        partial += '\n';
        take(partial.data(), partial.size());
        partial.clear();
    }
    return true;
}

void WorkerChannels::drain() {
    size_t read = 0;
    while (read < kDrainAfterEnd && relay()) {
        read += 1 << 16;
    }
    if (!partial.empty()) {
        partial += '\n';
        take(partial.data(), partial.size());
        partial.clear();
    }
    if (log >= 0) {
        ::close(log);
        log = -1;
    }
}

std::string WorkerChannels::withTail(const std::string& message) {
    for (size_t read = 0; read < kDrainAfterEnd && relay(); read += 1 << 16) {
    }
    std::string text = message;
    if (!verbose) {
        for (const std::string& line : tail) {
            text += std::string("\n") + kLinePrefix +
                    shown(std::string_view(line).substr(0, line.size() - 1));
        }
    }
    tail.clear();
    return text;
}
