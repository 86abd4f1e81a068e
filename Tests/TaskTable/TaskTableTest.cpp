// The task table: row sync sequences, the ten cells of a row and their texts.
#include "TableTestSupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "HostLink/HostLink.h"
#include "TaskTable/TaskTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tabletest;
using refhost::ReferenceHost;
using refhost::TargetModel;

namespace {

// Host and snapshot tests share one pattern: records are laid out by hand, the host's log is
// cleared, one table function runs, and the logged calls or the resulting table are compared with
// lists written out in the test. The snapshot lives in globals outside the fixture, so SetSnapshot
// frees the old one before storing a new one and TearDown frees the last. The Format functions are
// tested directly on a local buffer and need no rows in the host.
class TaskTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The columns are added straight through the host's own slots, not by the plug-in, so that
        // cells have somewhere to go. Clearing the log last keeps this setup out of the call
        // sequences the tests compare.
        const HostApi* Api = Host.Api();
        PLUGIN_SetAPI(Api);
        TableHandle Table = Api->GetTable(0);
        for (int Column = 0; Column < ColumnCount; Column++)
            Api->AddColumn(Table, ColumnTitles[Column]);
        Host.ClearCalls();
    }
    void TearDown() override { FreeSnapshot(); }

    // A snapshot of Count ready tasks named "t0", "t1", ...
    static void SetReadyTasks(int Count) {
        // The records come from NewRecord because the snapshot takes them over and FreeSnapshot
        // releases them later; a pointer to a local record would not do. Ids start at 1, so task
        // "t0" has id 1. SetSnapshot does not check the count against the size of the ready set,
        // so Count must stay within MaxTasksPerSet.
        std::vector<TaskRecord*> Ready;
        for (int I = 0; I < Count; I++)
            Ready.push_back(NewRecord(MakeRecord(("t" + std::to_string(I)).c_str(), StateReady, I + 1)));
        SetSnapshot(Ready);
    }

    // The target is an empty model, as these tests take their tasks from the hand-made snapshot
    // and never walk a kernel.
    ReferenceHost Host{TargetModel{}};
};

TEST_F(TaskTableTest, ColumnTitlesInColumnOrder) {
    const std::vector<std::string> Expected = {
        "Name", "Run Count",   "Priority",       "Status",      "Timeout", "Stack Info (Free / Size)",
        "ID",   "Mutex Count", "Notified Value", "Notify State"};
    // Must be an ASSERT: a larger ColumnCount would make the loop below read past the end of
    // Expected.
    ASSERT_EQ(ColumnCount, 10);
    for (int Column = 0; Column < ColumnCount; Column++)
        EXPECT_EQ(ColumnTitles[Column], Expected[Column]) << Column;
}

TEST_F(TaskTableTest, SyncTableRowsCallSequences) {
    struct Case {
        int Tasks, Rows;
        std::vector<std::string> Calls;
    };
    // Surplus rows go from the highest index down, so a removal never shifts a row still to be
    // removed: 3 tasks against 5 rows removes 4, then 3. With no tasks, RemoveAllRows comes first,
    // yet the single removals still follow from the count read before it, here 1 and 0. Missing
    // rows are appended and named from the existing count on, so 12 tasks against 10 rows adds r10
    // and r11.
    const Case Cases[] = {
        {3, 0, {"GetTable", "GetRowCount", "AddRow r0", "AddRow r1", "AddRow r2"}},
        {3, 5, {"GetTable", "GetRowCount", "RemoveRow 4", "RemoveRow 3"}},
        {0, 2, {"GetTable", "GetRowCount", "RemoveAllRows", "RemoveRow 1", "RemoveRow 0"}},
        {0, 0, {"GetTable", "GetRowCount"}},
        {3, 3, {"GetTable", "GetRowCount"}},
        {12, 10, {"GetTable", "GetRowCount", "AddRow r10", "AddRow r11"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Tasks) + " tasks, " + std::to_string(C.Rows) + " rows");
        SetReadyTasks(C.Tasks);
        Host.SetRows(C.Rows);
        // Cleared after the rows are set up, so the log holds only what SyncTableRows calls.
        Host.ClearCalls();
        EXPECT_EQ(SyncTableRows(), 0);
        EXPECT_EQ(DescribeTableCalls(Host.Calls()), C.Calls);
        EXPECT_EQ(Host.Table().Rows.size(), static_cast<size_t>(C.Tasks));
    }
}

