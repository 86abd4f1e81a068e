#include "Coverage.h"

#include "Text.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace taskview {

namespace {

// The variables every read of the kernel starts from: the running task, the task lists and the
// pointers to the delayed lists, the scheduler's state, the task count and the tick count.
// Variables a build lacks (xSuspendedTaskList without vTaskSuspend) are not looked for.
const char* const KernelVariables[] = {
    "pxCurrentTCB",
    "pxCurrentTCBs",
    "pxReadyTasksLists",
    "pxDelayedTaskList",
    "pxOverflowDelayedTaskList",
    "xDelayedTaskList1",
    "xDelayedTaskList2",
    "xSuspendedTaskList",
    "xPendingReadyList",
    "xTasksWaitingTermination",
    "xSchedulerRunning",
    "uxSchedulerSuspended",
    "uxCurrentNumberOfTasks",
    "xTickCount",
};

// No kernel variable is larger than its ready lists; a bigger size is taken as corrupt debug
// information and checked only up to this.
constexpr uint32_t MaxVariableBytes = 64 * 1024;
// xPendingReadyList is walked this far at most, whatever its items point to.
constexpr uint32_t MaxPendingItems = 256;

// Whether all Size bytes at Addr can be read into Buffer: in one request, else in two halves,
// each the same way down to 4 bytes (a variable may span two adjacent memory files). Stopping at
// the first piece that fails keeps an unreadable variable to a few dozen requests, which matters
// when every request goes to a GDB server.
bool ReadableInto(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Size, uint8_t* Buffer) {
    if (ReadExactly(Read, Addr, Size, Buffer))
        return true;
    if (Size <= 4)
        return false;
    const uint32_t Half = (Size / 2 + 3) & ~3u;
    return ReadableInto(Read, Addr, Half, Buffer) &&
           ReadableInto(Read, Addr + Half, Size - Half, Buffer + Half);
}

bool Readable(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Size) {
    Size = std::min(std::max(Size, 1u), MaxVariableBytes);
    std::vector<uint8_t> Bytes(Size);
    return ReadableInto(Read, Addr, Size, Bytes.data());
}

std::optional<refhost::MemberInfo> Member(const refhost::TargetModel& Symbols,
                                          std::initializer_list<const char*> Types, const char* Name) {
    for (const char* Type : Types) {
        auto T = Symbols.Types.find(Type);
        if (T == Symbols.Types.end())
            continue;
        auto M = T->second.Members.find(Name);
        if (M != T->second.Members.end())
            return M->second;
    }
    return std::nullopt;
}

std::optional<refhost::VariableInfo> Variable(const refhost::TargetModel& Symbols, const char* Name) {
    auto It = Symbols.Variables.find(Name);
    if (It == Symbols.Variables.end())
        return std::nullopt;
    return It->second;
}

// The number of items a kernel list says it holds.
std::optional<uint64_t> ListLength(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                                   uint32_t List) {
    std::optional<refhost::MemberInfo> Count = Member(Symbols, {"xLIST", "List_t"}, "uxNumberOfItems");
    if (!Count)
        return std::nullopt;
    return ReadValue(Read, List + Count->Offset, Count->Size);
}

// Tasks whose event list item waits in xPendingReadyList and whose state list item is in none of
// the lists the plug-in reads: the kernel counts them, the plug-in cannot show them.
uint32_t CountOnlyPending(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, uint32_t List,
                          const std::set<uint32_t>& Shown) {
    auto End = Member(Symbols, {"xLIST", "List_t"}, "xListEnd");
    auto EndNext = Member(Symbols, {"xMINI_LIST_ITEM", "MiniListItem_t"}, "pxNext");
    auto Next = Member(Symbols, {"xLIST_ITEM", "ListItem_t"}, "pxNext");
    auto Owner = Member(Symbols, {"xLIST_ITEM", "ListItem_t"}, "pvOwner");
    std::optional<uint64_t> Length = ListLength(Symbols, Read, List);
    if (!End || !EndNext || !Next || !Owner || !Length)
        return 0;
    const uint32_t Marker = List + End->Offset;
    std::optional<uint64_t> Item = ReadValue(Read, Marker + EndNext->Offset, 4);
    uint32_t Count = 0;
    for (uint32_t I = 0; I < MaxPendingItems && I < *Length && Item && *Item != Marker; ++I) {
        std::optional<uint64_t> Tcb = ReadValue(Read, uint32_t(*Item) + Owner->Offset, 4);
        if (Tcb && Shown.count(uint32_t(*Tcb)) == 0)
            ++Count;
        Item = ReadValue(Read, uint32_t(*Item) + Next->Offset, 4);
    }
    return Count;
}

// The delayed-list pointers must point at one of the two delayed lists (or be 0 before the first
// task exists).
std::optional<std::pair<std::string, uint32_t>> FindStrayListPointer(const refhost::TargetModel& Symbols,
                                                                     const ReadMemoryFn& Read) {
    auto List1 = Variable(Symbols, "xDelayedTaskList1"), List2 = Variable(Symbols, "xDelayedTaskList2");
    if (!List1 || !List2)
        return std::nullopt;
    for (const char* Name : {"pxDelayedTaskList", "pxOverflowDelayedTaskList"}) {
        auto Pointer = Variable(Symbols, Name);
        std::optional<uint64_t> Value = Pointer ? ReadValue(Read, Pointer->Addr, 4) : std::nullopt;
        if (Value && *Value != 0 && *Value != List1->Addr && *Value != List2->Addr)
            return std::make_pair(std::string(Name), uint32_t(*Value));
    }
    return std::nullopt;
}

std::string GapList(const std::vector<KernelCoverage::Gap>& Gaps) {
    constexpr size_t Named = 3;
    std::string Text;
    for (size_t I = 0; I < Gaps.size() && I < Named; ++I) {
        if (I > 0)
            Text += I + 1 == Gaps.size() ? " and " : ", ";
        Text += Gaps[I].Variable + " at " + Hex32(Gaps[I].Addr);
    }
    if (Gaps.size() > Named)
        Text += " and " + std::to_string(Gaps.size() - Named) + " more of the kernel's variables";
    return Text;
}

} // namespace

