/*
 * Rebuilds the state of the target's heap from its symbols and from memory reads alone. ReadHeap
 * tells the scheme from which variables exist, then one reader per scheme fills the shared
 * HeapView with regions, counters and the two ends of the free list. The free list is walked
 * before the blocks, because WalkBlocks tells free from allocated by a binary search in FreeList,
 * which must by then be in address order. Summarise and CheckCounters come last, the second
 * comparing the total that the first adds up. A bad link or an unreadable header ends a walk with
 * a warning and keeps what was found so far.
 */
#include "Heap.h"

#include <algorithm>
#include <set>

namespace taskview {

namespace {

// portBYTE_ALIGNMENT of every ARM port.
constexpr uint32_t Alignment = 8;
constexpr uint32_t AlignmentMask = Alignment - 1;
// heap_5 regions: far more than any program defines; the array ends with a zero-sized entry.
constexpr uint32_t MaxRegions = 64;
// No walk visits more blocks than this, whatever the heap's size says.
constexpr uint32_t MaxBlocks = 1u << 20;

std::string Hex(uint32_t V) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "0x%08X", V);
    return Text;
}

// The sum is taken in 64 bits so that it cannot wrap before the mask is applied. 0x20000005
// becomes 0x20000008; an aligned value stays as it is.
uint32_t AlignUp(uint32_t V) {
    return uint32_t((uint64_t(V) + AlignmentMask) & ~uint64_t(AlignmentMask));
}

// The defaults describe a link of two 32-bit words, pointer first, and hold when the symbols carry
// no type for it.
struct Layout {
    uint32_t NextAt = 0, SizeAt = 4, Header = 8;
};

// Overrides the defaults only with what the type really has. A link of 12 bytes gives a header of
// 16; a size outside 8 to 64 is not believed and leaves the header at 8.
Layout BlockLayout(const refhost::TargetModel& Symbols) {
    Layout L;
    if (const refhost::TypeInfo* Link = FindType(Symbols, {"BlockLink_t", "A_BLOCK_LINK"})) {
        if (auto It = Link->Members.find("pxNextFreeBlock"); It != Link->Members.end())
            L.NextAt = It->second.Offset;
        if (auto It = Link->Members.find("xBlockSize"); It != Link->Members.end())
            L.SizeAt = It->second.Offset;
        // xHeapStructSize: the link rounded up to the alignment.
        if (Link->Size >= 8 && Link->Size <= 64)
            L.Header = AlignUp(Link->Size);
    }
    return L;
}

// Empty both when the variable does not exist and when it cannot be read. A caller that must tell
// the two apart looks the variable up itself, as ReadHeap45 does for the canary.
std::optional<uint32_t> ReadVariableWord(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                                         const char* Name) {
    auto V = FindVariable(Symbols, Name);
    return V ? ReadWord(Read, V->Addr) : std::nullopt;
}

// A block's header as the walks use it: Next is already decoded, Size still carries the allocated
// bit.
struct Link {
    uint32_t Next = 0, Size = 0;
};

// Reads block headers for all the walks. It holds Read by reference, so it must not outlive the
// caller's function. A Canary of 0 leaves links unchanged by the XOR, so heaps with and without
// the protector share one path.
struct Walker {
    const ReadMemoryFn& Read;
    Layout L;
    uint32_t Canary = 0;
    std::optional<Link> At(uint32_t Block) const {
        auto Next = ReadWord(Read, Block + L.NextAt);
        auto Size = ReadWord(Read, Block + L.SizeAt);
        // A header that would run past the end of the 32-bit address space counts as unreadable.
        if (!Next || !Size || uint64_t(Block) + L.Header > 0x100000000ull)
            return std::nullopt;
        return Link{*Next ^ Canary, *Size};
    }
};

