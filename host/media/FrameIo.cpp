#include "FrameIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "HostError.h"
#include "StandardDescriptors.h"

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
        if (poll(&ready, 1, 100) == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw HostError(std::string("cannot read frames from standard input: ") +
                            std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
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
        if (n <= 0) {
            throw HostError(std::string("cannot write frames to standard output: ") +
                            std::strerror(n < 0 ? errno : ENOSPC));
        }
        written += static_cast<size_t>(n);
    }
    return true;
}
