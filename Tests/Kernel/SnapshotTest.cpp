// The task snapshot: the reads a refresh makes, the set limits, the scheduler check, the index
// arithmetic, the thread operations and the read guard.
#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace kerneltest;
using refhost::KernelBuilder;
using refhost::KernelConfig;
using refhost::TaskList;

using Read = std::pair<uint32_t, uint32_t>; // address, count

// Adds nothing to KernelTest but a suite name. Most tests take one path: a KernelBuilder is filled
// with tasks, Build turns it into a target model, Serve puts a host over that model, BuildSnapshot
// reads through it, and the sets, counters or logged host calls are compared with what the builder
// was told.
class SnapshotTest : public KernelTest {};

// The reads a walk of one list makes, in order, for the tasks (TCBs) it holds.
void ExpectListReads(const KernelBuilder& Kernel, uint32_t List, const std::vector<uint32_t>& Tcbs,
                     std::vector<Read>& Reads) {
    // The offsets come from the builder's own type tables, so the expected addresses follow the
    // configuration, such as a wider tick, without fixed numbers here.
    const refhost::TypeInfo &L = Kernel.ListType(), &Item = Kernel.ListItemType(),
                            &Mini = Kernel.MiniListItemType();
    const refhost::TypeInfo& T = Kernel.TcbType();
    // Two reads are expected of each list, an empty one included: the item count, then pxNext
    // inside the end marker. The marker is a mini list item, so its own type gives that offset.
    Reads.push_back({List + Offset(L, "uxNumberOfItems"), 4});
    Reads.push_back({List + Offset(L, "xListEnd") + Offset(Mini, "pxNext"), 4});
    // A read takes the smaller of the member's size and Width, so a 1-byte member asked for with
    // width 4 is a read of 1 byte. A member the kernel lacks still gives an entry, which keeps the
    // number of reads per task the same for every configuration.
    auto Member = [&](uint32_t Tcb, const char* Name, uint32_t Width) -> Read {
        auto Found = T.Members.find(Name);
        if (Found == T.Members.end())
            return {Tcb, 0}; // a member the kernel lacks: a read of nothing at offset 0
        return {Tcb + Found->second.Offset, std::min(Found->second.Size, Width)};
    };
    // Each task adds 16 reads: 2 from its state list item, 13 in the middle and the event item's
    // pvContainer at the end. The order matters, because the caller compares whole vectors.
    for (uint32_t Tcb : Tcbs) {
        uint32_t State = StateItem(Kernel, Tcb);
        Reads.push_back({State + Offset(Item, "pvOwner"), 4});
        Reads.push_back({State + Offset(Item, "pxNext"), 4});
        for (const char* Name : {"uxTCBNumber", "uxPriority", "uxBasePriority", "uxMutexesHeld"})
            Reads.push_back(Member(Tcb, Name, 4));
        // The name is read in one piece, and a name field longer than 63 bytes is cut to its first
        // 63.
        Reads.push_back(Member(Tcb, "pcTaskName", 63));
        for (const char* Name :
             {"pxStack", "pxTopOfStack", "pxEndOfStack", "ulRunTimeCounter", "ulNotifiedValue"})
            Reads.push_back(Member(Tcb, Name, 4));
        // Both forms of the notify state are asked for whatever the kernel has; a form it lacks
        // becomes a read of nothing.
        Reads.push_back(Member(Tcb, "ucNotifyState", 1));
        Reads.push_back(Member(Tcb, "eNotifyState", 4));
        // With 8-byte ticks xItemValue is 8 bytes wide, but the refresh reads just 4 of them. With
        // 4-byte ticks the limit changes nothing.
        Reads.push_back(
            {State + Offset(Item, "xItemValue"), std::min(Item.Members.at("xItemValue").Size, 4u)});
        Reads.push_back({Tcb + Offset(T, "xEventListItem") + Offset(Item, "pvContainer"), 4});
    }
}

