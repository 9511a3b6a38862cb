/*
 * Forks a keeper process for each check and gathers their reports over one pipe each. start()
 * sends the child into keep(), which runs the check, writes the outcome as a tagged byte string
 * and exits, while the parent stores the pipe's read end in keepers_. next() polls those pipes,
 * adds what arrives to each keeper's buffer, and passes the first one it finds at end of file to
 * finish(), which reaps the process and decodes the bytes. encodeReport() and decodeReport() must
 * list the same fields in the same order, so a change to one needs the same change in the other.
 */
#include "CheckPool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "CrashReport.h"
#include "HostError.h"
#include "ProcessTree.h"

namespace {

// A keeper's report: 'R', the verdict, the seconds, the bytes of output
// dropped, then the reason, the output and the step, each after its length;
// or 'E' and the error that kept it from running the check. Only the keeper
// writes it: the check's child closes the pipe before the plug-in loads.
constexpr char kReportTag = 'R';
constexpr char kErrorTag = 'E';

// The bytes go out in the machine's own order and size, which suffices because writer and reader
// are the same program, split by fork.
template <typename Value>
void appendRaw(std::string& out, Value value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// With the length in front, a text may hold bytes of every value, zeros and tags included.
void appendText(std::string& out, const std::string& text) {
    appendRaw<uint64_t>(out, text.size());
    out += text;
}

std::string encodeReport(const CheckReport& report) {
    std::string out(1, kReportTag);
    appendRaw<uint8_t>(out, static_cast<uint8_t>(report.verdict));
    appendRaw<double>(out, report.seconds);
    appendRaw<uint64_t>(out, report.outputDropped);
    appendText(out, report.reason);
    appendText(out, report.output);
    appendText(out, report.step);
    return out;
}

class Reader {
public:
    explicit Reader(const std::string& data) : data_(data) {}
    template <typename Value>
    bool raw(Value& value) {
        // at_ never passes the end, so the subtraction cannot wrap. That rests on the data holding
        // at least its tag, which finish() checks before it decodes.
        if (data_.size() - at_ < sizeof(value)) {
            return false;
        }
        std::memcpy(&value, data_.data() + at_, sizeof(value));
        at_ += sizeof(value);
        return true;
    }
    bool text(std::string& value) {
        uint64_t size = 0;
        // Compared with what is left rather than added to at_, so that a huge claimed length
        // cannot overflow the sum.
        if (!raw(size) || data_.size() - at_ < size) {
            return false;
        }
        value.assign(data_, at_, size);
        at_ += size;
        return true;
    }
    bool atEnd() const { return at_ == data_.size(); }

private:
    const std::string& data_;
    size_t at_ = 1;  // past the tag
};

bool decodeReport(const std::string& data, CheckReport& report) {
    Reader reader(data);
    uint8_t verdict = 0;
    uint64_t dropped = 0;
    // The chain stops at the first field that is cut short, and a verdict number of kVerdictCount
    // or more fails too, as do bytes left over at the end. On false the report may be half filled,
    // and the caller must not use it.
    const bool whole = reader.raw(verdict) && verdict < kVerdictCount &&
                       reader.raw(report.seconds) && reader.raw(dropped) &&
                       reader.text(report.reason) && reader.text(report.output) &&
                       reader.text(report.step) && reader.atEnd();
    report.verdict = static_cast<Verdict>(verdict);
    report.outputDropped = static_cast<size_t>(dropped);
    return whole;
}

// In the keeper: the check as a one-at-a-time run has it, and its report.
[[noreturn]] void keep(const ConformanceCheck& check, const CheckOptions& options,
                       double timeoutSeconds, int reportFd) {
    std::string message;
    try {
        CheckChildSetup setup;
        // A process of the check that kept this descriptor open would hold back the end of file
        // that next() waits for, even after the keeper had exited.
        setup.closed.push_back(reportFd);
        setup.endsWithParent = true;
        message = encodeReport(runCheckIsolated(check, options, timeoutSeconds, setup));
    } catch (const std::exception& error) {
        // The exception cannot cross into the parent, so its text travels instead and finish()
        // throws it there as a HostError.
        message = std::string(1, kErrorTag) + error.what();
    }
    writeAll(reportFd, message);
    // The parent's exit handlers and buffers are not the keeper's to run.
    _exit(0);
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

size_t checkJobsHere(size_t most) {
    cpu_set_t set;
    CPU_ZERO(&set);
    long cores = 0;
    // The affinity mask can be smaller than the machine; the count of online processors serves
    // only when the mask cannot be read. With 8 processors and `most` 4 the answer is 4; with
    // `most` 0 the upper bound is raised to 1, since clamp needs its bounds in order.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cores = CPU_COUNT(&set);
    }
    if (cores <= 0) {
        cores = sysconf(_SC_NPROCESSORS_ONLN);
    }
    return std::clamp<size_t>(cores > 0 ? static_cast<size_t>(cores) : 1, 1,
                              std::max<size_t>(most, 1));
}

CheckPool::~CheckPool() { abandon(); }

void CheckPool::start(size_t id, const ConformanceCheck& check, const CheckOptions& options) {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw HostError(std::string("cannot make a pipe for a check: ") + std::strerror(errno));
    }
    // Nothing buffered here may be written twice, by the keeper as well.
    std::fflush(nullptr);
    const Clock::time_point started = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        // Saved first, because the close calls may change errno.
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw HostError(std::string("cannot start a check: ") + std::strerror(error));
    }
    if (pid == 0) {
        // The other checks' reports are theirs alone.
        ::close(fds[0]);
        // Fork copied the read ends of the earlier keepers' pipes. Their write ends were closed
        // here after each fork, so this child holds none of those.
        for (const Keeper& other : keepers_) {
            ::close(other.fd);
        }
        keep(check, options, timeoutSeconds_, fds[1]);
    }
    ::close(fds[1]);
    // next() reads from every pipe after each poll, also from those with nothing to give, and a
    // blocking read on a quiet one would stall the rest.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    keepers_.push_back({id, pid, fds[0], {}, started});
}

