// Where filter-host's counting allocator is not linked (the tests, and
// builds with a sanitizer's allocator): nothing is counted.
#include "AllocationCount.h"

bool allocationsCounted() { return false; }

void startCountingAllocations() {}

long long stopCountingAllocations() { return 0; }
