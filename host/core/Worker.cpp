#include "Worker.h"

#include <GLES2/gl2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "CrashReport.h"
#include "EglSession.h"
#include "HostError.h"
#include "LocalityProbe.h"
#include "PluginLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- What goes between the host and a worker -------------------------------

constexpr uint32_t kMagic = 0x6b726f77;  // "work"

enum Op : uint32_t { kFrame = 1, kFinish = 2, kProbe = 3 };
enum Status : uint32_t { kReady = 1, kDone = 2, kFailed = 3, kFinished = 4, kRefused = 5 };

struct Request {
    uint32_t magic;
    uint32_t op;
    uint64_t sequence;
    uint64_t buffer;  // the SharedBuffer the frame is in
    uint64_t offset;
    int32_t width;
    int32_t height;
};

// Every answer is one record of this size; anything else on the line is not
// an answer.
constexpr size_t kTextMax = 2048;
struct ReplyRecord {
    uint32_t magic;
    uint32_t status;
    uint64_t token;
    uint64_t sequence;  // the request answered; 0 for the start-up
    int32_t maxSide;
    uint32_t pixelLocal;  // the answer to kProbe: frames may go in pieces
    uint32_t textLength;
    char text[kTextMax];
};

// The worker's descriptor for its line to the host, after it has set itself up.
constexpr int kWorkerSocket = 3;

std::atomic<uint64_t> nextBufferId{1};

std::string plural(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", seconds);
    return text;
}

// --- What the plug-in prints -------------------------------------------------

// A longer line is shown in pieces of this length.
constexpr size_t kLongestLine = 4096;
// What is read of a worker's output at most, once it has ended: a grandchild
// the plug-in started may hold the pipe and go on writing.
constexpr size_t kDrainAfterEnd = size_t{1} << 22;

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

// The worker's stdout and stderr as the host reads them, and the page where
// the worker publishes the step it is in. What the plug-in printed is shown
// as it comes only when asked for; its last lines are kept either way, to
// go with an error about the plug-in.
struct WorkerChannels {
    int log = -1;
    bool verbose = false;
    std::string partial;  // a line not ended yet
    std::deque<std::string> tail;
    char* page = nullptr;
    static constexpr size_t kPageSize = 4096;
    static constexpr size_t kTailLines = 8;

    // Whole lines, each ended by a line feed.
    void take(const char* text, size_t size) {
        if (verbose) {
            emit(text, size);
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

    // Takes the whole lines among what can be read now; false once the pipe
    // has ended or has nothing more.
    bool relay() {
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

    // What is left once the worker has ended, a line not ended included.
    void drain() {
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

    // The last lines the plug-in printed, each on a line of its own after
    // `message`, unless they were shown already; then forgotten.
    std::string withTail(const std::string& message) {
        for (size_t read = 0; read < kDrainAfterEnd && relay(); read += 1 << 16) {
        }
        std::string text = message;
        if (!verbose) {
            for (const std::string& line : tail) {
                text += "\n" + line.substr(0, line.size() - 1);
            }
        }
        tail.clear();
        return text;
    }
};

// --- Shared memory -------------------------------------------------------------

SharedBuffer::SharedBuffer(size_t size) : size_(std::max<size_t>(size, 1)) {
    fd_ = static_cast<int>(syscall(SYS_memfd_create, "filter-host-frames", MFD_CLOEXEC));
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        const int error = errno;
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw HostError("cannot make " + std::to_string(size_) +
                        " bytes of memory to share with the workers: " + std::strerror(error));
    }
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (memory == MAP_FAILED) {
        const int error = errno;
        ::close(fd_);
        throw HostError("cannot map " + std::to_string(size_) +
                        " bytes of memory to share with the workers: " + std::strerror(error));
    }
    data_ = static_cast<uint8_t*>(memory);
    // A worker started later maps it by its descriptor; a copy inherited by
    // fork would keep the memory alive for as long as that worker lives.
    madvise(data_, size_, MADV_DONTFORK);
    id_ = nextBufferId++;
}

SharedBuffer::~SharedBuffer() {
    munmap(data_, size_);
    ::close(fd_);
}

namespace {

// --- The worker's side ---------------------------------------------------------

void closeFrom(int first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 1L << 16);
    for (int fd = first; fd < limit; ++fd) {
        ::close(fd);
    }
}

// Right after fork: the host's signal handling, descriptors and buffered
// output are not the worker's. stdin is /dev/null, stdout and stderr the
// pipe to the host, the line to the host descriptor 3, and nothing else is
// open, not even another worker's line that this process inherited.
void becomeWorker(int line, int log, pid_t host) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        ::signal(signal, SIG_DFL);
    }
    // A group of its own, so that stopping it stops what the plug-in
    // started; and gone with the host, whatever ends the host.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host) {
        _exit(1);
    }
    __fpurge(stdout);
    __fpurge(stderr);
    const int null = ::open("/dev/null", O_RDONLY);
    const int movedLine = fcntl(line, F_DUPFD, 10);
    const int movedLog = fcntl(log, F_DUPFD, 10);
    dup2(null, STDIN_FILENO);
    dup2(movedLog, STDOUT_FILENO);
    dup2(movedLog, STDERR_FILENO);
    dup2(movedLine, kWorkerSocket);
    closeFrom(kWorkerSocket + 1);
    fcntl(kWorkerSocket, F_SETFD, FD_CLOEXEC);
}

