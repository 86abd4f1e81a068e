// The cost of taskview's reading of every kernel object and the heap, on a built kernel of 300
// tasks and 500 objects: 400 registered queues (300 of them with a task waiting to receive),
// 80 timers in the two timer lists, 10 event groups and 10 stream buffers held by the program's
// variables, and a heap_4 heap of 1000 blocks. Memory is read from the target model (a memcpy),
// so the time is taskview's own.
//   Objects/Read    ReadHeap and ReadObjects together; goal_us is the goal (1000 us), reads the
//                   reads of one look, objects the objects found (the benchmark fails when any
//                   of the 500 is missed).
#include "Heap.h"
#include "Insight.h"
#include "Objects.h"

#include "Host/Harness/Harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace taskview;

// Lays out a FreeRTOS memory image by hand and times taskview's readers over it. Build has
// KernelBuilder make the tasks, then writes the other objects and the heap into a second region
// through Kernel's helpers and registers the variables that point to them. Objects_Read builds
// once outside the timed loop, reads the heap before the objects because ReadObjects takes the
// heap view, and compares the totals with the constants. A mismatch sets this flag, since
// SkipWithError alone leaves the exit status at 0.
bool AnyCheckFailed = false;

constexpr uint32_t Objects = 0x30000000, ObjectsSize = 0x80000;
constexpr int Tasks = 300, Queues = 400, Timers = 80, Groups = 10, Streams = 10;

struct Kernel {
    refhost::TargetModel T;
    InsightView Insight;
    uint32_t Next = Objects;
    // Hands out rising addresses, rounding each size up to 8 so that every block starts 8-aligned:
    // 65 bytes take 72, 84 take 88. The region's end is not checked here; Build uses 120,664 of
    // the 524,288 bytes.
    uint32_t Take(uint32_t Bytes) {
        const uint32_t At = Next;
        Next += (Bytes + 7) & ~7u;
        return At;
    }
    void W(uint32_t Addr, uint32_t V) { T.Write32(Addr, V); }
    void List(uint32_t Addr, const std::vector<std::pair<uint32_t, uint32_t>>& Items) {
        refhost::WriteList(&T, Addr, Items);
    }
};

