// Kernel layout discovery, list walking and the task snapshot.
#ifndef FR_KERNEL_KERNEL_H
#define FR_KERNEL_KERNEL_H

#include "FreeRtosPlugin.h"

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

struct KernelLayout {
    LayoutEntry Entries[LayoutEntryCount];
};

extern KernelLayout Layout;
// Count word, then 16 code addresses; only slot 0 is ever filled (vTaskSwitchContext).
extern uint32_t SwitchAddrList[SWITCH_ADDR_LIST_WORDS];
// Number of ready lists a snapshot reads, 0 to MaxReadyLists; 4 until the first LoadSymbols.
extern int32_t NumPriorities;
constexpr int32_t MaxReadyLists = 10;

const char* FindTcbTypeName();
int DiscoverKernelLayout();
void ClearKernelLayout();
int LoadSymbols();
int GetSwitchAddresses(uint32_t* Addresses);

// ---- List walking ----

enum TaskState : int32_t {
    StateExecuting = 0,
    StateReady = 1,
    StateDelayed = 2,
    StateSuspended = 3,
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
};

constexpr int MaxTasksPerSet = 100;

extern uint32_t CurrentTcb;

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

#endif
