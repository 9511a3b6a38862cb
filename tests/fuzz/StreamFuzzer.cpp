// filter-host stream's input side on any bytes: the --size parse, and the
// frame reader fed through a real pipe in pieces of any size. Every byte
// must come out once and in order, whole frames as whole frames and the
// cut-short end as its own count.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameIo.h"

namespace {

void require(bool condition, const char* promise) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", promise);
        std::abort();
    }
}

void checkSizeParse(const std::string& text, uint32_t width, uint32_t height) {
    const std::optional<FrameSize> parsed = parseFrameSize(text);
    if (parsed) {
        require(parsed->width >= 1 && parsed->height >= 1 && parsed->width <= 1 << 20 &&
                    parsed->height <= 1 << 20,
                "a size in range");
        const std::string again =
            std::to_string(parsed->width) + "x" + std::to_string(parsed->height);
        const std::optional<FrameSize> reparsed = parseFrameSize(again);
        require(reparsed && reparsed->width == parsed->width && reparsed->height == parsed->height,
                "a size reads back as itself");
    }
    const bool inRange = width >= 1 && height >= 1 && width <= 1U << 20 && height <= 1U << 20;
    const std::optional<FrameSize> plain =
        parseFrameSize(std::to_string(width) + "x" + std::to_string(height));
    require(plain.has_value() == inRange, "a plain WxH is taken exactly when it is in range");
    require(!plain || (static_cast<uint32_t>(plain->width) == width &&
                       static_cast<uint32_t>(plain->height) == height),
            "a plain WxH is read as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) {
        return 0;
    }
    // Bytes 0-7: two numbers for a plain size; the text before the first
    // NUL in the rest is also tried as a size. Byte 8: the frame size, 1 to
    // 64 bytes. Then the stream, written in pieces whose sizes come from
    // the stream's own bytes.
    uint32_t width = 0;
    uint32_t height = 0;
    std::memcpy(&width, data, 4);
    std::memcpy(&height, data + 4, 4);
    const size_t frameBytes = data[8] % 64 + 1;
    const uint8_t* stream = data + 9;
    const size_t streamSize = size - 9;
    checkSizeParse(std::string(reinterpret_cast<const char*>(stream),
                               strnlen(reinterpret_cast<const char*>(stream), streamSize)),
                   width, height);

    int pipeEnds[2];
    require(pipe(pipeEnds) == 0, "a pipe");
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < streamSize) {
            const size_t piece = std::min<size_t>(stream[sent] % 97 + 1, streamSize - sent);
            const ssize_t n = write(pipeEnds[1], stream + sent, piece);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        close(pipeEnds[1]);
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> frame(frameBytes);
    const std::atomic<bool> stop{false};
    size_t whole = 0;
    size_t last = 0;
    for (;;) {
        last = readFrame(pipeEnds[0], frame.data(), frameBytes, stop);
        got.insert(got.end(), frame.begin(), frame.begin() + static_cast<long>(last));
        if (last < frameBytes) {
            break;
        }
        ++whole;
    }
    writer.join();
    close(pipeEnds[0]);
    require(got.size() == streamSize && std::equal(got.begin(), got.end(), stream),
            "every byte once, in order");
    require(whole == streamSize / frameBytes && last == streamSize % frameBytes,
            "whole frames whole, the end on its own");
    return 0;
}
