// Reset, Update and the refresh cycle on one thread: their host calls, flags and failure paths.
#include "Tests/TaskTable/TableTestSupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "HostLink/HostLink.h"
#include "Plugin/Plugin.h"
#include "TaskTable/TaskTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace tabletest;
using refhost::ReferenceHost;
using refhost::TargetModel;

namespace {

const char* const Warning = "Warning: incompatible debugger API";

class RefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PLUGIN_SetAPI(Host.Api());
        FreeSnapshot();
        ClearKernelLayout();
        Host.ClearCalls();
    }
    void TearDown() override {
        FreeSnapshot();
        SetRefreshClock(nullptr);
        RefreshBusy.store(0);
        AbortRequested.store(0);
    }
    // Installs a copy of the host's table with another count word.
    void SetApiCount(uint32_t Count) {
        Api = Host.MakeApiCopy();
        Api.Count = Count;
        PLUGIN_SetAPI(&Api);
        Host.ClearCalls();
    }
    static void SetThreeTasks() {
        SetSnapshot({NewRecord(MakeRecord("a", StateReady)), NewRecord(MakeRecord("b", StateReady))},
                    {NewRecord(MakeRecord("c", StateDelayed))});
    }

    ReferenceHost Host{TargetModel{}};
    HostApi Api{};
};

std::vector<std::string> ColumnCalls(int Times) {
    std::vector<std::string> Calls;
    for (int T = 0; T < Times; T++) {
        Calls.push_back("GetTable");
        for (int Column = 0; Column < ColumnCount; Column++)
            Calls.push_back(std::string("AddColumn ") + ColumnTitles[Column]);
    }
    return Calls;
}

TEST_F(RefreshTest, ResetAddsTheTenColumnsEveryTime) {
    EXPECT_EQ(Reset(), 0);
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), ColumnCalls(1));
    EXPECT_EQ(Reset(), 0);
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), ColumnCalls(2));
    const refhost::TaskTableModel Table = Host.Table();
    ASSERT_EQ(Table.Columns.size(), 20u);
    EXPECT_EQ(Table.Columns[10], "Name");
    EXPECT_EQ(Table.Columns[19], "Notify State");
}

// Reset empties the snapshot and the layout first, whatever happens with the host after that,
// and leaves the discovery results and the flags alone.
TEST_F(RefreshTest, ResetClearsStateOnEveryPath) {
    enum class HostKind { Good, NoTable, Count16, NeverSet };
    for (HostKind Kind : {HostKind::Good, HostKind::NoTable, HostKind::Count16, HostKind::NeverSet}) {
        SCOPED_TRACE(static_cast<int>(Kind));
        PLUGIN_SetAPI(Host.Api());
        Host.SetHasTable(Kind != HostKind::NoTable);
        if (Kind == HostKind::Count16)
            SetApiCount(16);
        if (Kind == HostKind::NeverSet)
            StoredHostApi = HostApi{}; // as at load, before any PLUGIN_SetAPI
        SetThreeTasks();
        for (LayoutEntry& Entry : Layout.Entries)
            Entry = {1, 2, 3};
        NumPriorities = 7;
        SwitchAddrList[0] = 1;
        SwitchAddrList[1] = 0x08000123;
        CurrentTcb = 0x20000400;
        Host.ClearCalls();

        testing::internal::CaptureStdout();
        EXPECT_EQ(Reset(), 0);
        const std::string Output = testing::internal::GetCapturedStdout();
        const bool HostPasses = Kind == HostKind::Good || Kind == HostKind::NoTable;
        EXPECT_EQ(Output, HostPasses ? "" : Warning);

        EXPECT_EQ(GetNumThreads(), 0);
        EXPECT_EQ(NumReady + NumDelayed + NumSuspended, 0);
        EXPECT_EQ(ReadySet[0], nullptr);
        EXPECT_EQ(DelayedSet[0], nullptr);
        for (const LayoutEntry& Entry : Layout.Entries)
            EXPECT_TRUE(Entry.Addr == 0 && Entry.Offset == 0 && Entry.Size == 0);
        EXPECT_EQ(NumPriorities, 7);
        EXPECT_EQ(SwitchAddrList[1], 0x08000123u);
        EXPECT_EQ(CurrentTcb, 0x20000400u);
        EXPECT_EQ(RefreshBusy.load(), 0u);
        EXPECT_EQ(AbortRequested.load(), 0u);

        const std::vector<std::string> Calls = DescribeTableCalls(Host.Calls());
        if (Kind == HostKind::Good)
            EXPECT_EQ(Calls, ColumnCalls(1));
        else if (Kind == HostKind::NoTable)
            EXPECT_EQ(Calls, std::vector<std::string>{"GetTable"});
        else
            EXPECT_TRUE(Host.Calls().empty());
    }
    Host.SetHasTable(true);
}

