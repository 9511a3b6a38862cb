/*
 * Sorts an output path into one of three ways of writing it: through a descriptor already open, in
 * place, or by replacing a whole file. Links are followed one at a time, and each step is first
 * tested for being one of this process's own descriptors, because the links under /proc must not
 * be read as file names. The yes-or-no questions at the end rest on the same sorting and turn its
 * HostError into a plain no.
 */
#include "OutputPaths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HostError.h"

namespace outputs {

namespace {

// Nine digits at most, so that atoi's result always fits an int; ten could overflow it.
bool isNumber(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor that `path` names when it is an entry of this process's own
// /proc/PID/fd (or a thread's), whatever the links to it: /dev/stdout,
// /dev/fd/N, /proc/self/fd/N. -1 otherwise. Their links lead to "pipe:[N]"
// and the like, or to a file that must be written where the descriptor
// stands, so they are never followed.
int ownDescriptorNamed(const std::string& path) {
    const std::string name = baseNameOf(path);
    if (!isNumber(name)) {
        return -1;
    }
    char real[PATH_MAX];
    if (realpath(folderOf(path).c_str(), real) == nullptr) {
        return -1;
    }
    const std::string folder = real;
    const std::string self = "/proc/" + std::to_string(getpid());
    const std::string task = self + "/task/";
    // For process 42, "/proc/42/task/43/fd" is 19 characters and the prefix 14, which leaves 19 -
    // 3 - 14 = 2 characters, "43". The size test comes first so that this count cannot wrap below
    // zero.
    const bool own = folder == self + "/fd" ||
                     (folder.rfind(task, 0) == 0 && folder.size() > task.size() + 3 &&
                      folder.compare(folder.size() - 3, 3, "/fd") == 0 &&
                      isNumber(folder.substr(task.size(), folder.size() - 3 - task.size())));
    return own ? std::atoi(name.c_str()) : -1;
}

}  // namespace

// "a.png" gives ".", "/a.png" gives "/" and "x/a.png" gives "x", so the result can always be
// handed to stat or realpath.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string cannotWrite(const std::string& path, int error) {
    return "cannot write " + path + ": " + std::strerror(error);
}

std::string notASocket(const std::string& path) {
    return "cannot write " + path + ": it is a socket, which cannot be opened as a file";
}

// Sets `descriptor` to -1 unless the chain reaches one of the process's own. /dev/stdout, for
// instance, is no number itself but commonly links to /proc/self/fd/1, where the walk stops with
// 1. A name that does not exist is returned as it stands, so a dangling link yields its missing
// target.
std::string followLinks(const std::string& path, int* descriptor) {
    std::string resolved = path;
    for (int hop = 0; hop < 40; ++hop) {
        *descriptor = ownDescriptorNamed(resolved);
        struct stat status {};
        if (*descriptor >= 0 || lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return resolved;
        }
        std::vector<char> target(PATH_MAX + 1, '\0');
        const ssize_t length = readlink(resolved.c_str(), target.data(), PATH_MAX);
        if (length <= 0) {
            return resolved;
        }
        // readlink adds no terminator, so the length it returned bounds the text.
        const std::string link(target.data(), static_cast<size_t>(length));
        // A relative target counts from the link's own folder: `a/link` pointing to `b.png`
        // becomes `a/b.png`.
        resolved = link[0] == '/' ? link : folderOf(resolved).append("/").append(link);
    }
    throw HostError(cannotWrite(path, ELOOP));
}

OutputTarget describeOutput(const std::string& path) {
    if (path == "-") {
        return {OutputFile::Kind::Descriptor, STDOUT_FILENO, path};
    }
    int descriptor = -1;
    std::string resolved = followLinks(path, &descriptor);
    if (descriptor >= 0) {
        // The name only gave a number: fcntl fails if that descriptor is not open, and the access
        // mode rules out one open for reading only.
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            throw HostError(cannotWrite(path, EBADF));
        }
        return {OutputFile::Kind::Descriptor, descriptor, path};
    }
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            throw HostError(cannotWrite(path, EISDIR));
        }
        if (!S_ISREG(status.st_mode)) {
            return {OutputFile::Kind::InPlace, -1, path};
        }
    }
    // A regular file, or a path stat could not look up. The resolved name is passed on, so that
    // the link's target is replaced and the link itself stays.
    return {OutputFile::Kind::Replaced, -1, resolved};
}

}  // namespace outputs

using outputs::describeOutput;
using outputs::OutputTarget;

std::string resolveOutputPath(const std::string& path) {
    int descriptor = -1;
    return outputs::followLinks(path, &descriptor);
}

// True for "-" and for any path that leads to descriptor 1, provided it is open for writing.
bool isStandardOutput(const std::string& path) {
    try {
        const OutputTarget target = describeOutput(path);
        return target.kind == OutputFile::Kind::Descriptor && target.descriptor == STDOUT_FILENO;
    } catch (const HostError&) {
        return false;
    }
}

// True for a file still to be created as well.
bool isReplacedWhole(const std::string& path) {
    try {
        return describeOutput(path).kind == OutputFile::Kind::Replaced;
    } catch (const HostError&) {
        return false;
    }
}
