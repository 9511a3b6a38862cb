#ifndef HOST_FILE_OUTPUT_H
#define HOST_FILE_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

// Files the host writes lose nothing: an ordinary output is whole or not
// there, an existing one keeps its mode and owner and stays reachable
// through its symlinks, nothing is left behind when the host is interrupted,
// and what is not an ordinary file (a device, a FIFO, the host's own
// standard output by any of its names) is written as it is, never replaced.

// The file that writing `path` changes: `path`, or where its symlinks lead
// (the last target need not exist yet).
std::string resolveOutputPath(const std::string& path);

// Throws HostError unless `path` could be written now: an existing device or
// FIFO that may be written, a descriptor of the host's open for writing
// (/dev/stdout, /dev/fd/N), or else an ordinary file or new name whose
// folder exists and is writable. Cheap and opens nothing, so a bad output is
// refused before any decoding or GL work.
void checkWritable(const std::string& path);

// Whether `a` and `b` name the same existing file, through links and all.
bool sameFile(const std::string& a, const std::string& b);

// Whether writing `path` writes the host's standard output ("-",
// /dev/stdout, /dev/fd/1 ...), which then holds nothing but the output.
bool isStandardOutput(const std::string& path);

// Whether `path` is an ordinary file or a new name, which OutputFile writes
// through a temporary file: what is written there is never seen half done,
// whatever fails on the way.
bool isReplacedWhole(const std::string& path);

// Throws HostError, naming both, when writing the outputs would change a
// file the run still needs: `outputs[i]` is written from `inputs[i]`, and
// an output that is, after links and folder links, any other input or the
// same file as another output is refused; an output that is its own input
// only without `overwriteInput` (Limit::InputAsOutput). Names that do not exist yet are compared
// by the real path of their folder. Devices, FIFOs, sockets and standard
// output are no pictures that would be lost, and a character device (such
// as /dev/null) takes any number of outputs. "-" is skipped.
void checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, bool overwriteInput);

// An output being written. An ordinary file (or a new name): the bytes go to
// a temporary file in the folder of the output, renamed onto the output by
// commit(), so that it holds either what it held before or all of the new
// bytes, never a part. Where the file system has them, the temporary file
// has no name until commit() (O_TMPFILE), so that even a SIGKILL leaves
// nothing behind; elsewhere it is a hidden one that the signals' cleanup
// removes. A symlink is written through: its target changes and
// the link stays. An existing output keeps its mode, and its owner and group
// where the host may set them (root must); a new one gets the mode an
// ordinary new file would. Not committed, the temporary file is removed.
// A device, FIFO or socket (after links) is opened and written in place; a
// FIFO waits for its reader. "-" and the names of the host's own open
// descriptors write straight to that descriptor. Every failure throws
// HostError naming the output and the reason.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* bytes, size_t size);
    // Moves where the next write goes, as lseek(2) does; -1 where the output
    // cannot seek (a pipe, a FIFO, a terminal), which a muxer must know.
    long long seek(long long offset, int whence);
    void commit();

    // How a path is written: straight to a descriptor of the host's, into
    // an existing device or FIFO, or through a temporary file and a rename.
    enum class Kind { Descriptor, InPlace, Replaced };

private:
    void openInPlace();
    void openReplacing();
    void keepOwnerAndMode();
    int renameNamed();
    int linkUnnamed();
    void abandon();

    std::string path_;
    Kind kind_ = Kind::Replaced;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;
    bool unnamed_ = false;  // an O_TMPFILE, which temporary_ only names at commit
    bool done_ = false;
};

// An OutputFile with these bytes, committed.
void writeFileReplacing(const std::string& path, const void* bytes, size_t size);

// Removes every temporary file being written when SIGINT, SIGTERM or SIGHUP
// arrives, in whichever thread, then lets the signal end the process. A
// signal the host was started with ignored (nohup) stays ignored. Once, at
// start-up, before any thread is started.
void installTemporaryFileCleanup();

// For a child right after fork() (installTemporaryFileCleanup also has it
// run in every child of fork()): SIGINT, SIGTERM and SIGHUP get back the
// dispositions the process started with (the default, unless it was started
// with one ignored), the signal mask is emptied, and the parent's temporary
// files are forgotten, so that a signal ends the child as it would any
// process and the child never removes a file of the parent's. A child of a
// multithreaded parent may have been forked while another thread held the
// cleanup's lock; this releases it. Async-signal-safe.
void resetSignalsAfterFork();

#endif  // HOST_FILE_OUTPUT_H
