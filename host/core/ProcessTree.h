#ifndef HOST_PROCESS_TREE_H
#define HOST_PROCESS_TREE_H

#include <string>

// Nothing a plug-in starts outlives the command: a process it forks, gives a
// session of its own and leaves behind comes to this process rather than to
// init, and is stopped at the end.

// Makes this process the reaper of whatever its children leave behind;
// says why not ("" when it is) where the kernel, or an emulator, refuses.
std::string becomeChildReaper();

// Kills and reaps every child of this process, and what those leave
// behind in turn. For the end of a command, once its workers are gone:
// any child left then is one a plug-in started.
void stopLeftoverProcesses();

#endif  // HOST_PROCESS_TREE_H