// A refresh of tasks spread over every list makes exactly these reads: the two scheduler
// variables, the current TCB, each ready list, the delayed-list pointer and its list, the
// overflow pointer and its list, the suspended list. Tasks in other lists are never read.
TEST_F(SnapshotTest, ReadsExactlyWhatTheLayoutNames) {
    // A tick size of 8 widens xItemValue, so it tries both the offsets taken from the layout and
    // the 4-byte limit on that read.
    for (uint32_t TickSize : {4u, 8u}) {
        SCOPED_TRACE("tick size " + std::to_string(TickSize));
        KernelConfig Config;
        Config.TickSize = TickSize;
        KernelBuilder Kernel(Config);
        std::vector<uint32_t> Ready0 = {Kernel.AddTask(Task("Idle", TaskList::Ready, 0))};
        std::vector<uint32_t> Ready3 = {Kernel.AddTask(Task("A", TaskList::Ready, 3)),
                                        Kernel.AddTask(Task("B", TaskList::Ready, 3))};
        std::vector<uint32_t> Delayed = {Kernel.AddTask(Task("D1", TaskList::Delayed)),
                                         Kernel.AddTask(Task("D2", TaskList::Delayed))};
        std::vector<uint32_t> Overflow = {Kernel.AddTask(Task("O", TaskList::OverflowDelayed))};
        std::vector<uint32_t> Suspended = {Kernel.AddTask(Task("S", TaskList::Suspended))};
        // These two tasks are left out of the expected reads and names. A refresh that touched
        // either list would add reads and break the comparison.
        Kernel.AddTask(Task("Doomed", TaskList::Termination));
        Kernel.AddTask(Task("Pending", TaskList::Pending));
        Kernel.SetRunning(Ready3[0]);
        refhost::TargetModel Model = Kernel.Build();
        // Var looks into Model by reference, so every address has to be taken before Serve moves
        // the model away.
        auto Var = [&](const char* Name) { return Model.Variables.at(Name).Addr; };
        std::vector<Read> Expected = {
            {Var("xSchedulerRunning"), 4}, {Var("uxSchedulerSuspended"), 4}, {Var("pxCurrentTCB"), 4}};
        // Empty priorities are walked too. The total checked below has 10 lists, which are the 7
        // ready lists of the default configuration plus the delayed, overflow and suspended ones.
        for (uint32_t P = 0; P < Config.MaxPriorities; P++)
            ExpectListReads(Kernel, Kernel.ReadyListAddr(P),
                            P == 0   ? Ready0
                            : P == 3 ? Ready3
                                     : std::vector<uint32_t>{},
                            Expected);
        // The kernel reaches its delayed lists through pointers, so each costs one read more than
        // a ready list. The suspended list is a variable itself and is read at its own address.
        Expected.push_back({Var("pxDelayedTaskList"), 4});
        ExpectListReads(Kernel, Kernel.DelayedListAddr(), Delayed, Expected);
        Expected.push_back({Var("pxOverflowDelayedTaskList"), 4});
        ExpectListReads(Kernel, Kernel.OverflowListAddr(), Overflow, Expected);
        ExpectListReads(Kernel, Kernel.SuspendedListAddr(), Suspended, Expected);

        refhost::ReferenceHost& Host = Serve(std::move(Model));
        EXPECT_EQ(BuildSnapshot(), 0);
        std::vector<Read> Made;
        // A symbol lookup during the refresh would fail the slot check, so the layout has to be
        // known before BuildSnapshot runs. The log must hold the calls of this refresh alone, as
        // every entry goes into Made.
        for (const refhost::HostCall& Call : Host.Calls()) {
            EXPECT_EQ(Call.Slot, refhost::SlotReadMemory);
            Made.push_back({Call.Addr, Call.Count});
        }
        EXPECT_EQ(Made, Expected);
        // 3 variables, 10 lists of 2 reads, 2 pointers, 7 tasks of 2 + 14.
        EXPECT_EQ(Made.size(), 3u + 10 * 2 + 2 + 7 * 16);
        EXPECT_EQ(Names(), (std::vector<std::string>{"Idle", "A", "B", "D1", "D2", "O", "S"}));
    }
}

