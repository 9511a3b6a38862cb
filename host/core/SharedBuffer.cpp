#include "Worker.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "HostError.h"
#include "ProgramName.h"

namespace {

std::atomic<uint64_t> nextBufferId{1};

}  // namespace

SharedBuffer::SharedBuffer(size_t size) : size_(std::max<size_t>(size, 1)) {
    // Named for whoever reads /proc/PID/maps: "filter-host-frames".
    const char* program = programName();
    const std::string name = std::string(program != nullptr ? program : "host") + "-frames";
    fd_ = static_cast<int>(syscall(SYS_memfd_create, name.c_str(), MFD_CLOEXEC));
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
