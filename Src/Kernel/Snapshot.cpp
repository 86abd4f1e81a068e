// The task snapshot: three task sets rebuilt at each refresh, the scheduler check, the lookups by
// snapshot index and by task Id, and the thread operations of the PluginApi.
#include "Kernel/Kernel.h"

#include "HostLink/HostLink.h"
#include "HostLink/TargetRead.h"
#include "Kernel/Walk.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <thread>

TaskRecord* ReadySet[MaxTasksPerSet];
TaskRecord* DelayedSet[MaxTasksPerSet];
TaskRecord* SuspendedSet[MaxTasksPerSet];
int32_t NumReady;
int32_t NumDelayed;
int32_t NumSuspended;
int32_t SchedulerRunning;
int32_t SchedulerSuspended;

// Longest name GetThreadInfo hands over, leaving room for the terminating zero.
constexpr size_t MaxThreadNameChars = sizeof(ThreadInfo::Name) - 1;

static void ReleaseSet(TaskRecord* Set[MaxTasksPerSet], int32_t* Count) {
    for (int32_t Index = 0; Index < *Count && Index < MaxTasksPerSet; Index++) {
        free(Set[Index]);
        Set[Index] = nullptr;
    }
    *Count = 0;
}

int FreeSnapshot() {
    ReleaseSet(ReadySet, &NumReady);
    ReleaseSet(DelayedSet, &NumDelayed);
    ReleaseSet(SuspendedSet, &NumSuspended);
    SchedulerRunning = 0;
    SchedulerSuspended = 0;
    return 0;
}

// One scheduler variable; -1 when it cannot be read. An absent variable reads as 0.
static int32_t ReadSchedulerValue(const KernelWalk& Walk, LayoutIndex Variable) {
    const LayoutEntry& Where = Walk.Layout->Entries[Variable];
    uint32_t Value = 0;
    if (!ReadTargetWord(*Walk.Host, Where.Addr, Where.Size, &Value))
        return -1;
    return (int32_t)Value;
}

static bool IsZeroOrOne(int32_t Value) {
    return Value == 0 || Value == 1;
}

int ReadSchedulerState(const KernelWalk& Walk, int32_t* Running, int32_t* Suspended) {
    *Running = ReadSchedulerValue(Walk, LayoutSchedulerRunning);
    *Suspended = ReadSchedulerValue(Walk, LayoutSchedulerSuspended);
    return IsZeroOrOne(*Running) && IsZeroOrOne(*Suspended) ? 0 : -1;
}

int ReadSchedulerState() {
    return ReadSchedulerState(PluginWalk(), &SchedulerRunning, &SchedulerSuspended);
}

uint32_t ReadCurrentTcb(const KernelWalk& Walk) {
    uint32_t Tcb = 0;
    return ReadTargetWord(*Walk.Host, CurrentTcbAddr(*Walk.Layout), WordWidth, &Tcb) ? Tcb : 0;
}

void ReadCoreTasks(const KernelWalk& Walk, CoreTasks* Into) {
    memset(Into, 0, sizeof(*Into));
    Into->NumCores = CountCores(*Walk.Layout);
    Into->Tcbs[0] = ReadCurrentTcb(Walk);
    uint32_t First = CurrentTcbAddr(*Walk.Layout);
    for (int32_t Core = 1; Core < Into->NumCores; Core++) {
        uint32_t Tcb = 0;
        Into->Tcbs[Core] =
            ReadTargetWord(*Walk.Host, First + (uint32_t)Core * WordWidth, WordWidth, &Tcb) ? Tcb : 0;
    }
}

// The sets a walk fills: the ready lists share one, and so do the two delayed lists.
enum TaskSetIndex { SetReady, SetDelayed, SetSuspended, SetPendingReady, SetTermination, SetCount };

static TaskSetIndex SetOf(TaskListKind List) {
    switch (List) {
    case ListReady:
        return SetReady;
    case ListDelayed:
    case ListOverflowDelayed:
        return SetDelayed;
    case ListSuspended:
        return SetSuspended;
    case ListPendingReady:
        return SetPendingReady;
    case ListWaitingTermination:
        break;
    }
    return SetTermination;
}