// The free list of heap_4 and heap_5, which the kernel keeps in address order from xStart to
// pxEnd. heap_5's region end markers (size 0) are links of the list, not free blocks.
void WalkOrderedFreeList(const Walker& W, HeapView* H) {
    // EndAddr and StartNext must be set before the call; they are dereferenced unchecked.
    const uint32_t End = *H->EndAddr;
    uint32_t Block = *H->StartNext;
    uint32_t Previous = 0;
    std::set<uint32_t> Markers;
    for (uint32_t Visits = 0; Block != End; ++Visits) {
        // Each link must lead to a higher address, which rules out loops without a record of
        // visited blocks. As Previous starts at 0, a null link fails here too, and a block above
        // End means the list has missed its end.
        if (Visits == MaxBlocks || Block <= Previous || Block > End) {
            H->Warnings.push_back("the heap's free list leaves address order at " + Hex(Block) + " (after " +
                                  Hex(Previous) + "): the walk stopped there");
            // Walked stays false on the early returns, so CheckCounters does not hold a partial
            // total against the kernel's count.
            return;
        }
        std::optional<Link> L = W.At(Block);
        if (!L) {
            H->Warnings.push_back("the heap's free block at " + Hex(Block) +
                                  " cannot be read: the walk stopped there");
            return;
        }
        const uint32_t Size = L->Size & ~H->AllocatedBit;
        if (Size == 0)
            Markers.insert(Block);
        else
            H->FreeList.push_back({Block, Size, false});
        // Only a warning: the link itself was plausible, so the walk goes on.
        if ((L->Size & H->AllocatedBit) != 0)
            H->Warnings.push_back("the heap's free block at " + Hex(Block) + " is marked allocated");
        Previous = Block;
        Block = L->Next;
    }
    H->Walked = true;
    // The loop stops at End before it could enter Markers, so the region that ends there keeps an
    // empty EndMarkerOnFreeList instead of a false one.
    for (HeapRegion& R : H->Regions)
        if (R.EndMarker != End && H->Scheme == "heap_5")
            R.EndMarkerOnFreeList = Markers.count(R.EndMarker) != 0;
}

// heap_2 keeps its free list in size order from xStart to xEnd; shown in address order.
void WalkSizedFreeList(const Walker& W, HeapView* H) {
    // Size order says nothing about addresses, so a loop shows only when a block turns up twice;
    // hence the set of those seen.
    const uint32_t End = *H->EndAddr;
    uint32_t Block = *H->StartNext;
    std::set<uint32_t> Seen;
    uint32_t PreviousSize = 0;
    while (Block != End) {
        if (Seen.size() == MaxBlocks || !Seen.insert(Block).second) {
            H->Warnings.push_back("the heap's free list comes back to " + Hex(Block) +
                                  ": the walk stopped there");
            break;
        }
        std::optional<Link> L = W.At(Block);
        if (!L) {
            H->Warnings.push_back("the heap's free block at " + Hex(Block) +
                                  " cannot be read: the walk stopped there");
            break;
        }
        const uint32_t Size = L->Size & ~H->AllocatedBit;
        // Equal sizes may follow each other. A smaller one is reported but does not stop the walk,
        // as the links can still be followed.
        if (Size < PreviousSize)
            H->Warnings.push_back("the heap's free list leaves size order at " + Hex(Block));
        PreviousSize = Size;
        H->FreeList.push_back({Block, Size, false});
        Block = L->Next;
    }
    // Both breaks leave Block short of End, so this is true only for a complete walk.
    H->Walked = Block == End;
    // Sorted even after a walk that stopped short, because WalkBlocks and InFreeBlock search the
    // list by address.
    std::sort(H->FreeList.begin(), H->FreeList.end(),
              [](const HeapBlock& A, const HeapBlock& B) { return A.Addr < B.Addr; });
}

// Every block of each region, one after the other from its first to its end, told free or
// allocated by the free list (and checked against the allocated bit where the kernel sets one).
// heap_2 sets the allocated bit only from V10 on: there a block off the list without it is no fault.
void WalkBlocks(const Walker& W, HeapView* H) {
    // lower_bound gives the first free block at or above the address; only an exact match counts,
    // since a block is known by its start.
    auto IsOnFreeList = [&](uint32_t Block) {
        auto It = std::lower_bound(H->FreeList.begin(), H->FreeList.end(), Block,
                                   [](const HeapBlock& B, uint32_t A) { return B.Addr < A; });
        return It != H->FreeList.end() && It->Addr == Block;
    };
    for (const HeapRegion& R : H->Regions) {
        const uint32_t End = R.EndMarker; // heap_2: where its blocks end
        uint32_t Block = R.AlignedStart;
        for (uint32_t Visits = 0; Block < End; ++Visits) {
            std::optional<Link> L = W.At(Block);
            const uint32_t Size = L ? L->Size & ~H->AllocatedBit : 0;
            // A size below the header, 0 above all, would leave the walk in place or land it
            // inside a header. The 64-bit sum keeps a huge size from wrapping round to below End.
            if (!L || Size < W.L.Header || uint64_t(Block) + Size > End || Visits == MaxBlocks) {
                H->Warnings.push_back(
                    "the heap's block at " + Hex(Block) +
                    (L ? " has an impossible size " + std::to_string(Size) : " cannot be read") +
                    ": the block walk of its region stopped there");
                // Leaves this region only; the next one is still walked from its own start.
                break;
            }
            const bool IsFree = IsOnFreeList(Block);
            const bool Marked = (L->Size & H->AllocatedBit) != 0;
            // On the list, a set bit is the contradiction; off the list, a clear one is, except in
            // heap_2.
            if (IsFree ? Marked : !Marked && H->Scheme != "heap_2")
                H->Warnings.push_back("the heap's block at " + Hex(Block) +
                                      (IsFree ? " is on the free list but marked allocated"
                                              : " is not on the free list nor marked allocated"));
            // The free list decides what is recorded, not the bit. A size word of 0x80000018 at
            // 0x20000000 is a block of 0x18 bytes, and the next starts at 0x20000018.
            H->Blocks.push_back({Block, Size, !IsFree});
            Block += Size;
        }
    }
}