std::vector<size_t> CheckPool::runningIds() const {
    std::vector<size_t> ids;
    for (const Keeper& keeper : keepers_) {
        ids.push_back(keeper.id);
    }
    return ids;
}

// Needs at least one running keeper: with none, poll would wait on nothing and without a limit.
CheckPool::Finished CheckPool::next() {
    for (;;) {
        std::vector<pollfd> fds;
        for (const Keeper& keeper : keepers_) {
            fds.push_back({keeper.fd, POLLIN, 0});
        }
        // A keeper ends within its check's time limit and the clean-up after.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            throw HostError(std::string("cannot wait for a check: ") + std::strerror(errno));
        }
        // The read's own result decides, not poll's revents. End of file or a real error finishes
        // that keeper; the others keep their bytes in `received` for the next call.
        for (size_t i = 0; i < keepers_.size(); ++i) {
            char buffer[size_t{64} * 1024];
            const ssize_t n = ::read(keepers_[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                keepers_[i].received.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return finish(i);
            }
        }
    }
}

CheckPool::Finished CheckPool::finish(size_t index) {
    // Moved out before the erase, which shifts the later keepers down and would leave a reference
    // pointing at another one.
    const Keeper keeper = std::move(keepers_[index]);
    keepers_.erase(keepers_.begin() + static_cast<std::ptrdiff_t>(index));
    ::close(keeper.fd);
    int status = 0;
    while (waitpid(keeper.pid, &status, 0) < 0 && errno == EINTR) {
    }
    Finished finished;
    finished.id = keeper.id;
    finished.started = keeper.started;
    finished.ended = Clock::now();
    const std::string& data = keeper.received;
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Thrown only after the keeper is reaped and off the list, so the pool can still be used or
    // abandoned.
    if (exited && !data.empty() && data[0] == kErrorTag) {
        throw HostError(data.substr(1));
    }
    if (exited && !data.empty() && data[0] == kReportTag && decodeReport(data, finished.report)) {
        return finished;
    }
    finished.keeperLost = true;
    // Reached on a signal, a nonzero exit, no data or a report that does not decode. The fresh
    // report drops whatever decodeReport() had filled in.
    finished.report = CheckReport{};
    finished.report.verdict = Verdict::Crashed;
    finished.report.reason =
        "the process that ran the check ended before its report" +
        (WIFSIGNALED(status) ? ", with " + signalDescription(WTERMSIG(status)) : std::string());
    finished.report.seconds =
        std::chrono::duration<double>(finished.ended - keeper.started).count();
    return finished;
}

void CheckPool::abandon() {
    if (keepers_.empty()) {
        return;
    }
    // Each keeper is killed and reaped in turn before the sweep below, so none is left that could
    // still start a process.
    for (const Keeper& keeper : keepers_) {
        ::close(keeper.fd);
        killAndReap(keeper.pid);
    }
    keepers_.clear();
    // Their checks' children, and what those left, come here once their
    // keepers are gone.
    stopLeftoverProcesses();
}
