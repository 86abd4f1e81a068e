// The kernel's heap as the program links it (heap_1 to heap_5, told from its symbols): its size,
// what is free now and at the least, the kernel's counts, and for the schemes that keep a free
// list that list in address order and every block between its free ones. Each walk is bounded
// by the heap's size and checked against the kernel's own counters.
#pragma once

#include "InsightInput.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct HeapBlock {
    uint32_t Addr = 0, Size = 0; // Size includes the block's header
    bool Allocated = false;
};

// One region of memory the heap was given (heap_4: ucHeap; heap_5: each HeapRegion_t).
struct HeapRegion {
    uint32_t Start = 0, Size = 0;
    uint32_t AlignedStart = 0, EndMarker = 0; // the region's first block and its end marker
    std::optional<bool> EndMarkerOnFreeList;  // heap_5: whether the list still links the marker
};

struct HeapView {
    std::string Scheme;  // "heap_1" .. "heap_5"; empty: no heap of the kernel's
    bool Walked = false; // the free list was walked (heap_2, heap_4, heap_5)
    std::string Note;    // what could not be done and why ("heap_3 uses the C library's malloc ...")
    std::vector<HeapRegion> Regions;
    std::optional<uint32_t> TotalSize;
    uint32_t HeaderSize = 0, AllocatedBit = 0, MinimumBlockSize = 0;
    std::optional<uint32_t> StartAddr, StartNext, EndAddr; // xStart, its first link, pxEnd / xEnd
    // The kernel's counters, where it keeps them.
    std::optional<uint32_t> FreeBytes, MinimumEverFree, Allocations, Frees;
    std::optional<uint32_t> Canary;  // xHeapCanary: the free-list links are stored XORed with it
    std::vector<HeapBlock> FreeList; // in address order
    std::vector<HeapBlock> Blocks;   // every block, region by region, when they could be walked
    // Worked out from the free list, as vPortGetHeapStats does.
    uint32_t FreeTotal = 0, Largest = 0, Smallest = 0;
    // 0 to 100: how much of the free space lies outside the largest free block.
    std::optional<double> FragmentationPercent;
    std::vector<std::string> Warnings; // walks that stopped short or disagree with the kernel

    // Whether [Addr, Addr + 1) lies inside a free block (an object there has been freed).
    bool InFreeBlock(uint32_t Addr) const;
};

HeapView ReadHeap(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read);

} // namespace taskview
