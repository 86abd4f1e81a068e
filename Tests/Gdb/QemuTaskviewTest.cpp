// taskview --gdb on a firmware running in QEMU after a GDB session of its own on the same QEMU:
// whatever the earlier client left set in QEMU's stub, taskview leaves the machine running, after
// one look and after --watch ended with Ctrl-C. QEMU's own machine protocol says whether it runs.
//
// Skipped when qemu-system-arm or gdb-multiarch is not installed.
#include "RunSupport.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace gdbtest;
namespace fs = std::filesystem;

namespace {

constexpr int StatusWithinMs = 10000;

// Waits for QEMU to report Want (it needs a moment to open its sockets); the last status seen.
std::string AwaitStatus(const std::string& Qmp, const std::string& Want) {
    std::string Status;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StatusWithinMs);
    while (std::chrono::steady_clock::now() < Deadline) {
        Status = QemuStatus(Qmp);
        if (Status == Want)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Status;
}

size_t CountOf(const std::string& Text, const std::string& Part) {
    size_t Count = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
        ++Count;
    return Count;
}

// A look at a running firmware stops the CPU at any instruction and may catch the kernel moving a
// task between lists (the tick waking a delayed task); taskview then warns and asks to look again.
constexpr const char* CaughtMoving =
    "the target may have stopped while the kernel was moving a task between lists";
constexpr int LooksAtMost = 3;

// Runs taskview, again while a run ends with that warning alone, at most LooksAtMost times.
ToolRun LookUntilSettled(const std::vector<std::string>& Args,
                         const std::function<bool(const std::string&)>& InterruptWhen = {}) {
    ToolRun Run;
    for (int Look = 0; Look < LooksAtMost; ++Look) {
        Run = RunProgram(Args, 30000, InterruptWhen);
        const bool OnlyCaughtMoving = Run.Err.find(CaughtMoving) != std::string::npos &&
                                      CountOf(Run.Err, "\n") == CountOf(Run.Err, CaughtMoving);
        if (!OnlyCaughtMoving)
            break;
    }
    return Run;
}

// taskview --watch on the running target shows two looks or more, ends cleanly on Ctrl-C and
// leaves the target running.
void ExpectWatchLeavesItRunning(const std::string& Address, const std::string& Elf, const fs::path& Qmp) {
    ToolRun Watch = LookUntilSettled({TASKVIEW_EXE, "--gdb", Address, Elf, "--watch", "0.2"},
                                     [](const std::string& Out) { return CountOf(Out, "\nTasks: ") >= 2; });
    EXPECT_EQ(Watch.Status, 0) << Watch.Err;
    EXPECT_EQ(Watch.Err, "");
    EXPECT_GE(CountOf(Watch.Out, "\nTasks: "), 2u);
    EXPECT_EQ(AwaitStatus(Qmp.string(), "running"), "running") << "after --watch and Ctrl-C: " << Watch.Err;
}

// QEMU on Board running Elf, with its machine protocol on a scratch socket; removes its log and
// socket when done. Start tries a few ports (one may be taken between the probe and QEMU's bind)
// until Ready holds; the reason it did not, else empty.
struct QmpBoard {
    fs::path Log, Qmp;
    std::unique_ptr<Qemu> Machine;

    explicit QmpBoard(const std::string& Tag)
        : Log(fs::temp_directory_path() / ("fr-qemu-taskview-" + Tag + std::to_string(getpid()) + ".log")),
          Qmp(fs::temp_directory_path() / ("fr-qemu-taskview-" + Tag + std::to_string(getpid()) + ".qmp")) {}
    ~QmpBoard() {
        Machine.reset();
        std::error_code Ignored;
        fs::remove(Log, Ignored);
        fs::remove(Qmp, Ignored);
    }
    std::string Start(const std::string& Board, const std::string& Elf,
                      const std::function<std::string()>& Ready) {
        std::string Why;
        for (int Attempt = 0; Attempt < 3; ++Attempt) {
            Machine.reset();
            fs::remove(Qmp);
            Machine = std::make_unique<Qemu>(Board, Elf, FreePort(), Log.string(), Qmp.string());
            Why = Ready();
            if (Why.empty())
                break;
        }
        return Why.empty() ? Why : Why + "\n" + ReadText(Log);
    }
};

} // namespace

