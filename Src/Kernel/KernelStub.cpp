// Placeholder until discovery, list walking and the snapshot land: neutral answers only.
#include "Kernel/Kernel.h"

// Answers the kernel calls with constants: reads and lookups fail with -1 or null, counts and
// walks give 0. Of the functions here, only ClearKernelLayout changes any state.
KernelLayout Layout;
uint32_t SwitchAddrList[SWITCH_ADDR_LIST_WORDS];
int32_t NumPriorities = 4;
uint32_t CurrentTcb;
TaskRecord* ReadySet[MaxTasksPerSet];
TaskRecord* DelayedSet[MaxTasksPerSet];
TaskRecord* SuspendedSet[MaxTasksPerSet];
// Static storage starts these at zero, matching the null entries of the sets.
int32_t NumReady, NumDelayed, NumSuspended, SchedulerRunning, SchedulerSuspended;

const char* FindTcbTypeName() { return nullptr; }
int DiscoverKernelLayout() { return -1; }
void ClearKernelLayout() { Layout = KernelLayout{}; }
int LoadSymbols() { return 0; }
int GetSwitchAddresses(uint32_t*) { return -1; }
int ReadTaskRecord(TaskRecord*, uint32_t, TaskState) { return -1; }
int ReadListItem(uint32_t, uint32_t*, uint32_t*) { return -1; }
int ReadFirstListItem(uint32_t, uint32_t*) { return -1; }
// The record array is left untouched, so a count of 0 means no entry may be read.
int WalkTaskList(uint32_t, TaskState, TaskRecord**) { return 0; }
int BuildSnapshot() { return -1; }
int FreeSnapshot() { return 0; }
int ReadSchedulerState() { return -1; }
TaskRecord* GetTaskByIndex(int32_t) { return nullptr; }
int32_t FindTaskIndex(uint32_t) { return -1; }
// Every reader is refused, so the empty functions below have no reader count to release or wait
// for.
int BeginSnapshotRead() { return -1; }
void EndSnapshotRead() {}
void BeginSnapshotWrite() {}
void EndSnapshotWrite() {}
int32_t GetNumThreads() { return 0; }
int GetThreadInfo(int32_t, ThreadInfo*) { return -1; }
uint32_t GetCurrentThreadId() { return 0; }
