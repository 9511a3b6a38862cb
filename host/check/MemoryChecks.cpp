// What Create and Destroy leave behind on the heap, over many pairs.
#include <malloc.h>

#include <cstddef>
#include <string>

#include "AllocationCount.h"
#include "CheckHelpers.h"

// Sanitizer runtimes bring an allocator of their own, which the C library's
// statistics do not see; they tell their own figure instead.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace checks {

namespace {

// Bytes the process has taken from its allocator and not given back.
size_t allocatedBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

std::string checkDestroyFrees(CheckContext& context) {
    const PluginLibrary& library = context.library();
    context.session();
    constexpr int kWarmUp = 16;
    constexpr int kPairs = 1000;
    // A table alone is 120 bytes; anything left behind by every pair adds up
    // far beyond this slack for the allocator's own bookkeeping.
    constexpr size_t kSlackPerPair = 8;
    const auto pairs = [&library](int n) {
        for (int i = 0; i < n; ++i) {
            FilterPluginTable* table = nullptr;
            {
                const PluginStep step("Create()");
                table = library.create()();
            }
            if (table == nullptr) {
                throw CheckSkip{"Create returned no table (see check 'create')"};
            }
            const PluginStep step("Destroy(table)");
            library.destroy()(table);
        }
    };
    pairs(kWarmUp);
    std::string figures;
    long long growth = 0;
    if (allocationsCounted()) {
        // This thread's own blocks: the GL driver's threads cannot move it.
        startCountingAllocations();
        pairs(kPairs);
        growth = stopCountingAllocations();
        figures = "over " + std::to_string(kPairs) + " Create/Destroy pairs this thread kept " +
                  std::to_string(growth) + " bytes";
    } else {
        const size_t before = allocatedBytes();
        pairs(kPairs);
        const size_t after = allocatedBytes();
        growth = static_cast<long long>(after) - static_cast<long long>(before);
        figures = "over " + std::to_string(kPairs) + " Create/Destroy pairs the heap went from " +
                  std::to_string(before) + " to " + std::to_string(after) + " bytes";
    }
    if (growth > static_cast<long long>(kSlackPerPair) * kPairs) {
        fail(figures + " (" + std::to_string(growth / kPairs) +
             " bytes a pair kept), expected it back where it was");
    }
    return figures;
}

}  // namespace checks
