// Whether outputs can be written, and written without losing a file the
// run still needs: checked before any decoding or GL work.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FileOutput.h"
#include "HostError.h"
#include "OutputPaths.h"

using outputs::baseNameOf;
using outputs::cannotWrite;
using outputs::folderOf;

namespace {

// What checkOutputsApart compares: an existing file by its device and inode,
// a name that does not exist yet by the real path of its folder.
struct FileIdentity {
    std::string key;  // empty: nothing to compare
    // True for a regular file and also for a name that does not exist yet; inputs and outputs are
    // matched with each other only when both have it set.
    bool ordinary = false;
    bool characterDevice = false;
};

// Throws when the links of `path` do not end, as followLinks does. Standard output and this
// process's own descriptors get an empty key, so they never clash with anything.
FileIdentity identify(const std::string& path) {
    if (path == "-") {
        return {};
    }
    int descriptor = -1;
    const std::string resolved = outputs::followLinks(path, &descriptor);
    struct stat status {};
    if (descriptor >= 0) {
        return {};
    }
    // stat follows links, so a link and its target, or two hard links to one file, get the same
    // key.
    if (stat(path.c_str(), &status) == 0) {
        return {std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino),
                S_ISREG(status.st_mode), S_ISCHR(status.st_mode)};
    }
    char real[PATH_MAX];
    if (realpath(folderOf(resolved).c_str(), real) == nullptr) {
        return {};
    }
    // With nothing there yet, `a/../out.png` and `out.png` both become "new:", the real folder and
    // "/out.png". The prefix keeps such keys apart from the device and inode ones, which start
    // with a digit.
    return {std::string("new:") + real + "/" + baseNameOf(resolved), true, false};
}

}  // namespace

// Returns quietly when the output looks writable and throws HostError otherwise; describeOutput
// has already refused folders and descriptors not open for writing.
void checkWritable(const std::string& path) {
    const outputs::OutputTarget target = outputs::describeOutput(path);
    if (target.kind == OutputFile::Kind::Descriptor) {
        return;
    }
    struct stat status {};
    if (target.kind == OutputFile::Kind::InPlace) {
        if (stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
            throw HostError(outputs::notASocket(path));
        }
        if (access(path.c_str(), W_OK) != 0) {
            throw HostError(cannotWrite(path, errno));
        }
        return;
    }
    // A replaced file needs a folder that takes new entries, so the folder's permissions are
    // tested and not the file's own. Links were followed first: it is the target's folder that
    // counts.
    const std::string folder = folderOf(target.file);
    if (stat(folder.c_str(), &status) != 0) {
        throw HostError(cannotWrite(path, errno) + " (folder " + folder + ")");
    }
    if (!S_ISDIR(status.st_mode)) {
        throw HostError(cannotWrite(path, ENOTDIR) + " (" + folder + ")");
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        throw HostError(cannotWrite(path, errno) + " (folder " + folder + ")");
    }
}

// False when either path cannot be looked up, so two spellings of one missing file do not count as
// the same.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Output i belongs to input i. The inputs are all recorded first, so that an output is also
// checked against inputs that come later in the batch.
void checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, bool overwriteInput) {
    // Maps rather than every pair with every other: a batch may be long.
    std::map<std::string, std::vector<size_t>> inputsAt;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const FileIdentity input = identify(inputs[i]);
        if (!input.key.empty() && input.ordinary) {
            inputsAt[input.key].push_back(i);
        }
    }
    std::map<std::string, size_t> outputsAt;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FileIdentity output = identify(outputs[i]);
        if (output.key.empty()) {
            continue;
        }
        const auto read = inputsAt.find(output.key);
        if (output.ordinary && read != inputsAt.end()) {
            for (const size_t j : read->second) {
                // With inputs a.png and b.png, an output 0 that is b.png finds j = 1 and is
                // refused, even when `overwriteInput` is set: that flag only lets an output
                // replace its own input.
                if (j != i) {
                    throw HostError("cannot write " + outputs[i] + ": it is " + inputs[j] +
                                    ", another input of the batch, which would be lost");
                }
            }
            if (!overwriteInput) {
                throw HostError("cannot write " + outputs[i] + ": it is the input " + inputs.at(i) +
                                    ", which would be lost",
                                Limit::InputAsOutput);
            }
        }
        // Several outputs may share a character device such as /dev/null, as nothing there is
        // overwritten.
        if (output.characterDevice) {
            continue;
        }
        // emplace keeps the earlier entry on a duplicate key, so `other` leads to the output that
        // claimed the file first.
        const auto [other, added] = outputsAt.emplace(output.key, i);
        if (!added) {
            throw HostError("cannot write " + outputs[i] + ": it is the same file as " +
                            outputs[other->second] + ", the output of " + inputs.at(other->second));
        }
    }
}
