// The insight of one look: the kernel walked once through the session's host, each thread of the
// plug-in matched with its task, and every task's stack, wait target and CPU share worked out.
#include "Insight.h"

#include "Kernel/Kernel.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace taskview {

namespace {

// One task as the kernel walk handed it over.
struct WalkedTask {
    TaskRecord Record;
    uint32_t Members = 0; // TcbMemberFlag bits
    std::optional<uint64_t> EventItemValue;
    TaskListKind List = ListReady;
    int32_t Cores = 1;
};

// Where ucNotifyState lies in a TCB when it is an array of more than one entry.
struct NotifyArray {
    uint32_t Offset = 0, Entries = 0;
};

// No kernel keeps more notification entries than this; a larger member size is not believed.
constexpr uint32_t MaxNotifyEntries = 32;

// What the walk hands over: every task, where the layout it found keeps ucNotifyState, and which
// of the two notification state members the TCB has.
struct Walked {
    std::vector<WalkedTask> Tasks;
    NotifyArray Notify;
    bool HasUcNotifyState = false, HasENotifyState = false;
};

void KeepTask(const TaskVisit* Visit, void* Context) {
    Walked* Into = static_cast<Walked*>(Context);
    WalkedTask Task{*Visit->Record, Visit->Members, std::nullopt, Visit->List, Visit->NumCores};
    if (Visit->HasEventItemValue)
        Task.EventItemValue = Visit->EventItemValue;
    Into->Tasks.push_back(Task);
    const LayoutEntry& Member = Visit->Layout->Entries[LayoutNotifyStateByte];
    if (Member.Size >= 2 && Member.Size <= MaxNotifyEntries)
        Into->Notify = {Member.Offset, Member.Size};
    Into->HasUcNotifyState = Member.Size != 0;
    Into->HasENotifyState = Visit->Layout->Entries[LayoutNotifyStateEnum].Size != 0;
}

// The major version a kernel string names ("FreeRTOS Kernel V10.4.6": 10): the digits after a 'V'
// that starts a word; none for a string without one (a commit hash, an empty string).
std::optional<uint32_t> KernelMajorVersion(const std::string& Kernel) {
    for (size_t At = 0; At + 1 < Kernel.size(); ++At) {
        const bool WordStart = At == 0 || !std::isalnum(static_cast<unsigned char>(Kernel[At - 1]));
        if (Kernel[At] != 'V' || !WordStart || !std::isdigit(static_cast<unsigned char>(Kernel[At + 1])))
            continue;
        // Four digits at most: the number cannot overflow, and no kernel's major version is longer.
        uint32_t Major = 0;
        for (size_t D = At + 1;
             D < Kernel.size() && D < At + 5 && std::isdigit(static_cast<unsigned char>(Kernel[D])); ++D)
            Major = Major * 10 + uint32_t(Kernel[D] - '0');
        return Major;
    }
    return std::nullopt;
}

std::string NameOf(const TaskRecord& Record) {
    char Name[TaskNameSize + 1] = {};
    std::memcpy(Name, Record.Name, TaskNameSize);
    return Name;
}

// The walk's tasks by ID: the first of each, as a corrupt kernel may give one ID to several.
using TasksById = std::unordered_map<uint32_t, const WalkedTask*>;

TasksById IndexById(const std::vector<WalkedTask>& Tasks) {
    TasksById Index;
    for (const WalkedTask& Task : Tasks)
        Index.emplace(Task.Record.Id, &Task);
    return Index;
}

// The walk visits the tasks in the plug-in's thread order, with the tasks past the plug-in's bound
// among them: the task at the thread's index, else the first with the thread's ID.
const WalkedTask* FindTask(const std::vector<WalkedTask>& Tasks, const TasksById& ById, size_t Index,
                           uint32_t Id) {
    if (Index < Tasks.size() && Tasks[Index].Record.Id == Id)
        return &Tasks[Index];
    const auto Found = ById.find(Id);
    return Found == ById.end() ? nullptr : Found->second;
}

// The kernel's ucNotifyState value of a task that waits for a notification.
constexpr uint32_t WaitingNotification = 1;

// eTaskGetState looks at every entry: a task waiting on index 1 is as blocked as one on index 0.
bool WaitsForNotification(const WalkedTask& Task, const NotifyArray& Array, const ReadMemoryFn& Read) {
    if (!(Task.Members & HasNotifyState))
        return false;
    if (Task.Record.NotifyState == WaitingNotification)
        return true;
    uint8_t States[MaxNotifyEntries];
    if (Array.Entries == 0 || !ReadExactly(Read, Task.Record.TcbAddr + Array.Offset, Array.Entries, States))
        return false;
    return std::find(States, States + Array.Entries, WaitingNotification) != States + Array.Entries;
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

// The TCBs of xPendingReadyList, found once for every task's state.
std::unordered_set<uint32_t> PendingReadyTcbs(const std::vector<WalkedTask>& Tasks) {
    std::unordered_set<uint32_t> Tcbs;
    for (const WalkedTask& Task : Tasks)
        if (Task.List == ListPendingReady)
            Tcbs.insert(Task.Record.TcbAddr);
    return Tcbs;
}

// eTaskGetState's reasoning, from where the walk found the task.
std::string KernelStateOf(const WalkedTask& Task, const TaskFacts& Facts,
                          const std::unordered_set<uint32_t>& PendingReady,
                          const NotificationWaitRule& Rule) {
    const TaskRecord& R = Task.Record;
    if (R.State == StateExecuting)
        return "Running";
    if (PendingReady.count(R.TcbAddr) != 0)
        return "Ready"; // its event list item already waits to be moved to a ready list
    switch (Task.List) {
    case ListDelayed:
    case ListOverflowDelayed:
        return "Blocked";
    case ListSuspended:
        if (R.EventList != 0)
            return "Blocked (forever)";
        if (Facts.WaitingNotification && Rule.Blocked)
            return "Blocked (notification)";
        return "Suspended";
    case ListWaitingTermination:
        return "Deleted";
    default:
        return "Ready";
    }
}

// A multicore kernel counts the run time per core (ulTotalRunTime[core]); the total is the sum.
constexpr uint32_t MaxRunTimeWords = MaxCores;

std::optional<uint32_t> KernelTotalRunTime(const refhost::TargetModel& Target, const ReadMemoryFn& Read) {
    auto Total = FindVariable(Target, "ulTotalRunTime");
    if (!Total)
        return std::nullopt;
    const uint32_t Words = std::clamp<uint32_t>(Total->Size / 4, 1, MaxRunTimeWords);
    uint64_t Sum = 0;
    for (uint32_t Word = 0; Word < Words; ++Word) {
        std::optional<uint32_t> Value = ReadWord(Read, Total->Addr + 4 * Word);
        if (!Value)
            return std::nullopt;
        Sum += *Value;
    }
    // The shares are of 32-bit counters; a sum that does not fit is no total.
    if (Sum > UINT32_MAX)
        return std::nullopt;
    return uint32_t(Sum);
}

// What a multicore kernel adds to a task.
void AddCoreFacts(const WalkedTask& Task, TaskInsight* T) {
    if (Task.Cores <= 1)
        return;
    if (Task.Record.Core >= 0)
        T->Core = Task.Record.Core;
    if (Task.Members & HasTaskRunState)
        T->RunState = Task.Record.RunState;
    if (Task.Members & HasCoreAffinity)
        T->Affinity = Task.Record.CoreAffinity;
}

} // namespace

NotificationWaitRule NotificationRuleOf(bool Uc, bool E, const std::string& Kernel) {
    using Source = NotificationWaitRule::Source;
    if (Uc != E)
        return {Uc, Uc ? Source::UcNotifyState : Source::ENotifyState};
    if (std::optional<uint32_t> Major = KernelMajorVersion(Kernel))
        return {*Major >= 10, Source::KernelString};
    return {true, Source::Default};
}

size_t InsightView::PastBound() const {
    return size_t(
        std::count_if(Tasks.begin(), Tasks.end(), [](const TaskInsight& T) { return T.PastBound; }));
}

InsightView ComputeInsight(refhost::PlainHost& Host, const std::vector<std::optional<uint32_t>>& ThreadIds) {
    InsightView View;
    View.Tasks.resize(ThreadIds.size());
    const HostApi* Api = Host.Api();
    Walked Found;
    if (WalkKernel(Api, WalkPendingReady | WalkWaitingTermination, KeepTask, &Found) != 0)
        return View;
    const std::vector<WalkedTask>& Tasks = Found.Tasks;
    View.Available = true;
    if (!Tasks.empty())
        View.Cores = Tasks.front().Cores;
    for (const WalkedTask& Task : Tasks) {
        if (Task.List != ListPendingReady && Task.List != ListWaitingTermination)
            continue;
        ListedTask Listed{NameOf(Task.Record), Task.Record.Id, Task.Record.TcbAddr};
        (Task.List == ListPendingReady ? View.PendingReady : View.AwaitingDeletion).push_back(Listed);
    }
    ReadMemoryFn Read = [Api](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        int32_t Got = Api->ReadMemory(Addr, Count, Buffer);
        return Got < 0 ? 0 : std::min(uint32_t(Got), Count);
    };
    const KernelObjects Objects = LoadKernelObjects(Host.Model(), Read);
    if (!Tasks.empty())
        View.NotificationRule =
            NotificationRuleOf(Found.HasUcNotifyState, Found.HasENotifyState, Host.Model().Kernel);
    const NotificationWaitRule Rule = View.NotificationRule.value_or(NotificationWaitRule{});
    // Built once: a corrupt kernel may hand over thousands of tasks, each looked up here.
    const std::unordered_set<uint32_t> PendingReady = PendingReadyTcbs(Tasks);
    const TasksById ById = IndexById(Tasks);
    auto Fill = [&](const WalkedTask& Task, TaskInsight* T) {
        T->Known = true;
        T->Facts = FactsOf(Task);
        T->Facts.WaitingNotification = T->Facts.Blocked && WaitsForNotification(Task, Found.Notify, Read);
        T->KernelState = KernelStateOf(Task, T->Facts, PendingReady, Rule);
        T->Stack = ScanStack(Read, T->Facts);
        T->Waits = FindWaitTarget(Objects, Read, T->Facts);
        T->Cpu.Counter = T->Facts.RunTimeCounter;
        AddCoreFacts(Task, T);
    };
    std::set<uint32_t> Shown; // TCBs
    for (size_t I = 0; I < ThreadIds.size(); ++I) {
        if (!ThreadIds[I])
            continue;
        const WalkedTask* Task = FindTask(Tasks, ById, I, *ThreadIds[I]);
        if (Task == nullptr)
            continue;
        Fill(*Task, &View.Tasks[I]);
        Shown.insert(Task->Record.TcbAddr);
    }
    // The tasks of the plug-in's lists that none of its threads is: past its bound. A list that
    // cycles gives a TCB several times; it is one task.
    for (const WalkedTask& Task : Tasks) {
        if (Task.List == ListPendingReady || Task.List == ListWaitingTermination ||
            !Shown.insert(Task.Record.TcbAddr).second)
            continue;
        TaskInsight T;
        Fill(Task, &T);
        T.PastBound = ListedTask{NameOf(Task.Record), Task.Record.Id, Task.Record.TcbAddr};
        View.Tasks.push_back(std::move(T));
    }
    ComputeCpuShares(&View, KernelTotalRunTime(Host.Model(), Read));
    return View;
}

} // namespace taskview
