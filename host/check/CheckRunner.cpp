#include "CheckRunner.h"

#include <GLES2/gl2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "CrashReport.h"
#include "HostError.h"
#include "ProcessTree.h"
#include "Sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// How much the parent reads from one pipe before it looks at the child and
// the clock again.
constexpr size_t kReadSlice = size_t{64} * 1024;
// What is left in the pipes once the child has ended; a writer outside the
// child's group could fill them for ever.
constexpr size_t kDrainLimit = size_t{1024} * 1024;

// A pipe whose read end, the parent's, never blocks: the parent watches a
// clock and a child as well.
class Pipe {
public:
    Pipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            throw HostError(std::string("cannot make a pipe for a check: ") + std::strerror(errno));
        }
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeEnd(int end) {
        if (fds_[end] >= 0) {
            ::close(fds_[end]);
            fds_[end] = -1;
        }
    }

private:
    int fds_[2] = {-1, -1};
};

// Memory the child names its plug-in steps in (CrashReport.h) and the
// parent reads once the child has ended: the call it crashed or hung in.
// The plug-in's code can write there too, so the page holds no text, and
// anything on it but a step of the host's own list is "an unknown step".
class StepPage {
public:
    static constexpr size_t kSize = 4096;

    StepPage() {
        void* page =
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            throw HostError(std::string("cannot share a page with a check: ") +
                            std::strerror(errno));
        }
        page_ = static_cast<char*>(page);
    }
    ~StepPage() { munmap(page_, kSize); }
    StepPage(const StepPage&) = delete;
    StepPage& operator=(const StepPage&) = delete;

    char* data() const { return page_; }
    std::string text() const { return publishedStep(page_, kSize); }

private:
    char* page_ = nullptr;
};

// The start of what came down the result pipe, enough for one record and a
// little, and how much came in all.
struct Received {
    std::string kept;
    size_t total = 0;
    void add(const char* data, size_t n) {
        total += n;
        const size_t room = kMaxRecordSize + 64 - std::min(kept.size(), kMaxRecordSize + 64);
        kept.append(data, std::min(n, room));
    }
};

// The end of what the child printed, and how much came before it.
struct Tail {
    std::string text;
    size_t dropped = 0;
    void add(const char* data, size_t n) {
        text.append(data, n);
        // Cut in halves rather than on every read, not to move the text each time.
        if (text.size() > 2 * kOutputKept) {
            trim();
        }
    }
    void trim() {
        if (text.size() > kOutputKept) {
            const size_t cut = text.size() - kOutputKept;
            dropped += cut;
            text.erase(0, cut);
        }
    }
};

