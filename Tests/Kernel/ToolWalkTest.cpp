// The walk for tools: the snapshot's tasks with what the layout knows, the lists a caller opts in
// to, the failures, and the plug-in's own state left exactly as it was.
#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kerneltest;
using refhost::KernelBuilder;
using refhost::KernelConfig;
using refhost::TaskList;

// One visit, kept by value. The record is copied out of the visit, so the tests can look at it
// after the walk has returned without leaning on the pointer the visitor was given.
struct Visited {
    TaskRecord Record;
    TaskListKind List;
    uint32_t Members;
    bool HasValue;
    uint64_t Value;
};

// Context must be the address of a std::vector<Visited>, as nothing checks the cast. Entries are
// appended in visiting order, so a vector used for a second walk has to be cleared first.
void Collect(const TaskVisit* Visit, void* Context) {
    static_cast<std::vector<Visited>*>(Context)->push_back(
        {*Visit->Record, Visit->List, Visit->Members, Visit->HasEventItemValue != 0, Visit->EventItemValue});
}

class ToolWalkTest : public KernelTest {
  protected:
    // Walks through a copy of the host's table, so that no walk can lean on the stored one.
    int Walk(uint32_t Flags, std::vector<Visited>* Out) {
        // The copy is made anew for each walk and replaces whatever ToolApi held. Host must be set
        // by then, so a test calls Serve before it walks.
        ToolApi = Host->MakeApiCopy();
        return WalkKernel(&ToolApi, Flags, Collect, Out);
    }
    static std::vector<std::string> NamesOf(const std::vector<Visited>& Tasks) {
        std::vector<std::string> Result;
        for (const Visited& Task : Tasks)
            Result.push_back(Task.Record.Name);
        return Result;
    }
    // Lives in the fixture so that tests can also hand it straight to FindKernelLayout and
    // ReadKernelState.
    HostApi ToolApi;
};

// Every kernel configuration: the walk hands over the records of the plug-in's snapshot in its
// order, each with the list it lies in and the members the build has; past the snapshot's room
// in a set it goes on up to the kernel's own count, and those records come after the snapshot's
// own of that set.
TEST_F(ToolWalkTest, SnapshotTasksWithTheirListsAndTheMembersTheBuildHas) {
    struct Case {
        const char* Label;
        KernelConfig Config;
        int ExtraReady; // over two ready lists, each under the plug-in's bound, together past its
                        // ready set's room
        uint32_t Members;
    };
    KernelConfig Full, Lean, Enum, Wide, Narrow, Generic;
    Lean.HasTcbNumber = Lean.HasMutexesHeld = Lean.HasRunTimeCounter = Lean.HasEndOfStack = false;
    Lean.NotifyKind = KernelConfig::Notify::None;
    Enum.NotifyKind = KernelConfig::Notify::Enum;
    Wide.TickSize = 8;
    Narrow.TickSize = 2;
    Generic.GenericListItem = true;
    const uint32_t All = HasTcbNumber | HasBasePriority | HasMutexesHeld | HasEndOfStack | HasRunTimeCounter |
                         HasNotifiedValue | HasNotifyState | HasEventListItem;
    const Case Cases[] = {
        {"every member", Full, 0, All},
        {"lean", Lean, 0, HasEventListItem},
        {"eNotifyState", Enum, 0, All},
        {"64-bit ticks", Wide, 0, All},
        {"16-bit ticks", Narrow, 0, All},
        {"xGenericListItem", Generic, 0, All},
        {"more ready tasks than the set holds", Full, 101, All},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelConfig Config = C.Config;
        Config.RamSize = 0x100000;
        KernelBuilder Kernel(Config);
        const uint32_t Queue = Kernel.AddEventList("xQueue");
        std::map<std::string, TaskListKind> ListOf;
        auto Add = [&](const std::string& Name, TaskList List, TaskListKind Kind, uint32_t Priority) {
            refhost::TaskSpec Spec = Task(Name, List, Priority);
            Spec.EventList = Name == "D2" ? Queue : 0;
            ListOf[Name] = Kind;
            return Kernel.AddTask(Spec);
        };
        Add("Idle", TaskList::Ready, ListReady, 0);
        const uint32_t Running = Add("A", TaskList::Ready, ListReady, 3);
        for (int I = 0; I < C.ExtraReady; I++)
            Add("R" + std::to_string(I), TaskList::Ready, ListReady, 1 + uint32_t(I % 2));
        Add("D1", TaskList::Delayed, ListDelayed, 1);
        Add("D2", TaskList::Delayed, ListDelayed, 2);
        Add("O", TaskList::OverflowDelayed, ListOverflowDelayed, 1);
        Add("S", TaskList::Suspended, ListSuspended, 4);
        Kernel.SetRunning(Running);
        Serve(Kernel.Build());
        ASSERT_EQ(BuildSnapshot(), 0);
        const std::vector<const TaskRecord*> Snapshot = Records();

        std::vector<Visited> Tasks;
        ASSERT_EQ(Walk(0, &Tasks), 0);
        // Every task the kernel counts; the snapshot's records are the walk's in order, the ready
        // tasks past the snapshot's ready set between its ready and delayed ones.
        ASSERT_EQ(Tasks.size(), ListOf.size());
        const size_t PastRoom = Tasks.size() - Snapshot.size();
        for (size_t I = 0, S = 0; I < Tasks.size(); I++) {
            const Visited& T = Tasks[I];
            SCOPED_TRACE(T.Record.Name);
            if (I >= size_t(MaxTasksPerSet) && I < size_t(MaxTasksPerSet) + PastRoom) {
                EXPECT_EQ(T.List, ListReady);
            } else {
                EXPECT_EQ(std::memcmp(&T.Record, Snapshot[S++], sizeof(TaskRecord)), 0);
            }
            EXPECT_EQ(T.List, ListOf.at(T.Record.Name));
            EXPECT_EQ(T.Members, C.Members);
            // The builder keeps MaxPriorities - priority in the event item, as the kernel does.
            EXPECT_TRUE(T.HasValue);
            EXPECT_EQ(T.Value, Config.MaxPriorities - T.Record.Priority);
        }
        FreeSnapshot();
    }
}