struct HandOver {
    RecordSink Sink;
    void* Context;
    int32_t Room; // records a set keeps
    int32_t Kept[SetCount];
    TaskRecord** Work;
};

// Hands a list walk's records from the work array to the sink as far as their set has room and
// releases the rest, so that a set never takes more than the walk's ListBound records.
static void HandOverRecords(HandOver* To, TaskListKind List, int Made) {
    int32_t& Kept = To->Kept[SetOf(List)];
    for (int Index = 0; Index < Made; Index++) {
        if (Kept < To->Room) {
            Kept++;
            To->Sink(To->Work[Index], List, To->Context);
        } else {
            free(To->Work[Index]);
        }
        To->Work[Index] = nullptr;
    }
}

static void WalkList(const KernelWalk& Walk, HandOver* To, uint32_t ListAddr, TaskState Kind,
                     TaskListKind List) {
    int Made = WalkTaskList(Walk, ListAddr, Kind, To->Work);
    HandOverRecords(To, List, Made);
}

static bool KnownVariable(const KernelWalk& Walk, LayoutIndex Variable) {
    const LayoutEntry& Where = Walk.Layout->Entries[Variable];
    return Where.Addr != 0 && Where.Size != 0;
}

static void WalkReadyLists(const KernelWalk& Walk, HandOver* To) {
    int32_t Lists = Walk.NumPriorities < MaxReadyLists ? Walk.NumPriorities : MaxReadyLists;
    if (!KnownVariable(Walk, LayoutReadyTasksLists) || Lists <= 0)
        return;
    // pxReadyTasksLists is an array of lists, each the size of xSuspendedTaskList.
    uint32_t ListSize = Walk.Layout->Entries[LayoutSuspendedTaskList].Size;
    for (int32_t Priority = 0; Priority < Lists; Priority++) {
        uint32_t ListAddr = Walk.Layout->Entries[LayoutReadyTasksLists].Addr + (uint32_t)Priority * ListSize;
        WalkList(Walk, To, ListAddr, StateReady, ListReady);
        if (WalkAborted(Walk))
            break;
    }
}

// The priority of the ready list Container is, when it is one at or above priority Lists, which
// the walk of the ready lists did not read; -1 otherwise.
static int64_t UnreadReadyPriority(const KernelWalk& Walk, uint32_t Container, int32_t Lists) {
    const LayoutEntry& Ready = Walk.Layout->Entries[LayoutReadyTasksLists];
    uint32_t ListSize = Walk.Layout->Entries[LayoutSuspendedTaskList].Size;
    if (ListSize == 0 || Container < Ready.Addr)
        return -1;
    uint32_t Offset = Container - Ready.Addr;
    if (Offset >= Ready.Size || Offset % ListSize != 0 || Offset / ListSize < (uint32_t)Lists)
        return -1;
    return Offset / ListSize;
}

// A running task beyond the ready lists read, with the priority of its ready list.
struct RunningBeyond {
    uint32_t Tcb;
    int64_t Priority;
};

// The cores' running tasks that lie in ready lists beyond those read, each once, by rising
// priority (the order of the ready set); their count.
static int32_t FindRunningBeyond(const KernelWalk& Walk, int32_t Lists, RunningBeyond Found[MaxCores]) {
    int32_t Cores = Walk.Cores.NumCores < MaxCores ? Walk.Cores.NumCores : MaxCores;
    const LayoutEntry& StateItem = Walk.Layout->Entries[LayoutStateListItem];
    const LayoutEntry& Container = Walk.Layout->Entries[LayoutItemContainer];
    int32_t Count = 0;
    for (int32_t Core = 0; Core < Cores && StateItem.Size != 0; Core++) {
        uint32_t Tcb = Core == 0 ? Walk.CurrentTcb : Walk.Cores.Tcbs[Core];
        // A TCB that an earlier core runs too is one task (a damaged pointer array).
        if (Tcb == 0 || CoreOfTcb(Walk, Tcb) != Core)
            continue;
        uint32_t List = 0;
        if (!ReadTargetWord(*Walk.Host, Tcb + StateItem.Offset + Container.Offset, Container.Size, &List))
            continue;
        int64_t Priority = UnreadReadyPriority(Walk, List, Lists);
        if (Priority < 0)
            continue;
        int32_t At = Count++;
        for (; At > 0 && Found[At - 1].Priority > Priority; At--)
            Found[At] = Found[At - 1];
        Found[At] = {Tcb, Priority};
    }
    return Count;
}

