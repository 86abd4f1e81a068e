// Fuzzes taskview's walks of the kernel's objects and heap: the queue registry, the timer lists
// and the timer queue's commands, the program's handle variables, queue sets, event groups,
// stream buffers, and the heap of each scheme (heap_1 to heap_5, with and without the heap
// protector). The input decides where the variables lie and what the memory holds; the kernel's
// layouts are those of a V11 build (or V9's Queue_t). Checked beyond what the sanitizers see:
// the reads stay within a bound of the memory's size, every warning and --check failure is one
// line, and a task waits for a stream or message buffer only where the buffer names it.
//
// Input: a scheme byte, a flags byte, a 4-byte tick count, 19 two-byte variable offsets (from
// 0x20000000), the registry's slot count and ucHeap's two-byte size; the rest is the memory at
// 0x20000000 (at most 64 KiB).
#include "Heap.h"
#include "Insight.h"
#include "Objects.h"
#include "Render.h"
#include "RenderObjects.h"
#include "Session.h"

#include "Fuzz/FuzzInput.h"
#include "Host/Harness/Harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace taskview;

constexpr uint32_t Base = 0x20000000;
constexpr size_t MaxMemory = 0x10000;

[[noreturn]] void Fail(const char* What, unsigned long long A) {
    std::fprintf(stderr, "objects fuzzer invariant broken: %s (%llu)\n", What, A);
    std::abort();
}

// The variables the input places, in input order; those of the heap scheme the input does not
// choose are left out.
const char* const Names[] = {
    "xQueueRegistry",
    "pxCurrentTimerList",
    "pxOverflowTimerList",
    "xActiveTimerList1",
    "xActiveTimerList2",
    "xTimerQueue",
    "xTimerTaskHandle",
    "ucHeap",
    "xStart",
    "pxEnd",
    "xFreeBytesRemaining",
    "xMinimumEverFreeBytesRemaining",
    "xHeapCanary",
    "xNextFreeByte",
    "xHeapRegions",
    "g_queue",
    "g_timer",
    "g_group",
    "g_stream",
};
const char* const Shapes[] = {"QueueDefinition*", "tmrTimerControl*", "EventGroupDef_t*",
                              "StreamBufferDef_t*"};

bool Wanted(const char* Name, uint32_t Scheme, uint32_t Flags) {
    const std::string N = Name;
    if (N == "xNextFreeByte")
        return Scheme == 1;
    if (N == "ucHeap")
        return Scheme == 1 || Scheme == 2 || Scheme == 4;
    if (N == "pxEnd")
        return Scheme == 4 || Scheme == 5;
    if (N == "xStart")
        return Scheme >= 2 && Scheme != 3;
    if (N == "xHeapRegions")
        return Scheme == 5;
    if (N == "xHeapCanary")
        return (Flags & 1) != 0;
    return true;
}

void CheckLines(const std::vector<std::string>& Lines) {
    for (const std::string& L : Lines)
        if (L.empty() || L.find('\n') != std::string::npos)
            Fail("a warning is not one line", L.size());
}