TEST(QemuTaskview, LeavesTheMachineRunningAfterAnEarlierGdbSession) {
    std::string Fixture;
    if (std::string Why = MissingForQemuGdb("cm3-v11-states", &Fixture); !Why.empty())
        FR_MISSING(Why);
    const std::string Elf = (fs::path(Fixture) / "firmware.elf").string();
    QmpBoard Board("");
    ASSERT_EQ(Board.Start("mps2-an385", Elf, [&] { return AwaitStub(*Board.Machine); }), "");
    const std::string Address = Board.Machine->StubAddress();
    const fs::path& Qmp = Board.Qmp;
    ASSERT_FALSE(QemuStatus(Qmp.string()).empty()) << ReadText(Board.Log);

    // An engineer's session first: to the point where every task exists, then detach. GDB asks
    // for multiprocess mode, which QEMU's stub keeps for every later client.
    ToolRun Gdb =
        RunProgram({"gdb-multiarch", "-batch", "-nx", "-ex", "target remote " + Address, "-ex",
                    "break snapshot_here", "-ex", "continue", "-ex", "delete", "-ex", "detach", Elf},
                   60000);
    ASSERT_EQ(Gdb.Status, 0) << Gdb.Out << Gdb.Err;
    ASSERT_NE(Gdb.Out.find("snapshot_here"), std::string::npos) << Gdb.Out;
    ASSERT_EQ(AwaitStatus(Qmp.string(), "running"), "running");

    ToolRun Look = LookUntilSettled({TASKVIEW_EXE, "--gdb", Address, Elf, "--json"});
    EXPECT_EQ(Look.Status, 0) << Look.Err;
    EXPECT_EQ(Look.Err, "");
    EXPECT_EQ(AwaitStatus(Qmp.string(), "running"), "running") << "after taskview --gdb: " << Look.Err;
    nlohmann::json View = nlohmann::json::parse(Look.Out, nullptr, false);
    ASSERT_FALSE(View.is_discarded()) << Look.Out;
    EXPECT_GE(View["tasks"].size(), 10u);
    // The running task's registers are the CPU's, mapped by QEMU's own target description: its PC
    // is in the firmware's code and its stack pointer within the task's stack.
    size_t Running = 0;
    for (const nlohmann::json& Task : View["tasks"]) {
        if (!Task["running"].get<bool>())
            continue;
        ++Running;
        EXPECT_EQ(Task["registers_from"], "cpu") << Task.dump();
        ASSERT_TRUE(Task["registers"].is_object()) << Task.dump();
        EXPECT_TRUE(Task["registers"].contains("XPSR")) << Task.dump();
        ASSERT_TRUE(Task["pc_location"].is_object()) << Task.dump();
        EXPECT_TRUE(Task["pc_location"]["function"].is_string()) << Task.dump();
        // In thread mode (no exception number in XPSR) SP is the task's own stack pointer; in a
        // handler it is the main stack's.
        const nlohmann::json& Stack = Task["insight"]["stack"];
        uint32_t Sp = Task["registers"]["SP"], Xpsr = Task["registers"]["XPSR"];
        if ((Xpsr & 0x1FF) == 0) {
            EXPECT_GE(Sp, Stack["start"].get<uint32_t>()) << Task.dump();
            EXPECT_LE(Sp, Stack["end"].get<uint32_t>()) << Task.dump();
        }
    }
    EXPECT_EQ(Running, 1u);

    ExpectWatchLeavesItRunning(Address, Elf, Qmp);
}

