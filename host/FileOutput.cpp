#include "FileOutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HostError.h"

void writeFileReplacing(const std::string& path, const void* bytes, size_t size) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        throw HostError("cannot write " + path + ": " + std::strerror(errno));
    }
    const auto* data = static_cast<const char*>(bytes);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw HostError("cannot write " + path + ": " + std::strerror(error));
        }
        written += static_cast<size_t>(n);
    }
    // mkstemp creates the file for its owner only; give it the mode an
    // ordinary new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw HostError("cannot write " + path + ": " + std::strerror(error));
    }
}
