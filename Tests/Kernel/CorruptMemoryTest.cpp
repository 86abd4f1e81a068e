// Corrupt target memory: random bytes in lists and TCBs, pointers into unmapped space, huge
// counts, self-loops and garbage layout sizes. The snapshot stays within its bounds, every
// entry below a count is a record, and (under the sanitizers) nothing is read or written out of
// bounds or leaked.
#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace kerneltest;
using refhost::KernelBuilder;
using refhost::TaskList;

class CorruptMemoryTest : public KernelTest {
  protected:
    // The most reads one refresh can make: 3 variables, 2 pointers, 13 lists of 2 reads and 99
    // items of 16 reads each.
    static constexpr size_t MaxReads = 3 + 2 + 13 * (2 + 99 * 16);

    void ExpectSoundSnapshot(refhost::ReferenceHost& Host) {
        BuildSnapshot();
        EXPECT_LE(Host.ReadCount(), MaxReads);
        EXPECT_GE(NumReady, 0);
        EXPECT_LE(NumReady, MaxTasksPerSet);
        EXPECT_GE(NumDelayed, 0);
        EXPECT_LE(NumDelayed, MaxTasksPerSet);
        EXPECT_GE(NumSuspended, 0);
        EXPECT_LE(NumSuspended, MaxTasksPerSet - 1);
        for (int32_t Index = 0; Index < GetNumThreads(); Index++) {
            const TaskRecord* Record = GetTaskByIndex(Index);
            ASSERT_NE(Record, nullptr) << "index " << Index;
            EXPECT_LT(std::string(Record->Name).size(), size_t(TaskNameSize));
            ThreadInfo Info;
            EXPECT_EQ(GetThreadInfo(Index, &Info), 0);
        }
        for (const refhost::HostCall& Call : Host.Calls())
            EXPECT_LE(Call.Count, 63u);
        GetCurrentThreadId();
        FreeSnapshot();
    }
};

// Random words over the lists, the TCBs and the kernel variables, many times over.
TEST_F(CorruptMemoryTest, RandomBytesInListsAndTcbs) {
    std::mt19937 Random(20240607);
    const uint32_t Interesting[] = {0,   1,          0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 99,
                                    100, 0xDEAD0000, 0x20000000, 0x1FFFFFFC, 0xFFFFFFFC, 63};
    for (int Round = 0; Round < 200; Round++) {
        SCOPED_TRACE("round " + std::to_string(Round));
        KernelBuilder Kernel;
        std::vector<uint32_t> Tcbs;
        const TaskList Lists[] = {TaskList::Ready, TaskList::Delayed, TaskList::OverflowDelayed,
                                  TaskList::Suspended};
        for (int I = 0; I < 12; I++)
            Tcbs.push_back(Kernel.AddTask(Task("T" + std::to_string(I), Lists[I % 4], uint32_t(I % 7))));
        refhost::TargetModel Model = Kernel.Build();
        // Everything from the kernel variables to the last TCB.
        uint32_t Lo = Model.Variables.at("pxCurrentTCB").Addr;
        uint32_t Hi = Tcbs.back() + Kernel.TcbSize();
        int Writes = 1 + int(Random() % 40);
        for (int W = 0; W < Writes; W++) {
            uint32_t Addr = (Lo + Random() % (Hi - Lo)) & ~3u;
            uint32_t Value = Random() % 3 == 0 ? Random() : Interesting[Random() % std::size(Interesting)];
            Model.Write32(Addr, Value);
        }
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        ExpectSoundSnapshot(Host);
    }
}

