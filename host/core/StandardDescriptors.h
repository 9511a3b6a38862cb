#ifndef HOST_STANDARD_DESCRIPTORS_H
#define HOST_STANDARD_DESCRIPTORS_H

#include <string>

// Once, at start-up, before anything else opens a descriptor: a standard
// descriptor that is closed gets a stand-in, so that no file or pipe of the
// host's takes its number. A closed stdout or stderr gets one that refuses
// every write (with EBADF), so that writing there is an error to report,
// not data sent somewhere else. Returns whether stdout was closed.
bool guardStandardDescriptors();

// Whether stdout was closed when the host started.
bool standardOutputClosed();

// Why a write to that stdout fails: "it was closed when filter-host
// started", with the program's name (ProgramName.h).
std::string closedAtStart();

#endif  // HOST_STANDARD_DESCRIPTORS_H
