// The kernel's objects beside its tasks: queues, semaphores, mutexes and queue sets, software
// timers with the timer service's queue, event groups, and stream and message buffers. Found
// from every root the kernel and the program keep: the queue registry, the event lists the
// blocked tasks wait in, the timer lists and the timer commands still queued, the sets'
// members, and the program's variables whose type is a handle to one of them (or the object
// itself). Layouts come from the debug information; every list walk is bounded by the list's
// own count and stops on a cycle or an item that is not the list's.
#pragma once

#include "Heap.h"
#include "InsightInput.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct InsightView;

struct RegistrySlot {
    uint32_t Slot = 0;
    uint32_t Handle = 0; // 0: an empty slot
    std::string Name;
};

struct QueueObject {
    uint32_t Handle = 0;
    std::string RegistryName;         // empty: not registered
    std::string Variable;             // the program's variable that holds it (or is it), else empty
    std::string KernelRole;           // "timer command queue (xTimerQueue)" for the timer service's queue
    std::optional<uint8_t> QueueType; // ucQueueType, where the kernel keeps it
    std::string Kind;                 // "queue", "mutex", "counting", "binary", "recursive mutex", "set"
    uint32_t Length = 0, ItemSize = 0, MessagesWaiting = 0, SpacesAvailable = 0;
    std::optional<uint32_t> MutexHolder;                   // mutexes: the holding task's TCB (0: not held)
    std::optional<uint32_t> RecursiveCount;                // mutexes
    uint32_t SetContainer = 0;                             // pxQueueSetContainer: the set it belongs to
    std::optional<uint32_t> QueueNumber;                   // uxQueueNumber
    std::vector<uint32_t> WaitingToSend, WaitingToReceive; // TCBs in the kernel's order
    bool IsSet() const { return Kind == "set"; }
    bool IsMutex() const { return Kind == "mutex" || Kind == "recursive mutex"; }
};

struct TimerObject {
    uint32_t Handle = 0;
    std::string Name, Variable;
    uint32_t Period = 0;
    uint64_t Expiry = 0; // the timer's list item value: when it expires next (stale when dormant)
    bool Active = false, AutoReload = false;
    uint32_t Callback = 0;
    std::string CallbackName; // the function at Callback, when the program names it
    uint32_t TimerId = 0;     // pvTimerID
    std::string List;         // "current", "overflow" or "none"
    std::optional<uint32_t> ListPosition;
    std::optional<uint64_t> TicksLeft; // for an active timer, from the tick count across its wrap
    std::optional<uint8_t> Status;     // ucStatus, where the kernel keeps it
    std::optional<uint32_t> TimerNumber;
};

// A command the timer service has not taken from its queue yet.
struct TimerCommand {
    int32_t Id = 0;
    std::string What;    // "start", "stop", "change period", ..., "pended function call"
    uint64_t Value = 0;  // the command's tick value (or the pended function's parameter)
    uint32_t Target = 0; // the timer (or the pended function)
};

struct TimerLists {
    uint32_t Current = 0, Overflow = 0;            // the lists pxCurrentTimerList / pxOverflowTimerList name
    std::string CurrentVariable, OverflowVariable; // xActiveTimerList1 or 2
    uint32_t TimerQueue = 0, TimerTask = 0;        // xTimerQueue, xTimerTaskHandle
    std::vector<uint32_t> CurrentOrder, OverflowOrder;
    std::vector<TimerCommand> Pending;
};

struct EventWaiter {
    uint32_t Tcb = 0;
    uint64_t ItemValue = 0, WaitBits = 0;
    bool ClearOnExit = false, WaitForAll = false;
    uint32_t ControlByte = 0;
};

struct EventGroupObject {
    uint32_t Handle = 0;
    std::string Variable;
    uint64_t Bits = 0;
    std::vector<EventWaiter> Waiting;
    std::optional<uint32_t> Number; // uxEventGroupNumber
};

struct StreamBufferObject {
    uint32_t Handle = 0;
    std::string Variable;
    bool IsMessageBuffer = false;
    uint32_t Length = 0, Head = 0, Tail = 0, TriggerLevel = 0, Buffer = 0;
    uint32_t BytesAvailable = 0, SpacesAvailable = 0;
    std::optional<uint32_t> NextMessageLength; // message buffers
    uint32_t BlockedReader = 0, BlockedWriter = 0;
    uint32_t Flags = 0;
    std::optional<uint32_t> Number;             // uxStreamBufferNumber
    std::vector<uint8_t> Contents;              // what it holds, from its tail (at most a few KiB)
    std::vector<std::vector<uint8_t>> Messages; // message buffers: each message without its length
};

struct ObjectsView {
    bool Available = false;             // the kernel's queue layout is known
    std::vector<RegistrySlot> Registry; // every slot of xQueueRegistry
    std::vector<QueueObject> Queues;    // by handle
    std::vector<TimerObject> Timers;    // by handle
    std::optional<TimerLists> Timer;
    std::vector<EventGroupObject> EventGroups;
    std::vector<StreamBufferObject> StreamBuffers;
    std::vector<std::string> Warnings; // walks that stopped short, roots that name no object

    const QueueObject* FindQueue(uint32_t Handle) const;
    // The name of the object at Handle: its registry name, else the variable holding it.
    std::string NameOf(uint32_t Handle) const;
};

// Every object from every root. Insight gives the tasks (their event lists); Heap, when walked,
// tells objects a stale handle still points to (inside a free block) from live ones.
ObjectsView ReadObjects(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                        const InsightView& Insight, const HeapView& Heap);

// Gives every task whose wait target is an object without a name the object's name, where the
// objects know one; a task in a notification wait that a stream or message buffer names as its
// blocked reader or writer waits for that buffer.
void NameWaitTargets(const ObjectsView& Objects, InsightView* Insight);

} // namespace taskview
