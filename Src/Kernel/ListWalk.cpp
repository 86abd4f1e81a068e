// Kernel list walking: one kernel list out of target memory, each of its items turned into a
// TaskRecord read from the item's owner, the TCB.
#include "Kernel/Kernel.h"

#include "HostLink/HostLink.h"
#include "HostLink/TargetRead.h"
#include "Kernel/Walk.h"

#include <stdlib.h>
#include <string.h>

uint32_t CurrentTcb;
CoreTasks RunningTcbs;
std::atomic<uint32_t> AbortRequested{0};

// ucNotifyState is an array of bytes in kernels with several notification indices; entry 0, the
// default index, is all a one-entry kernel has.
constexpr uint32_t NotifyStateByteWidth = 1;
// At most this many characters of pcTaskName, so that Name always stays terminated.
constexpr uint32_t MaxNameChars = TaskNameSize - 1;

static const LayoutEntry& Entry(const KernelWalk& Walk, LayoutIndex Index) {
    return Walk.Layout->Entries[Index];
}

KernelWalk PluginWalk() {
    return {&StoredHostApi,  &Layout,    CurrentTcb, NumPriorities, MaxTasksPerSet, 0, 0,
            &AbortRequested, RunningTcbs};
}

int32_t CoreOfTcb(const KernelWalk& Walk, uint32_t TcbAddr) {
    if (TcbAddr == 0)
        return -1;
    if (TcbAddr == Walk.CurrentTcb)
        return 0;
    int32_t Cores = Walk.Cores.NumCores < MaxCores ? Walk.Cores.NumCores : MaxCores;
    for (int32_t Core = 1; Core < Cores; Core++)
        if (Walk.Cores.Tcbs[Core] == TcbAddr)
            return Core;
    return -1;
}

bool WalkAborted(const KernelWalk& Walk) {
    return Walk.Abort != nullptr && Walk.Abort->load() != 0;
}

// A word at Addr of at most Size bytes, read through the walk's host.
static bool ReadWalkWord(const KernelWalk& Walk, uint32_t Addr, uint32_t Size, uint32_t* Value) {
    return ReadTargetWord(*Walk.Host, Addr, Size, Value);
}

// A TCB member into its field; a failed read keeps what it left. True when the read succeeded.
static bool ReadTcbValue(const KernelWalk& Walk, uint32_t TcbAddr, LayoutIndex Member, uint32_t Width,
                         uint32_t* Field) {
    const LayoutEntry& Where = Entry(Walk, Member);
    return ReadTargetValue(*Walk.Host, TcbAddr + Where.Offset, Where.Size, Width, Field);
}

static void ReadTcbName(const KernelWalk& Walk, uint32_t TcbAddr, char* Name) {
    const LayoutEntry& Member = Entry(Walk, LayoutTaskName);
    uint32_t Count = Member.Size < MaxNameChars ? Member.Size : MaxNameChars;
    HostReadMemory(*Walk.Host, TcbAddr + Member.Offset, Count, Name);
    Name[MaxNameChars] = '\0';
}

// A value of a list item that lies inside the TCB (the state or the event list item).
static void ReadTcbItemValue(const KernelWalk& Walk, uint32_t TcbAddr, LayoutIndex Item, LayoutIndex Member,
                             uint32_t* Field) {
    // A TCB without this list item has no such value: the field keeps its default.
    if (Entry(Walk, Item).Size == 0)
        return;
    ReadWalkWord(Walk, TcbAddr + Entry(Walk, Item).Offset + Entry(Walk, Member).Offset,
                 Entry(Walk, Member).Size, Field);
}

// xTaskRunState is a BaseType_t: signed, as wide as the member.
static int32_t SignExtend(uint32_t Value, uint32_t Size) {
    if (Size == 0 || Size >= WordWidth)
        return (int32_t)Value;
    uint32_t SignBit = 1u << (8 * Size - 1);
    return (int32_t)((Value ^ SignBit) - SignBit);
}

