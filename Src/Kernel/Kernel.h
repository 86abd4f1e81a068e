// Kernel layout discovery, list walking, the task snapshot and its thread operations, and the
// walk of the kernel for tools (WalkKernel).
#ifndef FR_KERNEL_KERNEL_H
#define FR_KERNEL_KERNEL_H

#include "FreeRtosPlugin.h"

#include <atomic>
#include <stdint.h>

// ---- Layout discovery ----

struct LayoutEntry {
    uint32_t Addr;   // target address of a kernel variable
    uint32_t Offset; // byte offset of a member within its kernel type
    uint32_t Size;   // size in bytes; 0: the kernel lacks the variable or member
};

// The entries of the KernelLayout, in lookup order.
enum LayoutIndex {
    LayoutCurrentTcb,          // variable pxCurrentTCB
    LayoutReadyTasksLists,     // variable pxReadyTasksLists
    LayoutDelayedTaskList,     // variable pxDelayedTaskList
    LayoutOverflowDelayedList, // variable pxOverflowDelayedTaskList
    LayoutSuspendedTaskList,   // variable xSuspendedTaskList
    LayoutSchedulerRunning,    // variable xSchedulerRunning
    LayoutSchedulerSuspended,  // variable uxSchedulerSuspended
    LayoutTcbNumber,           // TCB uxTCBNumber
    LayoutPriority,            // TCB uxPriority
    LayoutBasePriority,        // TCB uxBasePriority
    LayoutMutexesHeld,         // TCB uxMutexesHeld
    LayoutTaskName,            // TCB pcTaskName
    LayoutStack,               // TCB pxStack
    LayoutTopOfStack,          // TCB pxTopOfStack
    LayoutEndOfStack,          // TCB pxEndOfStack
    LayoutRunTimeCounter,      // TCB ulRunTimeCounter
    LayoutNotifiedValue,       // TCB ulNotifiedValue
    LayoutNotifyStateByte,     // TCB ucNotifyState
    LayoutNotifyStateEnum,     // TCB eNotifyState
    LayoutStateListItem,       // TCB xStateListItem (or xGenericListItem)
    LayoutEventListItem,       // TCB xEventListItem
    LayoutItemValue,           // xLIST_ITEM xItemValue
    LayoutItemContainer,       // xLIST_ITEM pvContainer
    LayoutItemOwner,           // xLIST_ITEM pvOwner
    LayoutItemNext,            // xLIST_ITEM pxNext
    LayoutMiniItemNext,        // xMINI_LIST_ITEM pxNext
    LayoutListEnd,             // xLIST xListEnd
    LayoutListNumberOfItems,   // xLIST uxNumberOfItems
    LayoutEntryCount
};

// What a multicore kernel (configNUMBER_OF_CORES above 1) has instead of pxCurrentTCB, and the TCB
// members it adds; asked only of a kernel without pxCurrentTCB, so that a single-core kernel's
// discovery asks exactly the lookups above.
enum CoreLayoutIndex {
    CoreCurrentTcbs,  // variable pxCurrentTCBs, one TCB pointer per core
    CoreTaskRunState, // TCB xTaskRunState: the core the task runs on, or below 0
    CoreAffinityMask, // TCB uxCoreAffinityMask (configUSE_CORE_AFFINITY)
    CoreLayoutCount
};

struct KernelLayout {
    LayoutEntry Entries[LayoutEntryCount];
    LayoutEntry Cores[CoreLayoutCount]; // all 0 for a single-core kernel
};

extern KernelLayout Layout;
// Count word, then 16 code addresses; only slot 0 is ever filled (vTaskSwitchContext).
extern uint32_t SwitchAddrList[SWITCH_ADDR_LIST_WORDS];
// Number of ready lists a snapshot reads, 0 to MaxReadyLists; 4 until the first LoadSymbols.
extern int32_t NumPriorities;
constexpr int32_t MaxReadyLists = 10;

const char* FindTcbTypeName();
int DiscoverKernelLayout();
// Forgets the layout (Reset); a new symbol generation begins.
void ClearKernelLayout();
int LoadSymbols();
// Counts the times the program's symbols may have changed: LoadSymbols and ClearKernelLayout
// each begin a new generation. What is learnt from the program's code (its PendSV handler) holds
// for one generation.
extern std::atomic<uint32_t> SymbolGeneration;
int GetSwitchAddresses(uint32_t* Addresses);

// The cores a snapshot knows of: a kernel with pxCurrentTCBs has one per element (at most
// MaxCores), any other kernel one.
constexpr int32_t MaxCores = 16;
int32_t CountCores(const KernelLayout& From);
// Where the running task's TCB pointer of core 0 lies: pxCurrentTCB, or the first element of
// pxCurrentTCBs in a multicore kernel.
uint32_t CurrentTcbAddr(const KernelLayout& From);

