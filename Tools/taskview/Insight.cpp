// The insight of one look: the kernel walked once through the session's host, each thread of the
// plug-in matched with its task, and every task's stack, wait target and CPU share worked out.
#include "Insight.h"

#include "Kernel/Kernel.h"

#include <algorithm>

namespace taskview {

namespace {

// One task as the kernel walk handed it over.
struct WalkedTask {
    TaskRecord Record;
    uint32_t Members = 0; // TcbMemberFlag bits
    std::optional<uint64_t> EventItemValue;
};

void KeepTask(const TaskVisit* Visit, void* Context) {
    WalkedTask Task{*Visit->Record, Visit->Members, std::nullopt};
    if (Visit->HasEventItemValue)
        Task.EventItemValue = Visit->EventItemValue;
    static_cast<std::vector<WalkedTask>*>(Context)->push_back(Task);
}

// The walk visits the tasks in the plug-in's thread order: the task at the thread's index, else
// the first with the thread's ID.
const WalkedTask* FindTask(const std::vector<WalkedTask>& Tasks, size_t Index, uint32_t Id) {
    if (Index < Tasks.size() && Tasks[Index].Record.Id == Id)
        return &Tasks[Index];
    for (const WalkedTask& Task : Tasks)
        if (Task.Record.Id == Id)
            return &Task;
    return nullptr;
}

TaskFacts FactsOf(const WalkedTask& Task) {
    const TaskRecord& R = Task.Record;
    TaskFacts F;
    F.Tcb = R.TcbAddr;
    F.StackStart = R.StackStart;
    F.TopOfStack = R.TopOfStack;
    if (Task.Members & HasEndOfStack)
        F.EndOfStack = R.EndOfStack;
    F.EventList = R.EventList;
    F.EventItemValue = Task.EventItemValue;
    F.Blocked = R.State == StateDelayed || R.State == StateSuspended;
    if (Task.Members & HasNotifyState)
        F.NotifyState = R.NotifyState;
    if (Task.Members & HasRunTimeCounter)
        F.RunTimeCounter = R.RunTimeCounter;
    return F;
}

std::optional<uint32_t> KernelTotalRunTime(const refhost::TargetModel& Target, const ReadMemoryFn& Read) {
    if (auto Total = FindVariable(Target, "ulTotalRunTime"))
        return ReadWord(Read, Total->first);
    return std::nullopt;
}

} // namespace

InsightView ComputeInsight(refhost::ReferenceHost& Host, const std::vector<uint32_t>& ThreadIds) {
    InsightView View;
    View.Tasks.resize(ThreadIds.size());
    const HostApi* Api = Host.Api();
    std::vector<WalkedTask> Tasks;
    if (WalkKernel(Api, 0, KeepTask, &Tasks) != 0)
        return View;
    View.Available = true;
    ReadMemoryFn Read = [Api](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        int32_t Got = Api->ReadMemory(Addr, Count, Buffer);
        return Got < 0 ? 0 : std::min(uint32_t(Got), Count);
    };
    const KernelObjects Objects = LoadKernelObjects(Host.Target(), Read);
    for (size_t I = 0; I < ThreadIds.size(); ++I) {
        if (ThreadIds[I] == 0)
            continue;
        const WalkedTask* Task = FindTask(Tasks, I, ThreadIds[I]);
        if (Task == nullptr)
            continue;
        TaskInsight& T = View.Tasks[I];
        T.Known = true;
        T.Facts = FactsOf(*Task);
        T.Stack = ScanStack(Read, T.Facts);
        T.Waits = FindWaitTarget(Objects, Read, T.Facts);
        T.Cpu.Counter = T.Facts.RunTimeCounter;
    }
    ComputeCpuShares(&View, KernelTotalRunTime(Host.Target(), Read));
    return View;
}

} // namespace taskview