TEST_F(TaskTableTest, RowNamesAreTheirIndices) {
    // A full ready set is the largest single-set case; it also covers names with two digits.
    SetReadyTasks(MaxTasksPerSet);
    Host.SetRows(0);
    ASSERT_EQ(SyncTableRows(), 0);
    const refhost::TaskTableModel Table = Host.Table();
    ASSERT_EQ(Table.Rows.size(), 100u);
    EXPECT_EQ(Table.Rows[0].Name, "r0");
    EXPECT_EQ(Table.Rows[99].Name, "r99");
}

// A host that reports a negative row count: nothing is added at negative indices or removed.
TEST_F(TaskTableTest, NegativeRowCountCountsAsNoRows) {
    HostApi Api = Host.MakeApiCopy();
    // The replacement does not log, which is why GetRowCount is absent from the expected lists
    // below. The first added row must be r0, not r-2.
    Api.GetRowCount = [](TableHandle) -> int32_t { return -2; };
    PLUGIN_SetAPI(&Api);
    SetReadyTasks(2);
    Host.ClearCalls();
    EXPECT_EQ(SyncTableRows(), 0);
    EXPECT_EQ(DescribeTableCalls(Host.Calls()),
              (std::vector<std::string>{"GetTable", "AddRow r0", "AddRow r1"}));
    // No tasks against -2 rows: compared as it stands, the count would still look two rows short.
    SetSnapshot({});
    Host.ClearCalls();
    EXPECT_EQ(SyncTableRows(), 0);
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), (std::vector<std::string>{"GetTable"}));
}

TEST_F(TaskTableTest, NoTableOrFailedHostTestCallsNoTableSlot) {
    SetReadyTasks(2);
    Host.SetHasTable(false);
    Host.ClearCalls();
    EXPECT_EQ(SyncTableRows(), -1);
    EXPECT_EQ(FillTableCells(), -1);
    // SyncTableRows and FillTableCells each ask for the table themselves, hence two GetTable
    // calls, and both stop there when the host has none.
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), (std::vector<std::string>{"GetTable", "GetTable"}));

    // The table is back, so the -1 results below can come only from the lowered slot count.
    Host.SetHasTable(true);
    HostApi Api = Host.MakeApiCopy();
    Api.Count = 16;
    PLUGIN_SetAPI(&Api);
    Host.ClearCalls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(SyncTableRows(), -1);
    EXPECT_EQ(FillTableCells(), -1);
    // Both functions print the warning, and it ends without a newline, so the two texts run
    // together. The check comes before any host slot is used, so even GetTable is not logged.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: incompatible debugger APIWarning: incompatible debugger API");
    EXPECT_TRUE(Host.Calls().empty());
}

TEST_F(TaskTableTest, FormatPriorityNames) {
    const std::pair<uint32_t, const char*> Cases[] = {
        {0, "Idle (0)"},    {1, "Low (1)"}, {2, "Normal (2)"}, {3, "High (3)"},
        {4, "Highest (4)"}, {5, "5"},       {31, "31"},        {4294967295u, "4294967295"},
    };
    for (const auto& [Priority, Expected] : Cases) {
        char Text[CellTextSize];
        // Filled with a non-zero byte so that a missing terminator shows up as trailing x
        // characters in the comparison.
        std::memset(Text, 'x', sizeof Text);
        EXPECT_EQ(FormatPriority(Priority, Text), 0);
        EXPECT_STREQ(Text, Expected) << Priority;
    }
    EXPECT_EQ(FormatPriority(1, nullptr), -1);
}

