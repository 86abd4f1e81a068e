// taskview's own view of each task, beyond what the plug-in's table shows: how much of its stack
// was never used (and whether it overflowed), what a blocked task waits for, and its share of
// the CPU. Worked out from one walk of the kernel through the host the plug-in was given
// (WalkKernel of the plug-in's core, linked in) and a few more reads through that host.
#pragma once

#include "StackScan.h"
#include "WaitTargets.h"

#include "Host/Harness/Harness.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct Options;
struct SessionView;

struct CpuUse {
    std::optional<uint32_t> Counter;
    // Hundredths of a percent of the total since start, and of the run time since the previous
    // look (--watch).
    std::optional<uint32_t> ShareTotal, ShareInterval;
};

// A task of a kernel list that the plug-in's table does not show as such.
struct ListedTask {
    std::string Name;
    uint32_t Id = 0, Tcb = 0;
};

struct TaskInsight {
    bool Known = false; // the task was found in taskview's own reading of the kernel
    // A task past the plug-in's bound (a list of MaxTasksPerSet items or more, a set past its
    // room), which taskview's own walk found up to the kernel's count: no thread of the plug-in's,
    // so its name and ID come from here.
    std::optional<ListedTask> PastBound;
    TaskFacts Facts;
    // The task's state as the kernel itself computes it (eTaskGetState): "Running", "Ready",
    // "Blocked", "Blocked (forever)" (on an object, no timeout), "Blocked (notification)" (no
    // timeout, V10.0.0 and later; Suspended before), "Suspended" or "Deleted". It differs from the plug-in's
    // status, which follows the list the task is found in.
    std::string KernelState;
    StackUse Stack;
    WaitTarget Waits;
    CpuUse Cpu;
    std::optional<uint64_t> TicksLeft; // for a task in a delayed list: ticks until it wakes (Ticks.h)
    // A multicore kernel's: the core the task runs on (none when it does not run), xTaskRunState,
    // and the cores it may run on (uxCoreAffinityMask, where the kernel keeps one).
    std::optional<int32_t> Core;
    std::optional<int32_t> RunState;
    std::optional<uint32_t> Affinity;
};

// What the kernel calls a task that waits for a notification without a timeout, in the suspended
// list: Blocked from V10.0.0 on, Suspended before (eTaskGetState). The TCB's member tells the
// version: ucNotifyState (V10.0.0 and later) or eNotifyState (before).
struct NotificationWaitRule {
    enum class Source {
        UcNotifyState, // the TCB has ucNotifyState alone
        ENotifyState,  // the TCB has eNotifyState alone
        KernelString,  // the TCB tells nothing; the kernel string names the version
        Default,       // neither tells: the rule of V10.0.0 and later
    };
    bool Blocked = true; // "Blocked (notification)", else "Suspended"
    Source From = Source::UcNotifyState;
    // The TCB's ucNotifyState told the rule of the kernels that have it: nothing to explain.
    bool Told() const { return From == Source::UcNotifyState; }
};

// The rule for a kernel whose TCB has ucNotifyState (Uc) or eNotifyState (E), or both or neither,
// and whose saved target names it by Kernel ("FreeRTOS Kernel V10.4.6"; empty when unknown).
NotificationWaitRule NotificationRuleOf(bool Uc, bool E, const std::string& Kernel);

struct InsightView {
    bool Available = false; // the kernel could be read
    // One per thread, in the order of the plug-in's threads; after them the tasks past the
    // plug-in's bound, in the kernel walk's order.
    std::vector<TaskInsight> Tasks;
    std::vector<ListedTask> PendingReady;     // xPendingReadyList: readied while the scheduler was suspended
    std::vector<ListedTask> AwaitingDeletion; // xTasksWaitingTermination: deleted, not yet cleaned up
    std::optional<uint64_t> TotalRunTime, IntervalRunTime;
    std::string TotalSource;           // "ulTotalRunTime" or "tasks" (the sum of the task counters)
    std::optional<uint64_t> TickCount; // xTickCount
    int32_t Cores = 1;                 // the kernel's cores (pxCurrentTCBs' elements in a multicore kernel)
    // How a notification wait was judged; none when no task was found.
    std::optional<NotificationWaitRule> NotificationRule;
    bool Multicore() const { return Cores > 1; }
    size_t PastBound() const; // the tasks past the plug-in's bound
};

struct StackCheckFailure {
    std::string Task;
    std::string Reason;
};

struct StackCheck {
    uint32_t MinStack = 0; // bytes that must never have been used
    size_t Tasks = 0;
    std::vector<StackCheckFailure> Failures;
    bool Passed() const { return Failures.empty(); }
};

// Each task's share of the total run time since start. TotalRunTime is the kernel's ulTotalRunTime
// when it has one (and it is not below the tasks' sum), else the tasks' sum.
void ComputeCpuShares(InsightView* View, std::optional<uint32_t> KernelTotal);
// Each task's share of the run time between Before and Now, matched by TCB address. Counters are
// taken to wrap at 32 bits.
void AddIntervalShares(InsightView* Now, const InsightView& Before);

// The insight for the threads the plug-in reported (their IDs in index order; none for a thread
// without information, as 0 is an ID: old kernels number the first task 0), from the kernel read
// again through Host, the host the plug-in was given.
InsightView ComputeInsight(refhost::PlainHost& Host, const std::vector<std::optional<uint32_t>>& ThreadIds);

// Fails every task that overflowed, whose stack could not be read, or with fewer than MinStack
// bytes never used.
StackCheck CheckStacks(const InsightView& View, const std::vector<std::string>& Names, uint32_t MinStack);

// After a look at the target: the shares over the interval since *Previous (which then becomes
// this look; null for a single look) and, with --check, the stack check. False when the check
// failed.
bool CompleteInsight(SessionView* View, const Options& O, std::optional<InsightView>* Previous);

} // namespace taskview
