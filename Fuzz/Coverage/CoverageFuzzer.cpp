// Fuzzes taskview's coverage check and tick reading, and the kernel version read from a saved
// target's kernel string: the input decides which kernel variables the program has and where, the
// list and TCB member offsets, the TCBs of the tasks shown, and the memory (read as a kernel string
// too). Checked beyond what the sanitizers see: every read stays within a small bound (each read
// may be a GDB round trip), every warning is one printable line, and the TCB's notification
// member, where it has just one, decides the notification rule.
//
// Input: a 2-byte mask of the variables present, then for each variable a 2-byte address (from
// 0x20000000) and a 1-byte size; 11 bytes of member offsets and sizes; a task count (at most 8)
// and a 2-byte TCB address each; a 2-byte memory address; the rest is the memory.
#include "Coverage.h"
#include "Ticks.h"

#include "Fuzz/FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace taskview;

constexpr uint32_t Base = 0x20000000;
// The checks' own bounds: 13 variables of up to 64 KiB (a few dozen requests each when
// unreadable), 256 pending items, two reads per task.
constexpr size_t MaxReads = 13 * 40 + 256 * 2 + 8 * 2 + 16;

const char* const Variables[] = {
    "pxCurrentTCB",      "pxReadyTasksLists",  "pxDelayedTaskList",        "pxOverflowDelayedTaskList",
    "xDelayedTaskList1", "xDelayedTaskList2",  "xSuspendedTaskList",       "xPendingReadyList",
    "xTasksWaitingTermination", "xSchedulerRunning", "uxSchedulerSuspended", "uxCurrentNumberOfTasks",
    "xTickCount",
};

[[noreturn]] void Fail(const char* What, unsigned long long A) {
    std::fprintf(stderr, "coverage fuzzer invariant broken: %s (%llu)\n", What, A);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::FuzzInput In{Data, Size};
    refhost::TargetModel Symbols;
    const uint32_t Present = In.Short();
    for (size_t I = 0; I < sizeof Variables / sizeof Variables[0]; ++I) {
        const uint32_t Addr = Base + In.Short(), VarSize = In.Byte();
        if (Present & (1u << I))
            Symbols.AddVariable(Variables[I], Addr, VarSize);
    }
    refhost::TypeInfo List, Mini, Item, Tcb;
    List.Members["uxNumberOfItems"] = {In.Byte(), In.Byte() % 9};
    List.Members["xListEnd"] = {In.Byte(), 12};
    Mini.Members["pxNext"] = {In.Byte(), 4};
    Item.Members["pxNext"] = {In.Byte(), 4};
    Item.Members["pvOwner"] = {In.Byte(), 4};
    Item.Members["pvContainer"] = {In.Byte(), In.Byte() % 9};
    Item.Members["xItemValue"] = {In.Byte(), In.Byte() % 9};
    Tcb.Members["xStateListItem"] = {In.Byte(), 20};
    Symbols.AddType("xLIST", List);
    Symbols.AddType("xMINI_LIST_ITEM", Mini);
    Symbols.AddType("xLIST_ITEM", Item);
    Symbols.AddType("tskTaskControlBlock", Tcb);

    InsightView Insight;
    const uint32_t Tasks = In.Byte() % 9;
    for (uint32_t I = 0; I < Tasks; ++I) {
        TaskInsight T;
        T.Known = (I % 3) != 2;
        T.Facts.Tcb = Base + In.Short();
        Insight.Tasks.push_back(T);
    }
    const uint32_t MemoryAddr = Base + In.Short();
    if (In.Size > 0)
        Symbols.AddRegion(MemoryAddr, std::vector<uint8_t>(In.Data, In.Data + In.Size));

    size_t Reads = 0;
    const ReadMemoryFn Read = [&](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        ++Reads;
        return Symbols.Read(Addr, Count, Buffer);
    };
    const KernelCoverage Coverage = CheckCoverage(Symbols, Read, Insight, Tasks);
    for (MemoryOrigin Origin :
         {MemoryOrigin::Dumps, MemoryOrigin::Saved, MemoryOrigin::Live, MemoryOrigin::Core})
        for (const std::string& Line : CoverageWarnings(Coverage, Origin))
            for (char C : Line)
                if (C < 0x20 || C > 0x7E)
                    Fail("a warning with an unprintable byte", uint8_t(C));
    ReadTicks(Symbols, Read, &Insight);
    if (Reads > MaxReads)
        Fail("reads beyond the checks' bound", Reads);

    // The memory read as a saved target's kernel string too: its version judges a notification
    // wait only where the TCB has just one of the two members, which decides alone.
    const bool Uc = (Present & 1) != 0, E = (Present & 2) != 0;
    using Source = NotificationWaitRule::Source;
    const NotificationWaitRule Rule =
        NotificationRuleOf(Uc, E, std::string(reinterpret_cast<const char*>(In.Data), In.Size));
    if (Uc != E && (Rule.Blocked != Uc || Rule.From != (Uc ? Source::UcNotifyState : Source::ENotifyState)))
        Fail("a notification rule the TCB's member contradicts", Present & 3);
    if (Uc == E && Rule.Told())
        Fail("a notification rule told by a TCB that does not tell it", Present & 3);
    return 0;
}
