// Helpers shared by the task table and refresh tests: snapshots laid out by hand and the table
// calls of a reference host's log.
#pragma once

#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tabletest {

// The table slots of the host, in the order the plug-in calls them.
inline bool IsTableSlot(int Slot) {
    using namespace refhost;
    return Slot == SlotGetTable || Slot == SlotAddColumn || Slot == SlotAddRow || Slot == SlotRemoveAllRows ||
           Slot == SlotRemoveRow || Slot == SlotGetRowCount || Slot == SlotSetCellText;
}

inline std::vector<refhost::HostCall> TableCalls(const std::vector<refhost::HostCall>& Calls) {
    std::vector<refhost::HostCall> Result;
    for (const refhost::HostCall& Call : Calls)
        if (IsTableSlot(Call.Slot))
            Result.push_back(Call);
    return Result;
}

// A compact text of one table call, for comparing call sequences as lists of strings.
inline std::string Describe(const refhost::HostCall& Call) {
    using namespace refhost;
    switch (Call.Slot) {
    case SlotGetTable:
        return "GetTable";
    case SlotAddColumn:
        return "AddColumn " + Call.Name;
    case SlotAddRow:
        return "AddRow " + Call.Name;
    case SlotRemoveAllRows:
        return "RemoveAllRows";
    case SlotRemoveRow:
        return "RemoveRow " + std::to_string(Call.Row);
    case SlotGetRowCount:
        return "GetRowCount";
    case SlotSetCellText:
        return "SetCellText " + std::to_string(Call.Row) + " " + std::to_string(Call.Column) + " " +
               Call.Name;
    default:
        return "slot " + std::to_string(Call.Slot);
    }
}

inline std::vector<std::string> DescribeTableCalls(const std::vector<refhost::HostCall>& Calls) {
    std::vector<std::string> Result;
    for (const refhost::HostCall& Call : TableCalls(Calls))
        Result.push_back(Describe(Call));
    return Result;
}

// A record as the walk allocates it, so that FreeSnapshot may release it.
inline TaskRecord* NewRecord(const TaskRecord& Fields) {
    TaskRecord* Record = static_cast<TaskRecord*>(std::calloc(1, sizeof(TaskRecord)));
    *Record = Fields;
    return Record;
}

inline TaskRecord MakeRecord(const char* Name, TaskState State, uint32_t Id = 1) {
    TaskRecord Record{};
    Record.Id = Id;
    Record.State = State;
    std::strncpy(Record.Name, Name, TaskNameSize - 1);
    return Record;
}

// Replaces the snapshot by the given sets; a null entry stands for a missing record.
inline void SetSnapshot(const std::vector<TaskRecord*>& Ready, const std::vector<TaskRecord*>& Delayed = {},
                        const std::vector<TaskRecord*>& Suspended = {}) {
    FreeSnapshot();
    for (size_t I = 0; I < Ready.size(); I++)
        ReadySet[I] = Ready[I];
    for (size_t I = 0; I < Delayed.size(); I++)
        DelayedSet[I] = Delayed[I];
    for (size_t I = 0; I < Suspended.size(); I++)
        SuspendedSet[I] = Suspended[I];
    NumReady = static_cast<int32_t>(Ready.size());
    NumDelayed = static_cast<int32_t>(Delayed.size());
    NumSuspended = static_cast<int32_t>(Suspended.size());
}

} // namespace tabletest


namespace tabletest {

// A kernel of Count tasks spread over the lists: every fifth one delayed, every seventh in the
// overflow delayed list, every eleventh suspended, the rest ready at priorities 0 to 4. The
// first ready task runs.
inline refhost::TargetModel BuildSpreadKernel(int Count, std::vector<std::string>* Names = nullptr) {
    using namespace refhost;
    KernelBuilder Builder;
    uint32_t Running = 0;
    for (int I = 0; I < Count; I++) {
        TaskSpec Task;
        Task.Name = "task" + std::to_string(I);
        Task.Priority = static_cast<uint32_t>(I % 5);
        if (I % 11 == 10)
            Task.List = TaskList::Suspended;
        else if (I % 7 == 6)
            Task.List = TaskList::OverflowDelayed;
        else if (I % 5 == 4)
            Task.List = TaskList::Delayed;
        if (Task.List != TaskList::Ready)
            Task.StateItemValue = 2000 + static_cast<uint32_t>(I);
        uint32_t Tcb = Builder.AddTask(Task);
        if (Running == 0 && Task.List == TaskList::Ready)
            Running = Tcb;
        if (Names != nullptr)
            Names->push_back(Task.Name);
    }
    if (Running != 0)
        Builder.SetRunning(Running);
    return Builder.Build();
}

} // namespace tabletest