// A multicore kernel's running tasks all lie in ready lists; one whose priority is beyond the
// ready lists read is read from its core's pointer, so that every core's running task is in the
// ready set. Single-core kernels keep the bound of the ready lists read.
static void WalkRunningBeyondReadyLists(const KernelWalk& Walk, HandOver* To) {
    if (Walk.Cores.NumCores <= 1 || !KnownVariable(Walk, LayoutReadyTasksLists))
        return;
    int32_t Lists = Walk.NumPriorities < MaxReadyLists ? Walk.NumPriorities : MaxReadyLists;
    RunningBeyond Found[MaxCores];
    int32_t Count = FindRunningBeyond(Walk, Lists, Found);
    for (int32_t Index = 0; Index < Count; Index++) {
        TaskRecord* Record = (TaskRecord*)calloc(1, sizeof(TaskRecord));
        if (Record == nullptr)
            return;
        ReadTaskRecord(Walk, Record, Found[Index].Tcb, StateReady);
        To->Work[0] = Record;
        HandOverRecords(To, ListReady, 1);
    }
}

// pxDelayedTaskList and pxOverflowDelayedTaskList are 4-byte target pointers to the lists.
static bool ReadDelayedListAddr(const KernelWalk& Walk, LayoutIndex Variable, uint32_t* ListAddr) {
    if (!KnownVariable(Walk, Variable))
        return false;
    return ReadTargetWord(*Walk.Host, Walk.Layout->Entries[Variable].Addr, WordWidth, ListAddr);
}

int WalkTaskLists(const KernelWalk& Walk, TaskRecord** Work, RecordSink Sink, void* Context) {
    HandOver To = {Sink, Context, Walk.ListBound, {}, Work};
    WalkReadyLists(Walk, &To);
    if (!WalkAborted(Walk))
        WalkRunningBeyondReadyLists(Walk, &To);

    uint32_t ListAddr = 0;
    if (ReadDelayedListAddr(Walk, LayoutDelayedTaskList, &ListAddr))
        WalkList(Walk, &To, ListAddr, StateDelayed, ListDelayed);
    if (WalkAborted(Walk))
        return -1;
    if (ReadDelayedListAddr(Walk, LayoutOverflowDelayedList, &ListAddr))
        WalkList(Walk, &To, ListAddr, StateDelayed, ListOverflowDelayed);
    if (WalkAborted(Walk))
        return -1;
    if (KnownVariable(Walk, LayoutSuspendedTaskList))
        WalkList(Walk, &To, Walk.Layout->Entries[LayoutSuspendedTaskList].Addr, StateSuspended,
                 ListSuspended);
    // The kernel counts tasks it made ready while the scheduler was suspended as ready.
    if (Walk.PendingReadyList != 0)
        WalkList(Walk, &To, Walk.PendingReadyList, StateReady, ListPendingReady);
    if (Walk.TerminationList != 0)
        WalkList(Walk, &To, Walk.TerminationList, StateDeleted, ListWaitingTermination);
    return WalkAborted(Walk) ? -1 : 0;
}

// The snapshot's sink: the walk keeps each set within its room.
static void AppendToSnapshot(TaskRecord* Record, TaskListKind List, void*) {
    switch (SetOf(List)) {
    case SetReady:
        ReadySet[NumReady++] = Record;
        return;
    case SetDelayed:
        DelayedSet[NumDelayed++] = Record;
        return;
    case SetSuspended:
        SuspendedSet[NumSuspended++] = Record;
        return;
    case SetPendingReady:
    case SetTermination:
    case SetCount:
        break;
    }
    // The plug-in's walk names no other list.
    free(Record);
}

