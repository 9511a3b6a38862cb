// Reading a picture file in steps, and the part of it past what is held.
#include "BoundedReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HostError.h"

BoundedReader::BoundedReader(const std::string& path)
    : path_(path),
      standardInput_(path == "-"),
      fd_(standardInput_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
        throw HostError("cannot read image " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
        close();
        throw HostError("cannot read image " + path + ": " + std::strerror(EISDIR));
    }
    if (S_ISREG(status.st_mode)) {
        regularSize_ = static_cast<uint64_t>(status.st_size);
    }
}

BoundedReader::~BoundedReader() { close(); }

bool BoundedReader::fill(size_t size) {
    // Room for all of it at once, as address space: grown step by step,
    // the last copy would hold half as much again as the bound. A file
    // of known size needs no more than it holds.
    const size_t room =
        regularSize_ > 0 ? static_cast<size_t>(std::min<uint64_t>(size, regularSize_ + 1)) : size;
    if (bytes_.capacity() < room) {
        bytes_.reserve(room);
    }
    while (bytes_.size() < size && !ended_) {
        const size_t had = bytes_.size();
        bytes_.resize(std::min(size, had + kStep));
        const ssize_t n = ::read(fd_, bytes_.data() + had, bytes_.size() - had);
        const int error = errno;
        bytes_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && error == EINTR) {
            continue;
        }
        if (n < 0) {
            throw HostError("cannot read image " + path_ + ": " + std::strerror(error));
        }
        ended_ = n == 0;
    }
    return bytes_.size() >= size;
}

std::shared_ptr<const FileTail> BoundedReader::tail(uint64_t limit) {
    const int fd = standardInput_ ? -1 : fd_;
    fd_ = -1;
    return fd < 0 ? nullptr : std::make_shared<const FileTail>(fd, limit);
}

void BoundedReader::close() {
    if (!standardInput_ && fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

FileTail::~FileTail() { ::close(fd_); }

long FileTail::read(uint64_t offset, uint8_t* out, size_t size) const {
    if (offset >= limit_) {
        return 0;
    }
    const size_t allowed = static_cast<size_t>(std::min<uint64_t>(size, limit_ - offset));
    for (;;) {
        const ssize_t n = ::pread(fd_, out, allowed, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}