// Moves what `fd` holds now into `sink`, at most `budget` bytes. False once
// the pipe has ended.
template <typename Sink>
bool pump(int fd, Sink& sink, size_t budget) {
    char buffer[kReadSlice];
    size_t moved = 0;
    while (moved < budget) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), budget - moved));
        if (n > 0) {
            sink.add(buffer, static_cast<size_t>(n));
            moved += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

// The folder a reference or a record is in, or is: the check reads the
// reference pictures and writes records and difference pictures there.
std::string folderAround(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

SandboxRules checkSandboxRules(const CheckOptions& options) {
    SandboxRules rules;
    rules.plugin = options.plugin;
    rules.writable = writableFromEnvironment();
    for (const std::string* path : {&options.reference, &options.record}) {
        if (!path->empty()) {
            rules.writable.push_back(*path);
            rules.writable.push_back(folderAround(*path));
        }
    }
    return rules;
}

// In the child: runs the check and sends its record up the result pipe.
// Everything the check made is gone before the record is sent, so that a
// Destroy or a teardown that crashes counts against the check.
[[noreturn]] void runChild(const ConformanceCheck& check, const CheckOptions& options,
                           const RunToken& token, int resultFd, int outputFd, char* stepPage) {
    // Its own process group, so that the parent can stop whatever it starts.
    setpgid(0, 0);
    letLeakCheckerTrace();
    publishStepsTo(stepPage, StepPage::kSize);
    // The handlers filter-host installed are this child's too: a crash in
    // the plug-in's code is one line of its output, naming the plug-in.
    reportCrashesOf(options.plugin.empty() ? nullptr : options.plugin.c_str());
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
    }
    dup2(outputFd, STDOUT_FILENO);
    dup2(outputFd, STDERR_FILENO);
    if (options.sandbox) {
        enterSandbox(checkSandboxRules(options));
    }
    Verdict verdict = Verdict::Passed;
    std::string reason;
    try {
        CheckContext context(options);
        reason = check.run(context);
    } catch (const CheckFailure& failure) {
        verdict = Verdict::Failed;
        reason = failure.reason;
    } catch (const CheckSkip& skip) {
        verdict = Verdict::Skipped;
        reason = skip.reason;
    } catch (const CheckWarning& warning) {
        verdict = Verdict::Warning;
        reason = warning.reason;
    } catch (const std::exception& error) {
        verdict = Verdict::Failed;
        reason = error.what();
    } catch (...) {
        // A plug-in's C++ exception that crossed its C entries.
        verdict = Verdict::Failed;
        reason = "an exception of a type the check does not know came out of the plug-in";
    }
    std::fflush(nullptr);
    writeAll(resultFd, encodeResult(token, verdict, reason));
    // No exit handlers: they belong to the parent's state, and the GL driver's
    // may hang in a child.
    _exit(0);
}

// Whether the child has ended, leaving it unreaped: while it is a zombie its
// pid, and so its process group's id, cannot be anyone else's.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

enum class End { Ended, TimedOut };

// Reads both pipes until the child ends or the deadline passes. Neither
// pipe's end is waited for: what the child started may hold them open.
End watch(pid_t pid, Clock::time_point deadline, int resultFd, Received& result, int outputFd,
          Tail& output) {
    bool resultOpen = true;
    bool outputOpen = true;
    for (;;) {
        if (hasEnded(pid)) {
            return End::Ended;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return End::TimedOut;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (resultOpen) {
            fds[count++] = {resultFd, POLLIN, 0};
        }
        if (outputOpen) {
            fds[count++] = {outputFd, POLLIN, 0};
        }
        // Short, to see the child's end soon when nothing comes down a pipe.
        poll(fds, count, static_cast<int>(std::min<long long>(left, 10)));
        if (resultOpen) {
            resultOpen = pump(resultFd, result, kReadSlice);
        }
        if (outputOpen) {
            outputOpen = pump(outputFd, output, kReadSlice);
        }
    }
}

std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// " (in draw(1, 1))" for a step, nothing for none.
std::string inStep(const std::string& step) { return step.empty() ? "" : " (in " + step + ")"; }

// The verdict from how the child ended, the step it was in, and what its
// result pipe carried.
void judge(End end, int status, const DecodedResult& decoded, double timeoutSeconds,
           CheckReport* report) {
    using Kind = DecodedResult::Kind;
    const std::string& step = report->step;
    if (end == End::TimedOut) {
        report->verdict = Verdict::TimedOut;
        report->reason = "no result within " + formatSeconds(timeoutSeconds) + " s; stopped" +
                         (step.empty() ? "" : " in " + step);
    } else if (WIFSIGNALED(status)) {
        report->verdict = Verdict::Crashed;
        report->reason = "crashed" + (step.empty() ? "" : " in " + step) + " with " +
                         signalDescription(WTERMSIG(status));
    } else if (decoded.kind == Kind::Empty) {
        report->verdict = Verdict::Crashed;
        report->reason = "exited with code " + std::to_string(WEXITSTATUS(status)) +
                         " before giving a result" + inStep(step);
    } else if (decoded.kind == Kind::Other) {
        // Only the plug-in's code, running in the child, writes there besides
        // the check: it broke the rule that a plug-in leaves the host's
        // descriptors alone, and no verdict on the channel can be believed.
        report->verdict = Verdict::Failed;
        report->reason = "the result channel carried something other than the check's result (" +
                         decoded.problem + ")";
    } else if (WEXITSTATUS(status) != 0) {
        // The child exits with 0 after its record; something else ended it.
        report->verdict = Verdict::Crashed;
        report->reason = "exited with code " + std::to_string(WEXITSTATUS(status)) +
                         " after giving a result" + inStep(step);
    } else {
        report->verdict = decoded.verdict;
        report->reason = decoded.reason;
    }
    // A step left on the page by a check that gave its verdict says nothing.
    if (report->verdict != Verdict::TimedOut && report->verdict != Verdict::Crashed) {
        report->step.clear();
    }
}

// The GL's own description, from a context made as a check makes one.
std::string describeGl(CheckContext& context) {
    context.session();
    const auto text = [](GLenum name) {
        const auto* value = reinterpret_cast<const char*>(glGetString(name));
        return std::string(value != nullptr ? value : "");
    };
    return text(GL_RENDERER) + "\n" + text(GL_VERSION);
}

}  // namespace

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

const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Passed: return "passed";
        case Verdict::Failed: return "failed";
        case Verdict::Skipped: return "skipped";
        case Verdict::Crashed: return "crashed";
        case Verdict::TimedOut: return "timed out";
        case Verdict::Warning: return "warning";
    }
    return "crashed";
}

CheckReport runCheckIsolated(const ConformanceCheck& check, const CheckOptions& options,
                             double timeoutSeconds, const CheckChildSetup& setup) {
    const RunToken token = makeRunToken();
    Pipe result;
    Pipe output;
    const StepPage step;
    // Orphans of the check come to this process rather than to init, to be
    // killed here. Where it is refused, the group kill is all there is.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::fflush(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw HostError(std::string("cannot start a check: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(result.readEnd());
        ::close(output.readEnd());
        for (const int fd : setup.closed) {
            ::close(fd);
        }
        // A parent gone before the request took hold is seen by its pid.
        if (setup.endsWithParent &&
            (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
            _exit(1);
        }
        runChild(check, options, token, result.writeEnd(), output.writeEnd(), step.data());
    }
    // Made here too, so that the group exists before the parent may kill it,
    // whichever of the two runs first.
    setpgid(pid, pid);
    result.closeEnd(1);
    output.closeEnd(1);

    Received received;
    Tail tail;
    const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(timeoutSeconds));
    const End end = watch(pid, deadline, result.readEnd(), received, output.readEnd(), tail);
    kill(-pid, SIGKILL);
    pump(result.readEnd(), received, kDrainLimit);
    pump(output.readEnd(), tail, kDrainLimit);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What the check left behind outside its group came to this process
    // as its reaper when the check's child ended.
    stopLeftoverProcesses();

    CheckReport report;
    report.step = step.text();
    judge(end, status, decodeResult(token, received.kept, received.total), timeoutSeconds, &report);
    tail.trim();
    report.output = std::move(tail.text);
    report.outputDropped = tail.dropped;
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

GlDescription describeGlIsolated(double timeoutSeconds) {
    const ConformanceCheck gl{"gl", "the GL the checks run on", describeGl, false};
    const CheckOptions options;
    const CheckReport report = runCheckIsolated(gl, options, timeoutSeconds);
    GlDescription description;
    const size_t newline = report.reason.find('\n');
    if (report.verdict != Verdict::Passed || newline == std::string::npos) {
        description.problem = report.reason;
        return description;
    }
    description.renderer = report.reason.substr(0, newline);
    description.version = report.reason.substr(newline + 1);
    return description;
}
