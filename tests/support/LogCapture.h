#ifndef TESTS_LOG_CAPTURE_H
#define TESTS_LOG_CAPTURE_H

#include <ostream>
#include <string>
#include <vector>

// Lines sent to the Android log. The test executable defines and exports
// __android_log_print, so the plug-in's calls bind to it instead of liblog's.
struct LogLine {
    int priority;
    std::string tag;
    std::string text;  // after formatting, trailing line feed and all

    bool operator==(const LogLine& other) const {
        return priority == other.priority && tag == other.tag && text == other.text;
    }
};

void PrintTo(const LogLine& line, std::ostream* out);

// The line the filter logs for a pending GL error after `op`, such as
// glErrorLine("glUniform1i sampler", "0x502").
LogLine glErrorLine(const std::string& op, const char* error);

// Everything logged since the last clearLog().
std::vector<LogLine> loggedLines();
void clearLog();

#endif  // TESTS_LOG_CAPTURE_H
