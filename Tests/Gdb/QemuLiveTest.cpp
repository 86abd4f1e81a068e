// The plug-in on a real FreeRTOS firmware running in QEMU, read live through QEMU's GDB stub, against
// the same firmware's saved target at the same breakpoint and the kernel's own account (truth.json).
//
// QEMU always runs under `timeout` on a loopback port and is stopped by its process id. Skipped
// when qemu-system-arm is not installed.
#include "GdbTestSupport.h"
#include "QemuSupport.h"
#include "Tests/FixtureScan.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace refhost;
using gdbtest::FixtureBoard;
using gdbtest::FreePort;
using gdbtest::HaveProgram;
using gdbtest::PluginView;
using gdbtest::Qemu;
using gdbtest::RunPlugin;
namespace fs = std::filesystem;

namespace {

// Generous bounds for a loaded CI machine; each is the most a step may take, not what it takes.
constexpr int BreakpointWithinMs = 30000;

std::string ReadText(const fs::path& Path) {
    std::ifstream In(Path);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

std::vector<std::string> FixtureNames() {
    std::vector<std::string> Names;
    for (const fs::path& Dir : fixtures::ListFixtures({"firmware.elf"}, fixtures::FirstRoot()))
        Names.push_back(Dir.filename().string());
    if (Names.empty())
        Names.push_back("none");
    return Names;
}

// A session with Machine once its stub answers; null, with what was waited for in *Error, when it
// did not.
std::unique_ptr<GdbSession> ConnectWhenListening(Qemu& Machine, std::string* Error) {
    std::unique_ptr<GdbSession> Session;
    std::string Why;
    const std::string Waited = gdbtest::AwaitStub(Machine, [&] {
        Session = GdbSession::Open(Machine.StubAddress(), {}, &Why);
        return Session != nullptr;
    });
    if (!Waited.empty())
        *Error = Waited + (Why.empty() ? "" : ": " + Why);
    return Session;
}

const char* const StackColumn = "Stack Info (Free / Size)";

// The cells of a row that do not change from run to run. Not the run count and the timeout, which
// follow the tick (and the tick follows host time), nor the stack cell, whose free figure is where
// the task's stack pointer was when it was last switched out: a tick may preempt it a few calls
// deeper in one run than in another. That cell is checked on its own.
std::vector<std::string> StableCells(const refhost::TaskTableModel& Table, const refhost::TableRow& Row) {
    std::vector<std::string> Cells;
    for (size_t I = 0; I < Row.Cells.size() && I < Table.Columns.size(); ++I)
        if (Table.Columns[I] != "Run Count" && Table.Columns[I] != "Timeout" &&
            Table.Columns[I] != StackColumn)
            Cells.push_back(Table.Columns[I] + ": " + Row.Cells[I]);
    return Cells;
}

uint32_t Read32(MemorySource& Memory, uint32_t Addr) {
    uint8_t B[4] = {};
    if (Memory.Read(Addr, 4, B) != 4)
        return 0;
    return B[0] | B[1] << 8 | B[2] << 16 | static_cast<uint32_t>(B[3]) << 24;
}

struct Registers {
    int Result = -1;
    std::map<std::string, uint32_t> Values;
};

Registers ReadThreadRegisters(const PluginApi& Api, uint32_t Id, const std::string& Core) {
    static const char* Names[] = {"R0", "R1",  "R2",  "R3",  "R4", "R5", "R6", "R7",  "R8",
                                  "R9", "R10", "R11", "R12", "SP", "LR", "PC", "XPSR"};
    constexpr uint32_t Count = sizeof Names / sizeof Names[0];
    std::string List;
    for (const char* N : Names)
        List += (List.empty() ? "" : ",") + std::string(N);
    uint32_t Values[Count] = {};
    uint8_t Validity[Count] = {};
    Registers Out;
    Out.Result = Api.GetThreadRegs(Id, Core.c_str(), Values, Validity, List.c_str(), Count);
    for (uint32_t I = 0; I < Count; ++I)
        if (Validity[I] == 0)
            Out.Values[Names[I]] = Values[I];
    return Out;
}

class QemuLive : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(QemuLive, LiveTaskListMatchesTheSavedTargetAndTheKernelsTruth) {
    if (!HaveProgram("qemu-system-arm") || !HaveProgram("timeout"))
        FR_MISSING("qemu-system-arm is not installed");
    fs::path Dir = FixturePath(GetParam());
    if (GetParam() == "none")
        FR_MISSING("no fixture with a firmware.elf under " << fixtures::RootsText());

    std::string Error;
    std::optional<TargetModel> Saved = LoadSavedTarget(Dir.string(), &Error);
    ASSERT_TRUE(Saved) << Error;
    nlohmann::json Truth = nlohmann::json::parse(ReadText(Dir / "truth.json"));
    std::string Board = FixtureBoard(ReadText(Dir / "notes.txt"));
    ASSERT_TRUE(Saved->Functions.count("snapshot_here"));
    uint32_t Breakpoint = Saved->Functions["snapshot_here"];

    // The port may be taken between the probe and QEMU's bind: try a few.
    std::unique_ptr<Qemu> Machine;
    std::unique_ptr<GdbSession> Session;
    fs::path Log =
        fs::temp_directory_path() / ("fr-qemu-" + GetParam() + "-" + std::to_string(getpid()) + ".log");
    for (int Attempt = 0; Attempt < 3 && !Session; ++Attempt) {
        uint16_t Port = FreePort();
        Session.reset();
        Machine = std::make_unique<Qemu>(Board, (Dir / "firmware.elf").string(), Port, Log.string());
        ASSERT_TRUE(Machine->Started());
        Session = ConnectWhenListening(*Machine, &Error);
    }
    ASSERT_TRUE(Session) << Error << "\n" << ReadText(Log);
    EXPECT_FALSE(Session->WasRunning()); // -S: halted at reset before we came
    GdbRemote& Remote = Session->Remote();

    // Run to the breakpoint, where the saved target was taken.
    ASSERT_TRUE(Session->InsertBreakpoint(Breakpoint, &Error)) << Error;
    ASSERT_TRUE(Session->Resume(&Error)) << Error;
    std::optional<GdbStop> Stop = Remote.WaitForStop(BreakpointWithinMs);
    ASSERT_TRUE(Stop) << Remote.LastError() << "\n" << ReadText(Log);
    EXPECT_EQ(Stop->Signal, 5u) << Stop->Text;
    std::optional<std::vector<uint32_t>> Cpu = Remote.ReadRegisters();
    ASSERT_TRUE(Cpu && Cpu->size() > 15) << Remote.LastError();
    EXPECT_EQ((*Cpu)[15], Breakpoint);
    ASSERT_TRUE(Session->RemoveBreakpoint(Breakpoint, &Error)) << Error;

    // The same symbols and types as the saved target, with memory from QEMU only.
    TargetModel Symbols = *Saved;
    Symbols.Regions.clear();
    ReferenceHost SavedHost(*Saved);
    PluginView Want = RunPlugin(SavedHost);
    ASSERT_FALSE(Want.Table.Rows.empty()) << "the plug-in finds no tasks in the saved target";

    GdbMemorySource Uncached(Remote);
    ReferenceHost DirectHost(Symbols);
    DirectHost.SetMemorySource(&Uncached);
    Remote.ResetRoundTrips();
    PluginView Direct = RunPlugin(DirectHost);
    size_t DirectTrips = Remote.RoundTrips(), PluginReads = DirectHost.ReadCount();

    ReferenceHost LiveHost(Symbols);
    LiveHost.SetMemorySource(&Session->Memory());
    Session->BeginRefresh();
    Remote.ResetRoundTrips();
    auto Start = std::chrono::steady_clock::now();
    PluginView Live = RunPlugin(LiveHost);
    double Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
    size_t CachedTrips = Remote.RoundTrips();
    std::printf("%s: one refresh makes %zu plug-in reads: %zu round trips without the read cache, %zu with "
                "it (%zu lines of %u bytes, %.1f ms)\n",
                GetParam().c_str(), PluginReads, DirectTrips, CachedTrips, Session->Cache()->LineCount(),
                ReadCache::LineBytes, Ms);
    EXPECT_LT(CachedTrips, DirectTrips);
    EXPECT_LE(DirectTrips, PluginReads); // reads of up to a packet's worth: one m packet each

    // Live and saved agree on every task at the same breakpoint, but for the tick-driven cells.
    EXPECT_EQ(Live.UpdateResult, Want.UpdateResult);
    EXPECT_EQ(Live.Table.Columns, Want.Table.Columns);
    EXPECT_EQ(Live.Table.Rows.size(), Want.Table.Rows.size());
    EXPECT_EQ(Direct.Table.Rows.size(), Want.Table.Rows.size());
    for (const TableRow& Row : Want.Table.Rows) {
        const TableRow* Got = gdbtest::FindRow(Live.Table, Row.Cells[0]);
        ASSERT_TRUE(Got) << "no live row for " << Row.Cells[0];
        EXPECT_EQ(StableCells(Live.Table, *Got), StableCells(Want.Table, Row));
        const TableRow* Uncached = gdbtest::FindRow(Direct.Table, Row.Cells[0]);
        ASSERT_TRUE(Uncached) << "no row for " << Row.Cells[0] << " without the cache";
        EXPECT_EQ(StableCells(Direct.Table, *Uncached), StableCells(Want.Table, Row));
    }
    // The stack cell: the size as saved, the free figure from the live TCB's own stack pointer.
    int Stack = gdbtest::ColumnIndex(Live.Table, StackColumn);
    ASSERT_GE(Stack, 0);
    const TypeInfo& Tcb = Saved->Types["tskTaskControlBlock"];
    ASSERT_TRUE(Tcb.Members.count("pxTopOfStack") && Tcb.Members.count("pxStack"));
    for (const auto& Task : Truth["tasks"]) {
        const TableRow* Got = gdbtest::FindRow(Live.Table, Task["name"].get<std::string>());
        const TableRow* Was = gdbtest::FindRow(Want.Table, Task["name"].get<std::string>());
        if (!Got || !Was)
            continue;
        uint32_t At = Task["tcb"].get<uint32_t>();
        uint32_t Free = Read32(Uncached, At + Tcb.Members.at("pxTopOfStack").Offset) -
                        Read32(Uncached, At + Tcb.Members.at("pxStack").Offset);
        const std::string &Cell = Got->Cells[Stack], &SavedCell = Was->Cells[Stack];
        EXPECT_EQ(Cell.substr(0, Cell.find(" / ")), std::to_string(Free)) << Task["name"];
        EXPECT_EQ(Cell.substr(Cell.find(" / ")), SavedCell.substr(SavedCell.find(" / "))) << Task["name"];
    }

    ASSERT_EQ(Live.Threads.size(), Want.Threads.size());
    std::map<std::string, gdbtest::Thread> LiveThreads;
    for (const gdbtest::Thread& T : Live.Threads)
        LiveThreads[T.Name] = T;
    for (const gdbtest::Thread& T : Want.Threads) {
        ASSERT_TRUE(LiveThreads.count(T.Name)) << T.Name;
        EXPECT_EQ(LiveThreads[T.Name].Id, T.Id) << T.Name;
        EXPECT_EQ(LiveThreads[T.Name].Running, T.Running) << T.Name;
    }

    // The kernel's own account: every task on a list the plug-in reads is there, with its priority;
    // the tasks that spin show their known registers.
    int Priority = gdbtest::ColumnIndex(Live.Table, "Priority");
    ASSERT_GE(Priority, 0);
    const std::set<std::string> Visible = {"ready", "delayed", "overflow", "suspended"};
    for (const auto& Task : Truth["tasks"]) {
        std::string Name = Task["name"];
        if (!Visible.count(Task["list"].get<std::string>()))
            continue;
        const TableRow* Row = gdbtest::FindRow(Live.Table, Name);
        ASSERT_TRUE(Row) << Name;
        // The cell is the number, or a name with the number in brackets ("High (3)").
        std::string Number = std::to_string(Task["priority"].get<uint32_t>()), Cell = Row->Cells[Priority];
        EXPECT_TRUE(Cell == Number || Cell.find("(" + Number + ")") != std::string::npos)
            << Name << ": " << Cell;
        if (!Task.contains("registers"))
            continue;
        const auto& Truths = Task["registers"];
        Registers Regs = ReadThreadRegisters(Live.Api, LiveThreads[Name].Id, Saved->Core);
        ASSERT_EQ(Regs.Result, 0) << Name;
        for (int N = 0; N <= 12; ++N) {
            std::string Reg = "R" + std::to_string(N);
            EXPECT_EQ(Regs.Values[Reg], Truths[Reg].get<uint32_t>()) << Name << " " << Reg;
        }
        if (Truths.contains("LR")) {
            EXPECT_EQ(Regs.Values["LR"], Truths["LR"].get<uint32_t>()) << Name;
        }
        EXPECT_EQ(Regs.Values["SP"], Truths["SP"].get<uint32_t>()) << Name;
        EXPECT_GE(Regs.Values["PC"], Truths["PC_range"][0].get<uint32_t>()) << Name;
        EXPECT_LE(Regs.Values["PC"], Truths["PC_range"][1].get<uint32_t>()) << Name;
    }

    // Let it run on and look again a few times, as taskview --watch does: the tasks stay the same.
    std::atomic<bool> StopWatching{false};
    int Shown = 0;
    std::string WatchError;
    bool Watched = RunWatchLoop(
        *Session, 0.1,
        [&] {
            PluginView Again = RunPlugin(LiveHost);
            EXPECT_EQ(Again.Table.Rows.size(), Want.Table.Rows.size());
            for (const TableRow& Row : Again.Table.Rows)
                EXPECT_TRUE(gdbtest::FindRow(Want.Table, Row.Cells[0])) << Row.Cells[0];
            return ++Shown < 3;
        },
        StopWatching, &WatchError);
    EXPECT_TRUE(Watched) << WatchError;
    EXPECT_EQ(Shown, 3);
    EXPECT_TRUE(Session->Close(&Error)) << Error;
    std::error_code Ignored;
    fs::remove(Log, Ignored);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QemuLive, ::testing::ValuesIn(FixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& Info) {
                             std::string Name = Info.param;
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C)))
                                     C = '_';
                             return Name;
                         });