void Summarise(HeapView* H) {
    // An empty list after a complete walk is a full heap, with nothing to fragment. Without a
    // complete walk the percentage stays empty, meaning unknown. Returning here also avoids a
    // division by zero.
    if (H->FreeList.empty()) {
        if (H->Walked)
            H->FragmentationPercent = 0.0;
        return;
    }
    H->Smallest = UINT32_MAX;
    for (const HeapBlock& B : H->FreeList) {
        H->FreeTotal += B.Size;
        H->Largest = std::max(H->Largest, B.Size);
        H->Smallest = std::min(H->Smallest, B.Size);
    }
    // Free blocks of 96 and 288 bytes total 384, of which 96 lie outside the largest: 25 percent.
    H->FragmentationPercent = 100.0 * double(H->FreeTotal - H->Largest) / double(H->FreeTotal);
}

// Compares only when the whole list was walked and the counter could be read, so heap_1, which has
// no walk, never gets this warning.
void CheckCounters(HeapView* H) {
    if (!H->Walked || !H->FreeBytes || *H->FreeBytes == H->FreeTotal)
        return;
    H->Warnings.push_back("the heap's free list holds " + std::to_string(H->FreeTotal) +
                          " bytes but the kernel counts " + std::to_string(*H->FreeBytes) +
                          " free (xFreeBytesRemaining); is the memory whole and of this build?");
}

// heap_4: one region, ucHeap, aligned at its start and ending in pxEnd.
void RegionsOfHeap4(const refhost::TargetModel& Symbols, const Layout& L, HeapView* H) {
    auto Heap = FindVariable(Symbols, "ucHeap");
    if (!Heap)
        return;
    HeapRegion R{Heap->Addr, Heap->Size, AlignUp(Heap->Addr), 0, std::nullopt};
    const uint64_t Total = uint64_t(Heap->Size) - (R.AlignedStart - Heap->Addr);
    // The marker is a header placed at the end and rounded down. With ucHeap at 0x20000004 and
    // 0x1000 bytes, the first block is at 0x20000008, the end at 0x20001004 and the marker at
    // 0x20000FF8.
    R.EndMarker = uint32_t((R.AlignedStart + Total - L.Header) & ~uint64_t(AlignmentMask));
    H->Regions.push_back(R);
    H->TotalSize = Heap->Size;
}

