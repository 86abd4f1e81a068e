// taskview's own view of each task, beyond what the plug-in's table shows: how much of its stack
// was never used (and whether it overflowed), what a blocked task waits for, and its share of
// the CPU. Worked out from the kernel snapshot (the plug-in's core, linked in) and a few more
// reads through the host.
#pragma once

#include "Host/ReferenceHost.h"
#include "Host/TargetModel.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct Options;
struct SessionView;

// Reads target memory; returns the count of bytes delivered (a short count is a failed read).
using ReadMemoryFn = std::function<uint32_t(uint32_t Addr, uint32_t Count, uint8_t* Buffer)>;

// The kernel fills a new task's stack with this byte.
constexpr uint8_t StackFillByte = 0xA5;
// Bytes read per request while scanning a stack.
constexpr uint32_t StackScanBlock = 256;
// No stack is scanned further than this: a corrupt stack start or end cannot make the scan long.
constexpr uint32_t MaxStackScanBytes = 64 * 1024;

// What the insight works from for one task: its record in the kernel snapshot.
struct TaskFacts {
    uint32_t Tcb = 0;
    uint32_t StackStart = 0, TopOfStack = 0; // pxStack, pxTopOfStack (saved at the last switch-out)
    std::optional<uint32_t> EndOfStack;      // pxEndOfStack, the stack's last word, where the kernel has it
    uint32_t EventList = 0;                  // the list holding the task's event list item, or 0
    std::optional<uint64_t> EventItemValue;  // that item's xItemValue
    bool Blocked = false;                    // in a delayed list or the suspended list
    std::optional<uint32_t> NotifyState;     // ucNotifyState[0] / eNotifyState
    std::optional<uint32_t> RunTimeCounter;  // ulRunTimeCounter
};

struct StackUse {
    bool Readable = false;    // the stack's start could be read
    uint32_t UnusedBytes = 0; // bytes from the start that still hold the fill (the high-water mark)
    bool AtLeast = false;     // the scan ended at its bound, or at a failed read, still in the fill
    std::optional<uint32_t> SizeBytes;
    bool Overflow = false;
    std::string OverflowReason;
};

enum class WaitKind {
    None,
    Notification,
    Queue,
    QueueSet,
    Semaphore, // of a kind the debug information does not tell
    BinarySemaphore,
    CountingSemaphore,
    Mutex,
    RecursiveMutex,
    EventGroup,
    PendingReady, // unblocked while the scheduler was suspended: not waiting any more
    List,         // an event list inside an object the debug information does not identify
};

struct WaitTarget {
    WaitKind Kind = WaitKind::None;
    uint32_t List = 0;     // the event list
    uint32_t Object = 0;   // the queue or event group holding it; 0 when not known
    std::string Name;      // from the queue registry or the kernel variable that holds it
    std::string Direction; // "receive", "send", "take", "give"; empty for the others
};

struct CpuUse {
    std::optional<uint32_t> Counter;
    // Hundredths of a percent of the total since start, and of the run time since the previous
    // look (--watch).
    std::optional<uint32_t> ShareTotal, ShareInterval;
};

struct TaskInsight {
    bool Known = false; // the task was found in taskview's own reading of the kernel
    TaskFacts Facts;
    StackUse Stack;
    WaitTarget Waits;
    CpuUse Cpu;
};

struct InsightView {
    bool Available = false;         // the kernel could be read
    std::vector<TaskInsight> Tasks; // one per thread, in the order of the plug-in's threads
    std::optional<uint64_t> TotalRunTime, IntervalRunTime;
    std::string TotalSource; // "ulTotalRunTime" or "tasks" (the sum of the task counters)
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

// The never-used part of a task's stack, scanned upward from its start in blocks, and whether the
// task overflowed it: a saved stack pointer outside the stack, or no fill byte left at its start.
StackUse ScanStack(const ReadMemoryFn& Read, const TaskFacts& Task);

// What the kernel's debug information and memory tell about its queues and event groups.
struct KernelObjects {
    struct RegistryEntry {
        uint32_t Handle = 0;
        std::string Name;
    };
    std::vector<RegistryEntry> Registry;                          // xQueueRegistry's used entries
    std::optional<uint32_t> SendOffset, ReceiveOffset, QueueSize; // in Queue_t
    std::optional<uint32_t> HeadOffset, ItemSizeOffset, QueueTypeOffset;
    std::optional<uint32_t> BitsWaitOffset; // xTasksWaitingForBits in EventGroup_t
    uint32_t ListSize = 20, ListEndOffset = 8, ListCountOffset = 0, EndValueOffset = 0, TickSize = 4;
    uint32_t TimerQueue = 0;  // the timer service's queue (xTimerQueue)
    uint32_t PendingList = 0; // xPendingReadyList
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> Variables; // name, (addr, size)
};

KernelObjects LoadKernelObjects(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read);

// What a blocked task waits for. Reads a bounded number of small blocks whatever the memory holds.
WaitTarget FindWaitTarget(const KernelObjects& Objects, const ReadMemoryFn& Read, const TaskFacts& Task);

// Each task's share of the total run time since start. TotalRunTime is the kernel's ulTotalRunTime
// when it has one (and it is not below the tasks' sum), else the tasks' sum.
void ComputeCpuShares(InsightView* View, std::optional<uint32_t> KernelTotal);
// Each task's share of the run time between Before and Now, matched by TCB address. Counters are
// taken to wrap at 32 bits.
void AddIntervalShares(InsightView* Now, const InsightView& Before);

// The insight for the threads the plug-in reported (their IDs in index order; 0 for a thread
// without information), from the kernel read again through Host, the host the plug-in was given.
InsightView ComputeInsight(refhost::ReferenceHost& Host, const std::vector<uint32_t>& ThreadIds);

// Fails every task that overflowed, whose stack could not be read, or with fewer than MinStack
// bytes never used.
StackCheck CheckStacks(const InsightView& View, const std::vector<std::string>& Names, uint32_t MinStack);

// After a look at the target: the shares over the interval since *Previous (which then becomes
// this look; null for a single look) and, with --check, the stack check. False when the check
// failed.
bool CompleteInsight(SessionView* View, const Options& O, std::optional<InsightView>* Previous);

// The columns taskview adds to the table: titles first, then one line per row, each line starting
// with the separator; empty when there is no insight.
std::vector<std::string> InsightColumnLines(const InsightView& View, size_t Rows, bool Colour);
std::string InsightLegend(const InsightView& View);
std::string CheckText(const StackCheck& Check);

std::string WaitText(const WaitTarget& Wait);
nlohmann::ordered_json InsightJson(const TaskInsight& Task);
nlohmann::ordered_json InsightSummaryJson(const InsightView& View);
nlohmann::ordered_json CheckJson(const StackCheck& Check);

} // namespace taskview
