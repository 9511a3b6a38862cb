/*
 * Starts a worker process by fork and speaks with it over a socket that keeps message boundaries.
 * Each request that wants an answer takes the next sequence number, and awaitReply() accepts only
 * the answer with the number it waits for, while it also passes on the log pipe and watches for
 * the process's end and the time limit. Set-up comes first, then frames or a probe, then teardown.
 * Failures that end the worker stop it or note its end, close the descriptors and throw, with pid_
 * at -1 from then on.
 */
#include "Worker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CrashReport.h"
#include "HostError.h"
#include "ProgramName.h"
#include "Sandbox.h"
#include "ShownText.h"
#include "WorkerChannels.h"
#include "WorkerProcess.h"
#include "WorkerProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// %g drops needless zeros: 30 gives "30 s", 0.5 gives "0.5 s".
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", seconds);
    return text;
}

// Where getrandom() gives too few bytes, the clock and the process number stand in, so starting a
// worker does not fail for it.
uint64_t randomToken() {
    uint64_t token = 0;
    if (getrandom(&token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
        token = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(getpid()) << 32);
    }
    // The lowest bit is set so that the token is never 0.
    return token | 1;
}

// One line on stderr, once in the process however many workers it starts:
// "filter-host: <text>".
void sayOnce(std::atomic<bool>& said, const std::string& text) {
    // exchange() hands back the old value, so of several threads only one sees false and prints.
    if (!said.exchange(true)) {
        const char* program = programName();
        std::fprintf(stderr, "%s%s%s\n", program != nullptr ? program : "",
                     program != nullptr ? ": " : "", text.c_str());
    }
}

std::atomic<bool> toldSandbox{false};

// Mesa's software rasteriser, where EGL will take it: no render node for a
// GPU driver, and the folder LIBGL_DRIVERS_PATH names or the one beside
// Mesa's EGL library, as Mesa's own loader looks. "" where it is not found.
std::string softwareDriver() {
    if (access("/dev/dri", F_OK) == 0) {
        return "";
    }
    std::string folders;
    if (const char* named = std::getenv("LIBGL_DRIVERS_PATH")) {
        folders = named;
    } else if (void* egl = dlopen("libEGL_mesa.so.0", RTLD_LAZY | RTLD_LOCAL)) {
        // Kept: every worker's EGL loads it anyway.
        char origin[PATH_MAX] = {};
        if (dlinfo(egl, RTLD_DI_ORIGIN, origin) == 0) {
            folders = std::string(origin) + "/dri";
        }
    }
    // Takes the folders between colons in order; for "/a::/b" the empty middle one is skipped by
    // `end > start`, as it would otherwise name a file in the root folder.
    for (size_t start = 0; start < folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        std::string path = folders.substr(start, end - start) + "/swrast_dri.so";
        if (end > start && access(path.c_str(), R_OK) == 0) {
            return path;
        }
        start = end + 1;
    }
    return "";
}

// Every worker loads the GL driver, and with it LLVM, whose relocations
// alone write some 8 MB of pages in each process. Loaded once here, before
// the first fork, those pages are the host's and shared by every worker it
// forks, as are the driver's start-up and its share of the heap. Without
// the driver found, each worker loads its own, as before.
void loadGlDriverOnce() {
    // A function's static is initialised once even when threads race here, and a failed load is
    // not tried again. The handle is never closed, so the driver stays mapped for later forks.
    static const bool loaded = [] {
        const std::string driver = softwareDriver();
        return !driver.empty() && dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
    }();
    static_cast<void>(loaded);
}

}  // namespace

// An answer that passed awaitReply()'s checks. remedyAt is never beyond the end of `text`, so the
// substr() calls in failure() cannot throw.
struct PluginWorker::Reply {
    uint32_t status;
    int maxSide;
    bool pixelLocal;
    std::string text;
    Limit limit;  // of a failure, with where its remedy goes in `text`
    size_t remedyAt;
};

