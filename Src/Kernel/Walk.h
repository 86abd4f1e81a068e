// One walk of the kernel's task lists, with everything it reads through passed in: the plug-in's
// refresh walks with its stored host table, its layout and its stop request; WalkKernel walks
// with a tool's host table and a layout of its own. Private to the kernel subsystem.
#ifndef FR_KERNEL_WALK_H
#define FR_KERNEL_WALK_H

#include "Kernel/Kernel.h"

#include <atomic>
#include <stdint.h>

struct KernelWalk {
    const HostApi* Host;        // every read goes through this table
    const KernelLayout* Layout; // where the kernel's variables and members are
    uint32_t CurrentTcb;        // the running task's TCB; 0: none
    int32_t NumPriorities;      // ready lists to read
    // A list that reports this many items or more is not walked, and a set keeps at most this many
    // records: MaxTasksPerSet for the plug-in; for tools one more than the kernel's task count, at
    // most MaxToolTasks (ToolListBound).
    int32_t ListBound;
    uint32_t PendingReadyList;          // xPendingReadyList, walked after the suspended list; 0: not walked
    uint32_t TerminationList;           // xTasksWaitingTermination, walked last; 0: not walked
    const std::atomic<uint32_t>* Abort; // stop request polled between items; null: none
    // The other cores' running tasks (Tcbs[0] stands for CurrentTcb, which decides core 0); no
    // core beyond 0 when NumCores is 1 or less.
    CoreTasks Cores;
};

// A task's thread ID: its TCB number (uxTCBNumber) where the kernel keeps one and it can be read,
// else its TCB's address.
uint32_t ReadThreadId(const KernelWalk& Walk, uint32_t TcbAddr);

// The plug-in's own walk: StoredHostApi, Layout, CurrentTcb, NumPriorities and AbortRequested.
KernelWalk PluginWalk();
bool WalkAborted(const KernelWalk& Walk);

int DiscoverKernelLayout(const HostApi& Host, KernelLayout* Into);
int32_t CountPriorities(const KernelLayout& From);

int ReadTaskRecord(const KernelWalk& Walk, TaskRecord* Record, uint32_t TcbAddr, TaskState Kind);
int ReadListItem(const KernelWalk& Walk, uint32_t ItemAddr, uint32_t* Owner, uint32_t* Next);
int ReadFirstListItem(const KernelWalk& Walk, uint32_t ListAddr, uint32_t* FirstItem);
// Records has room for Walk.ListBound pointers.
int WalkTaskList(const KernelWalk& Walk, uint32_t ListAddr, TaskState Kind, TaskRecord** Records);

// The scheduler variables; -1 for one that cannot be read. 0 when both are 0 or 1.
int ReadSchedulerState(const KernelWalk& Walk, int32_t* Running, int32_t* Suspended);
// pxCurrentTCB; 0 when it cannot be read.
uint32_t ReadCurrentTcb(const KernelWalk& Walk);
// Every core's running task (pxCurrentTCB, or each element of pxCurrentTCBs); a core whose
// pointer cannot be read has 0.
void ReadCoreTasks(const KernelWalk& Walk, CoreTasks* Into);
// The core whose running task TcbAddr is, or -1.
int32_t CoreOfTcb(const KernelWalk& Walk, uint32_t TcbAddr);

// Takes over one record of a walk, found in List; the record is the sink's to release.
typedef void (*RecordSink)(TaskRecord* Record, TaskListKind List, void* Context);

// Walks the ready lists (priority 0 up), the delayed list, the overflow delayed list, the
// suspended list and the lists the walk names, in this order, and hands over each record in list
// order. A set (the ready lists together, the two delayed lists together, each other list) hands
// over at most Walk.ListBound records; the rest are released. Work, the walk's scratch, has room
// for Walk.ListBound pointers. -1 when a stop request ended it.
int WalkTaskLists(const KernelWalk& Walk, TaskRecord** Work, RecordSink Sink, void* Context);

#endif