// Each set holds at most 100 records: the first lists fill it in chain order, the rest of the
// records are released at once.
TEST_F(SnapshotTest, SetLimits) {
    // Ready, Delayed and Suspended are the set sizes expected after the refresh. Overflow tasks
    // count under Delayed, because the two delayed lists share one set.
    struct Case {
        const char* Label;
        std::vector<std::pair<TaskList, int>> Lists; // in the order the tasks are added
        int Ready, Delayed, Suspended;
    };
    // Two ready lists of 60 give all of the first and 40 of the second. 99 is the longest list
    // that is taken; one of 100 gives nothing and uses up no room, so the 5 overflow tasks behind
    // it still get in.
    const Case Cases[] = {
        {"60 + 60 ready", {{TaskList::Ready, 60}, {TaskList::Ready, 60}}, 100, 0, 0},
        {"60 delayed + 60 overflow", {{TaskList::Delayed, 60}, {TaskList::OverflowDelayed, 60}}, 0, 100, 0},
        {"99 suspended", {{TaskList::Suspended, 99}}, 0, 0, 99},
        {"100 suspended", {{TaskList::Suspended, 100}}, 0, 0, 0},
        {"100 delayed + 5 overflow", {{TaskList::Delayed, 100}, {TaskList::OverflowDelayed, 5}}, 0, 5, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelBuilder Kernel;
        std::vector<std::string> Expected;
        // Each group gets a priority of its own. With the same priority, the two groups of 60
        // ready tasks would form one list of 120, which yields nothing.
        uint32_t Priority = 1;
        int Group = 0;
        for (const auto& [List, Count] : C.Lists) {
            std::vector<std::string> Names = Numbered("G" + std::to_string(Group++) + "-", 0, Count);
            for (const std::string& Name : Names)
                Kernel.AddTask(Task(Name, List, Priority));
            Priority++;
            // A list of 100 or more yields nothing; the sets keep at most 100.
            if (Count < 100)
                Expected.insert(Expected.end(), Names.begin(), Names.end());
        }
        // The min keeps resize from padding a short list with empty names. One cut at 100 is
        // enough, since each row fills a single set.
        Expected.resize(std::min<size_t>(Expected.size(), 100));
        Serve(Kernel.Build());
        EXPECT_EQ(BuildSnapshot(), 0);
        EXPECT_EQ(NumReady, C.Ready);
        EXPECT_EQ(NumDelayed, C.Delayed);
        EXPECT_EQ(NumSuspended, C.Suspended);
        EXPECT_EQ(Names(), Expected);
        FreeSnapshot();
    }
}

// The scheduler check: each variable must read as 0 or 1; a missing one reads as 0.
TEST_F(SnapshotTest, SchedulerCheck) {
    // Unreadable leaves the variable in place but makes its memory fail; Missing removes the
    // symbol, so there is no address to read at all.
    enum Fault { None, Unreadable, Missing };
    struct Case {
        uint32_t Running, Suspended;
        Fault RunningFault;
        int Result;
        int32_t SeenRunning;
    };
    // SeenRunning is what SchedulerRunning holds afterwards. A refused value is kept as read: 2
    // stays 2, and 0xFFFFFFFF shows as -1, the same as a failed read. In the row with the missing
    // variable the target holds 1, yet 0 is seen and the refresh succeeds.
    const Case Cases[] = {{1, 0, None, 0, 1},    {0, 0, None, 0, 0},           {1, 1, None, 0, 1},
                          {1, 2, None, -1, 1},   {2, 0, None, -1, 2},          {1, 0, Unreadable, -1, -1},
                          {1, 0, Missing, 0, 0}, {0xFFFFFFFF, 0, None, -1, -1}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Running) + "/" + std::to_string(C.Suspended) + " fault " +
                     std::to_string(C.RunningFault));
        KernelBuilder Kernel;
        Kernel.AddTask(Task("T", TaskList::Ready));
        Kernel.SetSchedulerRunning(C.Running);
        Kernel.SetSchedulerSuspended(C.Suspended);
        refhost::TargetModel Model = Kernel.Build();
        // Taken while the symbol still exists; the erase below would make a later lookup fail.
        uint32_t RunningAddr = Model.Variables.at("xSchedulerRunning").Addr;
        if (C.RunningFault == Missing)
            Model.Variables.erase("xSchedulerRunning");
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        if (C.RunningFault == Unreadable)
            Host.FailReadsIn(RunningAddr, RunningAddr + 4);
        EXPECT_EQ(BuildSnapshot(), C.Result);
        if (C.Result == 0) {
            EXPECT_EQ(GetNumThreads(), 1);
            EXPECT_EQ(SchedulerRunning, C.SeenRunning);
        } else {
            EXPECT_EQ(GetNumThreads(), 0);
            EXPECT_EQ(SchedulerRunning, C.SeenRunning);
            // The second variable is read whatever the first gave; nothing after them.
            EXPECT_EQ(Host.ReadCount(), 2u);
        }
        FreeSnapshot();
    }
}

