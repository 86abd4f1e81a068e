// The allocation hook: this program's own malloc family, which counts and then calls glibc's.
#include "AllocHook.h"

#include <stdatomic.h>

#ifdef FR_BENCH_ALLOC_HOOK

// Defines malloc, calloc, realloc and free for the whole process: each updates the counters while
// Counting is set, then passes its arguments to glibc's __libc_ entry point. Calling malloc here
// instead would come back to the hook, and for the same reason the counting code must not
// allocate. StartAllocCount and StopAllocCount bracket the measured stretch. Without
// FR_BENCH_ALLOC_HOOK, stubs take their place and report zeros.
extern void* __libc_malloc(size_t Size);
extern void* __libc_calloc(size_t Count, size_t Size);
extern void* __libc_realloc(void* Block, size_t Size);
extern void __libc_free(void* Block);

static atomic_int Counting;
static size_t Watched;
static atomic_size_t Allocations, SizedAllocations, Frees, Reallocations;

// Runs before the allocator answers, so a request that fails is counted too.
static void CountAllocation(size_t Size) {
    if (!atomic_load_explicit(&Counting, memory_order_relaxed))
        return;
    atomic_fetch_add_explicit(&Allocations, 1, memory_order_relaxed);
    if (Size == Watched)
        atomic_fetch_add_explicit(&SizedAllocations, 1, memory_order_relaxed);
}

void* malloc(size_t Size) {
    CountAllocation(Size);
    return __libc_malloc(Size);
}

void* calloc(size_t Count, size_t Size) {
    CountAllocation(Count * Size);
    return __libc_calloc(Count, Size);
}

// A live block counts only as a reallocation, even when its new size equals Watched.
void* realloc(void* Block, size_t Size) {
    if (Block == NULL)
        CountAllocation(Size);
    else if (atomic_load_explicit(&Counting, memory_order_relaxed))
        atomic_fetch_add_explicit(&Reallocations, 1, memory_order_relaxed);
    return __libc_realloc(Block, Size);
}

void free(void* Block) {
    if (Block != NULL && atomic_load_explicit(&Counting, memory_order_relaxed))
        atomic_fetch_add_explicit(&Frees, 1, memory_order_relaxed);
    __libc_free(Block);
}

int AllocHookActive(void) {
    return 1;
}

void StartAllocCount(size_t WatchedSize) {
    // Watched is not atomic, so it is set, and the counters cleared, before Counting goes to 1.
    Watched = WatchedSize;
    atomic_store(&Allocations, 0);
    atomic_store(&SizedAllocations, 0);
    atomic_store(&Frees, 0);
    atomic_store(&Reallocations, 0);
    atomic_store(&Counting, 1);
}

struct AllocCounts StopAllocCount(void) {
    atomic_store(&Counting, 0);
    struct AllocCounts Counts = {atomic_load(&Allocations), atomic_load(&SizedAllocations),
                                 atomic_load(&Frees), atomic_load(&Reallocations)};
    return Counts;
}

#else

int AllocHookActive(void) {
    return 0;
}

void StartAllocCount(size_t WatchedSize) {
    (void)WatchedSize;
}

struct AllocCounts StopAllocCount(void) {
    struct AllocCounts Counts = {0, 0, 0, 0};
    return Counts;
}

#endif
