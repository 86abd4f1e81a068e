// The plug-in loaded as a library, driven in the order the debugger drives it, over the demo
// kernel (fourteen tasks in every state the table tells apart). The expected table is written
// out by hand from the kernel's description: stacks of N bytes span N - 8 bytes from pxStack to
// pxEndOfStack, and a task that uses less than its saved context uses the context's 68 bytes
// (204 with the floating-point frame).
#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Host/Loader/Loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Row = std::vector<std::string>; // columns 0 to 9

// Name, Run Count, Priority, Status, Timeout, Stack Info, ID, Mutex Count, Notified Value, Notify State
const std::vector<Row> ExpectedTable = {
    // Ready lists, priority 0 upward; Ctrl runs.
    {"IDLE", "812345", "Idle (0)", "Ready", "0", "180 / 248", "5", "0", "0", "0"},
    {"Logger", "344", "Normal (2)", "Ready", "0", "304 / 504", "3", "0", "0", "0"},
    {"Console", "97", "Normal (2)", "Ready", "0", "464 / 760", "4", "0", "0", "0"},
    {"SensorRead", "1290", "Highest (4)", "Ready", "0", "656 / 1016", "2", "0", "3", "0"},
    {"Ctrl", "48211", "5", "Executing", "0", "624 / 1016", "1", "0", "0", "0"},
    // The delayed list in wake order (the tick is 0xFFFFF830), then the overflow delayed list.
    {"Watchdog", "12", "Highest (4)", "Blocked", "0", "384 / 504", "6", "0", "0", "0"},
    {"Storage", "5021", "Highest (4)", "Blocked (D)", "4294965396", "256 / 504", "7", "1", "0", "0"},
    {"Blinky", "3", "Low (1)", "Blocked (D)", "4294965546", "180 / 248", "8", "0", "0", "0"},
    {"UiUpdate", "733", "Highest (4)", "Blocked (E)", "4294965796", "328 / 504", "9", "0", "0", "0"},
    {"NetRx", "2210", "High (3)", "Blocked (E)", "4294966296", "596 / 1016", "A", "0", "0", "0"},
    {"Backup", "41", "Low (1)", "Blocked (D)", "1000", "360 / 504", "B", "0", "0", "0"},
    // Suspended, also the one waiting on a queue without timeout.
    {"Upgrade", "N/A", "Normal (2)", "Suspended", "0", "400 / 504", "C", "0", "3405643777", "2"},
    {"EventPump", "88", "High (3)", "Suspended", "0", "392 / 504", "D", "0", "0", "1"},
    {"Tmr Svc", "17", "6", "Suspended", "0", "880 / 1016", "E", "0", "0", "0"},
};

const std::vector<std::string> Titles = {
    "Name", "Run Count",   "Priority",       "Status",      "Timeout", "Stack Info (Free / Size)",
    "ID",   "Mutex Count", "Notified Value", "Notify State"};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string Error;
        Plugin = refhost::LoadedPlugin::Load(refhost::DefaultPluginPath(), &Error);
        ASSERT_NE(Plugin, nullptr) << Error;
        const refhost::PluginExports& Exports = Plugin->Exports();
        Exports.SetAPI(Host.Api());
        std::memset(&Api, 0, sizeof Api);
        ASSERT_EQ(Exports.GetAPI(&Api, PLUGIN_API_SLOT_COUNT), 0);
        ASSERT_EQ(Api.Count, PLUGIN_API_SLOT_COUNT);
    }
    void TearDown() override {
        if (Api.Reset != nullptr)
            Api.Reset(); // releases the records before the library goes
    }

    void ExpectTable(const refhost::TaskTableModel& Table, size_t ColumnSets) {
        ASSERT_EQ(Table.Columns.size(), Titles.size() * ColumnSets);
        for (size_t Column = 0; Column < Table.Columns.size(); Column++)
            EXPECT_EQ(Table.Columns[Column], Titles[Column % Titles.size()]);
        ASSERT_EQ(Table.Rows.size(), ExpectedTable.size());
        for (size_t R = 0; R < ExpectedTable.size(); R++) {
            EXPECT_EQ(Table.Rows[R].Name, "r" + std::to_string(R));
            ASSERT_GE(Table.Rows[R].Cells.size(), 10u) << "row " << R;
            for (size_t Column = 0; Column < 10; Column++)
                EXPECT_EQ(Table.Rows[R].Cells[Column], ExpectedTable[R][Column])
                    << "row " << R << " (" << ExpectedTable[R][0] << "), column " << Titles[Column];
        }
    }

    refhost::ReferenceHost Host{refhost::BuildDemoTarget()};
    std::unique_ptr<refhost::LoadedPlugin> Plugin;
    PluginApi Api;
};

