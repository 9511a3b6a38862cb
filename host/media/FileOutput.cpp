#include "FileOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "HostError.h"
#include "OutputPaths.h"
#include "ProgramName.h"
#include "StandardDescriptors.h"
#include "TemporaryFiles.h"

using outputs::cannotWrite;

namespace {

// The mask new files get. umask() sets it as it reads it, which would give
// a file another thread creates meanwhile the wrong mode.
mode_t creationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void writeAll(int fd, const void* bytes, size_t size, const std::string& path) {
    const auto* data = static_cast<const char*>(bytes);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EBADF && fd == STDOUT_FILENO && standardOutputClosed()) {
            throw HostError("cannot write " + path + ": " + closedAtStart());
        }
        if (n <= 0) {
            throw HostError(cannotWrite(path, n < 0 ? errno : ENOSPC));
        }
        written += static_cast<size_t>(n);
    }
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// ".filter-host-XXXXXX" for filter-host.
std::string temporaryPrefix() {
    const char* program = programName();
    return program != nullptr ? program : "output";
}

// A file without a name in `folder` (O_TMPFILE), which vanishes with the
// last descriptor of it however the host ends, a SIGKILL included; -1 where
// the file system or the kernel has none (EOPNOTSUPP; EISDIR from a kernel
// that takes the flag for O_DIRECTORY) or where /proc, through which commit
// links it, cannot reach it. Opened for the owner only, as mkostemp's are.
int openUnnamed(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat opened {};
    struct stat reached {};
    if (fstat(fd, &opened) != 0 || stat(procPath(fd).c_str(), &reached) != 0 ||
        opened.st_dev != reached.st_dev || opened.st_ino != reached.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    const outputs::OutputTarget target = outputs::describeOutput(path);
    kind_ = target.kind;
    if (kind_ == Kind::Descriptor) {
        fd_ = target.descriptor;
    } else if (kind_ == Kind::InPlace) {
        openInPlace();
    } else {
        target_ = target.file;
        openReplacing();
    }
}

void OutputFile::openInPlace() {
    // No O_CREAT or O_TRUNC: a device is written as it is, and a FIFO waits
    // for its reader here, as with any program.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd_ < 0) {
        const int error = errno;
        if (stat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
            throw HostError(outputs::notASocket(path_));
        }
        throw HostError(cannotWrite(path_, error));
    }
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
        // An ordinary file took the device's place since it was looked at:
        // it is replaced whole, as ordinary files are.
        ::close(fd_);
        fd_ = -1;
        kind_ = Kind::Replaced;
        target_ = resolveOutputPath(path_);
        openReplacing();
    }
}

void OutputFile::openReplacing() {
    // A short hidden name in the same folder: the rename stays on one file
    // system, and a long output name does not make it too long. Named for
    // the program, so that one left by a SIGKILL says whose it is.
    temporary_ = outputs::folderOf(target_) + "/." + temporaryPrefix() + "-XXXXXX";
    if (temporary_.size() > PATH_MAX) {
        throw HostError(cannotWrite(path_, ENAMETOOLONG));
    }
    fd_ = openUnnamed(outputs::folderOf(target_));
    if (fd_ >= 0) {
        unnamed_ = true;
        return;
    }
    // Whatever refused it, a named file says why the folder cannot be written,
    // in the words it always has.
    const outputs::TemporaryFile made = outputs::createTemporaryFile(temporary_);
    if (made.slotsTaken) {
        throw HostError("cannot write " + path_ + ": more outputs at once than " +
                        std::to_string(outputs::kTemporarySlots));
    }
    if (made.fd < 0) {
        throw HostError(cannotWrite(path_, made.error));
    }
    fd_ = made.fd;
    slot_ = made.slot;
}

OutputFile::~OutputFile() {
    if (!done_) {
        abandon();
    }
}

void OutputFile::abandon() {
    done_ = true;
    if (kind_ == Kind::Descriptor) {
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (kind_ == Kind::Replaced && !unnamed_) {
        outputs::removeTemporaryFile(slot_, temporary_);
        slot_ = -1;
    }
}

void OutputFile::write(const void* bytes, size_t size) {
    try {
        writeAll(fd_, bytes, size, path_ == "-" ? "standard output" : path_);
    } catch (const HostError&) {
        abandon();
        throw;
    }
}

long long OutputFile::seek(long long offset, int whence) {
    return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

void OutputFile::keepOwnerAndMode() {
    // mkstemp creates the file for its owner only: an existing output keeps
    // its own mode, a new one gets what an ordinary new file would.
    struct stat existing {};
    mode_t mode = 0666 & ~creationMask();
    if (stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
        struct stat made {};
        if (fstat(fd_, &made) == 0 &&
            (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
            fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
            // Only root may give a file away; anyone else keeps at least the
            // group when it is one of theirs, as an editor saving it would.
            if (geteuid() == 0) {
                throw HostError(cannotWrite(path_, errno) + " (cannot give it back its owner " +
                                std::to_string(existing.st_uid) + ":" +
                                std::to_string(existing.st_gid) + ")");
            }
            (void)fchown(fd_, static_cast<uid_t>(-1), existing.st_gid);
        }
    }
    // After fchown, which clears the set-user and set-group bits.
    if (fchmod(fd_, mode) != 0) {
        throw HostError(cannotWrite(path_, errno));
    }
}

void OutputFile::commit() {
    done_ = true;
    if (kind_ == Kind::Descriptor) {
        return;
    }
    if (kind_ == Kind::InPlace) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            throw HostError(cannotWrite(path_, errno));
        }
        return;
    }
    try {
        keepOwnerAndMode();
    } catch (const HostError&) {
        abandon();
        throw;
    }
    const int error = unnamed_ ? linkUnnamed() : renameNamed();
    if (error != 0) {
        abandon();
        throw HostError(cannotWrite(path_, error));
    }
}

int OutputFile::renameNamed() {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    int error = closed ? 0 : errno;
    if (closed) {
        error = outputs::renameTemporaryFile(slot_, temporary_, target_);
        slot_ = error == 0 ? -1 : slot_;
    }
    return error;
}

int OutputFile::linkUnnamed() {
    // Closed before it is linked, as a named one is before its rename, so
    // that an error only close reports (a file system that writes back
    // then) leaves the output as it was; an O_PATH descriptor keeps the
    // file meanwhile, and needs no permission the output's mode may deny.
    const int kept = ::open(procPath(fd_).c_str(), O_PATH | O_CLOEXEC);
    if (kept < 0) {
        return errno;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    int error = closed ? 0 : errno;
    if (closed) {
        error = outputs::linkTemporaryFile(kept, temporary_, target_);
    }
    ::close(kept);
    return error;
}

void writeFileReplacing(const std::string& path, const void* bytes, size_t size) {
    OutputFile file(path);
    file.write(bytes, size);
    file.commit();
}
