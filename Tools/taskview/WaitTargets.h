// What a blocked task waits for: its event list, told apart as a queue (from the queue registry or
// the queue's layout), a semaphore, a mutex, an event group or a list of unknown owner; a
// notification wait on a stream or message buffer is told after the objects walk (Objects.h).
#pragma once

#include "InsightInput.h"

#include "Host/Target/Target.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace taskview {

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
    StreamBuffer,  // a notification wait of the task the buffer names as its reader or writer
    MessageBuffer, // the same, of a message buffer
    PendingReady,  // unblocked while the scheduler was suspended: not waiting any more
    List,          // an event list inside an object the debug information does not identify
};

struct WaitTarget {
    WaitKind Kind = WaitKind::None;
    uint32_t List = 0;     // the event list
    uint32_t Object = 0;   // the queue, event group or buffer; 0 when not known
    std::string Name;      // from the queue registry or the kernel variable that holds it
    std::string Direction; // "receive", "send", "take", "give"; empty for the others
};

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
    std::vector<std::pair<std::string, refhost::VariableInfo>> Variables; // by name
};

KernelObjects LoadKernelObjects(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read);

// What a blocked task waits for. Reads a bounded number of small blocks whatever the memory holds.
WaitTarget FindWaitTarget(const KernelObjects& Objects, const ReadMemoryFn& Read, const TaskFacts& Task);

} // namespace taskview
