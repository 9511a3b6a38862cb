#ifndef HOST_FRAME_IO_H
#define HOST_FRAME_IO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Raw RGBA frames on a pipe, as ffmpeg's rawvideo gives and takes them.

struct FrameSize {
    int width;
    int height;
    size_t bytes() const { return static_cast<size_t>(width) * height * 4; }
};

// "1920x1080": whole pixels, each side 1 to 2^20; nothing else.
std::optional<FrameSize> parseFrameSize(const std::string& text);

// A pipe at `fd` made as large as the kernel lets this process make it, so
// that a frame crosses it in fewer turns of the reader and the writer; any
// other descriptor is left as it is.
void widenPipe(int fd);

// Reads exactly `size` bytes from `fd` unless the input ends or `stop` is
// set; returns how many it read. Polls, so that a stop is seen while the
// input is quiet. Throws HostError when the read fails.
size_t readFrame(int fd, uint8_t* into, size_t size, const std::atomic<bool>& stop);

// Writes all of `size` bytes to `fd`; false when the reader went away
// (EPIPE). Throws HostError on any other failure.
bool writeFrame(int fd, const uint8_t* bytes, size_t size);

#endif  // HOST_FRAME_IO_H