TEST_F(TaskTableTest, FormatStatusTexts) {
    struct Case {
        TaskState State;
        uint32_t EventList, StateItemValue;
        const char* Expected;
    };
    // For a delayed task the event list is looked at first: if it is non-zero the text is "(E)",
    // whatever the item value. Only without one does a non-zero item value give "(D)", and with
    // both zero the text is plain "Blocked". The other states ignore both fields. A state outside
    // the known ones gives an empty text but still returns 0.
    const Case Cases[] = {
        {StateExecuting, 0x20000100, 5, "Executing"}, {StateReady, 0, 0, "Ready"},
        {StateDelayed, 0x20000100, 0, "Blocked (E)"}, {StateDelayed, 0x20000100, 1234, "Blocked (E)"},
        {StateDelayed, 0, 1234, "Blocked (D)"},       {StateDelayed, 0, 0, "Blocked"},
        {StateSuspended, 0x20000100, 0, "Suspended"}, {static_cast<TaskState>(7), 0, 0, ""},
        {static_cast<TaskState>(-1), 0, 0, ""},
    };
    for (const Case& C : Cases) {
        TaskRecord Record = MakeRecord("t", C.State);
        Record.EventList = C.EventList;
        Record.StateItemValue = C.StateItemValue;
        SetSnapshot({NewRecord(Record)});
        char Text[CellTextSize];
        std::memset(Text, 'x', sizeof Text);
        EXPECT_EQ(FormatStatus(0, Text), 0);
        EXPECT_STREQ(Text, C.Expected) << C.State << " " << C.EventList << " " << C.StateItemValue;
    }
}

TEST_F(TaskTableTest, FormatStatusAndStackInfoWithoutTask) {
    SetSnapshot({NewRecord(MakeRecord("a", StateReady))}, {NewRecord(MakeRecord("b", StateDelayed))});
    // With two tasks in the snapshot, 2 is the first index past the end. The two functions differ
    // here: FormatStatus reports -1, while FormatStackInfo returns 0 and writes nothing, so its
    // result does not tell a caller whether the buffer was filled.
    for (int32_t Index : {-1, 2, 1000, INT32_MIN}) {
        char Text[CellTextSize] = "untouched";
        EXPECT_EQ(FormatStatus(Index, Text), -1) << Index;
        EXPECT_STREQ(Text, "untouched");
        EXPECT_EQ(FormatStackInfo(Index, Text), 0) << Index;
        EXPECT_STREQ(Text, "untouched");
    }
    EXPECT_EQ(FormatStatus(1, nullptr), -1);
    EXPECT_EQ(FormatStackInfo(1, nullptr), 0);
    char Text[CellTextSize];
    // Index 1 runs past the single ready task into the delayed set and finds "b".
    EXPECT_EQ(FormatStatus(1, Text), 0);
    EXPECT_STREQ(Text, "Blocked");
}

TEST_F(TaskTableTest, FormatStackInfoArithmetic) {
    struct Case {
        uint32_t StackStart, TopOfStack, EndOfStack;
        const char* Expected;
    };
    // Free is TopOfStack - StackStart and used is EndOfStack - TopOfStack, both in 32-bit unsigned
    // arithmetic; size is their sum. Figures up to 128000000 are shown. Free or size above that
    // becomes 0, and a used figure of zero or above it turns the size into N/A. For {100, 356,
    // 612}, free is 256, used 256 and size 512. For {400, 356, 612}, free wraps and shows 0, but
    // the sum wraps back to 212.
    const Case Cases[] = {
        {100, 356, 612, "256 / 512"},
        {100, 356, 0, "256 / N/A"},   // no pxEndOfStack: used wraps past the limit
        {100, 356, 356, "256 / N/A"}, // nothing used
        // Stack pointer below its area: free wraps past the limit and shows 0; the size is the
        // wrapped sum of the two figures before the limit applies.
        {400, 356, 612, "0 / 212"},
        {0x20000000, 0x20000000, 0x20000400, "0 / 1024"},
        {0, 128000000, 128000000, "128000000 / N/A"},
        {0, 128000001, 128000001, "0 / N/A"},
        {0, 64000000, 128000001, "64000000 / 0"},          // size above the limit
        {0x20001000, 0x20000800, 0x20000400, "0 / N/A"},   // all wrapped
        {0xFFFFFF00, 0x00000010, 0x00000110, "272 / 528"}, // area across the top of the address space
    };
    for (const Case& C : Cases) {
        TaskRecord Record = MakeRecord("t", StateReady);
        Record.StackStart = C.StackStart;
        Record.TopOfStack = C.TopOfStack;
        Record.EndOfStack = C.EndOfStack;
        SetSnapshot({NewRecord(Record)});
        char Text[CellTextSize] = "";
        EXPECT_EQ(FormatStackInfo(0, Text), 0);
        EXPECT_STREQ(Text, C.Expected) << C.StackStart << " " << C.TopOfStack << " " << C.EndOfStack;
    }
}

