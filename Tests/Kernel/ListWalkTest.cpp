// List walking: the bounds of one walk, damaged chains, what a record holds for kernels of
// several configurations, and how far each read reaches.
#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kerneltest;
using refhost::KernelBuilder;
using refhost::KernelConfig;
using refhost::TaskList;

TaskRecord* const Unset = reinterpret_cast<TaskRecord*>(1);

class ListWalkTest : public KernelTest {
  protected:
    // Count tasks "S0", "S1", ... in the suspended list; returns their TCBs.
    static std::vector<uint32_t> SuspendedTasks(KernelBuilder& Kernel, int Count) {
        std::vector<uint32_t> Tcbs;
        for (int I = 0; I < Count; I++)
            Tcbs.push_back(Kernel.AddTask(Task("S" + std::to_string(I), TaskList::Suspended)));
        return Tcbs;
    }
    static uint32_t ItemOffset(const KernelBuilder& Kernel, const char* Member) {
        return Offset(Kernel.ListItemType(), Member);
    }
    // Walks the suspended list; every entry of the output is set, to a record or to null.
    int Walk(const KernelBuilder& Kernel) {
        for (TaskRecord*& Entry : Out)
            Entry = Unset;
        int Made = WalkTaskList(Kernel.SuspendedListAddr(), StateSuspended, Out);
        for (int I = 0; I < MaxTasksPerSet; I++) {
            if (I < Made)
                EXPECT_TRUE(Out[I] != nullptr && Out[I] != Unset) << "entry " << I;
            else
                EXPECT_EQ(Out[I], nullptr) << "entry " << I;
        }
        return Made;
    }
    std::vector<uint32_t> WalkedTcbs(int Made) const {
        std::vector<uint32_t> Result;
        for (int I = 0; I < Made; I++)
            Result.push_back(Out[I]->TcbAddr);
        return Result;
    }
    void Release() {
        for (TaskRecord*& Entry : Out) {
            if (Entry != Unset)
                free(Entry);
            Entry = nullptr;
        }
    }
    void TearDown() override {
        Release();
        KernelTest::TearDown();
    }

    TaskRecord* Out[MaxTasksPerSet] = {};
};

// The item count read at the start bounds the walk: 100 or more, or negative, makes no records;
// a count past the chain's length goes on through the end marker, whose owner word (the
// variable behind the list, here an empty list's count) reads 0 and makes no record.
TEST_F(ListWalkTest, ItemCountBounds) {
    struct Case {
        int Tasks;
        std::optional<uint32_t> Count; // written over the list's own count
        int Expected, Visited;
    };
    const Case Cases[] = {{0, {}, 0, 0},          {3, {}, 3, 3},         {99, {}, 99, 99}, {100, {}, 0, 0},
                          {3, 0u, 0, 0},          {3, 2u, 2, 2},         {3, 4u, 3, 4},    {3, 100u, 0, 0},
                          {3, 0x80000000u, 0, 0}, {3, 0xFFFFFFFFu, 0, 0}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Tasks) + " tasks, count " +
                     (C.Count ? std::to_string(*C.Count) : "own"));
        KernelBuilder Kernel;
        std::vector<uint32_t> Tcbs = SuspendedTasks(Kernel, C.Tasks);
        refhost::TargetModel Model = Kernel.Build();
        if (C.Count)
            Model.Write32(Kernel.SuspendedListAddr() + Offset(Kernel.ListType(), "uxNumberOfItems"),
                          *C.Count);
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        int Made = Walk(Kernel);
        EXPECT_EQ(Made, C.Expected);
        for (int I = 0; I < Made; I++)
            EXPECT_EQ(Out[I]->TcbAddr, Tcbs[size_t(I)]);
        int32_t Count = int32_t(C.Count.value_or(uint32_t(C.Tasks)));
        // The count, the first item unless the count is refused, 2 per item, 14 per record.
        size_t Reads = (Count >= 100 ? 1 : 2) + 2 * size_t(C.Visited) + 14 * size_t(C.Expected);
        EXPECT_EQ(Host.ReadCount(), Reads);
        Release();
    }
}