// ---- List walking ----

enum TaskState : int32_t {
    StateExecuting = 0,
    StateReady = 1,
    StateDelayed = 2,
    StateSuspended = 3,
    StateDeleted = 4, // only in records WalkKernel hands over from xTasksWaitingTermination
};

// The kernel list a task was found in.
enum TaskListKind : int32_t {
    ListReady,
    ListDelayed,
    ListOverflowDelayed,
    ListSuspended,
    ListPendingReady,       // xPendingReadyList: made ready while the scheduler was suspended
    ListWaitingTermination, // xTasksWaitingTermination: deleted, awaiting the idle task's clean-up
};

constexpr int TaskNameSize = 64;

struct TaskRecord {
    uint32_t Id;
    uint32_t TcbAddr;
    uint32_t StackStart;
    uint32_t TopOfStack;
    uint32_t EndOfStack;
    uint32_t EventList;
    TaskState State;
    uint32_t StateItemValue;
    uint32_t Priority;
    uint32_t BasePriority;
    uint32_t MutexesHeld;
    uint32_t NotifiedValue;
    uint32_t NotifyState;
    uint32_t RunTimeCounter;
    char Name[TaskNameSize];
    // Beyond the plug-in's own fields: what a multicore kernel adds, for tools.
    int32_t Core;          // the core the task runs on (its place in pxCurrentTCBs); -1: none
    int32_t RunState;      // xTaskRunState: the core, -1 not running, -2 to yield; 0 without it
    uint32_t CoreAffinity; // uxCoreAffinityMask: bit n, may run on core n; 0 without it
};

// xTaskRunState of a task that does not run.
constexpr int32_t TaskNotRunning = -1;

// The task running on each core when a snapshot began.
struct CoreTasks {
    int32_t NumCores;        // 0 before any snapshot
    uint32_t Tcbs[MaxCores]; // 0: none, or not readable; Tcbs[0] is CurrentTcb
};

constexpr int MaxTasksPerSet = 100;

extern uint32_t CurrentTcb;
// Every core's running task at the start of the current snapshot (core 0's is CurrentTcb).
extern CoreTasks RunningTcbs;
// Set to 1 by a refresh that waits for a running one; the plug-in's list walks poll it and stop
// early.
extern std::atomic<uint32_t> AbortRequested;

int ReadTaskRecord(TaskRecord* Record, uint32_t TcbAddr, TaskState Kind);
int ReadListItem(uint32_t ItemAddr, uint32_t* Owner, uint32_t* Next);
int ReadFirstListItem(uint32_t ListAddr, uint32_t* FirstItem);
int WalkTaskList(uint32_t ListAddr, TaskState Kind, TaskRecord* Records[MaxTasksPerSet]);

// ---- The snapshot ----

extern TaskRecord* ReadySet[MaxTasksPerSet];
extern TaskRecord* DelayedSet[MaxTasksPerSet];
extern TaskRecord* SuspendedSet[MaxTasksPerSet];
extern int32_t NumReady;
extern int32_t NumDelayed;
extern int32_t NumSuspended;
extern int32_t SchedulerRunning;
extern int32_t SchedulerSuspended;

int BuildSnapshot();
int FreeSnapshot();
int ReadSchedulerState();
TaskRecord* GetTaskByIndex(int32_t Index);
int32_t FindTaskIndex(uint32_t Id);

// Readers on host threads other than the refreshing one bracket every use of records:
// BeginSnapshotRead gives 0 and the records stay valid until EndSnapshotRead, or gives -1 while
// a refresh replaces the snapshot (the reader then answers as from an empty snapshot and does
// not call EndSnapshotRead). The refresh brackets its replacement with the two write calls;
// BeginSnapshotWrite waits until no reader is inside.
int BeginSnapshotRead();
void EndSnapshotRead();
void BeginSnapshotWrite();
void EndSnapshotWrite();

// PluginApi operations answered from the snapshot or from target memory.
int32_t GetNumThreads();
int GetThreadInfo(int32_t Index, ThreadInfo* Info);
uint32_t GetCurrentThreadId();

// ---- The walk for tools ----
//
// A tool that reads the kernel beside the plug-in (taskview, a GDB server) walks it with its own
// host table: the layout is discovered into the walk's own storage, every task's record is handed
// to a visitor and released after the visit, and none of the plug-in's state (stored host table,
// layout, snapshot, NumPriorities, CurrentTcb, switch addresses, stop request) is read or written,
// so that it may run while the plug-in refreshes on another thread.

