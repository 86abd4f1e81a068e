// The kernel's objects and heap on built kernels, for what the real fixture does not have: heap_1,
// heap_2, heap_3 and heap_5 with several regions, heap_4's protector, the V9 and V10 object
// layouts, and corrupt lists and free lists that cycle.
#include "Heap.h"
#include "Insight.h"
#include "Objects.h"

#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace taskview {
namespace {

using refhost::MemberInfo;
using refhost::TypeInfo;

constexpr uint32_t Ram = 0x20000000;
constexpr uint32_t Allocated = 0x80000000u;

TypeInfo Type(uint32_t Size, std::initializer_list<std::pair<const char*, MemberInfo>> Members) {
    TypeInfo T;
    T.Size = Size;
    for (const auto& [Name, M] : Members)
        T.Members[Name] = M;
    return T;
}

// A target with 64 KiB of RAM and the kernel's types of a 32-bit V11 build.
struct Built {
    refhost::TargetModel T;
    Built() {
        T.AddRegion(Ram, std::vector<uint8_t>(0x10000, 0));
        refhost::AddObjectTypes(&T);
    }
    void W(uint32_t Addr, uint32_t V) { ASSERT_TRUE(T.Write32(Addr, V)) << std::hex << Addr; }
    void Var(const std::string& Name, uint32_t Addr, uint32_t Size, const std::string& Shape = "") {
        T.AddVariable(Name, Addr, Size);
        if (!Shape.empty())
            T.VariableTypes[Name] = Shape;
    }
    // A heap block's header: its link and its size (with the allocated bit where given).
    void Block(uint32_t Addr, uint32_t Next, uint32_t Size) {
        W(Addr, Next);
        W(Addr + 4, Size);
    }
    void List(uint32_t Addr, const std::vector<std::pair<uint32_t, uint32_t>>& Items) {
        ASSERT_TRUE(refhost::WriteList(&T, Addr, Items));
    }
    ReadMemoryFn Reader() const {
        return [this](uint32_t Addr, uint32_t Count, uint8_t* Buffer) { return T.Read(Addr, Count, Buffer); };
    }
    HeapView Heap() const { return ReadHeap(T, Reader()); }
};

std::vector<std::pair<uint32_t, uint32_t>> Spans(const std::vector<HeapBlock>& Blocks,
                                                 bool WithState = false) {
    std::vector<std::pair<uint32_t, uint32_t>> S;
    for (const HeapBlock& B : Blocks)
        S.push_back({B.Addr, WithState && B.Allocated ? B.Size | Allocated : B.Size});
    return S;
}

TEST(HeapBuilt, Heap1CountsWhatIsLeftAndHasNoList) {
    Built B;
    B.Var("ucHeap", Ram + 0x104, 1024);
    B.Var("xNextFreeByte", Ram + 0x100, 4);
    B.W(Ram + 0x100, 200);
    const HeapView H = B.Heap();
    EXPECT_EQ(H.Scheme, "heap_1");
    EXPECT_EQ(H.TotalSize, 1024u);
    EXPECT_EQ(H.FreeBytes, 1024u - 8 - 200) << "configADJUSTED_HEAP_SIZE less what was handed out";
    EXPECT_FALSE(H.Walked);
    EXPECT_NE(H.Note.find("heap_1 never frees"), std::string::npos);
}

TEST(HeapBuilt, Heap3SaysThereIsNoWalk) {
    Built B;
    B.T.AddFunction("pvPortMalloc", 0x1000);
    const HeapView H = B.Heap();
    EXPECT_EQ(H.Scheme, "heap_3");
    EXPECT_FALSE(H.Walked);
    EXPECT_TRUE(H.Blocks.empty());
    EXPECT_EQ(H.Note, "heap_3 uses the C library's malloc and free: no free list to walk");
}

// heap_2 keeps its free list by size, not address, and never merges: shown in address order,
// every block between found from the heap's start.
TEST(HeapBuilt, Heap2ListsItsFreeBlocksInAddressOrder) {
    Built B;
    const uint32_t Heap = Ram + 0x1000, Start = Ram + 0x100, End = Ram + 0x108;
    B.Var("ucHeap", Heap, 0x408);
    B.Var("xStart", Start, 8);
    B.Var("xEnd", End, 8);
    B.Var("xFreeBytesRemaining", Ram + 0x110, 4);
    // Blocks: 0x40 allocated, 0x100 free, 0x20 allocated, the rest (0x2A0) free: 0x400 in all.
    B.Block(Heap, 0, 0x40 | Allocated);
    B.Block(Heap + 0x40, Heap + 0x160, 0x100);
    B.Block(Heap + 0x140, 0, 0x20 | Allocated);
    B.Block(Heap + 0x160, End, 0x2A0);
    B.Block(Start, Heap + 0x40, 0); // the smaller free block first
    B.Block(End, 0, 0x400);
    B.W(Ram + 0x110, 0x3A0);
    const HeapView H = B.Heap();
    EXPECT_EQ(H.Scheme, "heap_2");
    ASSERT_TRUE(H.Walked);
    EXPECT_EQ(Spans(H.FreeList),
              (std::vector<std::pair<uint32_t, uint32_t>>{{Heap + 0x40, 0x100}, {Heap + 0x160, 0x2A0}}));
    EXPECT_EQ(Spans(H.Blocks, true),
              (std::vector<std::pair<uint32_t, uint32_t>>{{Heap, 0x40 | Allocated},
                                                          {Heap + 0x40, 0x100},
                                                          {Heap + 0x140, 0x20 | Allocated},
                                                          {Heap + 0x160, 0x2A0}}));
    EXPECT_EQ(H.Largest, 0x2A0u);
    EXPECT_EQ(H.Smallest, 0x100u);
    EXPECT_TRUE(H.Warnings.empty()) << H.Warnings.front();

    // A list that comes back to an earlier block stops with a warning.
    B.Block(Heap + 0x160, Heap + 0x40, 0x2A0);
    const HeapView Cycle = B.Heap();
    EXPECT_FALSE(Cycle.Walked);
    ASSERT_FALSE(Cycle.Warnings.empty());
    EXPECT_NE(Cycle.Warnings.front().find("comes back"), std::string::npos) << Cycle.Warnings.front();
}

// heap_5 with two regions: the first region's end marker has dropped out of the free list (the
// free block before it took its place), so region ends come from the program's regions.
struct Heap5 {
    Built B;
    const uint32_t R0 = Ram + 0x1000, R1 = Ram + 0x2004; // the second one unaligned
    const uint32_t Marker0 = R0 + 0x400 - 8, Aligned1 = Ram + 0x2008, End = Aligned1 + 0x400 - 8;
    Heap5() {
        B.T.AddType("HeapRegion_t", Type(8, {{"pucStartAddress", {0, 4}}, {"xSizeInBytes", {4, 4}}}));
        B.Var("xHeapRegions", Ram + 0x200, 24, "HeapRegion");
        B.W(Ram + 0x200, R0), B.W(Ram + 0x204, 0x400), B.W(Ram + 0x208, R1), B.W(Ram + 0x20C, 0x404);
        B.Var("xStart", Ram + 0x100, 8);
        B.Var("pxEnd", Ram + 0x108, 4);
        B.Var("xFreeBytesRemaining", Ram + 0x110, 4);
        B.W(Ram + 0x108, End);
        B.Block(Ram + 0x100, R0 + 0x100, 0);
        B.Block(R0, 0, 0x100 | Allocated);
        B.Block(Marker0, Aligned1, 0);
        B.Block(End, 0, 0);
        B.W(Ram + 0x110, (Marker0 - R0 - 0x100) + (End - Aligned1 - 0x40));
    }
};

TEST(HeapBuilt, Heap5FindsRegionEndsFromItsRegions) {
    struct Case {
        const char* What;
        bool MarkerLinked; // the free block before region 0's end stops short of it
    } Cases[] = {{"the end marker dropped out of the list", false}, {"the end marker still linked", true}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Heap5 S;
        const uint32_t FreeEnd = C.MarkerLinked ? S.Marker0 - 0x20 : S.Marker0;
        S.B.Block(S.R0 + 0x100, C.MarkerLinked ? S.Marker0 : S.Aligned1 + 0x40, FreeEnd - S.R0 - 0x100);
        if (C.MarkerLinked) {
            S.B.Block(FreeEnd, 0, 0x20 | Allocated);
            S.B.Block(S.Marker0, S.Aligned1 + 0x40, 0);
            S.B.W(Ram + 0x110, (FreeEnd - S.R0 - 0x100) + (S.End - S.Aligned1 - 0x40));
        }
        S.B.Block(S.Aligned1, 0, 0x40 | Allocated);
        S.B.Block(S.Aligned1 + 0x40, S.End, S.End - S.Aligned1 - 0x40);
        const HeapView H = S.B.Heap();
        EXPECT_EQ(H.Scheme, "heap_5");
        ASSERT_EQ(H.Regions.size(), 2u);
        EXPECT_EQ(H.Regions[0].EndMarker, S.Marker0);
        EXPECT_EQ(H.Regions[1].AlignedStart, S.Aligned1);
        EXPECT_EQ(H.Regions[1].EndMarker, S.End);
        EXPECT_EQ(H.Regions[0].EndMarkerOnFreeList, C.MarkerLinked);
        ASSERT_TRUE(H.Walked);
        EXPECT_EQ(H.FreeList.size(), 2u);
        std::vector<std::pair<uint32_t, uint32_t>> Blocks = {{S.R0, 0x100 | Allocated},
                                                             {S.R0 + 0x100, FreeEnd - S.R0 - 0x100}};
        if (C.MarkerLinked)
            Blocks.push_back({FreeEnd, 0x20 | Allocated});
        Blocks.push_back({S.Aligned1, 0x40 | Allocated});
        Blocks.push_back({S.Aligned1 + 0x40, S.End - S.Aligned1 - 0x40});
        EXPECT_EQ(Spans(H.Blocks, true), Blocks);
        EXPECT_TRUE(H.Warnings.empty()) << H.Warnings.front();
    }
}

// heap_4: a list that runs back (a cycle) stops with a warning; a count that disagrees with the
// walk is a warning; with the heap protector the links are read through its canary.
TEST(HeapBuilt, Heap4WalksAreCheckedAndBounded) {
    auto Heap4 = [](uint32_t Canary, bool WithCanary) {
        auto B = std::make_unique<Built>();
        const uint32_t Heap = Ram + 0x1000, End = Heap + 0x400 - 8;
        B->Var("ucHeap", Heap, 0x400);
        B->Var("xStart", Ram + 0x100, 8);
        B->Var("pxEnd", Ram + 0x108, 4);
        B->Var("xFreeBytesRemaining", Ram + 0x110, 4);
        B->Var("xMinimumEverFreeBytesRemaining", Ram + 0x114, 4);
        if (WithCanary) {
            B->Var("xHeapCanary", Ram + 0x118, 4);
            B->W(Ram + 0x118, Canary);
        }
        B->W(Ram + 0x108, End);
        B->W(Ram + 0x110, 0x100 + (End - Heap - 0x300));
        B->W(Ram + 0x114, 0x80);
        B->Block(Ram + 0x100, (Heap + 0x100) ^ Canary, 0);
        B->Block(Heap, 0, 0x100 | Allocated);
        B->Block(Heap + 0x100, (Heap + 0x300) ^ Canary, 0x100);
        B->Block(Heap + 0x200, 0, 0x100 | Allocated);
        B->Block(Heap + 0x300, End ^ Canary, End - Heap - 0x300);
        B->Block(End, Canary, 0);
        return B;
    };
    for (uint32_t Canary : {0u, 0x5A3C0FF1u}) {
        SCOPED_TRACE(Canary);
        auto B = Heap4(Canary, Canary != 0);
        const HeapView H = B->Heap();
        EXPECT_EQ(H.Scheme, "heap_4");
        ASSERT_TRUE(H.Walked);
        EXPECT_EQ(H.FreeList.size(), 2u);
        EXPECT_EQ(H.Blocks.size(), 4u);
        EXPECT_TRUE(H.Warnings.empty()) << H.Warnings.front();
        EXPECT_EQ(H.MinimumEverFree, 0x80u);
    }
    auto Cycle = Heap4(0, false);
    Cycle->Block(Ram + 0x1300, Ram + 0x1100, 0xF8); // back to the first free block
    const HeapView H = Cycle->Heap();
    EXPECT_FALSE(H.Walked);
    ASSERT_FALSE(H.Warnings.empty());
    EXPECT_NE(H.Warnings.front().find("leaves address order"), std::string::npos) << H.Warnings.front();

    auto Miscounted = Heap4(0, false);
    Miscounted->W(Ram + 0x110, 0x10);
    const HeapView M = Miscounted->Heap();
    ASSERT_EQ(M.Warnings.size(), 1u);
    EXPECT_NE(M.Warnings[0].find("the kernel counts 16 free (xFreeBytesRemaining)"), std::string::npos)
        << M.Warnings[0];

    auto Unreadable = Heap4(0x1234, true);
    Unreadable->T.Variables["xHeapCanary"].Addr = 0x10000000; // outside the memory
    const HeapView U = Unreadable->Heap();
    EXPECT_FALSE(U.Walked);
    ASSERT_EQ(U.Warnings.size(), 1u);
    EXPECT_NE(U.Warnings[0].find("canary"), std::string::npos);
}

// Queue_t of V10 (QueuePointers and SemaphoreData in u, a set of queue type 0) and of V9 (pcTail
// as the mutex holder, no queue type).
void AddQueueTypes(Built* B, bool V9) {
    if (V9)
        refhost::AddObjectTypes(&B->T, true);
}

// A queue at Addr with empty waiting lists.
void Queue(Built* B, uint32_t Addr, uint32_t Head, uint32_t Length, uint32_t ItemSize, uint32_t Waiting) {
    B->W(Addr, Head);
    B->List(Addr + 16, {});
    B->List(Addr + 36, {});
    B->W(Addr + 56, Waiting);
    B->W(Addr + 60, Length);
    B->W(Addr + 64, ItemSize);
}

ObjectsView Objects(const Built& B) {
    return ReadObjects(B.T, B.Reader(), InsightView{}, HeapView{});
}

// Before V11 a queue set has the queue type of a plain queue: it is told by its members.
TEST(ObjectsBuilt, AV10QueueSetIsToldByItsMembers) {
    Built B;
    AddQueueTypes(&B, false);
    const uint32_t Set = Ram + 0x1000, Member = Ram + 0x1100, Storage = Ram + 0x1200;
    Queue(&B, Set, Storage, 2, 4, 1);
    B.W(Set + 8, Storage + 8), B.W(Set + 12, Storage + 4); // pcTail, pcReadFrom (the last slot)
    B.W(Storage, Member);                                  // the member with data
    Queue(&B, Member, Storage + 0x40, 4, 4, 1);
    B.W(Member + 72, Set);
    B.Var("xMember", Ram + 0x10, 4, "QueueDefinition*");
    B.W(Ram + 0x10, Member);
    const ObjectsView O = Objects(B);
    ASSERT_EQ(O.Queues.size(), 2u);
    EXPECT_EQ(O.Queues[0].Handle, Set);
    EXPECT_EQ(O.Queues[0].Kind, "set");
    EXPECT_EQ(O.Queues[0].QueueType, 0);
    EXPECT_EQ(O.Queues[1].Kind, "queue");
    EXPECT_EQ(O.Queues[1].SetContainer, Set);
    EXPECT_EQ(O.Queues[1].Variable, "xMember");
    EXPECT_EQ(O.NameOf(Member), "xMember");
}

// V9: a mutex has no storage (pcHead NULL), its holder in pcTail, its count in u; no queue type.
TEST(ObjectsBuilt, V9MutexesAndSemaphoresAreToldByTheirLayout) {
    Built B;
    AddQueueTypes(&B, true);
    const uint32_t Mutex = Ram + 0x1000, Binary = Ram + 0x1100, Counting = Ram + 0x1200, Plain = Ram + 0x1300;
    Queue(&B, Mutex, 0, 1, 0, 0);
    B.W(Mutex + 4, Ram + 0x8000); // the holder
    B.W(Mutex + 12, 2);           // taken twice
    Queue(&B, Binary, Binary, 1, 0, 1);
    Queue(&B, Counting, Counting, 5, 0, 3);
    Queue(&B, Plain, Ram + 0x4000, 3, 16, 0);
    B.Var("xHandles", Ram + 0x10, 16, "QueueDefinition*");
    for (uint32_t I = 0; I < 4; ++I)
        B.W(Ram + 0x10 + 4 * I, Ram + 0x1000 + 0x100 * I);
    const ObjectsView O = Objects(B);
    ASSERT_EQ(O.Queues.size(), 4u);
    const char* Kinds[] = {"mutex", "binary", "counting", "queue"};
    for (size_t I = 0; I < 4; ++I) {
        EXPECT_EQ(O.Queues[I].Kind, Kinds[I]);
        EXPECT_FALSE(O.Queues[I].QueueType);
        EXPECT_EQ(O.Queues[I].Variable, "xHandles[" + std::to_string(I) + "]");
    }
    EXPECT_EQ(O.Queues[0].MutexHolder, Ram + 0x8000);
    EXPECT_EQ(O.Queues[0].RecursiveCount, 2u);
    EXPECT_EQ(O.Queues[2].SpacesAvailable, 2u);
}

// A waiting list that cycles or holds another list's item is walked as far as it is sound and
// said so; a handle that points at no queue, or into a free heap block, gives no object.
TEST(ObjectsBuilt, CorruptListsAndStaleHandlesAreReportedNotFollowed) {
    Built B;
    AddQueueTypes(&B, false);
    const uint32_t Q = Ram + 0x1000, Items = Ram + 0x3000;
    Queue(&B, Q, Ram + 0x4000, 2, 4, 0);
    B.List(Q + 36, {{Items, Ram + 0x8000}, {Items + 0x20, Ram + 0x8100}});
    B.W(Items + 0x20 + 4, Items); // the second item leads back to the first
    B.W(Q + 36, 3);               // and the list counts one more
    B.Var("xQ", Ram + 0x10, 4, "QueueDefinition*");
    B.W(Ram + 0x10, Q);
    B.Var("xJunk", Ram + 0x14, 4, "QueueDefinition*");
    B.W(Ram + 0x14, Ram + 0x6000); // zeros: no list end marker there
    ObjectsView O = Objects(B);
    ASSERT_EQ(O.Queues.size(), 1u);
    EXPECT_EQ(O.Queues[0].WaitingToReceive, (std::vector<uint32_t>{Ram + 0x8000, Ram + 0x8100}));
    ASSERT_EQ(O.Warnings.size(), 1u);
    EXPECT_NE(O.Warnings[0].find("does not come back to its end after 2 items"), std::string::npos)
        << O.Warnings[0];

    B.W(Items + 0x20 + 16, Ram + 0x5000); // the second item belongs to another list
    O = Objects(B);
    ASSERT_EQ(O.Warnings.size(), 1u);
    EXPECT_NE(O.Warnings[0].find("belongs to another list"), std::string::npos) << O.Warnings[0];
    EXPECT_EQ(O.Queues[0].WaitingToReceive.size(), 1u);

    HeapView Freed;
    Freed.Walked = true;
    Freed.FreeList.push_back({Q - 8, 0x100, false});
    EXPECT_TRUE(ReadObjects(B.T, B.Reader(), InsightView{}, Freed).Queues.empty());
}

// Timers of V9 (uxAutoReload, no ucStatus: active is being in a timer list) in the current and
// the overflow list, their ticks left across the wrap.
TEST(ObjectsBuilt, V9TimersInBothListsAcrossTheWrap) {
    Built B;
    B.T.AddType("Timer_t", Type(40, {{"pcTimerName", {0, 4}},
                                     {"xTimerListItem", {4, 20}},
                                     {"xTimerPeriodInTicks", {24, 4}},
                                     {"uxAutoReload", {28, 4}},
                                     {"pvTimerID", {32, 4}},
                                     {"pxCallbackFunction", {36, 4}}}));
    const uint32_t List1 = Ram + 0x100, List2 = Ram + 0x120, A = Ram + 0x1000, C = Ram + 0x1100,
                   D = Ram + 0x1200;
    B.Var("xActiveTimerList1", List1, 20);
    B.Var("xActiveTimerList2", List2, 20);
    B.Var("pxCurrentTimerList", Ram + 0x140, 4);
    B.Var("pxOverflowTimerList", Ram + 0x144, 4);
    B.W(Ram + 0x140, List2); // swapped once: the current list is the second
    B.W(Ram + 0x144, List1);
    B.List(List2, {{A + 4, A}});
    B.List(List1, {{C + 4, C}});
    B.W(A + 4, 0xFFFFFF00), B.W(A + 24, 100), B.W(A + 28, 1), B.W(A + 36, 0x2001);
    B.W(C + 4, 0x10), B.W(C + 24, 300);
    B.W(D + 16, D); // dormant: its own, in no list
    B.W(D, Ram + 0x300);
    B.T.Write(Ram + 0x300, "Dormant", 8);
    B.Var("xDormant", Ram + 0x20, 4, "tmrTimerControl*");
    B.W(Ram + 0x20, D);
    B.T.AddFunction("vTick", 0x2000);
    InsightView Insight;
    Insight.TickCount = 0xFFFFFF80;
    const ObjectsView O = ReadObjects(B.T, B.Reader(), Insight, HeapView{});
    ASSERT_EQ(O.Timers.size(), 3u);
    EXPECT_EQ(O.Timers[0].List, "current");
    EXPECT_TRUE(O.Timers[0].Active);
    EXPECT_TRUE(O.Timers[0].AutoReload);
    EXPECT_EQ(O.Timers[0].CallbackName, "vTick") << "the Thumb bit does not hide the function";
    EXPECT_EQ(O.Timers[0].TicksLeft, 0u) << "due: its expiry has passed";
    EXPECT_EQ(O.Timers[1].List, "overflow");
    EXPECT_EQ(O.Timers[1].TicksLeft, 0x80u + 0x10u);
    EXPECT_FALSE(O.Timers[2].Active);
    EXPECT_EQ(O.Timers[2].Name, "Dormant");
    EXPECT_EQ(O.Timers[2].List, "none");
    ASSERT_TRUE(O.Timer);
    EXPECT_EQ(O.Timer->CurrentVariable, "xActiveTimerList2");
    EXPECT_EQ(O.Timer->OverflowOrder, std::vector<uint32_t>{C});
}

} // namespace
} // namespace taskview