Kernel Build() {
    refhost::KernelConfig Config;
    Config.RamSize = 0x100000;
    refhost::KernelBuilder Builder(Config);
    std::vector<uint32_t> Tcbs;
    for (int I = 0; I < Tasks; ++I) {
        refhost::TaskSpec Spec;
        Spec.Name = "Worker" + std::to_string(I);
        // FreeRTOS keeps a task that blocks without a timeout in the suspended list, with its
        // event item in the queue's waiting list.
        Spec.List = I == 0 ? refhost::TaskList::Ready : refhost::TaskList::Suspended;
        Spec.StackBytes = 256;
        Tcbs.push_back(Builder.AddTask(Spec));
    }
    Builder.SetRunning(Tcbs[0]);
    Kernel K;
    K.T = Builder.Build();
    const uint32_t EventItem = Builder.TcbType().Members.at("xEventListItem").Offset;
    // The zeros count as data: a queue's message count, a stream's tail and the heap end marker's
    // size are not written below and read as 0.
    K.T.AddRegion(Objects, std::vector<uint8_t>(ObjectsSize, 0));
    refhost::AddObjectTypes(&K.T);

    const uint32_t Registry = K.Take(8 * Queues), Names = K.Take(16 * Queues);
    K.T.AddVariable("xQueueRegistry", Registry, 8 * Queues);
    for (int I = 0; I < Queues; ++I) {
        const uint32_t Q = K.Take(84), Storage = K.Take(4 * 4);
        K.W(Q, Storage);
        K.W(Q + 8, Storage + 16);
        // The read position starts at the last of the four 4-byte items, as in a queue just
        // created.
        K.W(Q + 12, Storage + 12);
        // An empty list is written too: a FreeRTOS list is empty when its end item points to
        // itself, not when it is all zeros.
        K.List(Q + 16, {});
        std::vector<std::pair<uint32_t, uint32_t>> Waiting;
        if (I < Tasks - 1) {
            Waiting.push_back({Tcbs[I + 1] + EventItem, Tcbs[I + 1]});
            TaskInsight T;
            T.Known = true;
            T.Facts.Tcb = Tcbs[I + 1];
            T.Waits.Kind = WaitKind::Queue;
            T.Waits.Object = Q;
            K.Insight.Tasks.push_back(T);
        }
        K.List(Q + 36, Waiting);
        K.W(Q + 60, 4);
        K.W(Q + 64, 4);
        K.W(Registry + 8 * I, Names + 16 * I);
        K.W(Registry + 8 * I + 4, Q);
        const std::string Name = "Queue" + std::to_string(I);
        K.T.Write(Names + 16 * I, Name.c_str(), uint32_t(Name.size() + 1));
    }
    const uint32_t List1 = K.Take(20), List2 = K.Take(20), Current = K.Take(4), Overflow = K.Take(4);
    K.T.AddVariable("xActiveTimerList1", List1, 20);
    K.T.AddVariable("xActiveTimerList2", List2, 20);
    K.T.AddVariable("pxCurrentTimerList", Current, 4);
    K.T.AddVariable("pxOverflowTimerList", Overflow, 4);
    K.W(Current, List1);
    K.W(Overflow, List2);
    std::vector<std::pair<uint32_t, uint32_t>> InCurrent, InOverflow;
    for (int I = 0; I < Timers; ++I) {
        const uint32_t Timer = K.Take(44);
        K.W(Timer + 4, 2000 + uint32_t(I));
        K.W(Timer + 24, 100);
        K.T.Write8(Timer + 40, 0x05);
        (I % 2 ? InOverflow : InCurrent).push_back({Timer + 4, Timer});
    }
    K.List(List1, InCurrent);
    K.List(List2, InOverflow);
    const uint32_t GroupHandles = K.Take(4 * Groups), StreamHandles = K.Take(4 * Streams);
    K.T.AddVariable("xGroups", GroupHandles, 4 * Groups);
    K.T.VariableTypes["xGroups"] = "EventGroupDef_t*";
    K.T.AddVariable("xStreams", StreamHandles, 4 * Streams);
    K.T.VariableTypes["xStreams"] = "StreamBufferDef_t*";
    for (int I = 0; I < Groups; ++I) {
        const uint32_t G = K.Take(28);
        K.W(G, uint32_t(I));
        K.List(G + 4, {});
        K.W(GroupHandles + 4 * I, G);
    }
    for (int I = 0; I < Streams; ++I) {
        const uint32_t S = K.Take(40), Buffer = K.Take(65);
        // With the tail at 0, a head of 10 means 10 bytes waiting. A stream buffer keeps one byte
        // unused, so length 65 gives a capacity of 64.
        K.W(S + 4, 10);
        K.W(S + 8, 65);
        K.W(S + 12, 1);
        K.W(S + 24, Buffer);
        K.W(StreamHandles + 4 * I, S);
    }
    // heap_4: 1000 blocks of 64 bytes, every other one free, then the end marker.
    const uint32_t Heap = K.Take(1000 * 64 + 16), Start = K.Take(8), End = Heap + 1000 * 64;
    K.T.AddVariable("ucHeap", Heap, 1000 * 64 + 8);
    K.T.AddVariable("xStart", Start, 8);
    const uint32_t EndVar = K.Take(4), FreeVar = K.Take(4);
    K.T.AddVariable("pxEnd", EndVar, 4);
    K.T.AddVariable("xFreeBytesRemaining", FreeVar, 4);
    K.W(EndVar, End);
    // Must equal the sum of the free blocks' sizes, here 32,000 bytes.
    K.W(FreeVar, 500 * 64);
    K.W(Start, Heap + 64);
    for (int I = 0; I < 1000; ++I) {
        const uint32_t Block = Heap + 64 * uint32_t(I);
        const bool Free = I % 2 == 1;
        // Odd blocks are free and link 128 bytes on to the next free one: 1 to 3, up to 997 to
        // 999, which links to End. Allocated blocks have a null link and heap_4's allocated mark
        // in the size's top bit.
        K.W(Block, Free ? (I == 999 ? End : Block + 128) : 0);
        K.W(Block + 4, Free ? 64 : 64 | 0x80000000u);
    }
    return K;
}

void Objects_Read(benchmark::State& State) {
    const Kernel K = Build();
    size_t Reads = 0;
    const ReadMemoryFn Read = [&](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        ++Reads;
        return K.T.Read(Addr, Count, Buffer);
    };
    size_t Found = 0, Blocks = 0;
    for (auto _ : State) {
        Reads = 0;
        const HeapView Heap = ReadHeap(K.T, Read);
        const ObjectsView O = ReadObjects(K.T, Read, K.Insight, Heap);
        Found = O.Queues.size() + O.Timers.size() + O.EventGroups.size() + O.StreamBuffers.size();
        Blocks = Heap.Blocks.size();
        benchmark::DoNotOptimize(O);
    }
    State.counters["objects"] = double(Found);
    State.counters["heap_blocks"] = double(Blocks);
    State.counters["reads"] = double(Reads);
    State.counters["goal_us"] = 1000;
    if (Found != size_t(Queues + Timers + Groups + Streams) || Blocks != 1000) {
        AnyCheckFailed = true;
        // Read again for the message, because the loop's O is out of scope. This raises Reads,
        // whose counter is already stored.
        const ObjectsView O = ReadObjects(K.T, Read, K.Insight, ReadHeap(K.T, Read));
        State.SkipWithError(
            ("found " + std::to_string(O.Queues.size()) + " queues, " + std::to_string(O.Timers.size()) +
             " timers, " + std::to_string(O.EventGroups.size()) + " event groups, " +
             std::to_string(O.StreamBuffers.size()) + " stream buffers and " + std::to_string(Blocks) +
             " heap blocks" + (O.Warnings.empty() ? "" : ": " + O.Warnings[0]))
                .c_str());
    }
}

} // namespace

BENCHMARK(Objects_Read)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (AnyCheckFailed)
        std::fprintf(stderr, "objects benchmark: a check failed\n");
    return AnyCheckFailed ? 1 : 0;
}
