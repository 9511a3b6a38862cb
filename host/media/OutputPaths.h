#ifndef HOST_OUTPUT_PATHS_H
#define HOST_OUTPUT_PATHS_H

#include <string>

#include "FileOutput.h"

// Internal to the media's output files (FileOutput.cpp, OutputChecks.cpp):
// what a path names when it is written, and the words for why it cannot be.
namespace outputs {

std::string folderOf(const std::string& path);
std::string baseNameOf(const std::string& path);

// "cannot write PATH: " and the reason for `error`, an errno.
std::string cannotWrite(const std::string& path, int error);
std::string notASocket(const std::string& path);

// `path` with its links followed one by one, as the kernel does: a bounded
// number, each relative to the folder of the link that names it. Stops at a
// name of one of the host's own descriptors, whose number goes to
// `descriptor` (-1 for none). Throws HostError past the kernel's bound.
std::string followLinks(const std::string& path, int* descriptor);

struct OutputTarget {
    OutputFile::Kind kind;
    int descriptor;
    std::string file;  // a Replaced output's file after its links
};

// How `path` would be written. Throws HostError for a folder, or a
// descriptor of the host's that is not open for writing.
OutputTarget describeOutput(const std::string& path);

}  // namespace outputs

#endif  // HOST_OUTPUT_PATHS_H
