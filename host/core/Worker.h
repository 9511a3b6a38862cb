#ifndef HOST_WORKER_H
#define HOST_WORKER_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostError.h"
#include "PluginOptions.h"
#include "Renderer.h"

// Plug-in code runs only in worker processes. A worker loads the plug-in,
// makes its own EGL context, its table from Create and its renderer (load,
// link, setUniforms) once, then renders frame after frame in memory it
// shares with the host, until it is told to tear down (release, Destroy,
// dlclose). The host's process keeps the command line, the files, the
// signals and the verdicts, and never calls into the plug-in: a plug-in that
// prints, exits, changes directory, points descriptors elsewhere, installs
// signal handlers or crashes does so in its worker, and the host reports it
// in one line with the plug-in's path and the step it was in.
//
// What a worker says comes framed, with a token of its own run and the
// number of the request it answers; anything else is a failure of that
// worker, never an answer. Its stdout and stderr are a pipe to the host,
// which shows what the plug-in printed as whole lines on its own stderr
// when asked to (WorkerSetup::verbose), and its last lines after any error
// about the plug-in.

// Memory the host shares with its workers: a memory file mapped here, whose
// descriptor goes to a worker with the first frame that uses it.
class SharedBuffer {
public:
    // Throws HostError naming the size when the memory cannot be had.
    explicit SharedBuffer(size_t size);
    ~SharedBuffer();
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    int fd() const { return fd_; }
    uint64_t id() const { return id_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    uint64_t id_ = 0;
};

// What a worker may take over one frame before it is stopped.
constexpr double kDefaultStepSeconds = 30;
// Its start-up and its teardown may take the larger of this and a frame's
// limit.
constexpr double kStartSeconds = 60;

enum class WorkerRole {
    Render,  // frames through the plug-in
    Info,    // the plug-in's answers about itself, then teardown
};

struct WorkerSetup {
    std::string plugin;  // as the user named it
    TextureKind kind = TextureKind::Texture2D;
    WorkerRole role = WorkerRole::Render;
    double stepSeconds = kDefaultStepSeconds;
    std::vector<PluginOption> options;  // given after Create, before load
    // Frames in pieces of at most this many pixels (FrameRenderer::
    // renderInPieces); 0: whole frames.
    size_t piecePixels = 0;
    // With piecePixels: pieces only once the probe (LocalityProbe.h) has
    // found the plug-in pixel-local, whole frames otherwise. False takes
    // pieces on the user's word.
    bool probeLocality = true;
    // What the plug-in prints (its log lines among it) is shown on stderr as
    // it comes; otherwise only its last lines, with an error about it.
    bool verbose = false;
    // The worker enters its sandbox (Sandbox.h) before it opens the plug-in;
    // false runs the plug-in with the host's own rights, and says so.
    bool sandbox = true;
    // llvmpipe's rasteriser threads in the worker (LP_NUM_THREADS), set
    // before GL starts unless the user's environment names them; 0 leaves
    // llvmpipe its own choice, a thread a core. Workers side by side share
    // the cores: each with a thread a core would put many threads on each.
    unsigned rasterThreads = 0;
};

struct WorkerChannels;
struct msghdr;

// The host's side of one worker process. Every failure throws HostError
// with one line for the user, Limit::StepTime where the worker took longer
// than WorkerSetup::stepSeconds allowed; after a failure that ended or
// stopped the worker, alive() is false and the worker is of no more use.
class PluginWorker {
public:
    // Starts the worker; it sets itself up while the host goes on. Throws
    // HostError when no process can be started.
    explicit PluginWorker(const WorkerSetup& setup);
    // Stops a worker that is still running; never throws.
    ~PluginWorker();
    PluginWorker(const PluginWorker&) = delete;
    PluginWorker& operator=(const PluginWorker&) = delete;

    // Waits until the worker is set up. With WorkerRole::Info, answers()
    // then holds the plug-in's answers, one "name: value" a line. Throws
    // PluginOptionRefused when the plug-in refused one of the options.
    void awaitReady();
    // The largest side GL renders in the worker's context, once ready.
    int maxSide() const { return maxSide_; }
    // Whether frames may go in pieces, a picture's strips among them,
    // without a pixel telling (WorkerSetup::probeLocality); false where the
    // setup asks for whole frames. Asked of the worker the first time, with
    // no frame in flight; the worker probes once, for this and for its own
    // pieces. Throws HostError as a frame does.
    bool pixelLocal();
    // What the probe found, once asked: "pixel-local, probed in 2.1 ms", or why not.
    const std::string& localityNote() const { return localityNote_; }
    const std::string& answers() const { return answers_; }
    // Which parts of the sandbox hold in the worker (enterSandbox), once
    // ready; kSandboxOff without one.
    const std::string& sandbox() const { return sandbox_; }

    // Hands the worker `width` x `height` RGBA pixels (rows from the top) at
    // `offset` in `buffer`, which the render replaces in place. Frames are
    // answered in the order they were sent.
    void send(const SharedBuffer& buffer, size_t offset, int width, int height);
    // Waits for the answer to the oldest frame sent.
    void awaitFrame();
    void render(const SharedBuffer& buffer, size_t offset, int width, int height) {
        send(buffer, offset, width, height);
        awaitFrame();
    }

    // Tells the worker, without waiting, that no frame will come in the
    // memory of the frames sent so far (a picture is done): it lets go of
    // its view of that memory, which is then freed as soon as the host
    // frees it, rather than when the next picture's first frame comes. The
    // next frame carries its memory's descriptor again.
    void rest();

    // Tells the worker to tear down, without waiting: the host can go on
    // (write its output, say) while it does.
    void beginFinish();
    // Waits for the teardown and the end of the process: a plug-in whose
    // release or Destroy fails, or that ends its worker any other way, is a
    // failure even after all its frames are done.
    void finish();

    bool alive() const { return pid_ > 0; }
    const std::string& plugin() const { return setup_.plugin; }

private:
    struct Reply;
    Reply awaitReply(uint64_t sequence);
    // Sends one request of `size` bytes; a worker that does not take it
    // whole is failed with its end, or as `refused`.
    void sendRequest(const msghdr& message, size_t size, const char* refused);
    double limitSeconds() const;
    // Stops the worker and throws "plug-in P <what> in <step>; stopped",
    // the remedy for `limit` going before "; stopped".
    [[noreturn]] void failWorker(const std::string& what, bool inStep = true,
                                 Limit limit = Limit::None);
    // The error a worker answered, after what the plug-in printed.
    HostError failure(const Reply& reply);
    [[noreturn]] void reportEnd(int status);
    std::string step() const;
    bool hasEnded(bool readable, int* status);
    void awaitEnd();
    bool waitForEnd(std::chrono::steady_clock::time_point deadline, int* status);
    void stop();
    void closeChannels();

    WorkerSetup setup_;
    pid_t pid_ = -1;
    int socket_ = -1;
    int pidfd_ = -1;
    uint64_t token_ = 0;
    uint64_t nextSequence_ = 1;
    uint64_t awaited_ = 1;
    uint64_t mappedBuffer_ = 0;
    int maxSide_ = 0;
    bool pixelLocal_ = false;
    std::string localityNote_;
    std::string answers_;
    std::string sandbox_;
    bool finishing_ = false;
    bool reaped_ = false;
    int endStatus_ = 0;
    std::unique_ptr<WorkerChannels> channels_;
};

#endif  // HOST_WORKER_H
