#ifndef HOST_FILE_OUTPUT_H
#define HOST_FILE_OUTPUT_H

#include <cstddef>
#include <string>

// Files the host writes lose nothing: an output is whole or not there, an
// existing one keeps its mode and stays reachable through its symlinks, and
// nothing is left behind when the host is interrupted.

// The file that writing `path` changes: `path`, or where its symlinks lead
// (the last target need not exist yet).
std::string resolveOutputPath(const std::string& path);

// Throws HostError unless `path` could be written now: its folder exists and
// is writable, and `path` is not a folder. Cheap, so a bad output is refused
// before any decoding or GL work.
void checkWritable(const std::string& path);

// Whether `a` and `b` name the same existing file, through links and all.
bool sameFile(const std::string& a, const std::string& b);

// An output being written: the bytes go to a temporary file in the folder of
// the output, renamed onto the output by commit(), so that it holds either
// what it held before or all of the new bytes, never a part. A symlink is
// written through: its target changes and the link stays. An existing output
// keeps its mode; a new one gets the mode an ordinary new file would. Not
// committed, the temporary file is removed. "-" writes straight to stdout.
// Every failure throws HostError naming the output and the reason.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* bytes, size_t size);
    void commit();

private:
    void abandon();

    std::string path_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;
    bool done_ = false;
};

// An OutputFile with these bytes, committed.
void writeFileReplacing(const std::string& path, const void* bytes, size_t size);

// Removes a temporary file that is being written when SIGINT, SIGTERM or
// SIGHUP arrives, then lets the signal end the process. Once, at start-up.
void installTemporaryFileCleanup();

#endif  // HOST_FILE_OUTPUT_H
