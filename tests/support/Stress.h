#ifndef TESTS_SUPPORT_STRESS_H
#define TESTS_SUPPORT_STRESS_H

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

// The stress tests hunt for rare races by repetition. An ordinary run keeps
// them short so the suite stays quick; SEPIA_STRESS_SECONDS=N gives each of
// them N seconds instead, for a long hunt on one machine.
inline std::chrono::steady_clock::duration stressBudget(double shortSeconds) {
    const char* asked = std::getenv("SEPIA_STRESS_SECONDS");
    const double seconds = asked != nullptr ? std::atof(asked) : 0.0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0.0 ? seconds : shortSeconds));
}

// Microseconds from `start` to the end of `pid`, a run writing into
// `folder`, and to its first file there: where a signal can find it.
struct RunTimes {
    bool succeeded = false;
    int64_t length = 0;
    int64_t writing = 0;
};

inline RunTimes timedRun(pid_t pid, std::chrono::steady_clock::time_point start,
                         const std::filesystem::path& folder) {
    const auto since = [&start] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    int status = 0;
    int64_t writing = -1;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (writing < 0 && !std::filesystem::is_empty(folder)) {
            writing = since();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    RunTimes times;
    times.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    times.length = since();
    times.writing = std::clamp<int64_t>(writing, 0, times.length);
    return times;
}

#endif  // TESTS_SUPPORT_STRESS_H