// How far the walk goes: as far as the kernel's own task count allows, never to MaxToolTasks items
// of one list, and without a readable count no further than the plug-in's snapshot. A list of
// Delayed tasks beside one ready task; a cycle links the list's last item back to its first, and
// its item count then says how many steps the walk takes.
TEST_F(ToolWalkTest, TheBoundIsTheKernelsTaskCount) {
    enum class Count { Built, Set, Missing, Unreadable };
    struct Case {
        const char* Label;
        uint32_t Delayed;
        Count Kind;
        uint32_t KernelCount;          // with Count::Set
        std::optional<uint32_t> Items; // the delayed list's uxNumberOfItems, when not as built
        bool Cycle;
        size_t Visits; // the ready task included
    } Cases[] = {
        {"157 tasks in one list", 157, Count::Built, 0, std::nullopt, false, 158},
        {"a count equal to the list's length", 157, Count::Set, 157, std::nullopt, false, 158},
        {"a count below the list's length", 157, Count::Set, 156, std::nullopt, false, 1},
        {"an absurd count", 157, Count::Set, 0xFFFFFFFF, std::nullopt, false, 158},
        {"a count of 0: no list with an item", 157, Count::Set, 0, std::nullopt, false, 0},
        {"no count", 157, Count::Missing, 0, std::nullopt, false, 1},
        {"no count, a list within the plug-in's bound", 99, Count::Missing, 0, std::nullopt, false, 100},
        {"an unreadable count", 157, Count::Unreadable, 0, std::nullopt, false, 1},
        {"a cycle of 4095 steps", 3, Count::Set, 0xFFFFFFFF, 4095, true, 4096},
        {"a cycle of 4096 steps", 3, Count::Set, 0xFFFFFFFF, 4096, true, 1},
        {"a cycle as long as the count", 3, Count::Set, 200, 200, true, 201},
        {"a cycle one step past the count", 3, Count::Set, 200, 201, true, 1},
        {"a negative item count", 3, Count::Set, 0xFFFFFFFF, 0x80000000u, true, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelBuilder Kernel;
        Kernel.AddTask(Task("Ready", TaskList::Ready));
        std::vector<uint32_t> Tcbs;
        for (uint32_t I = 0; I < C.Delayed; I++) {
            refhost::TaskSpec Spec = Task("D" + std::to_string(I), TaskList::Delayed);
            Spec.StateItemValue = 2000 + I;
            Tcbs.push_back(Kernel.AddTask(Spec));
        }
        refhost::TargetModel Model = Kernel.Build();
        const uint32_t CountAddr = Model.Variables.at("uxCurrentNumberOfTasks").Addr;
        const uint32_t List = Kernel.DelayedListAddr();
        const uint32_t Items = List + Offset(Kernel.ListType(), "uxNumberOfItems");
        const uint32_t LastNext = StateItem(Kernel, Tcbs.back()) + Offset(Kernel.ListItemType(), "pxNext");
        EXPECT_TRUE(C.Kind != Count::Set || Model.Write32(CountAddr, C.KernelCount));
        EXPECT_TRUE(!C.Items || Model.Write32(Items, *C.Items));
        EXPECT_TRUE(!C.Cycle || Model.Write32(LastNext, StateItem(Kernel, Tcbs.front())));
        refhost::ReferenceHost& Served = Serve(std::move(Model));
        if (C.Kind == Count::Missing)
            Served.OverrideSymbol("uxCurrentNumberOfTasks", "", -1, 0, 0);
        if (C.Kind == Count::Unreadable)
            Served.FailReadsIn(CountAddr, CountAddr + 4);
        std::vector<Visited> Tasks;
        ASSERT_EQ(Walk(0, &Tasks), 0);
        EXPECT_EQ(Tasks.size(), C.Visits);
        // The plug-in's own guard stays: no list of MaxTasksPerSet items or more.
        ASSERT_EQ(BuildSnapshot(), 0);
        EXPECT_EQ(GetNumThreads(),
                  C.Delayed < uint32_t(MaxTasksPerSet) && !C.Items ? int32_t(C.Delayed) + 1 : 1);
        FreeSnapshot();
    }
}

// xItemValue is taken whole, whatever its width; a TCB without an event list item has none.
TEST_F(ToolWalkTest, EventItemValueTakenWhole) {
    // The values fill their width and have the top bit set for 2 and 4 bytes, so a read that is
    // cut short or sign-extended gives another number.
    struct Case {
        uint32_t TickSize;
        uint64_t Value;
    } Cases[] = {{2, 0xBEEF}, {4, 0xDEADBEEF}, {8, 0x0123456789ABCDEFull}};
    for (const Case& C : Cases) {
        SCOPED_TRACE("tick size " + std::to_string(C.TickSize));
        KernelConfig Config;
        Config.TickSize = C.TickSize;
        KernelBuilder Kernel(Config);
        uint32_t Tcb = Kernel.AddTask(Task("T", TaskList::Suspended));
        refhost::TargetModel Model = Kernel.Build();
        uint32_t ValueAddr =
            Tcb + Offset(Kernel.TcbType(), "xEventListItem") + Offset(Kernel.ListItemType(), "xItemValue");
        // Writes just the first TickSize bytes of the 64-bit value, which on a little-endian host
        // are the low ones: for size 2 that is 0xBEEF and nothing of the bytes above it.
        ASSERT_TRUE(Model.Write(ValueAddr, &C.Value, C.TickSize));
        refhost::ReferenceHost& Served = Serve(std::move(Model));
        std::vector<Visited> Tasks;
        ASSERT_EQ(Walk(0, &Tasks), 0);
        ASSERT_EQ(Tasks.size(), 1u);
        EXPECT_TRUE(Tasks[0].HasValue);
        EXPECT_EQ(Tasks[0].Value, C.Value);

        // Makes the lookup of this member fail from now on. The second walk notices it because it
        // finds the layout again and does not reuse that of the first.
        Served.OverrideSymbol("tskTaskControlBlock", "xEventListItem", -1, 0, 0);
        Tasks.clear();
        ASSERT_EQ(Walk(0, &Tasks), 0);
        ASSERT_EQ(Tasks.size(), 1u);
        EXPECT_FALSE(Tasks[0].HasValue);
        EXPECT_EQ(Tasks[0].Members & HasEventListItem, 0u);
    }
}

// xPendingReadyList and xTasksWaitingTermination only when asked for, after the snapshot's lists,
// and only where the kernel has them.
TEST_F(ToolWalkTest, PendingReadyAndTerminationListsWhenAskedFor) {
    // The tasks are added in another order than the walk gives them: Doomed comes before Pending
    // here but after it in the results, so the order below is the walk's own.
    KernelBuilder Kernel;
    Kernel.AddTask(Task("Ready", TaskList::Ready));
    Kernel.AddTask(Task("Doomed", TaskList::Termination));
    Kernel.AddTask(Task("Pending", TaskList::Pending));
    Kernel.AddTask(Task("Suspended", TaskList::Suspended));
    refhost::ReferenceHost& Served = Serve(Kernel.Build());
    struct Case {
        uint32_t Flags;
        std::vector<std::string> Names;
    } Cases[] = {
        {0, {"Ready", "Suspended"}},
        {WalkPendingReady, {"Ready", "Suspended", "Pending"}},
        {WalkWaitingTermination, {"Ready", "Suspended", "Doomed"}},
        {WalkPendingReady | WalkWaitingTermination, {"Ready", "Suspended", "Pending", "Doomed"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE("flags " + std::to_string(C.Flags));
        std::vector<Visited> Tasks;
        ASSERT_EQ(Walk(C.Flags, &Tasks), 0);
        EXPECT_EQ(NamesOf(Tasks), C.Names);
        for (const Visited& T : Tasks) {
            // A pending task is reported as ready although it is in no ready list yet, and one
            // waiting for termination as deleted. The list kind is what tells them from tasks in
            // the ordinary lists.
            if (std::string(T.Record.Name) == "Pending") {
                EXPECT_EQ(T.List, ListPendingReady);
                EXPECT_EQ(T.Record.State, StateReady);
            } else if (std::string(T.Record.Name) == "Doomed") {
                EXPECT_EQ(T.List, ListWaitingTermination);
                EXPECT_EQ(T.Record.State, StateDeleted);
            }
        }
    }
    // A kernel without the two variables: the walk goes on without them.
    Served.OverrideSymbol("xPendingReadyList", "", -1, 0, 0);
    // Answers in another way than the override above, with 0 in place of -1 and a zero as the last
    // argument. Both must count as a variable the kernel does not have.
    Served.OverrideSymbol("xTasksWaitingTermination", "", 0, 0x20000000, 0);
    std::vector<Visited> Tasks;
    // Asking for a list that does not exist is no failure: the result stays 0 and the other lists
    // are still handed over.
    ASSERT_EQ(Walk(WalkPendingReady | WalkWaitingTermination, &Tasks), 0);
    EXPECT_EQ(NamesOf(Tasks), (std::vector<std::string>{"Ready", "Suspended"}));
}

// What the walk refuses: no visit, and nothing written to standard output (the plug-in's warning
// is the plug-in's own).
TEST_F(ToolWalkTest, RefusedWalksVisitNothing) {
    KernelBuilder Kernel;
    Kernel.AddTask(Task("T", TaskList::Ready));
    Kernel.SetSchedulerRunning(1);
    refhost::TargetModel Model = Kernel.Build();
    const uint32_t Running = Model.Variables.at("xSchedulerRunning").Addr;
    refhost::ReferenceHost& Served = Serve(std::move(Model));
    // Each row breaks one thing and leaves the rest in order, so the refusal can only come from
    // that one. Count and the null slot are separate rows, because a full count says nothing about
    // the entries.
    struct Case {
        const char* Label;
        bool NullHost, NullVisitor;
        uint32_t Count;
        bool NullSlot;
        uint32_t SchedulerRunning;
    } Cases[] = {
        {"null host", true, false, HOST_API_SLOT_COUNT, false, 1},
        {"null visitor", false, true, HOST_API_SLOT_COUNT, false, 1},
        {"count 16", false, false, HOST_API_SLOT_COUNT - 1, false, 1},
        {"a null slot", false, false, HOST_API_SLOT_COUNT, true, 1},
        {"scheduler state that makes no sense", false, false, HOST_API_SLOT_COUNT, false, 7},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        // Written in every round, so that the rows about the arguments run against a valid
        // scheduler state and only the last one sees 7, which is neither 0 nor 1.
        Served.Target().Write32(Running, C.SchedulerRunning);
        HostApi Api = Served.MakeApiCopy();
        Api.Count = C.Count;
        if (C.NullSlot)
            Api.SetCellText = nullptr;
        std::vector<Visited> Tasks;
        // The capture has to be ended by GetCapturedStdout in the same round, before the next
        // round starts another one.
        testing::internal::CaptureStdout();
        int Result = WalkKernel(C.NullHost ? nullptr : &Api, 0, C.NullVisitor ? nullptr : Collect, &Tasks);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(Result, -1);
        EXPECT_TRUE(Tasks.empty());
    }
}

// Everything of the plug-in's own, byte for byte.
struct PluginState {
    HostApi Stored;
    KernelLayout Found;
    int32_t Priorities;
    uint32_t Current, Abort;
    uint32_t Switch[SWITCH_ADDR_LIST_WORDS];
    // Sets keeps the pointers and Records the contents behind them: the first shows a slot that
    // was changed, the second a record that was written to in place.
    TaskRecord* Sets[3][MaxTasksPerSet];
    int32_t Counts[3], Scheduler[2];
    std::vector<TaskRecord> Records;

    // Reads the globals without changing them, so it can be called before and after a walk and the
    // two results compared.
    static PluginState Take() {
        PluginState S;
        // A memcpy takes the padding bytes along, which plain assignment need not do; the later
        // memcmp covers those bytes too.
        std::memcpy(&S.Stored, &StoredHostApi, sizeof S.Stored);
        std::memcpy(&S.Found, &Layout, sizeof S.Found);
        S.Priorities = NumPriorities;
        S.Current = CurrentTcb;
        S.Abort = AbortRequested.load();
        std::memcpy(S.Switch, SwitchAddrList, sizeof S.Switch);
        std::memcpy(S.Sets[0], ReadySet, sizeof S.Sets[0]);
        std::memcpy(S.Sets[1], DelayedSet, sizeof S.Sets[1]);
        std::memcpy(S.Sets[2], SuspendedSet, sizeof S.Sets[2]);
        S.Counts[0] = NumReady;
        S.Counts[1] = NumDelayed;
        S.Counts[2] = NumSuspended;
        S.Scheduler[0] = SchedulerRunning;
        S.Scheduler[1] = SchedulerSuspended;
        // Walks the snapshot index over all three sets, so the records lie in the order ready,
        // delayed, suspended. With empty sets, Records stays empty.
        for (int32_t Index = 0; Index < NumReady + NumDelayed + NumSuspended; Index++)
            S.Records.push_back(*GetTaskByIndex(Index));
        return S;
    }
    // The pointer arrays are compared over their full length, so a change in a slot beyond the
    // counts is noticed too. The sizes of Records must agree before the loop may index both.
    void ExpectSame(const PluginState& Before) const {
        EXPECT_EQ(std::memcmp(&Stored, &Before.Stored, sizeof Stored), 0);
        EXPECT_EQ(std::memcmp(&Found, &Before.Found, sizeof Found), 0);
        EXPECT_EQ(Priorities, Before.Priorities);
        EXPECT_EQ(Current, Before.Current);
        EXPECT_EQ(Abort, Before.Abort);
        EXPECT_EQ(std::memcmp(Switch, Before.Switch, sizeof Switch), 0);
        EXPECT_EQ(std::memcmp(Sets, Before.Sets, sizeof Sets), 0);
        EXPECT_EQ(std::memcmp(Counts, Before.Counts, sizeof Counts), 0);
        EXPECT_EQ(std::memcmp(Scheduler, Before.Scheduler, sizeof Scheduler), 0);
        ASSERT_EQ(Records.size(), Before.Records.size());
        for (size_t I = 0; I < Records.size(); I++)
            EXPECT_EQ(std::memcmp(&Records[I], &Before.Records[I], sizeof(TaskRecord)), 0) << "record " << I;
    }
};

// The walk takes nothing from the plug-in's state and leaves all of it as it was: after a refresh
// of another kernel (with a stop request raised, which the walk does not heed), and before the
// plug-in was given any host.
TEST_F(ToolWalkTest, LeavesThePluginStateAsItFound) {
    // The two kernels share no task name, so a walk that used the plug-in's host or sets would
    // give names that the check below does not expect.
    KernelBuilder Plugins;
    Plugins.AddTask(Task("Theirs", TaskList::Ready, 2));
    Plugins.AddTask(Task("TheirsToo", TaskList::Delayed));
    KernelBuilder Tools;
    Tools.AddTask(Task("Mine", TaskList::Suspended));
    Tools.AddTask(Task("Doomed", TaskList::Termination));
    for (bool Refreshed : {true, false}) {
        SCOPED_TRACE(Refreshed ? "after a refresh" : "never given a host");
        // The stored host table is cleared separately, so that in the second round the plug-in has
        // neither a layout nor a host.
        ResetKernelState();
        std::memset(&StoredHostApi, 0, sizeof StoredHostApi);
        if (Refreshed) {
            Serve(Plugins.Build());
            ASSERT_EQ(BuildSnapshot(), 0);
            // Raised only after the refresh, which would otherwise stop and give -1. It is part of
            // the state taken next, so the walk may neither obey nor clear it.
            AbortRequested.store(1);
        }
        const PluginState Before = PluginState::Take();
        // Built directly and not through Serve, which would give this host to the plug-in and
        // change the very state under test.
        refhost::ReferenceHost ToolHost(Tools.Build());
        HostApi Api = ToolHost.MakeApiCopy();
        std::vector<Visited> Tasks;
        EXPECT_EQ(WalkKernel(&Api, WalkPendingReady | WalkWaitingTermination, Collect, &Tasks), 0);
        EXPECT_EQ(NamesOf(Tasks), (std::vector<std::string>{"Mine", "Doomed"}));
        PluginState::Take().ExpectSame(Before);
        AbortRequested.store(0);
        FreeSnapshot();
    }
}

} // namespace

namespace {

// The scheduler's state and the running task for tools, by the plug-in's own rules: the ID the
// plug-in's GetCurrentThreadId gives and the running task's record carries, in at most three reads.
TEST_F(ToolWalkTest, KernelStateByThePluginsRules) {
    struct Case {
        const char* Label;
        bool TcbNumber;
        uint32_t Scheduler;
        bool SchedulerVariable;
        bool NumberUnreadable;
        int Result;
        int32_t Running; // SchedulerRunning
        bool Tcb;        // the running task is told
        bool ById;       // by its number, else by its TCB address
    } Cases[] = {
        {"numbered", true, 1, true, false, 0, 1, true, true},
        {"no uxTCBNumber", false, 1, true, false, 0, 1, true, false},
        {"number unreadable", true, 1, true, true, 0, 1, true, false},
        {"before the scheduler starts", true, 0, true, false, 0, 0, false, false},
        {"no xSchedulerRunning", true, 0, false, false, 0, 1, true, true},
    };
    // With uxTCBNumber readable the ID is the number, else the TCB address. Before the scheduler
    // starts no task is told, although pxCurrentTCB is already set. Without xSchedulerRunning the
    // state reports 1 and the task is told; HasSchedulerRunning being 0 shows that the value was
    // not read.
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelConfig Config;
        Config.HasTcbNumber = C.TcbNumber;
        KernelBuilder Kernel(Config);
        Kernel.AddTask(Task("Idle", TaskList::Ready, 0));
        const uint32_t Running = Kernel.AddTask(Task("A", TaskList::Ready, 3));
        Kernel.SetRunning(Running);
        Kernel.SetSchedulerRunning(C.Scheduler);
        refhost::TargetModel Model = Kernel.Build();
        if (!C.SchedulerVariable)
            Model.Variables.erase("xSchedulerRunning");
        const uint32_t Number = Kernel.Tasks()[1].TcbNumber;
        refhost::ReferenceHost& Served = Serve(std::move(Model));
        if (C.NumberUnreadable) {
            const uint32_t At = Running + Kernel.TcbType().Members.at("uxTCBNumber").Offset;
            Served.FailReadsIn(At, At + 4);
        }
        ToolApi = Served.MakeApiCopy();
        KernelLayout Found;
        ASSERT_EQ(FindKernelLayout(&ToolApi, &Found), 0);
        // Finding the layout talks to the host as well. Clearing the log leaves only the calls of
        // ReadKernelState to be held against the limit of three reads.
        Served.ClearCalls();
        KernelState State;
        ASSERT_EQ(ReadKernelState(&ToolApi, &Found, &State), C.Result);
        EXPECT_LE(Served.CountCalls(refhost::SlotReadMemory), 3u);
        EXPECT_EQ(State.HasSchedulerRunning, C.SchedulerVariable ? 1 : 0);
        EXPECT_EQ(State.SchedulerRunning, C.Running);
        EXPECT_EQ(State.RunningTcb, C.Tcb ? Running : 0u);
        EXPECT_EQ(State.RunningId, !C.Tcb ? 0u : C.ById ? Number : Running);
        // Three sources must agree on the ID: the state read for tools, the plug-in's own
        // GetCurrentThreadId, and the record that a walk gives for the same TCB address.
        if (C.Tcb) {
            EXPECT_EQ(State.RunningId, GetCurrentThreadId());
            std::vector<Visited> Tasks;
            ASSERT_EQ(Walk(0, &Tasks), 0);
            for (const Visited& T : Tasks)
                if (T.Record.TcbAddr == Running) {
                    EXPECT_EQ(T.Record.Id, State.RunningId);
                }
        }
    }
    // Refused: a null argument or an incomplete table.
    KernelLayout Found;
    KernelState State;
    // Complete except for its Count, which is one too low. ToolApi still holds the full table of
    // the last round, so the last two refusals come from the null arguments.
    HostApi Short = Host->MakeApiCopy();
    Short.Count = HOST_API_SLOT_COUNT - 1;
    EXPECT_EQ(FindKernelLayout(nullptr, &Found), -1);
    EXPECT_EQ(FindKernelLayout(&Short, &Found), -1);
    EXPECT_EQ(ReadKernelState(&Short, &Found, &State), -1);
    EXPECT_EQ(ReadKernelState(&ToolApi, nullptr, &State), -1);
    EXPECT_EQ(ReadKernelState(&ToolApi, &Found, nullptr), -1);
}

// An unreadable xSchedulerRunning is no state at all.
TEST_F(ToolWalkTest, AnUnreadableSchedulerStateIsRefused) {
    KernelBuilder Kernel;
    // AddTask returns the TCB address, which SetRunning takes, so a running task is there to be
    // told. The refusal below is due to the scheduler variable alone.
    Kernel.SetRunning(Kernel.AddTask(Task("A", TaskList::Ready, 3)));
    refhost::TargetModel Model = Kernel.Build();
    const uint32_t At = Model.Variables.at("xSchedulerRunning").Addr;
    refhost::ReferenceHost& Served = Serve(std::move(Model));
    Served.FailReadsIn(At, At + 4);
    ToolApi = Served.MakeApiCopy();
    KernelLayout Found;
    KernelState State;
    // The layout is still found, as the failing range covers only the variable's contents and not
    // its symbol. Unlike a missing variable or an unreadable task number, which have a fallback,
    // this failure ends ReadKernelState with -1.
    ASSERT_EQ(FindKernelLayout(&ToolApi, &Found), 0);
    EXPECT_EQ(ReadKernelState(&ToolApi, &Found, &State), -1);
}

} // namespace
