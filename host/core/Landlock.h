#ifndef HOST_LANDLOCK_H
#define HOST_LANDLOCK_H

#include <string>

#include "Sandbox.h"

// Internal to the sandbox (Sandbox.cpp): the file-system part. Restricts
// this process to what `rules` and the GL driver need and returns the
// Landlock ABI version enforced, or 0 with `why` saying what the kernel
// lacks ("not in this kernel", "disabled at boot").
int restrictFiles(const SandboxRules& rules, std::string* why);

#endif  // HOST_LANDLOCK_H
