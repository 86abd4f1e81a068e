// Counts the heap allocations of this program while counting is switched on. Every malloc,
// calloc, realloc and free of the process (operator new included) goes through the hook, which
// hands the work on to the C library's own allocator.
#ifndef FR_BENCH_ALLOCHOOK_H
#define FR_BENCH_ALLOCHOOK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AllocCounts {
    size_t Allocations;      // malloc, calloc and realloc of a null pointer
    size_t SizedAllocations; // those of exactly the size given to StartAllocCount
    size_t Frees;            // free of a non-null pointer
    size_t Reallocations;    // realloc of a live block
};

// 1 when the hook is built in (not in sanitizer builds, whose runtimes own the allocator).
int AllocHookActive(void);
void StartAllocCount(size_t WatchedSize);
struct AllocCounts StopAllocCount(void);

#ifdef __cplusplus
}
#endif

#endif
