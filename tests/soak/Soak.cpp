// Long runs through a plug-in, to show that nothing grows with time: one
// table through many frames, many load/link/setUniforms/draw cycles, many
// Create/Destroy pairs, and filter-host stream carrying many small frames.
// Each phase warms up for a tenth of its run (Mesa fills its caches), then
// prints its memory before and after the rest and fails when it grew.
//
//   soak PLUGIN FILTER_HOST          the short run CI makes
//   soak PLUGIN FILTER_HOST --long   100,000 frames, 10,000 cycles,
//                                    1,000 pairs, 100,000 streamed frames
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EglSession.h"
#include "HostError.h"
#include "PluginLibrary.h"
#include "Renderer.h"
#include "TestCard.h"

namespace {

// Bytes the process's allocator hands out now, in every arena and in
// mmapped blocks: what a leak makes grow, free of the page noise of RSS.
uint64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The resident set of `pid`, in bytes.
uint64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// `pid` and its children (the stream's workers), together.
uint64_t residentBytesWithChildren(pid_t pid) {
    uint64_t total = residentBytes(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    while (children >> child) {
        total += residentBytes(child);
    }
    return total;
}

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Runs `step` `count` times: a tenth to warm up, then the rest between two
// readings of `measure`. Fails when the reading grew by more than
// `allowedPerStep` bytes a step (with `slack` bytes for the allocator's
// bookkeeping on top).
bool phase(const char* name, long count, const std::function<void(long)>& step,
           const std::function<uint64_t()>& measure, const char* what, double allowedPerStep,
           uint64_t slack) {
    const long warmUp = count / 10;
    for (long i = 0; i < warmUp; ++i) {
        step(i);
    }
    const uint64_t before = measure();
    for (long i = warmUp; i < count; ++i) {
        step(i);
    }
    const uint64_t after = measure();
    const double grown = static_cast<double>(after) - static_cast<double>(before);
    const double allowed =
        allowedPerStep * static_cast<double>(count - warmUp) + static_cast<double>(slack);
    const bool flat = grown <= allowed;
    std::printf("%-34s %7ld  %s %8.2f MB before, %8.2f MB after (%+.1f KB, %.2f bytes a step)%s\n",
                name, count, what, megabytes(before), megabytes(after), grown / 1024.0,
                grown / static_cast<double>(count - warmUp), flat ? "" : "  GREW");
    std::fflush(stdout);
    return flat;
}

struct Counts {
    long frames;
    long cycles;
    long pairs;
    long streamed;
};

// filter-host stream with `frames` 320x240 frames through it, written and
// read by two threads of this process; the reading is the stream's and its
// workers' resident memory.
bool streamPhase(const std::string& host, const std::string& plugin, long frames) {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;
    int toHost[2];
    int fromHost[2];
    if (pipe(toHost) != 0 || pipe(fromHost) != 0) {
        std::perror("soak: pipe");
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toHost[0], STDIN_FILENO);
        dup2(fromHost[1], STDOUT_FILENO);
        for (const int fd : {toHost[0], toHost[1], fromHost[0], fromHost[1]}) {
            close(fd);
        }
        execl(host.c_str(), host.c_str(), "stream", plugin.c_str(), "--size", "320x240",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toHost[0]);
    close(fromHost[1]);
    std::thread writer([&] {
        const Image card = makeTestCard(kWidth, kHeight);
        for (long i = 0; i < frames; ++i) {
            size_t done = 0;
            while (done < kFrameBytes) {
                const ssize_t n = write(toHost[1], card.rgba.data() + done, kFrameBytes - done);
                if (n <= 0) {
                    close(toHost[1]);
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
        close(toHost[1]);
    });
    std::vector<uint8_t> frame(kFrameBytes);
    size_t filled = 0;
    long received = 0;
    const auto readFrames = [&](long upTo) {
        while (received < upTo) {
            const ssize_t n = read(fromHost[0], frame.data() + filled, kFrameBytes - filled);
            if (n <= 0) {
                return false;
            }
            filled += static_cast<size_t>(n);
            if (filled == kFrameBytes) {
                filled = 0;
                ++received;
            }
        }
        return true;
    };
    // The last frames stay unread until the second reading, so that the
    // stream is still running when it is taken.
    const long tail = 8;
    const bool ok = phase(
        "filter-host stream, 320x240 frames", frames,
        [&](long i) {
            if (i % 64 == 0 || i == frames / 10 - 1 || i == frames - tail - 1) {
                readFrames(std::min(i + 1, frames - tail));
            }
        },
        [&] { return residentBytesWithChildren(pid); }, "resident", 64.0, 4 << 20);
    readFrames(frames);
    char extra = 0;
    const bool whole = received == frames && read(fromHost[0], &extra, 1) == 0;
    writer.join();
    close(fromHost[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("filter-host stream gave %ld of %ld frames and ended with status %d\n",
                    received, frames, status);
        return false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--long") != 0)) {
        std::fprintf(stderr, "usage: soak PLUGIN FILTER_HOST [--long]\n");
        return 2;
    }
    const std::string plugin = argv[1];
    const std::string host = argv[2];
    const Counts counts =
        argc == 4 ? Counts{100000, 10000, 1000, 100000} : Counts{4000, 400, 1000, 2000};
    try {
        EglSession session;
        const PluginLibrary library(plugin);
        bool flat = true;

        {
            const PluginInstance instance(library);
            FrameRenderer renderer(session, instance.table(), TextureKind::Texture2D);
            const Image card = makeTestCard(64, 48);
            std::vector<uint8_t> out(card.rgba.size());
            flat &= phase(
                "one table, 64x48 frames", counts.frames,
                [&](long) { renderer.renderFrame(card.rgba.data(), 64, 48, out.data()); },
                heapInUse, "heap", 1.0, 64 << 10);
        }
        {
            const PluginInstance instance(library);
            const Image card = makeTestCard(16, 16);
            std::vector<uint8_t> out(card.rgba.size());
            flat &= phase(
                "load, link, setUniforms, draw", counts.cycles,
                [&](long i) {
                    // Both kinds of shader, in turn.
                    FrameRenderer renderer(
                        session, instance.table(),
                        i % 2 == 0 ? TextureKind::Texture2D : TextureKind::External);
                    renderer.renderFrame(card.rgba.data(), 16, 16, out.data());
                },
                heapInUse, "heap", 4.0, 64 << 10);
        }
        flat &= phase(
            "Create and Destroy", counts.pairs,
            [&](long) { const PluginInstance instance(library); }, heapInUse, "heap", 4.0, 4 << 10);
        flat &= streamPhase(host, plugin, counts.streamed);
        return flat ? 0 : 1;
    } catch (const HostError& e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
