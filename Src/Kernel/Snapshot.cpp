// The task snapshot: three task sets rebuilt at each refresh, the scheduler check, the lookups by
// snapshot index and by task Id, and the thread operations of the PluginApi.
#include "Kernel/Kernel.h"

#include "Kernel/TargetRead.h"
#include "Plugin/HostLink.h"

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

static const LayoutEntry& Entry(LayoutIndex Index) {
    return Layout.Entries[Index];
}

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
static int32_t ReadSchedulerValue(LayoutIndex Variable) {
    uint32_t Value = 0;
    if (!ReadTargetWord(Entry(Variable).Addr, Entry(Variable).Size, &Value))
        return -1;
    return (int32_t)Value;
}

static bool IsZeroOrOne(int32_t Value) {
    return Value == 0 || Value == 1;
}

int ReadSchedulerState() {
    SchedulerRunning = ReadSchedulerValue(LayoutSchedulerRunning);
    SchedulerSuspended = ReadSchedulerValue(LayoutSchedulerSuspended);
    return IsZeroOrOne(SchedulerRunning) && IsZeroOrOne(SchedulerSuspended) ? 0 : -1;
}

// Moves a walk's records from the work array to the end of a set as far as the set has room and
// releases the rest, so that a set never holds more than MaxTasksPerSet records.
static void AppendRecords(TaskRecord* Set[MaxTasksPerSet], int32_t* Count, TaskRecord* Work[MaxTasksPerSet],
                          int Made) {
    int32_t Room = MaxTasksPerSet - *Count;
    for (int Index = 0; Index < Made; Index++) {
        if (Index < Room)
            Set[(*Count)++] = Work[Index];
        else
            free(Work[Index]);
        Work[Index] = nullptr;
    }
}

static bool KnownVariable(LayoutIndex Variable) {
    return Entry(Variable).Addr != 0 && Entry(Variable).Size != 0;
}

static bool Aborted() {
    return AbortRequested.load() != 0;
}

static void WalkReadyLists(TaskRecord* Work[MaxTasksPerSet]) {
    int32_t Lists = NumPriorities < MaxReadyLists ? NumPriorities : MaxReadyLists;
    if (!KnownVariable(LayoutReadyTasksLists) || Lists <= 0)
        return;
    // pxReadyTasksLists is an array of lists, each the size of xSuspendedTaskList.
    uint32_t ListSize = Entry(LayoutSuspendedTaskList).Size;
    for (int32_t Priority = 0; Priority < Lists; Priority++) {
        uint32_t ListAddr = Entry(LayoutReadyTasksLists).Addr + (uint32_t)Priority * ListSize;
        int Made = WalkTaskList(ListAddr, StateReady, Work);
        AppendRecords(ReadySet, &NumReady, Work, Made);
        if (Aborted())
            break;
    }
}

// pxDelayedTaskList and pxOverflowDelayedTaskList are 4-byte target pointers to the lists.
static bool ReadDelayedListAddr(LayoutIndex Variable, uint32_t* ListAddr) {
    if (!KnownVariable(Variable))
        return false;
    return ReadTargetWord(Entry(Variable).Addr, WordWidth, ListAddr);
}

int BuildSnapshot() {
    FreeSnapshot();
    if (ReadSchedulerState() != 0)
        return -1;
    uint32_t Tcb = 0;
    CurrentTcb = ReadTargetWord(Entry(LayoutCurrentTcb).Addr, WordWidth, &Tcb) ? Tcb : 0;

    TaskRecord* Work[MaxTasksPerSet] = {};
    WalkReadyLists(Work);

    uint32_t ListAddr = 0;
    if (ReadDelayedListAddr(LayoutDelayedTaskList, &ListAddr))
        NumDelayed = WalkTaskList(ListAddr, StateDelayed, DelayedSet);
    if (Aborted())
        return -1;
    if (ReadDelayedListAddr(LayoutOverflowDelayedList, &ListAddr)) {
        int Made = WalkTaskList(ListAddr, StateDelayed, Work);
        AppendRecords(DelayedSet, &NumDelayed, Work, Made);
    }
    if (Aborted())
        return -1;
    if (KnownVariable(LayoutSuspendedTaskList))
        NumSuspended = WalkTaskList(Entry(LayoutSuspendedTaskList).Addr, StateSuspended, SuspendedSet);
    return Aborted() ? -1 : 0;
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
uint32_t GetCurrentThreadId() {
    uint32_t Tcb = 0;
    if (!ReadTargetWord(Entry(LayoutCurrentTcb).Addr, WordWidth, &Tcb))
        return 0;
    // No task runs yet: there is no TCB to take a number from.
    if (Tcb == 0)
        return 0;
    const LayoutEntry& Number = Entry(LayoutTcbNumber);
    if (Number.Size == 0)
        return Tcb;
    uint32_t Id = 0;
    if (!ReadTargetWord(Tcb + Number.Offset, Number.Size, &Id))
        return Tcb;
    return Id;
}