// heap_5: the regions come from the program's HeapRegion_t array, not from the free list, whose
// links to a region's end marker go once the block before the marker is taken.
void RegionsOfHeap5(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, const Layout& L,
                    HeapView* H) {
    const refhost::TypeInfo* Type = FindType(Symbols, {"HeapRegion_t", "HeapRegion"});
    uint32_t StartAt = 0, SizeAt = 4, Stride = 8;
    if (Type) {
        if (auto It = Type->Members.find("pucStartAddress"); It != Type->Members.end())
            StartAt = It->second.Offset;
        if (auto It = Type->Members.find("xSizeInBytes"); It != Type->Members.end())
            SizeAt = It->second.Offset;
        // At least 8, so that the division by Stride below cannot be by zero.
        Stride = std::max<uint32_t>(Type->Size, 8);
    }
    // The first array that yields a region is taken; one that yields none, say because it cannot
    // be read, lets the search go on.
    for (const auto& [Name, Shape] : Symbols.VariableTypes) {
        if (Shape != "HeapRegion")
            continue;
        const refhost::VariableInfo& V = Symbols.Variables.at(Name);
        uint64_t Total = 0;
        for (uint32_t I = 0; I < std::min(V.Size / Stride, MaxRegions); ++I) {
            auto Start = ReadWord(Read, V.Addr + I * Stride + StartAt);
            auto Size = ReadWord(Read, V.Addr + I * Stride + SizeAt);
            if (!Start || !Size || *Size == 0)
                break;
            HeapRegion R{*Start, *Size, AlignUp(*Start), 0, std::nullopt};
            // What alignment takes is capped at the region's size, so the difference cannot wrap.
            // A region of 4 bytes at 0x20000003 would lose 5; it gets 0 and is refused below.
            const uint64_t Aligned = *Size - std::min<uint64_t>(*Size, R.AlignedStart - *Start);
            if (Aligned < 2 * L.Header || uint64_t(R.AlignedStart) + Aligned > 0x100000000ull)
                break;
            R.EndMarker = uint32_t((R.AlignedStart + Aligned - L.Header) & ~uint64_t(AlignmentMask));
            // Counts only the bytes before the marker, so heap_5's TotalSize leaves out markers
            // and alignment losses, while heap_4's is the full size of ucHeap.
            Total += R.EndMarker - R.AlignedStart;
            H->Regions.push_back(R);
        }
        if (!H->Regions.empty()) {
            H->TotalSize = uint32_t(std::min<uint64_t>(Total, UINT32_MAX));
            return;
        }
    }
    H->Note = "the heap_5 regions are not known (no HeapRegion_t array among the program's variables): "
              "only the free list is walked";
}

void ReadCounters(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, HeapView* H) {
    H->FreeBytes = ReadVariableWord(Symbols, Read, "xFreeBytesRemaining");
    H->MinimumEverFree = ReadVariableWord(Symbols, Read, "xMinimumEverFreeBytesRemaining");
    H->Allocations = ReadVariableWord(Symbols, Read, "xNumberOfSuccessfulAllocations");
    H->Frees = ReadVariableWord(Symbols, Read, "xNumberOfSuccessfulFrees");
}

void ReadHeap1(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, HeapView* H) {
    auto Heap = FindVariable(Symbols, "ucHeap");
    auto Next = ReadVariableWord(Symbols, Read, "xNextFreeByte");
    H->Note = "heap_1 never frees: no free list to walk";
    if (!Heap)
        return;
    H->TotalSize = Heap->Size;
    // configADJUSTED_HEAP_SIZE: the heap less what its alignment may take.
    const uint32_t Adjusted = Heap->Size > Alignment ? Heap->Size - Alignment : 0;
    // The end marker is 0 because heap_1 has none; no block walk uses this region.
    H->Regions.push_back({Heap->Addr, Heap->Size, AlignUp(Heap->Addr), 0, std::nullopt});
    // xNextFreeByte is an offset into the aligned heap, not an address. A ucHeap of 4096 bytes
    // adjusts to 4088, and an offset of 88 leaves 4000 free.
    if (Next) {
        if (*Next > Adjusted)
            H->Warnings.push_back("heap_1's next free byte " + std::to_string(*Next) +
                                  " lies past the heap's " + std::to_string(Adjusted) + " bytes");
        else
            H->FreeBytes = Adjusted - *Next;
    }
}

void ReadHeap2(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, const Walker& W, HeapView* H) {
    auto Heap = FindVariable(Symbols, "ucHeap");
    auto Start = FindVariable(Symbols, "xStart");
    auto End = FindVariable(Symbols, "xEnd");
    H->FreeBytes = ReadVariableWord(Symbols, Read, "xFreeBytesRemaining");
    if (!Heap || !Start || !End)
        return;
    H->TotalSize = Heap->Size;
    const uint32_t Adjusted = Heap->Size > Alignment ? Heap->Size - Alignment : 0;
    const uint32_t Aligned = AlignUp(Heap->Addr);
    H->Regions.push_back({Heap->Addr, Heap->Size, Aligned, Aligned + Adjusted, std::nullopt});
    H->StartAddr = Start->Addr;
    // xEnd is itself a link, so its address ends the list; in heap_4 and heap_5 pxEnd is a
    // pointer, and its value does.
    H->EndAddr = End->Addr;
    std::optional<Link> First = W.At(Start->Addr);
    if (!First) {
        H->Warnings.push_back("the heap's xStart cannot be read: no walk");
        return;
    }
    H->StartNext = First->Next;
    WalkSizedFreeList(W, H);
    WalkBlocks(W, H);
}