// Optional TCB members, as flags of TaskVisit::Members: what the kernel's build has.
enum TcbMemberFlag : uint32_t {
    HasTcbNumber = 1u << 0,      // uxTCBNumber
    HasBasePriority = 1u << 1,   // uxBasePriority
    HasMutexesHeld = 1u << 2,    // uxMutexesHeld
    HasEndOfStack = 1u << 3,     // pxEndOfStack
    HasRunTimeCounter = 1u << 4, // ulRunTimeCounter
    HasNotifiedValue = 1u << 5,  // ulNotifiedValue
    HasNotifyState = 1u << 6,    // ucNotifyState or eNotifyState
    HasEventListItem = 1u << 7,  // xEventListItem
    HasTaskRunState = 1u << 8,   // xTaskRunState (a multicore kernel)
    HasCoreAffinity = 1u << 9,   // uxCoreAffinityMask
};

// Flags of WalkKernel: lists walked beyond the four of the snapshot, where the kernel has them.
constexpr uint32_t WalkPendingReady = 1u << 0;       // xPendingReadyList, after the suspended list
constexpr uint32_t WalkWaitingTermination = 1u << 1; // xTasksWaitingTermination, last

struct TaskVisit {
    const TaskRecord* Record;   // valid during the visit only
    const KernelLayout* Layout; // the layout the walk found, valid during the visit only
    TaskListKind List;
    uint32_t Members;          // TcbMemberFlag bits, the same for every task of one walk
    int32_t HasEventItemValue; // 1: EventItemValue holds the event list item's xItemValue
    uint64_t EventItemValue;   // all of it (up to 8 bytes with 64-bit ticks)
    int32_t NumCores;          // the kernel's cores: 1, or the elements of pxCurrentTCBs
};

typedef void (*TaskVisitor)(const TaskVisit* Visit, void* Context);

// WalkKernel walks no list of this many items or more, whatever the kernel's count says. A
// microcontroller's RAM holds far fewer tasks (each needs a TCB and a stack), yet the walk of a
// cycle or of a corrupt count stays short.
constexpr int32_t MaxToolTasks = 4096;

// Walks the kernel that Host serves once, in the order of the plug-in's snapshot (the ready lists
// from priority 0 up, the delayed, overflow delayed and suspended lists, then the lists Flags asks
// for), and visits every task. Its bound is the kernel's own task count (uxCurrentNumberOfTasks),
// not the plug-in's: a list whose item count is more than that count, or MaxToolTasks or more, is
// not walked, and a set hands over at most one record more than the count; without a readable
// count the snapshot's bounds apply. So the tasks a snapshot leaves out (a list of MaxTasksPerSet
// items or more, a set past its room) are visited too, each in its list's place.
// A task that the kernel made ready while the scheduler was suspended is visited twice: in
// xPendingReadyList (through its event list item) and in the list its state list item is still
// in. 0 when the scheduler state could be read and made sense, -1 when not (no task is visited
// then), for a null argument, or for a host table with a null slot or a count other than 17. A
// kernel without a TCB type gives 0 and no visit, as the plug-in's refresh finds no task then.
int WalkKernel(const HostApi* Host, uint32_t Flags, TaskVisitor Visitor, void* Context);

// What a tool asks of the kernel beside its tasks, by the plug-in's own rules: the layout, and the
// scheduler's state and the running task read with it.
struct KernelState {
    int32_t HasSchedulerRunning; // 1: the kernel has xSchedulerRunning
    int32_t SchedulerRunning;    // its value; 1 for a kernel without it
    uint32_t RunningTcb;         // core 0's running task (pxCurrentTCB, pxCurrentTCBs[0]); 0: none
    uint32_t RunningId;          // its thread ID as the plug-in gives it; 0: no task runs
};

// Discovers the kernel's layout through a tool's host table into the tool's storage, as
// WalkKernel does. 0, or -1 for a null argument or a host table with a null slot or a count other
// than 17 (Layout is then all zero).
int FindKernelLayout(const HostApi* Host, KernelLayout* Layout);
// Reads xSchedulerRunning (where the kernel has it), then, when the scheduler runs, core 0's
// running TCB and the task's number: at most three reads, for a tool that needs the running task
// without a walk. 0, or -1 when one of them fails (a task number that cannot be read gives the TCB
// address, as the plug-in's does) or for a null argument.
int ReadKernelState(const HostApi* Host, const KernelLayout* Layout, KernelState* State);
// The thread ID of the task whose TCB lies at TcbAddr, as the plug-in gives it (its TCB number
// where the kernel keeps one and it can be read, else the TCB's address), read through a tool's
// host table with a layout FindKernelLayout found: at most one read. 0 for a null argument or TCB.
uint32_t ReadToolThreadId(const HostApi* Host, const KernelLayout* Layout, uint32_t TcbAddr);

#endif