// xTaskRunState and uxCoreAffinityMask, where a multicore kernel has them; a single-core kernel's
// refresh makes no read for them.
static void ReadCoreMembers(const KernelWalk& Walk, uint32_t TcbAddr, TaskRecord* Record) {
    const LayoutEntry& RunState = Walk.Layout->Cores[CoreTaskRunState];
    uint32_t Value = 0;
    if (RunState.Size != 0 && ReadTargetWord(*Walk.Host, TcbAddr + RunState.Offset, RunState.Size, &Value))
        Record->RunState = SignExtend(Value, RunState.Size);
    const LayoutEntry& Affinity = Walk.Layout->Cores[CoreAffinityMask];
    if (Affinity.Size != 0)
        ReadTargetWord(*Walk.Host, TcbAddr + Affinity.Offset, Affinity.Size, &Record->CoreAffinity);
}

uint32_t ReadThreadId(const KernelWalk& Walk, uint32_t TcbAddr) {
    uint32_t Id = 0;
    // A task whose number is missing or cannot be read is known by its TCB address.
    if (Entry(Walk, LayoutTcbNumber).Size == 0 ||
        !ReadTcbValue(Walk, TcbAddr, LayoutTcbNumber, WordWidth, &Id))
        return TcbAddr;
    return Id;
}

int ReadTaskRecord(const KernelWalk& Walk, TaskRecord* Record, uint32_t TcbAddr, TaskState Kind) {
    if (Record == nullptr || TcbAddr == 0)
        return -1;
    memset(Record, 0, sizeof(*Record));
    Record->TcbAddr = TcbAddr;
    Record->Core = CoreOfTcb(Walk, TcbAddr);
    Record->State = Record->Core >= 0 ? StateExecuting : Kind;
    Record->Id = ReadThreadId(Walk, TcbAddr);
    ReadTcbValue(Walk, TcbAddr, LayoutPriority, WordWidth, &Record->Priority);
    ReadTcbValue(Walk, TcbAddr, LayoutBasePriority, WordWidth, &Record->BasePriority);
    ReadTcbValue(Walk, TcbAddr, LayoutMutexesHeld, WordWidth, &Record->MutexesHeld);
    ReadTcbName(Walk, TcbAddr, Record->Name);
    ReadTcbValue(Walk, TcbAddr, LayoutStack, WordWidth, &Record->StackStart);
    ReadTcbValue(Walk, TcbAddr, LayoutTopOfStack, WordWidth, &Record->TopOfStack);
    ReadTcbValue(Walk, TcbAddr, LayoutEndOfStack, WordWidth, &Record->EndOfStack);
    ReadTcbValue(Walk, TcbAddr, LayoutRunTimeCounter, WordWidth, &Record->RunTimeCounter);
    ReadTcbValue(Walk, TcbAddr, LayoutNotifiedValue, WordWidth, &Record->NotifiedValue);
    ReadTcbValue(Walk, TcbAddr, LayoutNotifyStateByte, NotifyStateByteWidth, &Record->NotifyState);
    // Kernels that name the member eNotifyState; where a TCB had both, this one wins.
    ReadTcbValue(Walk, TcbAddr, LayoutNotifyStateEnum, WordWidth, &Record->NotifyState);
    ReadTcbItemValue(Walk, TcbAddr, LayoutStateListItem, LayoutItemValue, &Record->StateItemValue);
    ReadTcbItemValue(Walk, TcbAddr, LayoutEventListItem, LayoutItemContainer, &Record->EventList);
    ReadCoreMembers(Walk, TcbAddr, Record);
    return 0;
}

int ReadTaskRecord(TaskRecord* Record, uint32_t TcbAddr, TaskState Kind) {
    return ReadTaskRecord(PluginWalk(), Record, TcbAddr, Kind);
}