// Takes the Walker by pointer because the canary is stored in it, which must happen before the
// first header is read. Counters and regions are read earlier, so they are shown even when no walk
// is possible.
void ReadHeap45(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, Walker* W, HeapView* H) {
    ReadCounters(Symbols, Read, H);
    if (H->Scheme == "heap_4")
        RegionsOfHeap4(Symbols, W->L, H);
    else
        RegionsOfHeap5(Symbols, Read, W->L, H);
    if (auto Canary = FindVariable(Symbols, "xHeapCanary")) {
        H->Canary = ReadWord(Read, Canary->Addr);
        // Without the canary no link can be decoded, and a walk would follow meaningless
        // addresses.
        if (!H->Canary) {
            H->Warnings.push_back("the heap protector's canary (xHeapCanary) cannot be read: no walk");
            return;
        }
        W->Canary = *H->Canary;
    }
    auto Start = FindVariable(Symbols, "xStart");
    // Relies on SchemeOf, which names heap_4 or heap_5 only when xStart is among the variables.
    H->StartAddr = Start->Addr;
    H->EndAddr = ReadVariableWord(Symbols, Read, "pxEnd");
    std::optional<Link> First = W->At(Start->Addr);
    if (!H->EndAddr || !First) {
        H->Warnings.push_back("the heap's xStart or pxEnd cannot be read: no walk");
        return;
    }
    H->StartNext = First->Next;
    // With a first link of 0 too, the walk would end at once and pass for a complete one, showing
    // an unused heap as full.
    if (*H->EndAddr == 0) {
        H->Note = "the heap is not set up yet (pxEnd is NULL): nothing was allocated";
        return;
    }
    WalkOrderedFreeList(*W, H);
    // Regions that disagree with the kernel's own end give the block walk wrong bounds, so it is
    // left out.
    if (!H->Regions.empty() && H->Regions.back().EndMarker != *H->EndAddr)
        H->Warnings.push_back("the heap's pxEnd " + Hex(*H->EndAddr) +
                              " is not the end of its last region (" + Hex(H->Regions.back().EndMarker) +
                              ")");
    else if (!H->Regions.empty())
        WalkBlocks(*W, H);
}

// The order matters: heap_2 and heap_4 both have xStart and differ in xEnd or pxEnd, and ucHeap
// sets heap_4 apart from heap_5. pvPortMalloc comes last because the other schemes define it as
// well, so alone it means heap_3.
std::string SchemeOf(const refhost::TargetModel& S) {
    auto Has = [&](const char* Name) { return S.Variables.count(Name) != 0; };
    if (Has("xNextFreeByte"))
        return "heap_1";
    if (Has("xStart") && Has("xEnd"))
        return "heap_2";
    if (Has("xStart") && Has("pxEnd"))
        return Has("ucHeap") ? "heap_4" : "heap_5";
    if (S.Functions.count("pvPortMalloc"))
        return "heap_3";
    return "";
}

} // namespace

// The block before the first one that starts above Addr is the only one that can hold it. A free
// block at 0x20000100 of 0x20 bytes holds 0x2000011F but not 0x20000120.
bool HeapView::InFreeBlock(uint32_t Addr) const {
    auto After = std::upper_bound(FreeList.begin(), FreeList.end(), Addr,
                                  [](uint32_t A, const HeapBlock& B) { return A < B.Addr; });
    return After != FreeList.begin() && Addr < uint64_t((After - 1)->Addr) + (After - 1)->Size;
}

HeapView ReadHeap(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read) {
    HeapView H;
    H.Scheme = SchemeOf(Symbols);
    Walker W{Read, BlockLayout(Symbols)};
    H.HeaderSize = W.L.Header;
    // Room for two headers, the kernel's own limit below which it does not split a block.
    H.MinimumBlockSize = 2 * W.L.Header;
    // heapBLOCK_ALLOCATED_BITMASK: the top bit of a block's size marks it allocated.
    H.AllocatedBit = H.Scheme == "heap_1" || H.Scheme == "heap_3" ? 0 : 0x80000000u;
    if (H.Scheme == "heap_1")
        ReadHeap1(Symbols, Read, &H);
    else if (H.Scheme == "heap_2")
        ReadHeap2(Symbols, Read, W, &H);
    else if (H.Scheme == "heap_3")
        H.Note = "heap_3 uses the C library's malloc and free: no free list to walk";
    else if (!H.Scheme.empty())
        ReadHeap45(Symbols, Read, &W, &H);
    // Runs for every scheme; where there is no free list it leaves the totals at 0 and the
    // percentage empty.
    Summarise(&H);
    CheckCounters(&H);
    return H;
}

} // namespace taskview