// Damaged chains: a next pointer of 0 ends the walk early, a loop is walked count times, an item
// without an owner makes no record, and a failed item read gives up the whole list.
TEST_F(ListWalkTest, DamagedChains) {
    enum Damage { NextZero, LoopBack, OwnerZero, OwnerUnreadable, NextUnreadable };
    struct Case {
        const char* Label;
        Damage Kind;
        int Item;                      // which item (0-based) is damaged
        std::optional<uint32_t> Count; // written over the list's count
        std::vector<int> Expected;     // the tasks walked, by index
    };
    const Case Cases[] = {
        {"next 0 after 3 of 5", NextZero, 2, {}, {0, 1, 2}},
        {"loop back to the first", LoopBack, 2, 5u, {0, 1, 2, 0, 1}},
        {"self-loop", LoopBack, 1, 6u, {0, 1, 1, 1, 1, 1}},
        {"self-loop, count 99", LoopBack, 1, 99u, {}},
        {"owner 0", OwnerZero, 1, {}, {0, 2, 3, 4}},
        {"owner of the fourth unreadable", OwnerUnreadable, 3, {}, {}},
        {"next of the first unreadable", NextUnreadable, 0, {}, {}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelBuilder Kernel;
        std::vector<uint32_t> Tcbs = SuspendedTasks(Kernel, 5);
        refhost::TargetModel Model = Kernel.Build();
        uint32_t Item = StateItem(Kernel, Tcbs[size_t(C.Item)]);
        uint32_t Next = Item + ItemOffset(Kernel, "pxNext");
        uint32_t Owner = Item + ItemOffset(Kernel, "pvOwner");
        if (C.Kind == NextZero)
            Model.Write32(Next, 0);
        if (C.Kind == LoopBack)
            Model.Write32(Next, C.Item == 1 ? Item : StateItem(Kernel, Tcbs[0]));
        if (C.Kind == OwnerZero)
            Model.Write32(Owner, 0);
        if (C.Count)
            Model.Write32(Kernel.SuspendedListAddr() + Offset(Kernel.ListType(), "uxNumberOfItems"),
                          *C.Count);
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        if (C.Kind == OwnerUnreadable)
            Host.FailReadsIn(Owner, Owner + 4);
        if (C.Kind == NextUnreadable)
            Host.FailReadsIn(Next, Next + 4);
        int Made = Walk(Kernel);
        std::vector<uint32_t> Expected;
        for (int Index : C.Expected)
            Expected.push_back(Tcbs[size_t(Index)]);
        if (C.Count == 99u) {
            // Task 0, then task 1 over and over: 99 steps, no more.
            Expected = {Tcbs[0]};
            Expected.insert(Expected.end(), 98, Tcbs[1]);
        }
        EXPECT_EQ(WalkedTcbs(Made), Expected);
        Release();
    }
}

// A stop request ends the walk before the next item, keeping the records made.
TEST_F(ListWalkTest, StopRequestEndsTheWalkAtTheNextItem) {
    KernelBuilder Kernel;
    std::vector<uint32_t> Tcbs = SuspendedTasks(Kernel, 4);
    refhost::ReferenceHost& Host = Serve(Kernel.Build());
    uint32_t SecondTcb = Tcbs[1];
    Host.SetReadHook([SecondTcb](uint32_t Addr, uint32_t) {
        if (Addr == SecondTcb)
            AbortRequested.store(1);
    });
    int Made = Walk(Kernel);
    EXPECT_EQ(WalkedTcbs(Made), (std::vector<uint32_t>{Tcbs[0], Tcbs[1]}));
    Host.SetReadHook(nullptr);
}

// The running task is StateExecuting in whichever list it lies; with no current TCB none is.
TEST_F(ListWalkTest, RunningTaskIsExecutingInAnyList) {
    KernelBuilder Kernel;
    std::vector<uint32_t> Tcbs = SuspendedTasks(Kernel, 3);
    Serve(Kernel.Build());
    for (uint32_t Current : {Tcbs[1], 0u}) {
        CurrentTcb = Current;
        int Made = Walk(Kernel);
        ASSERT_EQ(Made, 3);
        for (int I = 0; I < Made; I++)
            EXPECT_EQ(Out[I]->State, Out[I]->TcbAddr == Current ? StateExecuting : StateSuspended);
        Release();
    }
}

// What a record holds, for kernels of several configurations: every field against what the
// builder put into the TCB, and zero for members the kernel lacks.
TEST_F(ListWalkTest, RecordFieldsPerConfiguration) {
    struct Case {
        const char* Label;
        KernelConfig Config;
        std::string Name, ExpectedName;
    };
    KernelConfig Lean, Enum, WideTicks, NarrowTicks, LongNames, Generic;
    Lean.HasTcbNumber = Lean.HasMutexesHeld = Lean.HasRunTimeCounter = Lean.HasEndOfStack = false;
    Lean.NotifyKind = KernelConfig::Notify::None;
    Enum.NotifyKind = KernelConfig::Notify::Enum;
    WideTicks.TickSize = 8;
    WideTicks.NotifyEntries = 3;
    NarrowTicks.TickSize = 2;
    LongNames.NameLen = 100;
    Generic.GenericListItem = true;
    const std::string Long(90, 'n');
    const Case Cases[] = {
        {"default", KernelConfig{}, "FifteenCharName", "FifteenCharName"},
        {"lean", Lean, "Lean", "Lean"},
        {"eNotifyState", Enum, "Enum", "Enum"},
        {"64-bit ticks, three notification entries", WideTicks, "Wide", "Wide"},
        {"16-bit ticks", NarrowTicks, "Narrow", "Narrow"},
        {"100-byte names", LongNames, Long, Long.substr(0, 63)},
        {"xGenericListItem", Generic, "Generic", "Generic"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        KernelBuilder Kernel(C.Config);
        uint32_t Queue = Kernel.AddEventList("xQueue");
        refhost::TaskSpec Spec = Task(C.Name, TaskList::Suspended, 3);
        Spec.BasePriority = 2;
        Spec.EventList = Queue;
        Spec.MutexesHeld = 1;
        Spec.NotifiedValue = 0xCAFE0001;
        Spec.NotifyState = 1; // the builder puts 2 into the entries behind the first
        Spec.RunTimeCounter = 4321;
        Spec.StateItemValue = C.Config.TickSize == 8 ? 0x1234567890ABCDEFull : 0x90AB;
        uint32_t Tcb = Kernel.AddTask(Spec);
        Serve(Kernel.Build());
        const refhost::BuiltTask& Built = Kernel.Tasks()[0];
        ASSERT_EQ(Walk(Kernel), 1);
        const TaskRecord& R = *Out[0];
        EXPECT_EQ(R.Id, C.Config.HasTcbNumber ? Built.TcbNumber : Tcb);
        EXPECT_EQ(R.TcbAddr, Tcb);
        EXPECT_EQ(R.StackStart, Built.Stack);
        EXPECT_EQ(R.TopOfStack, Built.TopOfStack);
        EXPECT_EQ(R.EndOfStack, C.Config.HasEndOfStack ? Built.EndOfStack : 0u);
        EXPECT_EQ(R.EventList, Queue);
        EXPECT_EQ(R.State, StateSuspended);
        EXPECT_EQ(R.StateItemValue, uint32_t(Spec.StateItemValue)) << "the low 32 bits of the tick";
        EXPECT_EQ(R.Priority, 3u);
        EXPECT_EQ(R.BasePriority, C.Config.HasMutexesHeld ? 2u : 0u);
        EXPECT_EQ(R.MutexesHeld, C.Config.HasMutexesHeld ? 1u : 0u);
        bool Notify = C.Config.NotifyKind != KernelConfig::Notify::None;
        EXPECT_EQ(R.NotifiedValue, Notify ? 0xCAFE0001u : 0u) << "entry 0 only";
        EXPECT_EQ(R.NotifyState, Notify ? 1u : 0u) << "entry 0 only";
        EXPECT_EQ(R.RunTimeCounter, C.Config.HasRunTimeCounter ? 4321u : 0u);
        EXPECT_EQ(std::string(R.Name), C.ExpectedName);
        EXPECT_EQ(R.Name[TaskNameSize - 1], '\0');
        Release();
    }
}

// No read reaches past its field: numbers and pointers take at most 4 bytes, the notification
// state its first byte, the name 63 bytes; every TCB read lies inside the TCB.
TEST_F(ListWalkTest, ReadsStayWithinTheirFields) {
    KernelConfig Config;
    Config.TickSize = 8;
    Config.NotifyEntries = 4;
    Config.NameLen = 200;
    KernelBuilder Kernel(Config);
    uint32_t Tcb = Kernel.AddTask(Task(std::string(150, 'x'), TaskList::Suspended));
    refhost::ReferenceHost& Host = Serve(Kernel.Build());
    ASSERT_EQ(Walk(Kernel), 1);
    const refhost::TypeInfo& Type = Kernel.TcbType();
    for (const refhost::HostCall& Call : Host.Calls()) {
        ASSERT_EQ(Call.Slot, refhost::SlotReadMemory);
        if (Call.Addr >= Tcb && Call.Addr < Tcb + Type.Size) {
            EXPECT_LE(Call.Addr + Call.Count, Tcb + Type.Size);
            uint32_t Limit = Call.Addr == Tcb + Offset(Type, "pcTaskName")      ? 63u
                             : Call.Addr == Tcb + Offset(Type, "ucNotifyState") ? 1u
                                                                                : 4u;
            EXPECT_LE(Call.Count, Limit) << "read at TCB + " << Call.Addr - Tcb;
        } else {
            EXPECT_LE(Call.Count, 4u);
        }
    }
    EXPECT_EQ(std::string(Out[0]->Name), std::string(63, 'x'));
}

// A 2-byte task number lands zero-extended; a member whose read fails keeps 0, and the record
// stands.
TEST_F(ListWalkTest, NarrowAndUnreadableMembers) {
    KernelBuilder Kernel;
    uint32_t Tcb = Kernel.AddTask(Task("Narrow", TaskList::Suspended, 5));
    refhost::TargetModel Model = Kernel.Build();
    uint32_t NumberOffset = Offset(Kernel.TcbType(), "uxTCBNumber");
    Model.Write32(Tcb + NumberOffset, 0xABCD0007);
    refhost::ReferenceHost& Host = Serve(std::move(Model));
    Host.OverrideSymbol("tskTaskControlBlock", "uxTCBNumber", 0, NumberOffset, 2);
    LoadSymbols();
    uint32_t PriorityAddr = Tcb + Offset(Kernel.TcbType(), "uxPriority");
    Host.FailReadsIn(PriorityAddr, PriorityAddr + 4);
    ASSERT_EQ(Walk(Kernel), 1);
    EXPECT_EQ(Out[0]->Id, 7u);
    EXPECT_EQ(Out[0]->Priority, 0u);
    EXPECT_EQ(std::string(Out[0]->Name), "Narrow");
}

// A task whose number cannot be read is known by its TCB address, as GetCurrentThreadId knows it
// then; a TCB type without its state or event list item leaves their values 0 rather than
// reading the TCB's first words.
TEST_F(ListWalkTest, UnreadableNumberAndAbsentListItems) {
    KernelBuilder Kernel;
    refhost::TaskSpec Spec = Task("Absent", TaskList::Suspended, 5);
    Spec.StateItemValue = 1234;
    Spec.EventList = Kernel.AddEventList("xQueue");
    uint32_t Tcb = Kernel.AddTask(Spec);
    refhost::ReferenceHost& Host = Serve(Kernel.Build());
    Host.OverrideSymbol("tskTaskControlBlock", "xStateListItem", -1, 0, 0);
    Host.OverrideSymbol("tskTaskControlBlock", "xEventListItem", -1, 0, 0);
    LoadSymbols(); // asks again: both items now have Size 0
    uint32_t NumberAddr = Tcb + Offset(Kernel.TcbType(), "uxTCBNumber");
    Host.FailReadsIn(NumberAddr, NumberAddr + 4);
    ASSERT_EQ(Walk(Kernel), 1);
    EXPECT_EQ(Out[0]->Id, Tcb);
    EXPECT_EQ(Out[0]->StateItemValue, 0u);
    EXPECT_EQ(Out[0]->EventList, 0u);
    EXPECT_EQ(std::string(Out[0]->Name), "Absent");
}

TEST_F(ListWalkTest, ItemAndListReadsRefuseBadArguments) {
    KernelBuilder Kernel;
    uint32_t Tcb = Kernel.AddTask(Task("T", TaskList::Suspended));
    refhost::ReferenceHost& Host = Serve(Kernel.Build());
    TaskRecord Record;
    EXPECT_EQ(ReadTaskRecord(nullptr, Tcb, StateReady), -1);
    EXPECT_EQ(ReadTaskRecord(&Record, 0, StateReady), -1);
    uint32_t Owner = 5, Next = 5;
    EXPECT_EQ(ReadListItem(0, &Owner, &Next), -1);
    uint32_t First = 5;
    EXPECT_EQ(ReadFirstListItem(0, &First), -1);
    EXPECT_EQ(ReadFirstListItem(Kernel.SuspendedListAddr(), nullptr), -1);
    // A list whose end marker would lie at address 0.
    EXPECT_EQ(ReadFirstListItem(0u - Offset(Kernel.ListType(), "xListEnd"), &First), -1);
    EXPECT_EQ(WalkTaskList(0, StateReady, Out), 0);
    EXPECT_EQ(WalkTaskList(Kernel.SuspendedListAddr(), StateReady, nullptr), 0);
    EXPECT_EQ(Host.ReadCount(), 0u) << "nothing is read for refused arguments";
    EXPECT_EQ(Owner, 5u);
    EXPECT_EQ(First, 5u);

    // The owner is written when its read succeeds, even when the next pointer's then fails.
    uint32_t Item = StateItem(Kernel, Tcb);
    uint32_t NextAddr = Item + ItemOffset(Kernel, "pxNext");
    Host.FailReadsIn(NextAddr, NextAddr + 4);
    EXPECT_EQ(ReadListItem(Item, &Owner, &Next), -1);
    EXPECT_EQ(Owner, Tcb);
    EXPECT_EQ(Next, 5u);
    // Either out-parameter may be left out; its read is skipped.
    Host.ClearCalls();
    EXPECT_EQ(ReadListItem(Item, &Owner, nullptr), 0);
    EXPECT_EQ(Host.ReadCount(), 1u);
}

} // namespace
