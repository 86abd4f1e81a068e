// Lays out a FreeRTOS kernel in a TargetModel the way the kernel itself does.
#pragma once

#include "Host/TargetModel.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace refhost {

struct KernelConfig {
    enum class TcbNames {
        Tag,
        Typedef,
        Both
    } TcbTypeNames = TcbNames::Both; // tskTaskControlBlock / TaskControlBlock_t
    bool GenericListItem = false;    // xGenericListItem instead of xStateListItem
    enum class Notify {
        Byte,
        Enum,
        None
    } NotifyKind = Notify::Byte; // ucNotifyState / eNotifyState / neither
    uint32_t NotifyEntries = 1;  // array entries of ulNotifiedValue/ucNotifyState (1 = one-element arrays)
    uint32_t TickSize = 4;       // 2, 4 or 8 bytes (xItemValue, TickType_t)
    bool HasTcbNumber = true, HasMutexesHeld = true, HasRunTimeCounter = true, HasEndOfStack = true;
    uint32_t MaxPriorities = 7, NameLen = 16;
    uint32_t RamBase = 0x20000000, RamSize = 0x40000;
    std::string Core = "Cortex-M4";
};

enum class TaskList { Ready, Delayed, OverflowDelayed, Suspended, Pending, Termination, None };

struct TaskSpec {
    std::string Name;
    uint32_t Priority = 1;
    std::optional<uint32_t> BasePriority;
    TaskList List = TaskList::Ready;
    uint32_t StateItemValue = 0; // wake tick for delayed tasks
    uint32_t EventList = 0;      // address of an event list (from AddEventList) or 0
    uint32_t MutexesHeld = 0, NotifiedValue = 0, NotifyState = 0, RunTimeCounter = 0;
    uint32_t StackBytes = 512; // filled with 0xA5 like the kernel
    uint32_t UsedBytes = 0;    // 0: just the saved context is used
    std::vector<uint32_t>
        SavedContext; // words from pxTopOfStack upward; empty: a Cortex-M frame with distinct values
};

struct KernelBuilderState;

class KernelBuilder {
  public:
    explicit KernelBuilder(KernelConfig Config = {});
    ~KernelBuilder();
    KernelBuilder(const KernelBuilder&) = delete;
    KernelBuilder& operator=(const KernelBuilder&) = delete;

    uint32_t AddTask(const TaskSpec& Task);         // returns the TCB address; chain order = call order
    uint32_t AddEventList(const std::string& Name); // a List_t in RAM (e.g. a queue's xTasksWaitingToReceive)
    void SetRunning(uint32_t TcbAddr);              // pxCurrentTCB
    void SetSchedulerRunning(uint32_t V);
    void SetSchedulerSuspended(uint32_t V);
    void SetTickCount(uint64_t V);
    TargetModel Build(); // variables, types, memory, lists linked

    // Addresses for corruption tests (valid after Build)
    uint32_t ReadyListAddr(uint32_t Priority) const;
    uint32_t DelayedListAddr() const;
    uint32_t OverflowListAddr() const;
    uint32_t SuspendedListAddr() const;
    uint32_t PendingListAddr() const;
    uint32_t TerminationListAddr() const;
    uint32_t TcbSize() const;
    const KernelConfig& Config() const;
    const TypeInfo& TcbType() const;
    const TypeInfo& ListType() const;
    const TypeInfo& ListItemType() const;
    const TypeInfo& MiniListItemType() const;

  private:
    std::unique_ptr<KernelBuilderState> State;
};

// The built-in demo: a Cortex-M4F target with about a dozen tasks in every state the task table
// distinguishes (used by taskview with no arguments and by golden tests).
TargetModel BuildDemoTarget();

} // namespace refhost
