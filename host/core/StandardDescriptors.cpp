/*
 * Fills closed standard descriptors with /dev/null and remembers whether stdout was among them,
 * for the code that later reports a failed write.
 */
#include "StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ProgramName.h"

namespace {
bool stdoutWasClosed = false;
}  // namespace

bool guardStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Read-only: a write through it fails with EBADF, as it would have.
        const int standIn = ::open("/dev/null", O_RDONLY);
        if (standIn >= 0 && standIn != fd) {
            dup2(standIn, fd);
            ::close(standIn);
        }
        stdoutWasClosed = stdoutWasClosed || fd == STDOUT_FILENO;
    }
    return stdoutWasClosed;
}

bool standardOutputClosed() { return stdoutWasClosed; }

std::string closedAtStart() {
    const char* program = programName();
    return std::string("it was closed when ") + (program != nullptr ? program : "this program") +
           " started";
}
