/*
 * Moves raw frames between descriptors and memory, retrying interrupted and partial transfers.
 * Pipes go through readFrame and writeFrame, plain loops on the calling thread. A regular file
 * goes through FileFrameReader, which splits a frame between the caller and helper threads that
 * sleep between frames. Its read() sets the parts and starts a round under the mutex, reads part 0
 * itself, waits until no helper is pending, then adds up the parts in file order.
 */
#include "FrameIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "HostError.h"
#include "StandardDescriptors.h"

namespace {

// Parts that meet on page boundaries of the frame buffer, so that no two
// threads fault in the same page of it; and none so small that waking a
// thread costs more than the part's copy.
constexpr uintptr_t kPage = 4096;
constexpr size_t kSmallestPart = size_t{1} << 20;

// Where part `part` of `parts` of the `size` bytes at `into` begins.
size_t partStart(const uint8_t* into, size_t size, size_t part, size_t parts) {
    // Parts numbered from `parts` up begin and end at `size`, so helpers a small frame has no use
    // for get an empty range.
    if (part == 0 || part >= parts) {
        return part == 0 ? 0 : size;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(into);
    // The address is rounded up, not the offset, as the buffer itself may start inside a page.
    // With base 0x1010 and 2 MiB in 2 parts, part 1 aims at 0x101010, moves to 0x102000 and so
    // begins at offset 0x100FF0.
    const uintptr_t even = base + size / parts * part;
    return std::min<size_t>(((even + kPage - 1) & ~(kPage - 1)) - base, size);
}

[[noreturn]] void failRead(int error) {
    throw HostError(std::string("cannot read frames from standard input: ") + std::strerror(error));
}

}  // namespace

std::optional<FrameSize> parseFrameSize(const std::string& text) {
    const size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 == text.size() ||
        text.find_first_not_of("0123456789x") != std::string::npos ||
        text.find('x', x + 1) != std::string::npos) {
        return std::nullopt;
    }
    // At most seven digits a side keeps strtol far from overflow.
    if (x > 7 || text.size() - x - 1 > 7) {
        return std::nullopt;
    }
    const long width = std::strtol(text.substr(0, x).c_str(), nullptr, 10);
    const long height = std::strtol(text.substr(x + 1).c_str(), nullptr, 10);
    if (width < 1 || height < 1 || width > 1 << 20 || height > 1 << 20) {
        return std::nullopt;
    }
    return FrameSize{static_cast<int>(width), static_cast<int>(height)};
}

void widenPipe(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return;
    }
    // From what root may ask down to the usual limit for everyone else.
    for (int size = 1 << 24; size >= 1 << 20; size /= 2) {
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) {
            return;
        }
    }
}

size_t readFrame(int fd, uint8_t* into, size_t size, const std::atomic<bool>& stop) {
    size_t got = 0;
    while (got < size && !stop.load()) {
        pollfd ready{fd, POLLIN, 0};
        // Only a timeout goes round again to look at `stop`. A writer hanging up also ends the
        // poll, and the read then returns 0.
        if (poll(&ready, 1, 100) == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failRead(errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

bool isRegularFile(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

FileFrameReader::FileFrameReader(int fd, unsigned threads)
    : fd_(fd), offset_(lseek(fd, 0, SEEK_CUR)), parts_(std::max(threads, 1U)) {
    // lseek gives -1 on failure, which would be a bad position for pread.
    offset_ = std::max<off_t>(offset_, 0);
    helpers_.reserve(parts_.size() - 1);
    try {
        for (size_t part = 1; part < parts_.size(); ++part) {
            // A helper leaves parts_ alone until the first round, so the resize below cannot
            // disturb those already running.
            helpers_.emplace_back([this, part] { help(part); });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: the frames in fewer parts.
        parts_.resize(helpers_.size() + 1);
    }
}

FileFrameReader::~FileFrameReader() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) {
        helper.join();
    }
}

void FileFrameReader::help(size_t part) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing round numbers instead of waiting for a bare notification means a helper
            // that gets here late still finds its round.
            start_.wait(lock, [&] { return quit_ || round_ != seen; });
            if (quit_) {
                return;
            }
            seen = round_;
        }
        // Needs no lock: the ranges do not overlap, and read() changes into_, offset_ and parts_
        // only while no helper is pending.
        readPart(parts_[part]);
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            last = --pending_ == 0;
        }
        if (last) {
            done_.notify_one();
        }
    }
}

void FileFrameReader::readPart(Part& part) const {
    while (part.begin + part.got < part.end) {
        const size_t at = part.begin + part.got;
        const ssize_t n = pread(fd_, into_ + at, part.end - at, offset_ + static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept for read() to report, since an exception leaving a helper thread would end the
            // process.
            part.error = errno;
            return;
        }
        if (n == 0) {
            return;
        }
        part.got += static_cast<size_t>(n);
    }
}

size_t FileFrameReader::read(uint8_t* into, size_t size, const std::atomic<bool>& stop) {
    if (stop.load()) {
        return 0;
    }
    // A 1920x1080 frame is 8294400 bytes, which makes 7 parts even if 16 threads are there.
    const size_t used = std::clamp<size_t>(size / kSmallestPart, 1, parts_.size());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        into_ = into;
        for (size_t p = 0; p < parts_.size(); ++p) {
            parts_[p] =
                Part{partStart(into, size, p, used), partStart(into, size, p + 1, used), 0, 0};
        }
        if (used > 1) {
            // Counts the helpers with empty parts too, because every one wakes and counts itself
            // off.
            pending_ = parts_.size() - 1;
            ++round_;
        }
    }
    if (used > 1) {
        start_.notify_all();
    }
    readPart(parts_[0]);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }
    // As one read after another would: up to the end of the file, and an
    // error only where the file goes on.
    size_t got = 0;
    for (const Part& part : parts_) {
        if (part.error != 0) {
            failRead(part.error);
        }
        got += part.got;
        // A short part marks the end of the file, so whatever later parts hold is not counted.
        if (part.begin + part.got < part.end) {
            break;
        }
    }
    offset_ += static_cast<off_t>(got);
    // pread does not move the descriptor's own offset.
    lseek(fd_, offset_, SEEK_SET);
    return got;
}

bool writeFrame(int fd, const uint8_t* bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            return false;
        }
        if (n < 0 && errno == EBADF && fd == STDOUT_FILENO && standardOutputClosed()) {
            throw HostError("cannot write frames to standard output: " + closedAtStart());
        }
        // A write of 0 bytes sets no errno and would loop forever, so it is reported as a full
        // device.
        if (n <= 0) {
            throw HostError(std::string("cannot write frames to standard output: ") +
                            std::strerror(n < 0 ? errno : ENOSPC));
        }
        written += static_cast<size_t>(n);
    }
    return true;
}