// Ready lists 0 to NumPriorities - 1 only: with 32 priorities a task of priority 10 or more is
// missing, also when it runs.
TEST_F(SnapshotTest, AtMostTenReadyLists) {
    KernelConfig Config;
    Config.MaxPriorities = 32;
    KernelBuilder Kernel(Config);
    Kernel.AddTask(Task("P9", TaskList::Ready, 9));
    uint32_t High = Kernel.AddTask(Task("P12", TaskList::Ready, 12));
    Kernel.AddTask(Task("P0", TaskList::Ready, 0));
    // The running task is put beyond the tenth ready list, so that the current TCB is known while
    // no record stands for it.
    Kernel.SetRunning(High);
    Serve(Kernel.Build());
    // The limit is already in place before the first refresh: 32 priorities are cut to 10, so
    // ready lists 0 to 9 are walked and P12 is left out.
    EXPECT_EQ(NumPriorities, 10);
    EXPECT_EQ(BuildSnapshot(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"P0", "P9"}));
    // CurrentTcb keeps the address although its task is in no set. That is why no record below is
    // marked as executing and both stay ready.
    EXPECT_EQ(CurrentTcb, High);
    for (const TaskRecord* Record : Records())
        EXPECT_EQ(Record->State, StateReady);
}

// Lists whose variable is missing or whose pointer cannot be read are skipped; so is a ready
// array when the size of one list is unknown.
TEST_F(SnapshotTest, MissingAndUnreadableListVariables) {
    enum Fault { NoDelayedVariable, OverflowPointerUnreadable, NoSuspendedList, CurrentUnreadable, Swapped };
    struct Case {
        const char* Label;
        Fault Kind;
        std::vector<std::string> Expected;
    };
    // Without xSuspendedTaskList the ready task R is lost along with S, because the size of one
    // list is then unknown. An unreadable pxCurrentTCB loses no task, only the mark on the running
    // one. The swapped row keeps the order D, O, so the walk has to follow the two pointers.
    const Case Cases[] = {
        {"no pxDelayedTaskList", NoDelayedVariable, {"R", "O", "S"}},
        {"overflow pointer unreadable", OverflowPointerUnreadable, {"R", "D", "S"}},
        {"no xSuspendedTaskList", NoSuspendedList, {"D", "O"}},
        {"pxCurrentTCB unreadable", CurrentUnreadable, {"R", "D", "O", "S"}},
        {"delayed lists swapped", Swapped, {"R", "D", "O", "S"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelBuilder Kernel;
        uint32_t Running = Kernel.AddTask(Task("R", TaskList::Ready));
        Kernel.AddTask(Task("D", TaskList::Delayed));
        Kernel.AddTask(Task("O", TaskList::OverflowDelayed));
        Kernel.AddTask(Task("S", TaskList::Suspended));
        Kernel.SetRunning(Running);
        if (C.Kind == Swapped)
            Kernel.SwapDelayedLists();
        refhost::TargetModel Model = Kernel.Build();
        auto Var = [&](const char* Name) { return Model.Variables.at(Name).Addr; };
        // Both addresses are needed for the read failures set up after Serve, when Model has
        // already been moved from.
        uint32_t Overflow = Var("pxOverflowDelayedTaskList"), Current = Var("pxCurrentTCB");
        if (C.Kind == NoDelayedVariable)
            Model.Variables.erase("pxDelayedTaskList");
        if (C.Kind == NoSuspendedList)
            Model.Variables.erase("xSuspendedTaskList");
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        if (C.Kind == OverflowPointerUnreadable)
            Host.FailReadsIn(Overflow, Overflow + 4);
        if (C.Kind == CurrentUnreadable)
            Host.FailReadsIn(Current, Current + 4);
        EXPECT_EQ(BuildSnapshot(), 0);
        EXPECT_EQ(Names(), C.Expected);
        // R counts as executing only if pxCurrentTCB was read and R itself is in a set. One row
        // breaks the first condition, and the row without xSuspendedTaskList breaks the second.
        bool RunningSeen = false;
        for (const TaskRecord* Record : Records())
            RunningSeen |= Record->State == StateExecuting;
        EXPECT_EQ(RunningSeen, C.Kind != CurrentUnreadable && C.Kind != NoSuspendedList);
        FreeSnapshot();
    }
}

// A stop request ends the build after the current ready list, or after the delayed or overflow
// delayed list, and the build gives -1.
TEST_F(SnapshotTest, StopRequestEndsTheBuildBetweenLists) {
    struct Case {
        const char* Label;
        const char* StopAt; // the task whose TCB read raises the request
        std::vector<std::string> Expected;
        int ListsRead; // of ready list 2, the delayed, overflow and suspended lists
    };
    // The delayed list is always asked for its count and first item; the walk then stops at once.
    const Case Cases[] = {
        {"in ready list 1", "R1a", {"R1a"}, 0},
        {"in the delayed list", "D", {"R1a", "R1b", "R2", "D"}, 2},
        {"in the overflow list", "O", {"R1a", "R1b", "R2", "D", "O"}, 3},
        {"in the suspended list", "S", {"R1a", "R1b", "R2", "D", "O", "S"}, 4},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelBuilder Kernel;
        std::vector<std::pair<std::string, uint32_t>> Tcbs;
        // The first element spells out std::tuple and so fixes the type of the list; the braces
        // after it are converted to that type.
        for (auto [Name, List, Priority] : {std::tuple{"R1a", TaskList::Ready, 1u},
                                            {"R1b", TaskList::Ready, 1u},
                                            {"R2", TaskList::Ready, 2u},
                                            {"D", TaskList::Delayed, 1u},
                                            {"O", TaskList::OverflowDelayed, 1u},
                                            {"S", TaskList::Suspended, 1u}})
            Tcbs.push_back({Name, Kernel.AddTask(Task(Name, List, Priority))});
        refhost::ReferenceHost& Host = Serve(Kernel.Build());
        uint32_t StopTcb = 0;
        for (const auto& [Name, Tcb] : Tcbs)
            if (Name == C.StopAt)
                StopTcb = Tcb;
        // Fires on a read that starts at the TCB's first byte, so the request arrives while that
        // task's record is being filled. The record is still finished and kept: stopping at R1a
        // leaves R1a in the snapshot but not R1b, the next task in the same list.
        Host.SetReadHook([StopTcb](uint32_t Addr, uint32_t) {
            if (Addr == StopTcb)
                AbortRequested.store(1);
        });
        // A stopped build gives -1 but keeps the records gathered so far. The last row has all six
        // tasks and still gives -1, because the request came before the build had ended.
        EXPECT_EQ(BuildSnapshot(), -1);
        EXPECT_EQ(Names(), C.Expected);
        const uint32_t CountOffset = Offset(Kernel.ListType(), "uxNumberOfItems");
        const uint32_t Later[] = {Kernel.ReadyListAddr(2), Kernel.DelayedListAddr(),
                                  Kernel.OverflowListAddr(), Kernel.SuspendedListAddr()};
        // A list counts as read when its uxNumberOfItems address is in the call log. For the first
        // row only list 1, the delayed list, may show up; for the second, lists 0 and 1.
        for (int List = 0; List < 4; List++) {
            bool Read = false;
            for (const refhost::HostCall& Call : Host.Calls())
                Read |= Call.Addr == Later[List] + CountOffset;
            EXPECT_EQ(Read, List < C.ListsRead || List == 1) << "list " << List;
        }
        // AbortRequested outlives the round, so if it stayed set the next build would stop early
        // too. The hook goes first, so that nothing can raise the request again.
        Host.SetReadHook(nullptr);
        AbortRequested.store(0);
        FreeSnapshot();
    }
}

// The snapshot index runs through the ready, delayed and suspended sets in that order.
TEST_F(SnapshotTest, IndexArithmeticAndLookups) {
    KernelBuilder Kernel;
    for (const char* Name : {"R0", "R1", "R2"})
        Kernel.AddTask(Task(Name, TaskList::Ready));
    Kernel.AddTask(Task("D0", TaskList::Delayed));
    Kernel.AddTask(Task("D1", TaskList::OverflowDelayed));
    uint32_t Suspended = Kernel.AddTask(Task("S0", TaskList::Suspended));
    // Running is told by the TCB address and not by the list, so a task in the suspended list can
    // serve as the running one. It ends up at index 5, the last.
    Kernel.SetRunning(Suspended);
    Serve(Kernel.Build());
    ASSERT_EQ(BuildSnapshot(), 0);
    ASSERT_EQ(NumReady, 3);
    ASSERT_EQ(NumDelayed, 2);
    ASSERT_EQ(NumSuspended, 1);
    EXPECT_EQ(GetNumThreads(), 6);
    // With 3 ready and 2 delayed tasks, index 3 is the first delayed record and index 5, which is
    // 3 + 2, the first suspended one. Index 6 equals the total and is already out of range.
    EXPECT_EQ(GetTaskByIndex(2), ReadySet[2]);
    EXPECT_EQ(GetTaskByIndex(3), DelayedSet[0]);
    EXPECT_EQ(GetTaskByIndex(4), DelayedSet[1]);
    EXPECT_EQ(GetTaskByIndex(5), SuspendedSet[0]);
    EXPECT_EQ(GetTaskByIndex(6), nullptr);
    EXPECT_EQ(GetTaskByIndex(-1), nullptr);
    for (int32_t Index = 0; Index < 6; Index++)
        EXPECT_EQ(FindTaskIndex(GetTaskByIndex(Index)->Id), Index);
    EXPECT_EQ(FindTaskIndex(0xDEAD), -1);

    ThreadInfo Info;
    for (int32_t Index = 0; Index < 6; Index++) {
        // The fill makes a field that GetThreadInfo leaves unwritten show up as 0xEE bytes and not
        // as a plausible zero.
        std::memset(&Info, 0xEE, sizeof Info);
        ASSERT_EQ(GetThreadInfo(Index, &Info), 0);
        const TaskRecord* Record = GetTaskByIndex(Index);
        EXPECT_EQ(Info.Id, Record->Id);
        EXPECT_STREQ(Info.Name, Record->Name);
        EXPECT_EQ(Info.IsRunning, Record->TcbAddr == Suspended ? 1u : 0u);
    }
    std::memset(&Info, 0xEE, sizeof Info);
    // A refused call must not write to the caller's structure, so this copy is compared byte for
    // byte after both bad indexes.
    ThreadInfo Untouched = Info;
    EXPECT_EQ(GetThreadInfo(6, &Info), -1);
    EXPECT_EQ(GetThreadInfo(-1, &Info), -1);
    EXPECT_EQ(std::memcmp(&Info, &Untouched, sizeof Info), 0);
    EXPECT_EQ(GetThreadInfo(0, nullptr), -1);
}

// A chain that loops gives the same task twice; its Id is found at the lower index.
TEST_F(SnapshotTest, DuplicateIdsFindTheLowerIndex) {
    KernelBuilder Kernel;
    uint32_t First = Kernel.AddTask(Task("A", TaskList::Suspended));
    uint32_t Second = Kernel.AddTask(Task("B", TaskList::Suspended));
    refhost::TargetModel Model = Kernel.Build();
    // The item of B now leads back to A and no longer to the list's end marker.
    Model.Write32(StateItem(Kernel, Second) + Offset(Kernel.ListItemType(), "pxNext"),
                  StateItem(Kernel, First));
    // A count of 4 over the two-task loop gives A, B, A, B: the walk is bounded by the count and
    // does not need to meet the end marker.
    Model.Write32(Kernel.SuspendedListAddr() + Offset(Kernel.ListType(), "uxNumberOfItems"), 4);
    Serve(std::move(Model));
    ASSERT_EQ(BuildSnapshot(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "A", "B"}));
    EXPECT_EQ(FindTaskIndex(GetTaskByIndex(3)->Id), 1);
}

// GetCurrentThreadId reads target memory, not the snapshot: it answers before any refresh and
// gives the same value as the running task's Id.
TEST_F(SnapshotTest, CurrentThreadId) {
    enum Fault { None, CurrentUnreadable, NumberUnreadable, NoTask };
    struct Case {
        const char* Label;
        bool HasTcbNumber;
        Fault Kind;
    };
    const Case Cases[] = {{"with uxTCBNumber", true, None},
                          {"without uxTCBNumber", false, None},
                          {"pxCurrentTCB unreadable", true, CurrentUnreadable},
                          {"task number unreadable", true, NumberUnreadable},
                          {"no task runs yet", true, NoTask}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelConfig Config;
        Config.HasTcbNumber = C.HasTcbNumber;
        KernelBuilder Kernel(Config);
        Kernel.AddTask(Task("Other", TaskList::Ready));
        // Added second, so its number is found at Tasks()[1] below. It sits in the delayed list,
        // which shows that the answer does not depend on the running task's list.
        uint32_t Running = Kernel.AddTask(Task("Runner", TaskList::Delayed));
        if (C.Kind != NoTask)
            Kernel.SetRunning(Running);
        refhost::TargetModel Model = Kernel.Build();
        uint32_t Current = Model.Variables.at("pxCurrentTCB").Addr;
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        if (C.Kind == CurrentUnreadable)
            Host.FailReadsIn(Current, Current + 4);
        // The 0 is never used as an address: the only row that makes the number unreadable has the
        // member.
        uint32_t NumberAddr = C.HasTcbNumber ? Running + Offset(Kernel.TcbType(), "uxTCBNumber") : 0;
        if (C.Kind == NumberUnreadable)
            Host.FailReadsIn(NumberAddr, NumberAddr + 4);

        // No TCB address, whether unreadable or null, gives 0. With a TCB the number is the ID,
        // and where the number is missing or unreadable the TCB address stands in for it.
        uint32_t Expected = C.Kind == CurrentUnreadable || C.Kind == NoTask ? 0u
                            : C.HasTcbNumber && C.Kind == None              ? Kernel.Tasks()[1].TcbNumber
                                                                            : Running;
        EXPECT_EQ(GetNumThreads(), 0);
        EXPECT_EQ(GetCurrentThreadId(), Expected) << "before any refresh";
        if (C.Kind == None) {
            ASSERT_EQ(BuildSnapshot(), 0);
            int32_t Index = FindTaskIndex(Expected);
            ASSERT_GE(Index, 0);
            EXPECT_EQ(GetTaskByIndex(Index)->TcbAddr, Running);
            EXPECT_EQ(GetTaskByIndex(Index)->State, StateExecuting);
            FreeSnapshot();
        }
    }
}

// While a refresh replaces the snapshot, readers answer as from an empty one, and the refresh
// waits for a reader that is inside.
TEST_F(SnapshotTest, ReadGuard) {
    KernelBuilder Kernel;
    Kernel.AddTask(Task("T", TaskList::Ready));
    Serve(Kernel.Build());
    ASSERT_EQ(BuildSnapshot(), 0);
    ThreadInfo Info;
    // From here until EndSnapshotWrite each reader is turned away at once and does not wait. A
    // BeginSnapshotRead that gave -1 has not entered, so no EndSnapshotRead follows it.
    BeginSnapshotWrite();
    EXPECT_EQ(GetNumThreads(), 0);
    EXPECT_EQ(GetThreadInfo(0, &Info), -1);
    EXPECT_EQ(BeginSnapshotRead(), -1);
    EndSnapshotWrite();
    EXPECT_EQ(GetNumThreads(), 1);
    EXPECT_EQ(GetThreadInfo(0, &Info), 0);

    ASSERT_EQ(BeginSnapshotRead(), 0);
    std::atomic<bool> Written{false};
    // The writer needs a thread of its own: BeginSnapshotWrite waits for the reader, and the
    // reader here is the test's own thread.
    std::thread Writer([&] {
        BeginSnapshotWrite();
        Written.store(true);
        EndSnapshotWrite();
    });
    // Gives the writer time to reach BeginSnapshotWrite. With a guard that waits, Written stays
    // false however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Written.load()) << "the writer waits while a reader is inside";
    // The reader has to leave before the join, or the join would wait for a writer that is itself
    // waiting for this thread.
    EndSnapshotRead();
    Writer.join();
    EXPECT_TRUE(Written.load());
}

} // namespace