// Reset does not look at RefreshBusy: it runs also while a refresh is marked as running.
TEST_F(RefreshTest, ResetIgnoresRefreshBusy) {
    RefreshBusy.store(1);
    AbortRequested.store(1);
    SetThreeTasks();
    EXPECT_EQ(Reset(), 0);
    EXPECT_EQ(NumReady + NumDelayed + NumSuspended, 0);
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), ColumnCalls(1));
    EXPECT_EQ(RefreshBusy.load(), 1u);
    EXPECT_EQ(AbortRequested.load(), 1u);
}

TEST_F(RefreshTest, UpdateWithNonZeroValueDoesNothing) {
    SetThreeTasks();
    for (uint32_t Value : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Update(Value), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    StoredHostApi = HostApi{}; // would print, were it tested
    testing::internal::CaptureStdout();
    EXPECT_EQ(Update(1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Host.Calls().empty());
    EXPECT_EQ(NumReady + NumDelayed + NumSuspended, 3);
}

// A host table that fails its test, or no task table: the snapshot and the table stay as they
// were.
TEST_F(RefreshTest, UpdateFailuresLeaveSnapshotAndTable) {
    struct Case {
        const char* What;
        uint32_t Count;
        bool HasTable;
        const char* Output;
        std::vector<std::string> Calls;
    };
    const Case Cases[] = {
        {"count word 16", 16, true, Warning, {}},
        {"count word 18", 18, true, Warning, {}},
        {"count word 0", 0, true, Warning, {}},
        {"no task table", HOST_API_SLOT_COUNT, false, "", {"GetTable"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Host.SetHasTable(C.HasTable);
        Host.SetRows(3);
        SetApiCount(C.Count);
        SetThreeTasks();
        const TaskRecord* First = ReadySet[0];
        testing::internal::CaptureStdout();
        EXPECT_EQ(Update(0), 0);
        EXPECT_EQ(Refresh(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(C.Output) + C.Output);
        EXPECT_EQ(GetNumThreads(), 3);
        EXPECT_EQ(ReadySet[0], First);
        EXPECT_EQ(Host.Table().Rows.size(), 3u);
        std::vector<std::string> Twice = C.Calls;
        Twice.insert(Twice.end(), C.Calls.begin(), C.Calls.end());
        EXPECT_EQ(DescribeTableCalls(Host.Calls()), Twice);
        EXPECT_EQ(Host.CountCalls(refhost::SlotReadMemory), 0u);
    }
    Host.SetHasTable(true);
}

TEST_F(RefreshTest, NullSlotFailsLikeWrongCount) {
    Api = Host.MakeApiCopy();
    Api.Reserved9 = nullptr;
    PLUGIN_SetAPI(&Api);
    Host.ClearCalls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Update(0), 0);
    EXPECT_EQ(Reset(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(Warning) + Warning);
    EXPECT_TRUE(Host.Calls().empty());
}

// The host calls of one refresh over a kernel of N tasks: every row removed, then added back, ten
// cells a row; the reads are those of one snapshot.
TEST_F(RefreshTest, RefreshHostCalls) {
    for (int Tasks : {0, 1, 12, 40}) {
        SCOPED_TRACE(std::to_string(Tasks) + " tasks");
        std::vector<std::string> Names;
        ReferenceHost Kernel(BuildSpreadKernel(Tasks, &Names));
        PLUGIN_SetAPI(Kernel.Api());
        ASSERT_EQ(Reset(), 0);
        ASSERT_EQ(LoadSymbols(), 0);
        ASSERT_EQ(Update(0), 0);
        ASSERT_EQ(GetNumThreads(), Tasks);
        const refhost::TaskTableModel Before = Kernel.Table();
        ASSERT_EQ(Before.Rows.size(), static_cast<size_t>(Tasks));

        Kernel.ClearCalls();
        EXPECT_EQ(Refresh(), 0);
        std::vector<std::string> Expected = {"GetTable", "GetTable", "GetRowCount"};
        if (Tasks > 0) {
            Expected.push_back("RemoveAllRows");
            for (int Row = Tasks - 1; Row >= 0; Row--)
                Expected.push_back("RemoveRow " + std::to_string(Row));
        }
        Expected.insert(Expected.end(), {"GetTable", "GetTable", "GetRowCount"});
        for (int Row = 0; Row < Tasks; Row++)
            Expected.push_back("AddRow r" + std::to_string(Row));
        Expected.push_back("GetTable");
        const std::vector<std::string> Calls = DescribeTableCalls(Kernel.Calls());
        ASSERT_EQ(Calls.size(), Expected.size() + 10u * Tasks);
        EXPECT_EQ(std::vector<std::string>(Calls.begin(), Calls.begin() + Expected.size()), Expected);
        for (size_t I = Expected.size(); I < Calls.size(); I++)
            EXPECT_EQ(Calls[I].rfind("SetCellText " + std::to_string((I - Expected.size()) / 10) + " ", 0),
                      0u)
                << Calls[I];

        // No table call falls between the reads: the table is emptied before and rebuilt after.
        const std::vector<refhost::HostCall> All = Kernel.Calls();
        size_t FirstRead = All.size(), LastRead = 0;
        for (size_t I = 0; I < All.size(); I++)
            if (All[I].Slot == refhost::SlotReadMemory) {
                FirstRead = std::min(FirstRead, I);
                LastRead = I;
            }
        for (size_t I = FirstRead; I < LastRead; I++)
            EXPECT_FALSE(IsTableSlot(All[I].Slot)) << I;

        // The rebuilt table shows what it showed before.
        const refhost::TaskTableModel After = Kernel.Table();
        ASSERT_EQ(After.Rows.size(), Before.Rows.size());
        for (size_t Row = 0; Row < After.Rows.size(); Row++) {
            EXPECT_EQ(After.Rows[Row].Name, Before.Rows[Row].Name);
            EXPECT_EQ(After.Rows[Row].Cells, Before.Rows[Row].Cells);
        }
        std::vector<std::string> Shown;
        for (const refhost::TableRow& Row : After.Rows)
            Shown.push_back(Row.Cells.at(0));
        std::sort(Shown.begin(), Shown.end());
        std::sort(Names.begin(), Names.end());
        EXPECT_EQ(Shown, Names);
        EXPECT_EQ(RefreshBusy.load(), 0u);
        EXPECT_EQ(AbortRequested.load(), 0u);
        PLUGIN_SetAPI(Host.Api());
        FreeSnapshot();
    }
}

// Reads of one refresh: 2 scheduler words and pxCurrentTCB; 2 per list (count and first item)
// for every ready list, the delayed and overflow lists (plus their 4-byte pointers) and the
// suspended list; 2 per list item and 14 per TCB.
TEST_F(RefreshTest, RefreshReads) {
    for (int Tasks : {0, 7, 30}) {
        SCOPED_TRACE(std::to_string(Tasks) + " tasks");
        ReferenceHost Kernel(BuildSpreadKernel(Tasks));
        PLUGIN_SetAPI(Kernel.Api());
        ASSERT_EQ(Reset(), 0);
        ASSERT_EQ(LoadSymbols(), 0);
        ASSERT_EQ(NumPriorities, 7);
        Kernel.ClearCalls();
        ASSERT_EQ(Refresh(), 0);
        const size_t Lists = static_cast<size_t>(NumPriorities) + 3;
        EXPECT_EQ(Kernel.CountCalls(refhost::SlotReadMemory), 3 + 2 * Lists + 2 + 16u * Tasks);
        EXPECT_EQ(Kernel.CountCalls(refhost::SlotGetSymbolInfo), 0u);
        PLUGIN_SetAPI(Host.Api());
        FreeSnapshot();
    }
}

// A refresh that finds RefreshBusy set waits, polling the clock, until (now - t0) / 1000 > 5,
// i.e. 6000 ms, then gives up without touching the snapshot or the table.
std::atomic<int64_t> FakeNow{0};
std::atomic<int64_t> FakeStep{0};
std::atomic<int> ClockReads{0};
std::atomic<int> ReadsWithAbortClear{0};

int64_t SteppingClock() {
    ClockReads++;
    if (ClockReads.load() > 1 && AbortRequested.load() == 0)
        ReadsWithAbortClear++;
    return FakeNow.fetch_add(FakeStep.load());
}

TEST_F(RefreshTest, WaitGivesUpAfterTheTimeLimit) {
    struct Case {
        int64_t Start, Step;
        int ClockReads; // t0 and every poll
    };
    const Case Cases[] = {
        {1000000, 500, 13}, // polls at +500 .. +6000; +6000 / 1000 = 6 ends it
        {-3000, 500, 13},   // signed arithmetic around 0
        {0, 1, 6001},       // +5999 still waits, +6000 ends it
        {0, 6000, 2},       // the first poll already ends it
        {0, 5999, 3},       {INT64_MAX - 7000, 1000, 7},
    };
    Host.SetRows(3);
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Start) + " step " + std::to_string(C.Step));
        SetThreeTasks();
        const TaskRecord* First = ReadySet[0];
        FakeNow = C.Start;
        FakeStep = C.Step;
        ClockReads = 0;
        ReadsWithAbortClear = 0;
        SetRefreshClock(SteppingClock);
        RefreshBusy.store(1); // a refresh that never ends
        Host.ClearCalls();
        EXPECT_EQ(Refresh(), -1);
        EXPECT_EQ(ClockReads.load(), C.ClockReads);
        EXPECT_EQ(ReadsWithAbortClear.load(), 0); // every poll saw the stop request
        EXPECT_EQ(AbortRequested.load(), 0u);
        EXPECT_EQ(RefreshBusy.load(), 1u);
        EXPECT_EQ(ReadySet[0], First);
        EXPECT_EQ(GetNumThreads(), 3);
        EXPECT_EQ(DescribeTableCalls(Host.Calls()), std::vector<std::string>{"GetTable"});
        RefreshBusy.store(0);
    }
}

// A refresh that arrives clears a stop request left by another waiter before it looks at
// RefreshBusy, and an undisturbed refresh ends with both flags clear.
TEST_F(RefreshTest, UndisturbedRefreshClearsBothFlags) {
    ReferenceHost Kernel(BuildSpreadKernel(5));
    PLUGIN_SetAPI(Kernel.Api());
    ASSERT_EQ(Reset(), 0);
    ASSERT_EQ(LoadSymbols(), 0);
    AbortRequested.store(1);
    EXPECT_EQ(Refresh(), 0);
    EXPECT_EQ(GetNumThreads(), 5);
    EXPECT_EQ(Kernel.Table().Rows.size(), 5u);
    EXPECT_EQ(RefreshBusy.load(), 0u);
    EXPECT_EQ(AbortRequested.load(), 0u);
    PLUGIN_SetAPI(Host.Api());
}

} // namespace