// The tasks the stream buffers name as blocked reader and writer, in notification waits (and one
// whose TCB is the tick count), and a task in no wait: after the naming, a task waits for a buffer
// only when it was in a notification wait and the buffer names it on that side.
void CheckBufferWaits(const ObjectsView& Objects, uint32_t Tick) {
    InsightView Insight;
    auto AddTask = [&](uint32_t Tcb, WaitKind Kind) {
        TaskInsight T;
        T.Facts.Tcb = Tcb;
        T.Waits.Kind = Kind;
        Insight.Tasks.push_back(T);
    };
    AddTask(Tick, WaitKind::Notification);
    for (const StreamBufferObject& S : Objects.StreamBuffers) {
        AddTask(S.BlockedReader, WaitKind::Notification);
        AddTask(S.BlockedWriter, WaitKind::None);
    }
    const InsightView Before = Insight;
    NameWaitTargets(Objects, &Insight);
    for (size_t I = 0; I < Insight.Tasks.size(); ++I) {
        const TaskInsight& T = Insight.Tasks[I];
        if (WaitText(T.Waits).find('\n') != std::string::npos)
            Fail("a wait of more than one line", I);
        if (T.Waits.Kind != WaitKind::StreamBuffer && T.Waits.Kind != WaitKind::MessageBuffer)
            continue;
        if (Before.Tasks[I].Waits.Kind != WaitKind::Notification)
            Fail("a task in no notification wait waits for a buffer", T.Facts.Tcb);
        bool Named = false;
        for (const StreamBufferObject& S : Objects.StreamBuffers)
            Named = Named ||
                    (S.Handle == T.Waits.Object &&
                     (T.Waits.Direction == "receive" ? S.BlockedReader : S.BlockedWriter) == T.Facts.Tcb);
        if (!Named)
            Fail("a task waits for a buffer that does not name it", T.Facts.Tcb);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::FuzzInput In{Data, Size};
    const uint32_t Scheme = In.Byte() % 6, Flags = In.Byte();
    const uint32_t Tick = In.Word();
    refhost::TargetModel Symbols;
    refhost::AddObjectTypes(&Symbols, (Flags & 2) != 0);
    uint32_t Offsets[sizeof Names / sizeof Names[0]];
    for (uint32_t& O : Offsets)
        O = In.Short();
    const uint32_t Slots = In.Byte() % 33, HeapSize = In.Short();
    for (size_t I = 0; I < sizeof Names / sizeof Names[0]; ++I) {
        if (!Wanted(Names[I], Scheme, Flags))
            continue;
        const std::string N = Names[I];
        const uint32_t VarSize = N == "xQueueRegistry"        ? 8 * Slots
                                 : N == "ucHeap"              ? HeapSize
                                 : N == "xStart"              ? 8
                                 : N.rfind("xActive", 0) == 0 ? 20
                                 : N == "xHeapRegions"        ? 24
                                                              : 4;
        Symbols.AddVariable(N, Base + Offsets[I], VarSize);
        if (I >= 15)
            Symbols.VariableTypes[N] = Shapes[I - 15];
        if (N == "xHeapRegions")
            Symbols.VariableTypes[N] = "HeapRegion";
    }
    if (Scheme == 2)
        Symbols.AddVariable("xEnd", Base + Offsets[9], 8);
    if (Scheme == 3 || Scheme == 0)
        Symbols.AddFunction("pvPortMalloc", 0x1000);
    Symbols.AddFunction("vCallback", 0x2000);
    std::vector<uint8_t> Memory(In.Data, In.Data + std::min(In.Size, MaxMemory));
    if (!Memory.empty())
        Symbols.AddRegion(Base, Memory);

    size_t Reads = 0;
    const ReadMemoryFn Read = [&](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        ++Reads;
        return Symbols.Read(Addr, Count, Buffer);
    };
    // Each walk is bounded by what the memory can hold: a handful of reads per 8 bytes of it, and
    // a fixed number for the variables and objects that lie outside it.
    const size_t MaxReads = 64 * 1024 + Memory.size() * 4;
    const HeapView Heap = ReadHeap(Symbols, Read);
    if (Reads > MaxReads)
        Fail("the heap walk reads too much", Reads);
    InsightView Insight;
    Insight.TickCount = Tick;
    const ObjectsView Objects = ReadObjects(Symbols, Read, Insight, Heap);
    if (Reads > 2 * MaxReads)
        Fail("the objects walk reads too much", Reads);
    CheckLines(Heap.Warnings);
    CheckLines(Objects.Warnings);
    CheckBufferWaits(Objects, Tick);
    if (Heap.Walked && Heap.FreeTotal < Heap.Largest)
        Fail("the largest free block is larger than all free bytes", Heap.Largest);
    // --check over what was found: the mutexes' holders are known to no list (the first of them
    // as a task awaiting deletion), and the tick count stands for --heap-min.
    SessionView View;
    View.Objects = Objects;
    View.Heap = Heap;
    for (const QueueObject& Q : Objects.Queues)
        if (Q.MutexHolder && View.Insight.AwaitingDeletion.empty())
            View.Insight.AwaitingDeletion.push_back({"Doomed", 1, *Q.MutexHolder});
    CheckLines(CheckObjects(View, Tick));
    const std::string Text = ObjectsText(Objects, TaskNames{}, Tick) + HeapText(Heap);
    nlohmann::ordered_json J;
    AddObjectsJson(Objects, &J);
    AddHeapJson(Heap, &J);
    if (J.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty() || Text.empty())
        Fail("nothing rendered", 0);
    return 0;
}
