#ifndef HOST_CHECK_ALLOCATION_COUNT_H
#define HOST_CHECK_ALLOCATION_COUNT_H

#include <cstddef>

// The bytes the calling thread takes from the C library's allocator and
// gives back between startCountingAllocations and stopCountingAllocations:
// what a plug-in's Create keeps after its Destroy, which no other thread's
// allocations can move (the GL driver's threads allocate whenever they
// like). Only filter-host carries the counting allocator; elsewhere, and
// under a sanitizer, which brings an allocator of its own,
// allocationsCounted() is false.
bool allocationsCounted();

// Starts counting on this thread from zero.
void startCountingAllocations();

// Stops counting and returns the bytes taken less the bytes given back on
// this thread since the start.
long long stopCountingAllocations();

#endif  // HOST_CHECK_ALLOCATION_COUNT_H