class Replier {
public:
    explicit Replier(uint64_t token) : token_(token) {}

    void send(Status status, uint64_t sequence, const std::string& text, int maxSide = 0,
              bool pixelLocal = false) const {
        ReplyRecord record{};
        record.magic = kMagic;
        record.status = status;
        record.token = token_;
        record.sequence = sequence;
        record.maxSide = maxSide;
        record.pixelLocal = pixelLocal ? 1 : 0;
        record.textLength = static_cast<uint32_t>(std::min(text.size(), kTextMax));
        std::memcpy(record.text, text.data(), record.textLength);
        while (::send(kWorkerSocket, &record, sizeof(record), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

private:
    uint64_t token_;
};

// The next request, with the descriptor that came with it (-1 for none);
// false when the host has gone or sent something else.
bool receiveRequest(Request* request, int* fd) {
    *fd = -1;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{request, sizeof(*request)};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = 0;
    while ((n = recvmsg(kWorkerSocket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            std::memcpy(fd, CMSG_DATA(c), sizeof(int));
        }
    }
    return n == static_cast<ssize_t>(sizeof(*request)) && request->magic == kMagic;
}

// The host's memory for frames, as this worker has it mapped.
struct Mapping {
    uint64_t id = 0;
    uint8_t* data = nullptr;
    size_t size = 0;

    void replace(uint64_t newId, int fd) {
        if (data != nullptr) {
            munmap(data, size);
            data = nullptr;
        }
        struct stat status {};
        if (fstat(fd, &status) == 0 && status.st_size > 0) {
            void* memory = mmap(nullptr, static_cast<size_t>(status.st_size),
                                PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                data = static_cast<uint8_t*>(memory);
                size = static_cast<size_t>(status.st_size);
                id = newId;
            }
        }
        ::close(fd);
    }
};

bool frameFits(const Request& request, const Mapping& mapping) {
    const uint64_t bytes = static_cast<uint64_t>(std::max(request.width, 0)) *
                           static_cast<uint64_t>(std::max(request.height, 0)) * 4;
    return request.buffer == mapping.id && bytes != 0 && request.offset <= mapping.size &&
           bytes <= mapping.size - request.offset;
}

// Frames until the host says it is done; returns the sequence number of
// that request, 0 when the host went away.
uint64_t serveFrames(FrameRenderer& renderer, const WorkerSetup& setup, const Replier& reply) {
    Mapping mapping;
    PieceChoice pieces(renderer, setup.piecePixels, setup.probeLocality);
    Request request{};
    int fd = -1;
    while (receiveRequest(&request, &fd)) {
        if (fd >= 0) {
            mapping.replace(request.buffer, fd);
        }
        if (request.op == kFinish) {
            return request.sequence;
        }
        try {
            const PluginStep step("rendering");
            if (request.op == kProbe) {
                const bool local = pieces.pixelLocal();
                reply.send(kDone, request.sequence, pieces.note(), 0, local);
                continue;
            }
            if (request.op != kFrame || !frameFits(request, mapping)) {
                reply.send(kFailed, request.sequence, "the host sent a frame outside its memory");
                continue;
            }
            pieces.prepare(request.width, request.height);
            uint8_t* pixels = mapping.data + request.offset;
            // The upload copies the pixels before the readback replaces them.
            renderer.renderFrame(pixels, request.width, request.height, pixels);
            reply.send(kDone, request.sequence, "");
        } catch (const std::exception& error) {
            reply.send(kFailed, request.sequence, error.what());
        }
    }
    return 0;
}

// The plug-in's answers about itself, one "name: value" a line. A string is
// copied in the step of the entry that gave it, should it point nowhere.
std::string askAnswers(FilterPluginTable* table) {
    const auto text = [](const char* step, const char* (*entry)(FilterPluginTable*),
                         FilterPluginTable* t) {
        const PluginStep named(step);
        const char* value = entry(t);
        if (value == nullptr) {
            return std::string("(none)");
        }
        std::string copy(value, strnlen(value, 256));
        // Shown on a terminal: no control characters of the plug-in's.
        std::replace_if(
            copy.begin(), copy.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; },
            '?');
        return copy;
    };
    const auto number = [](const char* step, auto call) {
        const PluginStep named(step);
        return call();
    };
    std::string answers;
    answers += "vendor:          " + text("getVendor", table->getVendor, table) + "\n";
    answers += "name:            " + text("getName", table->getName, table) + "\n";
    const int32_t valid = number("isValid", [table] { return table->isValid(table); });
    answers += std::string("valid:           ") + (valid == 1 ? "yes" : "no") + "\n";
    const bool primary =
        number("usePrimaryProgram", [table] { return table->usePrimaryProgram(table); });
    answers += std::string("primary program: ") + (primary ? "yes" : "no") + "\n";
    const int32_t fixed = number("getFixedCode", [table] { return table->getFixedCode(table); });
    answers += "fixed code:      " + std::to_string(fixed) + "\n";
    const int32_t format =
        number("getBinaryFormat", [table] { return table->getBinaryFormat(table); });
    char formatText[64];
    std::snprintf(formatText, sizeof(formatText), "0x%x (%d)", static_cast<unsigned>(format),
                  format);
    answers += std::string("binary format:   ") + formatText + "\n";
    return answers;
}

std::string glRendererLine(const EglSession& session) {
    const auto text = [](GLenum name) {
        const auto* value = reinterpret_cast<const char*>(glGetString(name));
        return std::string(value != nullptr ? value : "(none)");
    };
    return "GL renderer:     " + text(GL_RENDERER) + " (" + text(GL_VERSION) + ", EGL " +
           session.platform() + ")\n";
}

// Everything from dlopen to dlclose; returns the sequence number of the
// host's last request, to be answered once all of it is gone.
uint64_t runPlugin(const WorkerSetup& setup, const Replier& reply) {
    const PluginLibrary library(setup.plugin);
    std::unique_ptr<EglSession> egl;
    {
        const PluginStep step("GL start-up");
        egl = std::make_unique<EglSession>();
    }
    const PluginInstance instance(library);
    const std::string refused = applyPluginOptions(instance.table(), setup.options, setup.plugin);
    if (!refused.empty()) {
        reply.send(kRefused, 0, refused);
        return 0;
    }
    if (setup.role == WorkerRole::Info) {
        reply.send(kReady, 0, askAnswers(instance.table()) + glRendererLine(*egl));
        Request request{};
        int fd = -1;
        while (receiveRequest(&request, &fd)) {
            if (fd >= 0) {
                ::close(fd);
            }
            if (request.op == kFinish) {
                return request.sequence;
            }
        }
        return 0;
    }
    FrameRenderer renderer(*egl, instance.table(), setup.kind);
    reply.send(kReady, 0, "", maxRenderableSide());
    return serveFrames(renderer, setup, reply);
}

[[noreturn]] void serve(const WorkerSetup& setup, uint64_t token) {
    const Replier reply(token);
    uint64_t last = 0;
    try {
        last = runPlugin(setup, reply);
    } catch (const std::exception& error) {
        reply.send(kFailed, 0, error.what());
        _exit(0);
    }
    if (last != 0) {
        reply.send(kFinished, last, "");
    }
    // Not the host's exit handlers, nor the GL driver's.
    _exit(0);
}

uint64_t randomToken() {
    uint64_t token = 0;
    if (getrandom(&token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
        token = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(getpid()) << 32);
    }
    return token | 1;
}

}  // namespace

// --- The host's side -----------------------------------------------------------

struct PluginWorker::Reply {
    uint32_t status;
    int maxSide;
    bool pixelLocal;
    std::string text;
};

PluginWorker::PluginWorker(const WorkerSetup& setup)
    : setup_(setup), token_(randomToken()), channels_(std::make_unique<WorkerChannels>()) {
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
    void* page = mmap(nullptr, WorkerChannels::kPageSize, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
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
        serve(setup_, token_);
    }
    setpgid(pid_, pid_);
    ::close(line[1]);
    ::close(log[1]);
    socket_ = line[0];
    channels_->log = log[0];
    channels_->verbose = setup_.verbose;
    channels_->page = static_cast<char*>(page);
    fcntl(channels_->log, F_SETFL, O_NONBLOCK);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

PluginWorker::~PluginWorker() {
    stop();
    closeChannels();
    if (channels_->page != nullptr) {
        munmap(channels_->page, WorkerChannels::kPageSize);
    }
}

void PluginWorker::stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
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

void PluginWorker::closeChannels() {
    for (int* fd : {&socket_, &pidfd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    channels_->drain();
}

std::string PluginWorker::step() const {
    std::string step(channels_->page, strnlen(channels_->page, WorkerChannels::kPageSize));
    if (!step.empty()) {
        return step;
    }
    if (maxSide_ == 0 && answers_.empty()) {
        return "its start-up";
    }
    return finishing_ ? "its teardown" : "between frames";
}

void PluginWorker::failWorker(const std::string& what, bool inStep) {
    const std::string where = inStep ? step() : "";
    stop();
    closeChannels();
    throw HostError(channels_->withTail("plug-in " + setup_.plugin + " " + what +
                                        (where.empty() ? "" : " in " + where) + "; stopped"));
}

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
    return frame ? setup_.stepSeconds : std::max(setup_.stepSeconds, kStartSeconds);
}

PluginWorker::Reply PluginWorker::awaitReply(uint64_t sequence) {
    if (!alive()) {
        throw HostError("plug-in " + setup_.plugin + ": its worker has ended");
    }
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds()));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failWorker(
                "did not finish " + step() + " within " + plural(limitSeconds()) + " (--timeout)",
                false);
        }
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
        const bool ended = hasEnded((fds[2].revents & POLLIN) != 0, &status);
        if ((fds[0].revents & POLLIN) != 0 || ended) {
            ReplyRecord record{};
            const ssize_t n = recv(socket_, &record, sizeof(record), MSG_DONTWAIT | MSG_TRUNC);
            if (n > 0) {
                if (n != static_cast<ssize_t>(sizeof(record)) || record.magic != kMagic ||
                    record.token != token_ || record.sequence != sequence ||
                    record.textLength > kTextMax || record.status < kReady ||
                    record.status > kRefused) {
                    failWorker("sent the host something other than an answer (" +
                               std::to_string(n) + " bytes)");
                }
                return {record.status, record.maxSide, record.pixelLocal == 1,
                        std::string(record.text, record.textLength)};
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

void PluginWorker::awaitReady() {
    const Reply reply = awaitReply(0);
    if (reply.status == kFailed || reply.status == kRefused) {
        // The worker says why and ends; what it printed comes first.
        int status = 0;
        waitForEnd(Clock::now() + std::chrono::seconds(5), &status);
        stop();
        closeChannels();
        if (reply.status == kRefused) {
            throw PluginOptionRefused(channels_->withTail(reply.text));
        }
        throw HostError(channels_->withTail(reply.text));
    }
    if (reply.status != kReady) {
        failWorker("answered its start-up out of turn");
    }
    maxSide_ = reply.maxSide;
    answers_ = reply.text;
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
    if (buffer.id() != mappedBuffer_) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = buffer.fd();
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        mappedBuffer_ = buffer.id();
    }
    ssize_t n = 0;
    while ((n = sendmsg(socket_, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof(request))) {
        // It has ended, or is ending: its end says how.
        awaitReply(awaited_);
        failWorker("stopped taking frames");
    }
}

bool PluginWorker::pixelLocal() {
    if (localityNote_.empty()) {
        if (!alive()) {
            throw HostError("plug-in " + setup_.plugin + ": its worker has ended");
        }
        Request request{kMagic, kProbe, nextSequence_++, 0, 0, 0, 0};
        ssize_t n = 0;
        while ((n = ::send(socket_, &request, sizeof(request), MSG_NOSIGNAL)) < 0 &&
               errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof(request))) {
            awaitReply(awaited_);
            failWorker("stopped taking requests");
        }
        const Reply reply = awaitReply(awaited_++);
        if (reply.status == kFailed) {
            throw HostError(channels_->withTail(reply.text));
        }
        if (reply.status != kDone || reply.text.empty()) {
            failWorker("answered the probe out of turn");
        }
        pixelLocal_ = reply.pixelLocal;
        localityNote_ = reply.text;
    }
    return pixelLocal_;
}

void PluginWorker::awaitFrame() {
    const Reply reply = awaitReply(awaited_++);
    if (reply.status == kFailed) {
        throw HostError(channels_->withTail(reply.text));
    }
    if (reply.status != kDone) {
        failWorker("answered a frame out of turn");
    }
}

void PluginWorker::beginFinish() {
    if (!alive() || finishing_) {
        return;
    }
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
        awaitReply(awaited_++);
    }
    const Reply reply = awaitReply(awaited_++);
    if (reply.status != kFinished) {
        failWorker("answered its teardown out of turn");
    }
    awaitEnd();
}

bool PluginWorker::hasEnded(bool readable, int* status) {
    if (reaped_) {
        *status = endStatus_;
        return true;
    }
    if (pidfd_ >= 0 && !readable) {
        return false;
    }
    const pid_t got = waitpid(pid_, &endStatus_, pidfd_ >= 0 ? 0 : WNOHANG);
    if (got != pid_) {
        return false;
    }
    reaped_ = true;
    *status = endStatus_;
    return true;
}

bool PluginWorker::waitForEnd(std::chrono::steady_clock::time_point deadline, int* status) {
    for (;;) {
        pollfd fds[2] = {{channels_->log, POLLIN, 0}, {pidfd_, POLLIN, 0}};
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

void PluginWorker::awaitEnd() {
    // Its very last act is to end with code 0: any other end is the
    // plug-in's doing.
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds()));
    int status = 0;
    if (!waitForEnd(deadline, &status)) {
        failWorker("did not end after its teardown within " + plural(limitSeconds()), false);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Nothing the plug-in started outlives its worker.
        kill(-pid_, SIGKILL);
        pid_ = -1;
        closeChannels();
        return;
    }
    reportEnd(status);
}