KernelCoverage CheckCoverage(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                             const InsightView& Insight, size_t Shown) {
    KernelCoverage C;
    C.Shown = Shown;
    for (const char* Name : KernelVariables) {
        auto V = Variable(Symbols, Name);
        if (V && !Readable(Read, V->Addr, V->Size))
            C.Unreadable.push_back({Name, V->Addr});
    }
    // Unreadable variables say it all; the count and the pointers would only repeat it.
    if (!C.Unreadable.empty())
        return C;
    if (auto Count = Variable(Symbols, "uxCurrentNumberOfTasks"))
        if (auto Value = ReadValue(Read, Count->Addr, std::min(Count->Size, 8u)))
            C.KernelTaskCount = uint32_t(std::min<uint64_t>(*Value, 0xFFFFFFFFu));
    if (auto List = Variable(Symbols, "xTasksWaitingTermination"))
        C.AwaitingDeletion =
            uint32_t(std::min<uint64_t>(ListLength(Symbols, Read, List->Addr).value_or(0), 0xFFFFFFFFu));
    std::set<uint32_t> Tcbs;
    for (const TaskInsight& T : Insight.Tasks)
        if (T.Known)
            Tcbs.insert(T.Facts.Tcb);
    if (auto List = Variable(Symbols, "xPendingReadyList"))
        C.OnlyPending = CountOnlyPending(Symbols, Read, List->Addr, Tcbs);
    C.StrayListPointer = FindStrayListPointer(Symbols, Read);
    return C;
}

std::vector<std::string> CoverageWarnings(const KernelCoverage& C, MemoryOrigin Origin) {
    std::vector<std::string> Lines;
    if (!C.Unreadable.empty()) {
        switch (Origin) {
        case MemoryOrigin::Dumps:
            Lines.push_back("the dump does not cover " + GapList(C.Unreadable) +
                            "; is the --memory address right?");
            break;
        case MemoryOrigin::Saved:
            Lines.push_back("the saved memory does not cover " + GapList(C.Unreadable) +
                            "; does target.json list every memory file?");
            break;
        case MemoryOrigin::Live:
            Lines.push_back("the GDB server cannot read " + GapList(C.Unreadable) +
                            "; is the ELF file the program the target runs?");
            break;
        case MemoryOrigin::Core:
            Lines.push_back("the core does not cover " + GapList(C.Unreadable) +
                            "; does it hold the kernel's RAM, and is the ELF file its program?");
            break;
        }
        return Lines;
    }
    const std::string Hint = Origin == MemoryOrigin::Dumps   ? "; is the dump whole and of this build?"
                             : Origin == MemoryOrigin::Saved ? "; is the saved target whole?"
                             : Origin == MemoryOrigin::Core
                                 ? "; is the core whole and of this build?"
                                 : "; is the ELF file the program the target runs?";
    // A stray list pointer means the memory is not this kernel's: its counts mean nothing.
    if (C.StrayListPointer) {
        Lines.push_back(C.StrayListPointer->first + " holds " + Hex32(C.StrayListPointer->second) +
                        ", neither xDelayedTaskList1 nor xDelayedTaskList2" + Hint);
        return Lines;
    }
    if (!C.CountMatches()) {
        // A live target stops at any instruction, also inside the kernel while it moves a task from
        // one list to another (the tick waking a delayed task): a look a moment later finds the
        // count and the lists agreeing again.
        const std::string CountHint =
            Origin == MemoryOrigin::Live
                ? "; the target may have stopped while the kernel was moving a task "
                  "between lists (look again), or the ELF file is not the program it runs"
                : Hint;
        std::string Held = std::to_string(C.Counted());
        if (C.AwaitingDeletion != 0 || C.OnlyPending != 0) {
            Held += " (" + std::to_string(C.Shown) + " shown";
            if (C.AwaitingDeletion != 0)
                Held += ", " + std::to_string(C.AwaitingDeletion) + " awaiting deletion";
            if (C.OnlyPending != 0)
                Held += ", " + std::to_string(C.OnlyPending) + " pending ready";
            Held += ")";
        }
        Lines.push_back("the kernel counts " + std::to_string(*C.KernelTaskCount) +
                        (*C.KernelTaskCount == 1 ? " task" : " tasks") +
                        " (uxCurrentNumberOfTasks) but its lists hold " + Held + CountHint);
    }
    return Lines;
}

bool WriteWarnings(const std::vector<std::string>& Warnings, bool Check) {
    for (const std::string& Line : Warnings)
        std::fprintf(stderr, "taskview: warning: %s\n", Line.c_str());
    if (Check && !Warnings.empty())
        std::fprintf(stderr, "taskview: --check fails: the memory does not hold the whole kernel\n");
    return Warnings.empty();
}

} // namespace taskview