TEST_F(TaskTableTest, FillTableCellsWritesTenCellsInOrder) {
    TaskRecord Record = MakeRecord("Logger", StateDelayed, 255);
    Record.Priority = 2;
    Record.EventList = 0;
    Record.StateItemValue = 4321;
    Record.NotifiedValue = 77;
    Record.NotifyState = 2;
    Record.StackStart = 0x20001000;
    Record.TopOfStack = 0x20001100;
    Record.EndOfStack = 0x20001200;
    Record.RunTimeCounter = 123456;
    Record.MutexesHeld = 3;
    SetSnapshot({}, {NewRecord(Record)});
    // FillTableCells adds no rows itself, so the row must exist first.
    Host.SetRows(1);
    Host.ClearCalls();
    EXPECT_EQ(FillTableCells(), 0);
    // The write order is fixed and differs from the column order: 6, 2, 0, 3, 8, 9, 4, 5, 1, 7.
    // The id is in hex (255 gives FF), and the timeout is the raw StateItemValue, with no tick
    // subtracted.
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), (std::vector<std::string>{
                                                    "GetTable",
                                                    "SetCellText 0 6 FF",
                                                    "SetCellText 0 2 Normal (2)",
                                                    "SetCellText 0 0 Logger",
                                                    "SetCellText 0 3 Blocked (D)",
                                                    "SetCellText 0 8 77",
                                                    "SetCellText 0 9 2",
                                                    "SetCellText 0 4 4321",
                                                    "SetCellText 0 5 256 / 512",
                                                    "SetCellText 0 1 123456",
                                                    "SetCellText 0 7 3",
                                                }));
}

