/*
 * Runs one conformance check in a forked child and turns whatever becomes of that child into a
 * CheckReport. The child sends its verdict and reason up a pipe, while all it prints goes to a
 * temporary file that the parent reads at the end. The parent alternates between reading the pipe
 * and asking whether the child has ended, until it ends or the deadline passes. Passed, failed and
 * skipped come from the child's message; crashed and timed out are the parent's own findings, and
 * they win over any message.
 */
#include "CheckRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>

#include "HostError.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe may take only part of the text, so the rest is offered again. On an error it gives up
// silently: if the newline after the verdict did not get through, parseResult refuses the message
// and the check counts as crashed.
void writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

// In the child: runs the check and sends "<verdict>\n<reason>" up the pipe.
// Everything the check made is gone before the verdict is sent, so that a
// Destroy or a teardown that crashes counts against the check.
[[noreturn]] void runChild(const ConformanceCheck& check, const CheckOptions& options,
                           int resultFd) {
    Verdict verdict = Verdict::Passed;
    std::string reason;
    try {
        // Lives inside the try block, so it is destroyed on a normal return and also before any of
        // the handlers below runs.
        CheckContext context(options);
        reason = check.run(context);
    } catch (const CheckFailure& failure) {
        verdict = Verdict::Failed;
        reason = failure.reason;
    } catch (const CheckSkip& skip) {
        verdict = Verdict::Skipped;
        reason = skip.reason;
    } catch (const std::exception& error) {
        verdict = Verdict::Failed;
        reason = error.what();
    }
    // _exit does not flush stdio, so text the plug-in printed but that is still buffered would be
    // lost from the report.
    std::fflush(nullptr);
    writeAll(resultFd, std::string(verdictName(verdict)) + "\n" + reason);
    ::close(resultFd);
    // No exit handlers: they belong to the parent's state, and the GL driver's
    // may hang in a child.
    _exit(0);
}

std::string readFile(int fd) {
    std::string text;
    // The child wrote through a copy of this descriptor, and copies share one file offset, which
    // now stands at the end. Without going back to the start nothing would be read.
    if (lseek(fd, 0, SEEK_SET) < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Splits at the first newline only, so a reason may have several lines. Returns false and leaves
// the report untouched when there is no newline or the word is not one that a child may send.
bool parseResult(const std::string& message, CheckReport* report) {
    const size_t newline = message.find('\n');
    if (newline == std::string::npos) {
        return false;
    }
    const std::string word = message.substr(0, newline);
    const Verdict reported[] = {Verdict::Passed, Verdict::Failed, Verdict::Skipped};
    const auto* found = std::find_if(std::begin(reported), std::end(reported),
                                     [&word](Verdict v) { return word == verdictName(v); });
    if (found == std::end(reported)) {
        return false;
    }
    report->verdict = *found;
    report->reason = message.substr(newline + 1);
    return true;
}

std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

}  // namespace

// These words are also what runChild sends and parseResult looks for, so they must be distinct and
// free of newlines.
const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Passed: return "passed";
        case Verdict::Failed: return "failed";
        case Verdict::Skipped: return "skipped";
        case Verdict::Crashed: return "crashed";
        case Verdict::TimedOut: return "timed out";
    }
    return "crashed";
}

CheckReport runCheckIsolated(const ConformanceCheck& check, const CheckOptions& options,
                             double timeoutSeconds) {
    int result[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of any program that the check starts, which could otherwise
    // hold it open.
    if (pipe2(result, O_CLOEXEC) != 0) {
        throw HostError(std::string("cannot make a pipe for a check: ") + std::strerror(errno));
    }
    // A file and not a second pipe: a plug-in that prints a lot never blocks on it, and the parent
    // need not read it until the child is gone.
    FILE* output = std::tmpfile();
    if (output == nullptr) {
        // Saved at once, because the close calls may overwrite errno.
        const int error = errno;
        ::close(result[0]);
        ::close(result[1]);
        throw HostError(std::string("cannot make a file for a check's output: ") +
                        std::strerror(error));
    }
    // Text still in the parent's stdio buffers would be copied by fork, and the child's own flush
    // would then write it into the check's output.
    std::fflush(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        ::close(result[0]);
        ::close(result[1]);
        std::fclose(output);
        throw HostError(std::string("cannot start a check: ") + std::strerror(error));
    }
    if (pid == 0) {
        // Its own process group, so that a timeout stops whatever it started.
        setpgid(0, 0);
        ::close(result[0]);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
        }
        dup2(fileno(output), STDOUT_FILENO);
        dup2(fileno(output), STDERR_FILENO);
        runChild(check, options, result[1]);
    }
    // Set on both sides of the fork, since either may run first. The group has to exist by the
    // time a timeout signals it.
    setpgid(pid, pid);
    ::close(result[1]);

    CheckReport report;
    std::string message;
    bool ended = false;
    bool exited = false;
    int status = 0;
    const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(timeoutSeconds));
    while (!exited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The negative number addresses the whole group. The waitpid after it collects the
            // child, so that no zombie is left.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            report.verdict = Verdict::TimedOut;
            report.reason = "no result within " + formatSeconds(timeoutSeconds) + " s; stopped";
            break;
        }
        if (!ended) {
            pollfd fd{result[0], POLLIN, 0};
            // Waits 50 ms at most, so that the deadline and the child's end are looked at
            // regularly even when nothing arrives.
            const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
            if (ready > 0) {
                char buffer[4096];
                const ssize_t n = ::read(result[0], buffer, sizeof(buffer));
                if (n > 0) {
                    message.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ended = true;
                }
            }
        } else {
            // The pipe is closed; the child is on its way out.
            usleep(5000);
        }
        // With WNOHANG the call returns 0 while the child still runs, so the loop goes on.
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (exited) {
        // Whatever is still in the pipe after the child ended.
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(result[0], buffer, sizeof(buffer))) > 0) {
            message.append(buffer, static_cast<size_t>(n));
        }
        // Tested before the message: a child that sent "passed" and was then killed by a signal
        // counts as crashed.
        if (WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            report.verdict = Verdict::Crashed;
            report.reason =
                "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        } else if (!parseResult(message, &report)) {
            report.verdict = Verdict::Crashed;
            report.reason = "exited with code " + std::to_string(WEXITSTATUS(status)) +
                            " before giving a result";
        }
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(result[0]);
    // Has to come before the fclose, which deletes a file made by tmpfile.
    report.output = readFile(fileno(output));
    std::fclose(output);
    return report;
}
