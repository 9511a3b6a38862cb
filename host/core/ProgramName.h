#ifndef HOST_PROGRAM_NAME_H
#define HOST_PROGRAM_NAME_H

// The name of the front end the core runs in, such as "filter-host", as its
// lines to the user start. The core and the media name it where they speak
// of the process itself: the line the crash report writes from its signal
// handler, and an output that was closed when the program started. Each
// front end tells it once, at start-up, before any thread.

// `name` must live as long as the process (a string literal will do); null
// names no program.
void setProgramName(const char* name);

// The name told, or null: read from a signal handler too.
const char* programName();

#endif  // HOST_PROGRAM_NAME_H