// A two-core firmware running in QEMU (mps2-an521, each core a process of its own): taskview --gdb
// halts it, gives each core's running task that core's registers, and leaves both cores running,
// after one look and after --watch ended with Ctrl-C.
TEST(QemuTaskview, OnTwoCoresEachRunningTaskHasItsOwnCoresRegisters) {
    if (std::string Why = MissingProgram({"qemu-system-arm", "timeout"}); !Why.empty())
        FR_MISSING(Why);
    std::vector<fs::path> Dirs;
    for (const std::string& Root : fixtures::MulticoreRoots())
        for (const fs::path& Dir : fixtures::ListFixturesIn(Root, {"firmware.elf", "notes.txt"}))
            Dirs.push_back(Dir);
    if (Dirs.empty())
        FR_MISSING("no multicore fixture");
    const std::string Elf = (Dirs.front() / "firmware.elf").string();
    QmpBoard Board("smp-");
    const std::string Started =
        Board.Start(FixtureBoard(ReadText(Dirs.front() / "notes.txt")), Elf, [&]() -> std::string {
            if (!Board.Machine->Started())
                return "QEMU did not start (" + Board.Machine->Describe() + ")";
            return AwaitStatus(Board.Qmp.string(), "prelaunch") == "prelaunch" ? "" : "not in prelaunch";
        });
    ASSERT_EQ(Started, "");
    const std::string Address = Board.Machine->StubAddress();
    const fs::path& Qmp = Board.Qmp;

    // Both cores let run from reset: every core's process attached, then detached.
    {
        refhost::GdbSessionOptions Options;
        Options.Cores = 2;
        std::string Error;
        // QEMU's machine protocol may answer a moment before its GDB stub listens.
        std::unique_ptr<refhost::GdbSession> Start;
        const std::string Waited = AwaitStub(*Board.Machine, [&] {
            Start = refhost::GdbSession::Open(Address, Options, &Error);
            return Start != nullptr;
        });
        ASSERT_EQ(Waited, "") << Error << "\n" << ReadText(Board.Log);
        ASSERT_EQ(Start->Remote().CoreThreads().size(), 2u);
        Start->ResumeOnClose();
        ASSERT_TRUE(Start->Close(&Error)) << Error;
    }
    ASSERT_EQ(AwaitStatus(Qmp.string(), "running"), "running");

    // In thread mode a running task's SP is its own stack pointer, on its own core; in a handler,
    // or before the first task starts, it is the core's main stack.
    auto OnOwnStack = [](const nlohmann::json& Task) {
        const nlohmann::json& Stack = Task["insight"]["stack"];
        const nlohmann::json& R = Task["registers"];
        return R.contains("SP") && R.contains("XPSR") && (R["XPSR"].get<uint32_t>() & 0x1FF) == 0 &&
               R["SP"] >= Stack["start"] && R["SP"] <= Stack["end"];
    };
    // Looks until each core runs a task in thread mode (the scheduler starts within moments).
    nlohmann::json Running;
    std::string Err;
    for (int Attempt = 0; Attempt < 50; ++Attempt) {
        ToolRun Look = RunProgram({TASKVIEW_EXE, "--gdb", Address, Elf, "--json"}, 30000);
        ASSERT_EQ(Look.Status, 0) << Look.Err;
        Err = Look.Err;
        nlohmann::json View = nlohmann::json::parse(Look.Out, nullptr, false);
        ASSERT_FALSE(View.is_discarded()) << Look.Out;
        Running = nlohmann::json::array();
        for (const nlohmann::json& Task : View["tasks"])
            if (Task["running"].get<bool>())
                Running.push_back(Task);
        if (Running.size() == 2 && OnOwnStack(Running[0]) && OnOwnStack(Running[1]))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(Running.size(), 2u) << Err;
    std::set<int> Cores;
    for (const nlohmann::json& Task : Running) {
        Cores.insert(Task["insight"]["core"].get<int>());
        EXPECT_EQ(Task["registers_from"], "cpu") << Task.dump();
        EXPECT_TRUE(OnOwnStack(Task)) << Task.dump();
    }
    EXPECT_EQ(Cores, (std::set<int>{0, 1}));
    EXPECT_EQ(AwaitStatus(Qmp.string(), "running"), "running") << "after taskview --gdb";

    ExpectWatchLeavesItRunning(Address, Elf, Qmp);
}

// The genuine kernel with 140 more tasks, created by GDB through the kernel's own xTaskCreate at
// snapshot_here: 121 of them lie in one ready list, which the plug-in does not walk. taskview's
// own walk reads every task the kernel counts (uxCurrentNumberOfTasks), so the memory is taken as
// whole and every created task is there, marked as past the plug-in's bound.
TEST(QemuTaskview, EveryTaskTheKernelCountsIsReadPastThePluginsBound) {
    std::string Fixture;
    if (std::string Why = MissingForQemuGdb("cm3-v11-states", &Fixture); !Why.empty())
        FR_MISSING(Why);
    const std::string Elf = (fs::path(Fixture) / "firmware.elf").string();
    const fs::path Log = Scratch("past-bound-qemu.log"), Script = Scratch("past-bound-setup.gdb");
    const uint16_t Port = FreePort();
    Qemu Machine("mps2-an385", Elf, Port, Log.string());
    ASSERT_EQ(AwaitStub(Machine), "") << ReadText(Log);
    const std::string Address = Machine.StubAddress();
    // Names "Extaa" to "Extfj" in spare RAM of the board; the last 20 at priority 3, the rest at 1.
    std::ofstream(Script)
        << "target remote " << Address
        << "\nbreak snapshot_here\ncontinue\ndelete\n"
           "set var *(char(*)[6])0x20300000 = \"Extra\"\nset $i = 0\nwhile $i < 140\n"
           "  set var *(char*)0x20300003 = 'a' + ($i / 26)\n"
           "  set var *(char*)0x20300004 = 'a' + ($i % 26)\n"
           "  call (long)xTaskCreate(prvIdleTask, (char*)0x20300000, 32, 0, $i < 120 ? 1 : 3, 0)\n"
           "  set $i = $i + 1\nend\n"
           "printf \"tasks %d\\n\", uxCurrentNumberOfTasks\ndisconnect\n";
    const ToolRun Setup = RunProgram({"gdb-multiarch", "-batch", "-nx", "-x", Script.string(), Elf}, 60000);
    fs::remove(Script);
    const size_t At = Setup.Out.find("tasks ");
    ASSERT_NE(At, std::string::npos) << Setup.Out << Setup.Err << ReadText(Log);
    const size_t Counted = std::stoul(Setup.Out.substr(At + 6));
    ASSERT_EQ(Counted, 158u) << Setup.Out;

    ToolRun Look =
        RunProgram({TASKVIEW_EXE, "--gdb", Address, Elf, "--json", "--check", "--keep-halted"}, 60000);
    ASSERT_FALSE(Look.Out.empty()) << Look.Err;
    const nlohmann::json J = nlohmann::json::parse(Look.Out);
    EXPECT_TRUE(J["warnings"].empty()) << J["warnings"].dump();
    const size_t AwaitingDeletion = J["insight"]["waiting_termination"].size();
    EXPECT_EQ(J["tasks"].size() + AwaitingDeletion, Counted);
    EXPECT_EQ(J["check"]["tasks"], J["tasks"].size());
    std::set<std::string> Created;
    size_t Past = 0;
    for (const nlohmann::json& T : J["tasks"]) {
        const std::string Name = T["name"];
        if (Name.rfind("Ext", 0) == 0)
            Created.insert(Name);
        if (T.contains("in_plugin_view")) {
            ++Past;
            EXPECT_EQ(T["insight"]["kernel_state"], "Ready") << Name;
        }
    }
    EXPECT_EQ(Created.size(), 140u);
    EXPECT_EQ(Past, 121u) << "the ready list of priority 1: 120 created tasks and one of the firmware's";
}