TEST_F(SessionTest, DebuggerSessionShowsTheTaskTable) {
    uint32_t Version = 0;
    EXPECT_EQ(Plugin->Exports().GetVersion(&Version), 0);
    EXPECT_EQ(Version, 1u);
    char Name[16] = "";
    EXPECT_EQ(Plugin->Exports().GetName(Name, sizeof Name), 0);
    EXPECT_STREQ(Name, "FreeRTOS");

    EXPECT_EQ(Api.Reset(), 0);
    EXPECT_EQ(Api.LoadSymbols(), 0);
    EXPECT_EQ(Api.Update(0), 0);
    ExpectTable(Host.Table(), 1);

    // The thread operations see the same tasks, index for index.
    ASSERT_EQ(Api.GetNumThreads(), static_cast<int32_t>(ExpectedTable.size()));
    for (size_t Index = 0; Index < ExpectedTable.size(); Index++) {
        ThreadInfo Info;
        std::memset(&Info, 0xCC, sizeof Info);
        ASSERT_EQ(Api.GetThreadInfo(static_cast<int32_t>(Index), &Info), 0);
        EXPECT_STREQ(Info.Name, ExpectedTable[Index][0].c_str());
        EXPECT_EQ(Info.Id, std::stoul(ExpectedTable[Index][6], nullptr, 16));
        EXPECT_EQ(Info.IsRunning, ExpectedTable[Index][3] == "Executing" ? 1u : 0u) << Info.Name;
    }
    ThreadInfo Info;
    EXPECT_EQ(Api.GetThreadInfo(static_cast<int32_t>(ExpectedTable.size()), &Info), -1);
    EXPECT_EQ(Api.GetCurrentThreadId(), 1u);

    // Logger (task 3) is switched out with a plain Cortex-M4 frame.
    uint32_t Values[3] = {};
    uint8_t Validity[3] = {0xAA, 0xAA, 0xAA};
    EXPECT_EQ(Api.GetThreadRegs(3, "Cortex-M4", Values, Validity, "R0,PC,XPSR", 3), 0);
    EXPECT_EQ(Values[0], refhost::FrameRegister(3, "R0"));
    EXPECT_EQ(Values[1], refhost::FrameRegister(3, "PC"));
    EXPECT_EQ(Values[2], refhost::FrameRegister(3, "XPSR"));
    EXPECT_EQ(Validity[0], 0);
    EXPECT_EQ(Validity[2], 0);
}

// Every refresh rebuilds the same rows; a Reset then empties the snapshot and adds the columns
// once more, and the next refresh shows the same table again.
TEST_F(SessionTest, RefreshAgainAndAfterReset) {
    ASSERT_EQ(Api.Reset(), 0);
    ASSERT_EQ(Api.LoadSymbols(), 0);
    ASSERT_EQ(Api.Update(0), 0);
    Host.ClearCalls();
    ASSERT_EQ(Api.Update(0), 0);
    EXPECT_EQ(Host.CountCalls(refhost::SlotRemoveRow), ExpectedTable.size());
    EXPECT_EQ(Host.CountCalls(refhost::SlotAddRow), ExpectedTable.size());
    EXPECT_EQ(Host.CountCalls(refhost::SlotSetCellText), 10 * ExpectedTable.size());
    ExpectTable(Host.Table(), 1);

    EXPECT_EQ(Api.Update(1), 0);
    ASSERT_EQ(Api.Reset(), 0);
    EXPECT_EQ(Api.GetNumThreads(), 0);
    ASSERT_EQ(Api.LoadSymbols(), 0);
    ASSERT_EQ(Api.Update(0), 0);
    ExpectTable(Host.Table(), 2);
}

} // namespace
