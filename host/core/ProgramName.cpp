#include "ProgramName.h"

#include <atomic>

namespace {

// A plain pointer, published atomically, for the signal handler.
std::atomic<const char*> told{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler reads it");

}  // namespace

void setProgramName(const char* name) { told.store(name); }

const char* programName() { return told.load(); }
