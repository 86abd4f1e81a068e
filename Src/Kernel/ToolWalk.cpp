// The walk for tools: the kernel read through a tool's host table into a layout of the walk's
// own, each record visited and released, the plug-in's state left alone.
#include "Kernel/Kernel.h"

#include "HostLink/HostLink.h"
#include "HostLink/TargetRead.h"
#include "Kernel/Walk.h"

#include <stdlib.h>
#include <string.h>

// xItemValue is a TickType_t: up to 8 bytes.
constexpr uint32_t MaxItemValueBytes = 8;

struct ToolWalk {
    KernelWalk Walk;
    uint32_t Members;
    TaskVisitor Visitor;
    void* Context;
};

// Which optional TCB members a layout has, in TcbMemberFlag bits.
struct MemberFlagRow {
    LayoutIndex Member;
    uint32_t Flag;
};

static const MemberFlagRow MemberFlags[] = {
    {LayoutTcbNumber, HasTcbNumber},           {LayoutBasePriority, HasBasePriority},
    {LayoutMutexesHeld, HasMutexesHeld},       {LayoutEndOfStack, HasEndOfStack},
    {LayoutRunTimeCounter, HasRunTimeCounter}, {LayoutNotifiedValue, HasNotifiedValue},
    {LayoutNotifyStateByte, HasNotifyState},   {LayoutNotifyStateEnum, HasNotifyState},
    {LayoutEventListItem, HasEventListItem},
};

static uint32_t MembersOf(const KernelLayout& From) {
    uint32_t Members = 0;
    for (const MemberFlagRow& Row : MemberFlags) {
        if (From.Entries[Row.Member].Size != 0)
            Members |= Row.Flag;
    }
    if (From.Cores[CoreTaskRunState].Size != 0)
        Members |= HasTaskRunState;
    if (From.Cores[CoreAffinityMask].Size != 0)
        Members |= HasCoreAffinity;
    return Members;
}

// The address of a kernel list variable, or 0 when the kernel has none.
static uint32_t FindListVariable(const HostApi& Host, const char* Name) {
    uint32_t Addr = 0;
    uint32_t Size = 0;
    if (HostGetSymbolInfo(Host, Name, nullptr, &Addr, &Size) != 0 || Size == 0)
        return 0;
    return Addr;
}

// The event list item's xItemValue, all of it, in one read of exactly its bytes.
static bool ReadEventItemValue(const KernelWalk& Walk, uint32_t TcbAddr, uint64_t* Value) {
    const LayoutEntry& Item = Walk.Layout->Entries[LayoutEventListItem];
    const LayoutEntry& ItemValue = Walk.Layout->Entries[LayoutItemValue];
    uint32_t Count = ItemValue.Size < MaxItemValueBytes ? ItemValue.Size : MaxItemValueBytes;
    if (Item.Size == 0 || Count == 0)
        return false;
    uint32_t Addr = TcbAddr + Item.Offset + ItemValue.Offset;
    // A read that would run past the end of the address space is no read.
    if ((uint64_t)Addr + Count > 0x100000000ull)
        return false;
    uint8_t Bytes[MaxItemValueBytes];
    if (HostReadMemory(*Walk.Host, Addr, Count, Bytes) != (int32_t)Count)
        return false;
    uint64_t Result = 0;
    for (uint32_t Index = 0; Index < Count; Index++)
        Result |= (uint64_t)Bytes[Index] << (8 * Index);
    *Value = Result;
    return true;
}

static void VisitRecord(TaskRecord* Record, TaskListKind List, void* Raw) {
    ToolWalk* Tool = (ToolWalk*)Raw;
    TaskVisit Visit;
    Visit.Record = Record;
    Visit.Layout = Tool->Walk.Layout;
    Visit.List = List;
    Visit.Members = Tool->Members;
    Visit.EventItemValue = 0;
    Visit.NumCores = Tool->Walk.Cores.NumCores;
    Visit.HasEventItemValue = ReadEventItemValue(Tool->Walk, Record->TcbAddr, &Visit.EventItemValue) ? 1 : 0;
    Tool->Visitor(&Visit, Tool->Context);
    free(Record);
}

