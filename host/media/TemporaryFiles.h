#ifndef HOST_TEMPORARY_FILES_H
#define HOST_TEMPORARY_FILES_H

#include <string>

// Internal to the media's output files: the temporary files OutputFile
// writes through (FileOutput.cpp), written down for the cleanup that
// removes them on SIGINT, SIGTERM or SIGHUP (installTemporaryFileCleanup,
// FileOutput.h). Making, renaming or removing one and writing its name down
// or crossing it out happen together, under one lock that the signal's
// handler takes too: no signal finds a file made and not written down, nor
// written down and already renamed onto its output.
namespace outputs {

// As many at once as the most workers a command takes (kMaxWorkers).
constexpr int kTemporarySlots = 64;

struct TemporaryFile {
    int fd = -1;  // -1: not made, for one of the two reasons below
    int slot = -1;
    bool slotsTaken = false;  // every slot is taken
    int error = 0;            // else mkostemp's errno
};

// Makes the file `pathTemplate` names (mkostemp's: its last six characters
// XXXXXX, which become the name made) and writes its name down.
// `pathTemplate` is at most PATH_MAX long.
TemporaryFile createTemporaryFile(std::string& pathTemplate);

// Renames `temporary`, written down in `slot`, onto `target` and crosses it
// out. Returns 0, or rename's errno with the name still written down.
int renameTemporaryFile(int slot, const std::string& temporary, const std::string& target);

// Removes `temporary` and crosses out its slot, if it has one (>= 0).
void removeTemporaryFile(int slot, const std::string& temporary);

// Gives the unnamed file that `fd` holds (open(2)'s O_TMPFILE, or an O_PATH
// descriptor of one) the name `pathTemplate` makes (its XXXXXX replaced),
// through /proc/self/fd, and renames that over `target`: the name exists only
// for these two calls, under the lock, so the handler finds it either still
// unnamed or already the output. A failed rename removes the name again.
// Returns 0, or linkat's or rename's errno.
int linkTemporaryFile(int fd, const std::string& pathTemplate, const std::string& target);

}  // namespace outputs

// A command's last word when SIGINT, SIGTERM or SIGHUP ends it ("interrupted:
// 77 of 220 pictures written"): called by the cleanup's handler once the
// temporary files are gone, before the signal ends the process. It runs in
// the handler, so it may do only what is async-signal-safe (read atomics,
// format into a buffer of its own, write(2)). Null, the default, says
// nothing; a command sets it for the time its long work runs.
using InterruptionNote = void (*)();
void setInterruptionNote(InterruptionNote note);

#endif  // HOST_TEMPORARY_FILES_H