TEST_F(TaskTableTest, CellTexts) {
    struct Case {
        const char* What;
        TaskRecord Record;
        std::vector<std::string> Cells; // columns 0 to 9
    };
    // Builds a ready task with id 5 and a 256 / 512 stack, then applies the case's change, so each
    // case states only what differs. A RunTimeCounter left at zero shows as N/A, whereas the other
    // zero counters show as 0.
    auto With = [](auto Change) {
        TaskRecord Record = MakeRecord("Task", StateReady, 5);
        Record.StackStart = 100;
        Record.TopOfStack = 356;
        Record.EndOfStack = 612;
        Change(Record);
        return Record;
    };
    const std::string Name60(60, 'n');
    const std::string Name63(63, 'm');
    const Case Cases[] = {
        {"plain",
         With([](TaskRecord&) {}),
         {"Task", "N/A", "Idle (0)", "Ready", "0", "256 / 512", "5", "0", "0", "0"}},
        {"largest numbers",
         With([](TaskRecord& R) {
             R.Id = 0xFFFFFFFF;
             R.Priority = 0xFFFFFFFF;
             R.State = StateExecuting;
             R.StateItemValue = R.MutexesHeld = R.NotifiedValue = R.NotifyState = R.RunTimeCounter =
                 0xFFFFFFFF;
         }),
         {"Task", "4294967295", "4294967295", "Executing", "4294967295", "256 / 512", "FFFFFFFF",
          "4294967295", "4294967295", "4294967295"}},
        {"id as upper-case hex",
         With([](TaskRecord& R) { R.Id = 0x2001F3C; }),
         {"Task", "N/A", "Idle (0)", "Ready", "0", "256 / 512", "2001F3C", "0", "0", "0"}},
        {"60-character name",
         With([&](TaskRecord& R) { std::strcpy(R.Name, Name60.c_str()); }),
         {Name60, "N/A", "Idle (0)", "Ready", "0", "256 / 512", "5", "0", "0", "0"}},
        // The name is not cut to the cell buffer; an unterminated record name stops at 63.
        {"unterminated name",
         With([](TaskRecord& R) { std::memset(R.Name, 'm', sizeof R.Name); }),
         {Name63, "N/A", "Idle (0)", "Ready", "0", "256 / 512", "5", "0", "0", "0"}},
        {"empty name",
         With([](TaskRecord& R) { R.Name[0] = '\0'; }),
         {"", "N/A", "Idle (0)", "Ready", "0", "256 / 512", "5", "0", "0", "0"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        // NewRecord copies the case's record, so the snapshot frees the copy and the table of
        // cases stays intact.
        SetSnapshot({NewRecord(C.Record)});
        Host.SetRows(1);
        ASSERT_EQ(FillTableCells(), 0);
        const refhost::TaskTableModel Table = Host.Table();
        ASSERT_EQ(Table.Rows.size(), 1u);
        for (int Column = 0; Column < ColumnCount; Column++) {
            ASSERT_LT(static_cast<size_t>(Column), Table.Rows[0].Cells.size());
            EXPECT_EQ(Table.Rows[0].Cells[Column], C.Cells[Column]) << "column " << Column;
            // The name is exempt because it may be longer, as the 60- and 63-character cases show;
            // the other cells must stay within 49 characters.
            if (Column != 0) {
                EXPECT_LE(Table.Rows[0].Cells[Column].size(), 49u);
            }
        }
    }
}

// A task count whose index has no record: "Run Count" "N/A", "Mutex Count" "0", the rest empty,
// written in the same order as for a task.
TEST_F(TaskTableTest, RowWithoutRecord) {
    TaskRecord Record = MakeRecord("Only", StateSuspended, 9);
    SetSnapshot({nullptr}, {}, {NewRecord(Record)});
    Host.SetRows(2);
    Host.ClearCalls();
    EXPECT_EQ(FillTableCells(), 0);
    const std::vector<std::string> Calls = DescribeTableCalls(Host.Calls());
    // One GetTable plus ten cells for each of two rows. Calls 1 to 10 belong to row 0, so 13 and
    // 14 are the third and fourth writes of row 1: name and status.
    ASSERT_EQ(Calls.size(), 21u);
    EXPECT_EQ(std::vector<std::string>(Calls.begin() + 1, Calls.begin() + 11),
              (std::vector<std::string>{"SetCellText 0 6 ", "SetCellText 0 2 ", "SetCellText 0 0 ",
                                        "SetCellText 0 3 ", "SetCellText 0 8 ", "SetCellText 0 9 ",
                                        "SetCellText 0 4 ", "SetCellText 0 5 ", "SetCellText 0 1 N/A",
                                        "SetCellText 0 7 0"}));
    EXPECT_EQ(Calls[13], "SetCellText 1 0 Only");
    EXPECT_EQ(Calls[14], "SetCellText 1 3 Suspended");
}

TEST_F(TaskTableTest, FillTableCellsRowsFollowSnapshotIndex) {
    // The snapshot index runs through the ready set, then the delayed, then the suspended one, and
    // is also the row number: D0 is index 2 and S0 index 3.
    SetSnapshot({NewRecord(MakeRecord("R0", StateReady)), NewRecord(MakeRecord("R1", StateExecuting))},
                {NewRecord(MakeRecord("D0", StateDelayed))}, {NewRecord(MakeRecord("S0", StateSuspended))});
    Host.SetRows(0);
    ASSERT_EQ(SyncTableRows(), 0);
    Host.ClearCalls();
    ASSERT_EQ(FillTableCells(), 0);
    EXPECT_EQ(Host.CountCalls(refhost::SlotSetCellText), 40u);
    const refhost::TaskTableModel Table = Host.Table();
    ASSERT_EQ(Table.Rows.size(), 4u);
    const char* Names[] = {"R0", "R1", "D0", "S0"};
    const char* States[] = {"Ready", "Executing", "Blocked", "Suspended"};
    for (int Row = 0; Row < 4; Row++) {
        EXPECT_EQ(Table.Rows[Row].Name, "r" + std::to_string(Row));
        EXPECT_EQ(Table.Rows[Row].Cells[0], Names[Row]);
        EXPECT_EQ(Table.Rows[Row].Cells[3], States[Row]);
    }
}

TEST_F(TaskTableTest, FillTableCellsWithNoTasksWritesNothing) {
    SetSnapshot({});
    Host.ClearCalls();
    EXPECT_EQ(FillTableCells(), 0);
    // The table is fetched before the tasks are counted out, so GetTable is logged even with
    // nothing to write.
    EXPECT_EQ(DescribeTableCalls(Host.Calls()), (std::vector<std::string>{"GetTable"}));
}

} // namespace
