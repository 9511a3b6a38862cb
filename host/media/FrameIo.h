#ifndef HOST_FRAME_IO_H
#define HOST_FRAME_IO_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Whether `fd` is a regular file, which FileFrameReader can read.
bool isRegularFile(int fd);

// Frames from a regular file, each read in parts side by side with pread
// (one part on the calling thread, the others on threads of the reader's
// own): one thread copying out of the page cache, and taking the first
// fault of every page of the frame buffers, is slower than the workers
// render 4K frames. Frames still come one after another, each whole before
// read() returns, and the file's offset moves past each as plain reads
// would move it.
class FileFrameReader {
public:
    // `fd` read from where its offset stands, each frame in at most
    // `threads` parts of 1 MiB or more, the calling thread's among them.
    FileFrameReader(int fd, unsigned threads);
    ~FileFrameReader();
    FileFrameReader(const FileFrameReader&) = delete;
    FileFrameReader& operator=(const FileFrameReader&) = delete;

    // As readFrame: `size` bytes from where the last frame ended, fewer
    // only where the file ends (or none once `stop` is set). Throws
    // HostError when a read fails.
    size_t read(uint8_t* into, size_t size, const std::atomic<bool>& stop);

private:
    struct Part {
        size_t begin = 0;
        size_t end = 0;
        size_t got = 0;
        int error = 0;
    };
    void help(size_t part);
    void readPart(Part& part) const;

    int fd_;
    off_t offset_;
    uint8_t* into_ = nullptr;
    std::vector<Part> parts_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    uint64_t round_ = 0;
    size_t pending_ = 0;
    bool quit_ = false;
    std::vector<std::thread> helpers_;
};

// Writes all of `size` bytes to `fd`; false when the reader went away
// (EPIPE). Throws HostError on any other failure.
bool writeFrame(int fd, const uint8_t* bytes, size_t size);

#endif  // HOST_FRAME_IO_H