int BuildSnapshot() {
    FreeSnapshot();
    if (ReadSchedulerState() != 0)
        return -1;
    KernelWalk Walk = PluginWalk();
    ReadCoreTasks(Walk, &RunningTcbs);
    CurrentTcb = RunningTcbs.Tcbs[0];
    Walk.CurrentTcb = CurrentTcb;
    Walk.Cores = RunningTcbs;
    TaskRecord* Work[MaxTasksPerSet];
    return WalkTaskLists(Walk, Work, AppendToSnapshot, nullptr);
}

static int32_t TaskCount() {
    return NumReady + NumDelayed + NumSuspended;
}

TaskRecord* GetTaskByIndex(int32_t Index) {
    if (Index < 0 || Index >= TaskCount())
        return nullptr;
    if (Index < NumReady)
        return ReadySet[Index];
    int32_t Rest = Index - NumReady;
    if (Rest < NumDelayed)
        return DelayedSet[Rest];
    return SuspendedSet[Rest - NumDelayed];
}

int32_t FindTaskIndex(uint32_t Id) {
    int32_t Count = TaskCount();
    for (int32_t Index = 0; Index < Count; Index++) {
        const TaskRecord* Record = GetTaskByIndex(Index);
        if (Record != nullptr && Record->Id == Id)
            return Index;
    }
    return -1;
}

// ---- The read guard ----
//
// A reader announces itself before it looks at the writing flag, and the writer raises the flag
// before it counts the readers (both sequentially consistent): either the reader sees the flag
// and backs out, or the writer sees the reader and waits for it to leave.

static std::atomic<int32_t> SnapshotReaders{0};
static std::atomic<uint32_t> SnapshotWriting{0};

int BeginSnapshotRead() {
    SnapshotReaders.fetch_add(1);
    if (SnapshotWriting.load() != 0) {
        SnapshotReaders.fetch_sub(1);
        return -1;
    }
    return 0;
}

void EndSnapshotRead() {
    SnapshotReaders.fetch_sub(1);
}

void BeginSnapshotWrite() {
    SnapshotWriting.store(1);
    while (SnapshotReaders.load() != 0)
        std::this_thread::yield();
}

void EndSnapshotWrite() {
    SnapshotWriting.store(0);
}

// ---- Thread operations ----

// While a refresh replaces the snapshot, the readers answer as from an empty one.
int32_t GetNumThreads() {
    if (BeginSnapshotRead() != 0)
        return 0;
    int32_t Count = TaskCount();
    EndSnapshotRead();
    return Count;
}

int GetThreadInfo(int32_t Index, ThreadInfo* Info) {
    if (Info == nullptr)
        return -1;
    if (BeginSnapshotRead() != 0)
        return -1;
    const TaskRecord* Record = GetTaskByIndex(Index);
    if (Record == nullptr) {
        EndSnapshotRead();
        return -1;
    }
    Info->Id = Record->Id;
    Info->IsRunning = Record->State == StateExecuting ? 1 : 0;
    size_t Length = strnlen(Record->Name, sizeof(Record->Name));
    if (Length > MaxThreadNameChars)
        Length = MaxThreadNameChars;
    memcpy(Info->Name, Record->Name, Length);
    Info->Name[Length] = '\0';
    EndSnapshotRead();
    return 0;
}

// Answers from target memory, not from the snapshot, so it works before the first refresh too.
// The host cannot say which core it stopped on: on a multicore kernel, core 0's task is the
// current thread.
uint32_t GetCurrentThreadId() {
    uint32_t Tcb = 0;
    if (!ReadTargetWord(StoredHostApi, CurrentTcbAddr(Layout), WordWidth, &Tcb))
        return 0;
    // No task runs yet: there is no TCB to take a number from.
    if (Tcb == 0)
        return 0;
    // The host and the layout are all a thread ID needs; the snapshot's fields (the running
    // tasks) may be rewritten meanwhile by a refresh on another thread.
    const KernelWalk Walk = {&StoredHostApi, &Layout, 0, 0, MaxTasksPerSet, 0, 0, nullptr, {}};
    return ReadThreadId(Walk, Tcb);
}