int ReadListItem(const KernelWalk& Walk, uint32_t ItemAddr, uint32_t* Owner, uint32_t* Next) {
    if (ItemAddr == 0)
        return -1;
    // Each out-parameter is written only when its own read succeeded.
    if (Owner != nullptr) {
        uint32_t Value = 0;
        const LayoutEntry& Member = Entry(Walk, LayoutItemOwner);
        if (!ReadWalkWord(Walk, ItemAddr + Member.Offset, Member.Size, &Value))
            return -1;
        *Owner = Value;
    }
    if (Next != nullptr) {
        uint32_t Value = 0;
        const LayoutEntry& Member = Entry(Walk, LayoutItemNext);
        if (!ReadWalkWord(Walk, ItemAddr + Member.Offset, Member.Size, &Value))
            return -1;
        *Next = Value;
    }
    return 0;
}

int ReadListItem(uint32_t ItemAddr, uint32_t* Owner, uint32_t* Next) {
    return ReadListItem(PluginWalk(), ItemAddr, Owner, Next);
}

int ReadFirstListItem(const KernelWalk& Walk, uint32_t ListAddr, uint32_t* FirstItem) {
    if (ListAddr == 0 || FirstItem == nullptr)
        return -1;
    // The first item is the one after the list's end marker.
    uint32_t EndMarker = ListAddr + Entry(Walk, LayoutListEnd).Offset;
    if (EndMarker == 0)
        return -1;
    uint32_t Value = 0;
    const LayoutEntry& Next = Entry(Walk, LayoutMiniItemNext);
    if (!ReadWalkWord(Walk, EndMarker + Next.Offset, Next.Size, &Value))
        return -1;
    *FirstItem = Value;
    return 0;
}

int ReadFirstListItem(uint32_t ListAddr, uint32_t* FirstItem) {
    return ReadFirstListItem(PluginWalk(), ListAddr, FirstItem);
}

static void ReleaseRecords(TaskRecord** Records, int Count) {
    for (int Index = 0; Index < Count; Index++) {
        free(Records[Index]);
        Records[Index] = nullptr;
    }
}

// The item count read at the start bounds the walk: the chain is never compared with the list's
// end marker, so a damaged or circular chain costs at most ListBound - 1 steps.
int WalkTaskList(const KernelWalk& Walk, uint32_t ListAddr, TaskState Kind, TaskRecord** Records) {
    if (ListAddr == 0 || Records == nullptr)
        return 0;
    for (int Index = 0; Index < Walk.ListBound; Index++)
        Records[Index] = nullptr;
    uint32_t CountWord = 0;
    const LayoutEntry& NumberOfItems = Entry(Walk, LayoutListNumberOfItems);
    if (!ReadWalkWord(Walk, ListAddr + NumberOfItems.Offset, NumberOfItems.Size, &CountWord))
        return 0;
    int32_t ItemCount = (int32_t)CountWord;
    if (ItemCount >= Walk.ListBound)
        return 0;
    uint32_t Item = 0;
    if (ReadFirstListItem(Walk, ListAddr, &Item) != 0)
        return 0;

    int Made = 0;
    for (int32_t Step = 0; Step < ItemCount; Step++) {
        if (Item == 0 || WalkAborted(Walk))
            break;
        uint32_t Owner = 0;
        uint32_t Next = 0;
        if (ReadListItem(Walk, Item, &Owner, &Next) != 0) {
            ReleaseRecords(Records, Made);
            return 0;
        }
        Item = Next;
        // An item without an owner is no task; a record for it would show a phantom.
        if (Owner == 0)
            continue;
        TaskRecord* Record = (TaskRecord*)calloc(1, sizeof(TaskRecord));
        // Out of memory: keep what was made, so that every entry below the count is a record.
        if (Record == nullptr)
            break;
        Records[Made++] = Record;
        ReadTaskRecord(Walk, Record, Owner, Kind);
    }
    return Made;
}

int WalkTaskList(uint32_t ListAddr, TaskState Kind, TaskRecord* Records[MaxTasksPerSet]) {
    return WalkTaskList(PluginWalk(), ListAddr, Kind, Records);
}