// Makes the socket pair, the log pipe and the step page before the fork, so that both processes
// hold them; each failure gives back what was made so far, because no destructor runs for a
// constructor that throws.
PluginWorker::PluginWorker(const WorkerSetup& setup)
    : setup_(setup), token_(randomToken()), channels_(std::make_unique<WorkerChannels>()) {
    if (!setup_.sandbox) {
        warnWithoutSandbox(setup_.plugin);
    }
    loadGlDriverOnce();
    // Takes the error as a value: callers save errno before they close descriptors, since close()
    // may change it.
    const auto cannot = [this](int error) {
        return HostError("cannot start a worker for plug-in " + setup_.plugin + ": " +
                         std::strerror(error));
    };
    int line[2] = {-1, -1};
    int log[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, line) != 0) {
        throw cannot(errno);
    }
    if (pipe2(log, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(line[0]);
        ::close(line[1]);
        throw cannot(error);
    }
    // Shared and not copied on write, so the host can still read the worker's current step after
    // it has crashed.
    void* page = mmap(nullptr, WorkerChannels::kPageSize, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // Read before the fork, since getpid() in the child gives the child's own number.
    const pid_t host = getpid();
    pid_ = page == MAP_FAILED ? -1 : fork();
    if (pid_ < 0) {
        const int error = errno;
        for (const int fd : {line[0], line[1], log[0], log[1]}) {
            ::close(fd);
        }
        if (page != MAP_FAILED) {
            munmap(page, WorkerChannels::kPageSize);
        }
        throw cannot(error);
    }
    if (pid_ == 0) {
        becomeWorker(line[1], log[1], host);
        publishStepsTo(static_cast<char*>(page), WorkerChannels::kPageSize);
        serveAsWorker(setup_, token_);
    }
    // Puts the worker in a process group of its own, numbered as pid_, so that kill(-pid_) also
    // reaches the processes it started that stayed in the group.
    setpgid(pid_, pid_);
    ::close(line[1]);
    ::close(log[1]);
    socket_ = line[0];
    channels_->log = log[0];
    channels_->verbose = setup_.verbose;
    channels_->page = static_cast<char*>(page);
    // Reading an empty log must return at once: the host has answers and a deadline to watch as
    // well.
    fcntl(channels_->log, F_SETFL, O_NONBLOCK);
    // May be -1 where the kernel has no such call; hasEnded() then asks waitpid() without
    // blocking.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

PluginWorker::~PluginWorker() {
    stop();
    closeChannels();
    if (channels_->page != nullptr) {
        munmap(channels_->page, WorkerChannels::kPageSize);
    }
}

// Kills the group, then the process itself in case it is not in that group, and waits for it so
// that no zombie is left. With pid_ at -1 a second call kills nothing.
void PluginWorker::stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        // Once the process has been waited for, its number may belong to another one.
        if (!reaped_) {
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    channels_->drain();
}

// Descriptors go to -1 as they are closed, so a repeated call cannot close a number that has since
// been reused.
void PluginWorker::closeChannels() {
    for (int* fd : {&socket_, &pidfd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    channels_->drain();
}

// The worker's own word comes first; without one, the host tells from its state. maxSide_ and
// answers_ are filled by awaitReady(), so both unset means that start-up has not been answered.
std::string PluginWorker::step() const {
    const std::string step = publishedStep(channels_->page, WorkerChannels::kPageSize);
    if (!step.empty()) {
        return step;
    }
    if (maxSide_ == 0 && answers_.empty()) {
        return "its start-up";
    }
    return finishing_ ? "its teardown" : "between frames";
}

void PluginWorker::failWorker(const std::string& what, bool inStep, Limit limit) {
    // Read while the worker is still running, before stop() ends the step it is in.
    const std::string where = inStep ? step() : "";
    stop();
    closeChannels();
    const std::string said =
        "plug-in " + setup_.plugin + " " + what + (where.empty() ? "" : " in " + where);
    // said.size() is the place just before "; stopped", where a remedy can be put in.
    throw HostError(channels_->withTail(said + "; stopped"), limit, said.size());
}

// Does not stop the worker. shown() can lengthen the text, so the remedy's place is measured
// again: for "a", byte 07 and "b" with remedyAt 2, the first part becomes "a\x07" and the place 5.
HostError PluginWorker::failure(const Reply& reply) {
    // The worker's words, but the plug-in runs there: shown, as its own are.
    const std::string before = shown(std::string_view(reply.text).substr(0, reply.remedyAt));
    const std::string text = before + shown(std::string_view(reply.text).substr(reply.remedyAt));
    return HostError(channels_->withTail(text), reply.limit, before.size());
}

// For a process already waited for, so stop() is not used: only what remains of its group is
// killed.
void PluginWorker::reportEnd(int status) {
    const std::string where = step();
    kill(-pid_, SIGKILL);
    pid_ = -1;
    closeChannels();
    if (WIFSIGNALED(status)) {
        throw HostError(channels_->withTail("plug-in " + setup_.plugin + " crashed in " + where +
                                            " with " + signalDescription(WTERMSIG(status))));
    }
    throw HostError(channels_->withTail("plug-in " + setup_.plugin + " exited in " + where +
                                        " with code " + std::to_string(WEXITSTATUS(status))));
}

double PluginWorker::limitSeconds() const {
    // A start-up or a teardown (a shader compiled under an emulator, say)
    // may take longer than a frame: they are given the larger limit.
    const bool frame = maxSide_ != 0 && !finishing_;
    // With stepSeconds 30 a frame gets 30 and a start-up or teardown 60; with 90 each gets 90.
    return frame ? setup_.stepSeconds : std::max(setup_.stepSeconds, kStartSeconds);
}

PluginWorker::Reply PluginWorker::awaitReply(uint64_t sequence) {
    if (!alive()) {
        throw HostError("plug-in " + setup_.plugin + ": its worker has ended");
    }
    // Fixed once for the whole wait, so a plug-in that keeps printing cannot put it off.
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds()));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // The step is already in the text, hence inStep false.
            failWorker("did not finish " + step() + " within " + secondsText(limitSeconds()), false,
                       Limit::StepTime);
        }
        // poll() passes over a negative descriptor and leaves its revents 0, so pidfd_ may be -1
        // here.
        pollfd fds[3] = {{socket_, POLLIN, 0}, {channels_->log, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        // Without a descriptor for the process, its end is looked for in slices.
        const long slice = pidfd_ >= 0 ? std::min<long>(left, INT_MAX) : std::min<long>(left, 100);
        if (poll(fds, 3, static_cast<int>(slice)) < 0 && errno != EINTR) {
            failWorker(std::string("could not be waited for (") + std::strerror(errno) + ")");
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            channels_->relay();
        }
        int status = 0;
        // The end is noted before the socket is read, but an answer still queued is returned
        // first; the next call then finds reaped_ set and reports the end.
        const bool ended = hasEnded((fds[2].revents & POLLIN) != 0, &status);
        if ((fds[0].revents & POLLIN) != 0 || ended) {
            ReplyRecord record{};
            // MSG_TRUNC gives the message's full size even where it exceeds the record, so one too
            // long fails the size check below. MSG_DONTWAIT is needed because a worker that ended
            // may have left nothing to read.
            const ssize_t n = recv(socket_, &record, sizeof(record), MSG_DONTWAIT | MSG_TRUNC);
            if (n > 0) {
                // The length is checked here before `text` is built from it. An answer to request
                // 3 is refused while 4 is awaited, so answers cannot slip by one.
                if (n != static_cast<ssize_t>(sizeof(record)) || record.magic != kMagic ||
                    record.token != token_ || record.sequence != sequence ||
                    record.textLength > kTextMax || record.status < kReady ||
                    record.status > kRefused) {
                    failWorker("sent the host something other than an answer (" +
                               std::to_string(n) + " bytes)");
                }
                return {record.status,
                        record.maxSide,
                        record.pixelLocal == 1,
                        std::string(record.text, record.textLength),
                        limitFromWire(record.limit),
                        std::min<size_t>(record.remedyAt, record.textLength)};
            }
        }
        if (ended) {
            reportEnd(status);
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // A process that ends closes its line a moment before its end
            // can be seen.
            if (waitForEnd(Clock::now() + std::chrono::seconds(2), &status)) {
                reportEnd(status);
            }
            failWorker("closed its worker's line to the host");
        }
    }
}

// Set-up is answered under number 0, which no request uses: nextSequence_ starts at 1. Call it
// once, before any request.
void PluginWorker::awaitReady() {
    const Reply reply = awaitReply(0);
    if (reply.status == kFailed || reply.status == kRefused) {
        // The worker says why and ends; what it printed comes first.
        int status = 0;
        // The result is not needed: stop() kills the worker if it is still there after 5 seconds.
        waitForEnd(Clock::now() + std::chrono::seconds(5), &status);
        stop();
        closeChannels();
        if (reply.status == kRefused) {
            throw PluginOptionRefused(channels_->withTail(shown(reply.text)));
        }
        throw failure(reply);
    }
    if (reply.status != kReady) {
        failWorker("answered its start-up out of turn");
    }
    maxSide_ = reply.maxSide;
    // The sandbox's parts on the first line, the plug-in's answers after.
    const size_t newline = reply.text.find('\n');
    // Without a line feed `newline` is npos, and substr() takes the whole text.
    sandbox_ = reply.text.substr(0, newline);
    answers_ = newline == std::string::npos ? "" : reply.text.substr(newline + 1);
    if (setup_.verbose) {
        sayOnce(toldSandbox, "sandbox: " + sandbox_);
    }
}

void PluginWorker::send(const SharedBuffer& buffer, size_t offset, int width, int height) {
    if (!alive()) {
        throw HostError("plug-in " + setup_.plugin + ": its worker has ended");
    }
    Request request{kMagic, kFrame, nextSequence_++, buffer.id(), offset, width, height};
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{&request, sizeof(request)};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Buffer numbers start at 1, so 0 in mappedBuffer_ matches none. Only the last buffer is
    // remembered: frames in A, A, B, A carry a descriptor with the first, third and fourth.
    if (buffer.id() != mappedBuffer_) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = buffer.fd();
        // Copied by bytes, as the control data need not be aligned for an int.
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        mappedBuffer_ = buffer.id();
    }
    sendRequest(message, sizeof(request), "stopped taking frames");
}

void PluginWorker::sendRequest(const msghdr& message, size_t size, const char* refused) {
    ssize_t n = 0;
    // MSG_NOSIGNAL turns a write to a closed socket into an error, where SIGPIPE could end the
    // host.
    while ((n = sendmsg(socket_, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(size)) {
        // It has ended, or is ending: its end says how.
        awaitReply(awaited_);
        // Reached only when awaitReply() returned an earlier request's answer instead of throwing;
        // that answer is dropped.
        failWorker(refused);
    }
}

// The probe shares the frames' sequence, so with a frame in flight its answer would be taken for
// the probe's. localityNote_ marks that the answer is known; after a failure it stays empty and
// the next call asks again.
bool PluginWorker::pixelLocal() {
    if (localityNote_.empty()) {
        if (!alive()) {
            throw HostError("plug-in " + setup_.plugin + ": its worker has ended");
        }
        Request request{kMagic, kProbe, nextSequence_++, 0, 0, 0, 0};
        iovec io{&request, sizeof(request)};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        sendRequest(message, sizeof(request), "stopped taking requests");
        const Reply reply = awaitReply(awaited_++);
        if (reply.status == kFailed) {
            throw failure(reply);
        }
        // An empty note would read as never asked, so it is refused.
        if (reply.status != kDone || reply.text.empty()) {
            failWorker("answered the probe out of turn");
        }
        pixelLocal_ = reply.pixelLocal;
        localityNote_ = reply.text;
    }
    return pixelLocal_;
}

// Needs a frame sent and not yet awaited. awaited_ moves on even when the answer is a failure, so
// the next call waits for the next frame.
void PluginWorker::awaitFrame() {
    const Reply reply = awaitReply(awaited_++);
    if (reply.status == kFailed) {
        throw failure(reply);
    }
    if (reply.status != kDone) {
        failWorker("answered a frame out of turn");
    }
}

// Uses number 0 and leaves nextSequence_ alone: with no answer to come, a counted request would
// make finish() wait for one.
void PluginWorker::rest() {
    if (!alive() || finishing_ || mappedBuffer_ == 0) {
        return;
    }
    // Unanswered: a worker that has gone says so at the next request.
    Request request{kMagic, kRest, 0, 0, 0, 0, 0};
    while (::send(socket_, &request, sizeof(request), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // Makes the next send() attach the descriptor even for the same buffer.
    mappedBuffer_ = 0;
}

void PluginWorker::beginFinish() {
    if (!alive() || finishing_) {
        return;
    }
    // Set once, so finish() may follow an earlier beginFinish() without a second request; it also
    // moves limitSeconds() and step() to the teardown.
    finishing_ = true;
    Request request{kMagic, kFinish, nextSequence_++, 0, 0, 0, 0};
    while (::send(socket_, &request, sizeof(request), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void PluginWorker::finish() {
    if (!alive()) {
        return;
    }
    beginFinish();
    // Frames still unanswered are answered first.
    while (awaited_ < nextSequence_ - 1) {
        // With frames 1 to 3 sent and 1 answered, the teardown is request 4 and nextSequence_ is
        // 5: this takes 2 and 3, and the call below waits for 4.
        awaitReply(awaited_++);
    }
    const Reply reply = awaitReply(awaited_++);
    if (reply.status != kFinished) {
        failWorker("answered its teardown out of turn");
    }
    awaitEnd();
}

// waitpid() gives an end only once, so the status is kept in endStatus_ and later calls return it
// again.
bool PluginWorker::hasEnded(bool readable, int* status) {
    if (reaped_) {
        *status = endStatus_;
        return true;
    }
    // A process descriptor that is not readable means that the process still runs, and the
    // waitpid() below would block.
    if (pidfd_ >= 0 && !readable) {
        return false;
    }
    // With a readable descriptor the process has ended and this returns at once; without one,
    // WNOHANG only looks.
    const pid_t got = waitpid(pid_, &endStatus_, pidfd_ >= 0 ? 0 : WNOHANG);
    if (got != pid_) {
        return false;
    }
    reaped_ = true;
    *status = endStatus_;
    return true;
}

// Keeps emptying the log while it waits, since a worker blocked on a full pipe could never end.
// The end is looked for before the deadline, so even a deadline already past gets one look.
bool PluginWorker::waitForEnd(std::chrono::steady_clock::time_point deadline, int* status) {
    for (;;) {
        pollfd fds[2] = {{channels_->log, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        // Short slices keep the deadline in view; without a process descriptor nothing wakes
        // poll() at the end, hence 5 ms.
        poll(fds, 2, pidfd_ >= 0 ? 100 : 5);
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            channels_->relay();
        }
        if (hasEnded((fds[1].revents & POLLIN) != 0, status)) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
    }
}

// The end gets a full limit of its own, counted from the teardown's answer. That answer alone is
// not enough, as the process can still crash or exit with another code on its way out.
void PluginWorker::awaitEnd() {
    // Its very last act is to end with code 0: any other end is the
    // plug-in's doing.
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds()));
    int status = 0;
    if (!waitForEnd(deadline, &status)) {
        failWorker("did not end after its teardown within " + secondsText(limitSeconds()), false);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Nothing the plug-in started outlives its worker.
        kill(-pid_, SIGKILL);
        // The process has already been waited for, so this only marks the worker as gone and
        // stop() has nothing left to kill.
        pid_ = -1;
        closeChannels();
        return;
    }
    reportEnd(status);
}
