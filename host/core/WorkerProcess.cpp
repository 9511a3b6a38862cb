#include "WorkerProcess.h"

#include <GLES2/gl2.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "CrashReport.h"
#include "EglSession.h"
#include "HostError.h"
#include "LocalityProbe.h"
#include "PluginLibrary.h"
#include "Sandbox.h"
#include "ShownText.h"
#include "WorkerProtocol.h"

namespace {

constexpr const char* kRasterThreadsVariable = "LP_NUM_THREADS";

void closeFrom(int first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 1L << 16);
    for (int fd = first; fd < limit; ++fd) {
        ::close(fd);
    }
}

}  // namespace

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
    letLeakCheckerTrace();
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

namespace {

class Replier {
public:
    explicit Replier(uint64_t token) : token_(token) {}

    void send(Status status, uint64_t sequence, const std::string& text, int maxSide = 0,
              bool pixelLocal = false) const {
        ReplyRecord record{};
        record.maxSide = maxSide;
        record.pixelLocal = pixelLocal ? 1 : 0;
        post(record, status, sequence, text);
    }

    // kFailed with the error's line and, for a HostError, its bound.
    void fail(uint64_t sequence, const std::exception& error) const {
        ReplyRecord record{};
        if (const auto* hostError = dynamic_cast<const HostError*>(&error)) {
            record.limit = static_cast<uint32_t>(hostError->limit());
            record.remedyAt = static_cast<uint32_t>(hostError->remedyAt());
        }
        post(record, kFailed, sequence, error.what());
    }

private:
    void post(ReplyRecord& record, Status status, uint64_t sequence,
              const std::string& text) const {
        record.magic = kMagic;
        record.status = status;
        record.token = token_;
        record.sequence = sequence;
        record.textLength = static_cast<uint32_t>(std::min(text.size(), kTextMax));
        std::memcpy(record.text, text.data(), record.textLength);
        while (::send(kWorkerSocket, &record, sizeof(record), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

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
        release();
        struct stat status {};
        if (fstat(fd, &status) == 0 && status.st_size > 0) {
            // Populated at once: the host has written the frames it sends,
            // and one call maps them where a fault a page would.
            void* memory = mmap(nullptr, static_cast<size_t>(status.st_size),
                                PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (memory != MAP_FAILED) {
                data = static_cast<uint8_t*>(memory);
                size = static_cast<size_t>(status.st_size);
                id = newId;
            }
        }
        ::close(fd);
    }

    // The host's memory is freed once the host lets go of it too.
    void release() {
        if (data != nullptr) {
            munmap(data, size);
        }
        *this = Mapping{};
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
        if (request.op == kRest) {
            mapping.release();
            renderer.releaseScratch();
            continue;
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
            reply.fail(request.sequence, error);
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
        // Shown on a terminal, one line each: no control characters of the plug-in's.
        return shown(copy);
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

SandboxRules sandboxRulesFor(const WorkerSetup& setup) {
    SandboxRules rules;
    rules.plugin = setup.plugin;
    rules.writable = writableFromEnvironment();
    return rules;
}

// Mesa reads LP_NUM_THREADS as GL starts; the user's own value stands.
void chooseRasterThreads(unsigned threads) {
    if (threads > 0 && std::getenv(kRasterThreadsVariable) == nullptr) {
        setenv(kRasterThreadsVariable, std::to_string(threads).c_str(), 1);
    }
}

// Once glibc has given back a large block, it serves blocks of that size
// from its heap, which it seldom returns: the textures of the larger
// pictures of a batch would stay with the worker after a smaller one has
// replaced them. A fixed threshold keeps every large block a mapping of its
// own, returned as it is freed.
void keepLargeBlocksMapped() {
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// The worker's GL is left to the kernel when the worker exits: eglTerminate
// would first join llvmpipe's threads and free its caches one by one, after
// the last frame, while the host waits for the worker's end. Under valgrind
// it is torn down all the same, or the leak check would walk every block the
// driver holds, for minutes.
struct SessionEnd {
    void operator()(EglSession* session) const {
#if __has_include(<valgrind/valgrind.h>)
        if (RUNNING_ON_VALGRIND != 0) {
            delete session;
        }
#else
        static_cast<void>(session);
#endif
    }
};

// Everything from dlopen to dlclose, GL's teardown aside; returns the
// sequence number of the host's last request, to be answered once all of it
// is gone.
uint64_t runPlugin(const WorkerSetup& setup, const Replier& reply) {
    chooseRasterThreads(setup.rasterThreads);
    keepLargeBlocksMapped();
    const std::string sandbox = setup.sandbox ? enterSandbox(sandboxRulesFor(setup)) : kSandboxOff;
    const PluginLibrary library(setup.plugin);
    std::unique_ptr<EglSession, SessionEnd> egl;
    {
        const PluginStep step("GL start-up");
        egl.reset(new EglSession());
    }
    const PluginInstance instance(library);
    const std::string refused = applyPluginOptions(instance.table(), setup.options, setup.plugin);
    if (!refused.empty()) {
        reply.send(kRefused, 0, refused);
        return 0;
    }
    if (setup.role == WorkerRole::Info) {
        reply.send(kReady, 0, sandbox + "\n" + askAnswers(instance.table()) + glRendererLine(*egl));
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
    reply.send(kReady, 0, sandbox, maxRenderableSide());
    return serveFrames(renderer, setup, reply);
}

}  // namespace

void serveAsWorker(const WorkerSetup& setup, uint64_t token) {
    const Replier reply(token);
    uint64_t last = 0;
    try {
        last = runPlugin(setup, reply);
    } catch (const std::exception& error) {
        reply.fail(0, error);
        _exit(0);
    }
    if (last != 0) {
        reply.send(kFinished, last, "");
    }
    // Not the host's exit handlers, nor the GL driver's.
    _exit(0);
}
