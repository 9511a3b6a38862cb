// The allocator's entry points, in filter-host itself so that every library
// the process loads calls them: each passes to the C library's own, and on a
// thread that counts adds or takes off the usable size of the block.
#include "AllocationCount.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Initial-exec TLS of the executable: no allocation to reach it.
thread_local bool counting = false;
thread_local long long counted = 0;

void taken(void* block) {
    if (counting && block != nullptr) {
        counted += static_cast<long long>(malloc_usable_size(block));
    }
}

void givenBack(void* block) {
    if (counting && block != nullptr) {
        counted -= static_cast<long long>(malloc_usable_size(block));
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    taken(block);
    return block;
}

void* calloc(size_t nmemb, size_t size) {
    void* block = __libc_calloc(nmemb, size);
    taken(block);
    return block;
}

void* realloc(void* ptr, size_t size) {
    givenBack(ptr);
    void* moved = __libc_realloc(ptr, size);
    // A failed realloc keeps the old block.
    taken(moved != nullptr || size == 0 ? moved : ptr);
    return moved;
}

void free(void* ptr) {
    givenBack(ptr);
    __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    taken(block);
    return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** memptr, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* block = memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *memptr = block;
    return 0;
}

void* valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(size_t size) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"

bool allocationsCounted() { return true; }

void startCountingAllocations() {
    counted = 0;
    counting = true;
}

long long stopCountingAllocations() {
    counting = false;
    return counted;
}