// Damage of one kind at a time, on every list.
TEST_F(CorruptMemoryTest, TargetedDamage) {
    enum Damage { HugeCount, SelfLoop, UnmappedFirst, UnmappedNext, UnmappedOwner, EndMarkerLoop };
    for (Damage Kind : {HugeCount, SelfLoop, UnmappedFirst, UnmappedNext, UnmappedOwner, EndMarkerLoop}) {
        SCOPED_TRACE("damage " + std::to_string(Kind));
        KernelBuilder Kernel;
        std::vector<uint32_t> Tcbs;
        const TaskList Lists[] = {TaskList::Ready, TaskList::Delayed, TaskList::OverflowDelayed,
                                  TaskList::Suspended};
        for (int I = 0; I < 8; I++)
            Tcbs.push_back(Kernel.AddTask(Task("T" + std::to_string(I), Lists[I % 4], 1)));
        refhost::TargetModel Model = Kernel.Build();
        const uint32_t CountOffset = Offset(Kernel.ListType(), "uxNumberOfItems");
        const uint32_t FirstOffset =
            Offset(Kernel.ListType(), "xListEnd") + Offset(Kernel.MiniListItemType(), "pxNext");
        const uint32_t NextOffset = Offset(Kernel.ListItemType(), "pxNext");
        const uint32_t OwnerOffset = Offset(Kernel.ListItemType(), "pvOwner");
        for (uint32_t List : {Kernel.ReadyListAddr(1), Kernel.DelayedListAddr(), Kernel.OverflowListAddr(),
                              Kernel.SuspendedListAddr()}) {
            uint32_t FirstItem = Model.Read32(List + FirstOffset);
            switch (Kind) {
            case HugeCount:
                Model.Write32(List + CountOffset, 0x80000000u);
                break;
            case SelfLoop:
                Model.Write32(List + CountOffset, 99);
                Model.Write32(FirstItem + NextOffset, FirstItem);
                break;
            case UnmappedFirst:
                Model.Write32(List + FirstOffset, 0xDEAD0000);
                break;
            case UnmappedNext:
                Model.Write32(FirstItem + NextOffset, 0xFFFFFFF0);
                break;
            case UnmappedOwner:
                Model.Write32(FirstItem + OwnerOffset, 0xFFFFFFF0);
                break;
            case EndMarkerLoop:
                Model.Write32(List + CountOffset, 98);
                break;
            }
        }
        refhost::ReferenceHost& Host = Serve(std::move(Model));
        ExpectSoundSnapshot(Host);
    }
}

// Lookups that answer with garbage sizes and offsets: every read asks for at most the field's
// width, so nothing lands outside a record.
TEST_F(CorruptMemoryTest, GarbageLayoutSizes) {
    KernelBuilder Kernel;
    for (int I = 0; I < 6; I++)
        Kernel.AddTask(Task("T" + std::to_string(I), I % 2 ? TaskList::Ready : TaskList::Suspended, 1));
    refhost::TargetModel Model = Kernel.Build();
    refhost::ReferenceHost& Host = Serve(std::move(Model));
    const char* Tcb = "tskTaskControlBlock";
    const std::tuple<const char*, const char*, uint32_t, uint32_t> Answers[] = {
        {Tcb, "pcTaskName", 0, 0xFFFFFFFF},        {Tcb, "uxPriority", 0xFFFFFFF0, 4096},
        {Tcb, "ucNotifyState", 3, 0x10000},        {Tcb, "xStateListItem", 0x7FFFFFFF, 0xFFFFFFFF},
        {"xLIST", "uxNumberOfItems", 0, 0xFFFFFF}, {"xLIST_ITEM", "pvOwner", 0, 64},
        {"xLIST_ITEM", "xItemValue", 1, 100},      {"pxCurrentTCB", "", 0xFFFFFFFF, 0xFFFFFFFF},
        {"xSchedulerRunning", "", 0, 0xFFFFFFFF},  {"pxDelayedTaskList", "", 0xFFFFFFFE, 77},
    };
    for (const auto& [Name, Member, Value, Size] : Answers)
        Host.OverrideSymbol(Name, Member, 0, Value, Size);
    LoadSymbols();
    Host.ClearCalls();
    ExpectSoundSnapshot(Host);
    // A ready-list array of garbage size is capped at ten lists.
    Host.OverrideSymbol("pxReadyTasksLists", "", 0, 0x20000000, 0xFFFFFFFF);
    Host.OverrideSymbol("xSuspendedTaskList", "", 0, 0x20000000, 1);
    LoadSymbols();
    EXPECT_EQ(NumPriorities, 10);
    Host.ClearCalls();
    ExpectSoundSnapshot(Host);
}

} // namespace