int FindKernelLayout(const HostApi* Host, KernelLayout* Layout) {
    if (Layout == nullptr)
        return -1;
    memset(Layout, 0, sizeof(*Layout));
    if (Host == nullptr || !HostApiComplete(*Host))
        return -1;
    // Without a TCB type the layout stays empty and the walk finds nothing, as the refresh does.
    DiscoverKernelLayout(*Host, Layout);
    return 0;
}

int ReadKernelState(const HostApi* Host, const KernelLayout* Layout, KernelState* State) {
    if (Host == nullptr || Layout == nullptr || State == nullptr || !HostApiComplete(*Host))
        return -1;
    memset(State, 0, sizeof(*State));
    State->SchedulerRunning = 1;
    const LayoutEntry& Scheduler = Layout->Entries[LayoutSchedulerRunning];
    if (Scheduler.Size != 0) {
        State->HasSchedulerRunning = 1;
        uint32_t Value = 0;
        if (!ReadTargetWord(*Host, Scheduler.Addr, Scheduler.Size, &Value))
            return -1;
        State->SchedulerRunning = Value != 0 ? 1 : 0;
    }
    // Before the scheduler starts the CPU runs no task, whatever pxCurrentTCB holds.
    if (State->SchedulerRunning == 0)
        return 0;
    // A kernel whose pointer to the running task is unknown has no running task to tell.
    const uint32_t CurrentAddr = CurrentTcbAddr(*Layout);
    if (CurrentAddr == 0)
        return 0;
    if (!ReadTargetWord(*Host, CurrentAddr, WordWidth, &State->RunningTcb))
        return -1;
    State->RunningId = ReadToolThreadId(Host, Layout, State->RunningTcb);
    return 0;
}

uint32_t ReadToolThreadId(const HostApi* Host, const KernelLayout* Layout, uint32_t TcbAddr) {
    if (Host == nullptr || Layout == nullptr || TcbAddr == 0 || !HostApiComplete(*Host))
        return 0;
    KernelWalk Walk = {Host, Layout, 0, 0, MaxTasksPerSet, 0, 0, nullptr, {}};
    return ReadThreadId(Walk, TcbAddr);
}

// How far WalkKernel walks: a list may hold no more items than the tasks the kernel counts
// (uxCurrentNumberOfTasks), and fewer than MaxToolTasks whatever the count says, so that a cycle
// or a corrupt count costs at most MaxToolTasks - 1 items per list. Without a readable count, the
// plug-in's own bound.
static int32_t ToolListBound(const HostApi& Host) {
    uint32_t Addr = 0;
    uint32_t Size = 0;
    uint32_t Count = 0;
    if (HostGetSymbolInfo(Host, "uxCurrentNumberOfTasks", nullptr, &Addr, &Size) != 0 || Size == 0 ||
        !ReadTargetWord(Host, Addr, Size, &Count))
        return MaxTasksPerSet;
    const uint32_t Most = (uint32_t)MaxToolTasks - 1;
    return (int32_t)(Count < Most ? Count : Most) + 1;
}

int WalkKernel(const HostApi* Host, uint32_t Flags, TaskVisitor Visitor, void* Context) {
    if (Visitor == nullptr)
        return -1;
    KernelLayout Found;
    if (FindKernelLayout(Host, &Found) != 0)
        return -1;
    ToolWalk Tool;
    Tool.Walk = {Host, &Found, 0, CountPriorities(Found), ToolListBound(*Host), 0, 0, nullptr, {}};
    Tool.Members = MembersOf(Found);
    Tool.Visitor = Visitor;
    Tool.Context = Context;
    int32_t Running = 0;
    int32_t Suspended = 0;
    if (ReadSchedulerState(Tool.Walk, &Running, &Suspended) != 0)
        return -1;
    ReadCoreTasks(Tool.Walk, &Tool.Walk.Cores);
    Tool.Walk.CurrentTcb = Tool.Walk.Cores.Tcbs[0];
    if ((Flags & WalkPendingReady) != 0)
        Tool.Walk.PendingReadyList = FindListVariable(*Host, "xPendingReadyList");
    if ((Flags & WalkWaitingTermination) != 0)
        Tool.Walk.TerminationList = FindListVariable(*Host, "xTasksWaitingTermination");
    // A record pointer for every item of the longest list walked: at most 16 KB (32 KB on a 64-bit
    // host) of stack.
    TaskRecord* Work[MaxToolTasks];
    return WalkTaskLists(Tool.Walk, Work, VisitRecord, &Tool);
}
