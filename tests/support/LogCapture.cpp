/*
 * Takes the place of the Android log: each message is formatted and kept in one list for the whole
 * process, which tests read and clear. A mutex guards the list, and readers get a copy, so later
 * logging does not disturb what they hold.
 */
#include "LogCapture.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Built on first use, so a line logged while other static objects are still being constructed
// finds it ready.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<LogLine>& lines() {
    static std::vector<LogLine> captured;
    return captured;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The arguments are walked twice, to measure and then to write, and a va_list cannot be reused
    // after the first pass.
    va_copy(copy, args);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_copy initialised it
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    const std::lock_guard<std::mutex> lock(logMutex());
    lines().push_back({priority, tag != nullptr ? tag : "", text});
    return length;
}

void PrintTo(const LogLine& line, std::ostream* out) {
    *out << "{" << line.priority << ", \"" << line.tag << "\", \"" << escaped(line.text) << "\"}";
}

std::vector<LogLine> loggedLines() {
    const std::lock_guard<std::mutex> lock(logMutex());
    return lines();
}

void clearLog() {
    const std::lock_guard<std::mutex> lock(logMutex());
    lines().clear();
}

LogLine glErrorLine(const std::string& op, const char* error) {
    return {ANDROID_LOG_INFO, "PluginFilter", "after " + op + "() glError (" + error + ")\n"};
}
