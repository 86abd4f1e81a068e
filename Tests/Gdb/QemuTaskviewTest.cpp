// taskview --gdb on a firmware running in QEMU after a GDB session of its own on the same QEMU:
// whatever the earlier client left set in QEMU's stub, taskview leaves the machine running, after
// one look and after --watch ended with Ctrl-C. QEMU's own machine protocol says whether it runs.
//
// Skipped when qemu-system-arm or gdb-multiarch is not installed.
#include "RunSupport.h"

#include "Host/Target/Target.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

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

} // namespace

TEST(QemuTaskview, LeavesTheMachineRunningAfterAnEarlierGdbSession) {
    std::string Fixture;
    if (std::string Why = MissingForQemuGdb("cm3-v11-states", &Fixture); !Why.empty())
        FR_MISSING(Why);
    const fs::path Dir = Fixture;
    const std::string Elf = (Dir / "firmware.elf").string();
    const std::string Tag = std::to_string(getpid());
    const fs::path Log = fs::temp_directory_path() / ("fr-qemu-taskview-" + Tag + ".log");
    const fs::path Qmp = fs::temp_directory_path() / ("fr-qemu-taskview-" + Tag + ".qmp");

    // The port may be taken between the probe and QEMU's bind: try a few.
    std::unique_ptr<Qemu> Machine;
    std::string Address;
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
        uint16_t Port = FreePort();
        Machine.reset();
        fs::remove(Qmp);
        Machine = std::make_unique<Qemu>("mps2-an385", Elf, Port, Log.string(), Qmp.string());
        ASSERT_TRUE(Machine->Started());
        Address = "127.0.0.1:" + std::to_string(Port);
        if (AwaitStatus(Qmp.string(), "prelaunch") == "prelaunch" || QemuStatus(Qmp.string()) == "paused")
            break;
    }
    ASSERT_FALSE(QemuStatus(Qmp.string()).empty()) << ReadText(Log);

    // An engineer's session first: to the point where every task exists, then detach. GDB asks
    // for multiprocess mode, which QEMU's stub keeps for every later client.
    ToolRun Gdb =
        RunProgram({"gdb-multiarch", "-batch", "-nx", "-ex", "target remote " + Address, "-ex",
                    "break snapshot_here", "-ex", "continue", "-ex", "delete", "-ex", "detach", Elf},
                   60000);
    ASSERT_EQ(Gdb.Status, 0) << Gdb.Out << Gdb.Err;
    ASSERT_NE(Gdb.Out.find("snapshot_here"), std::string::npos) << Gdb.Out;
    ASSERT_EQ(AwaitStatus(Qmp.string(), "running"), "running");

    ToolRun Look = RunProgram({TASKVIEW_EXE, "--gdb", Address, Elf, "--json"}, 30000);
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

    ToolRun Watch = RunProgram({TASKVIEW_EXE, "--gdb", Address, Elf, "--watch", "0.2"}, 30000,
                               [](const std::string& Out) { return CountOf(Out, "\nTasks: ") >= 2; });
    EXPECT_EQ(Watch.Status, 0) << Watch.Err;
    EXPECT_EQ(Watch.Err, "");
    EXPECT_GE(CountOf(Watch.Out, "\nTasks: "), 2u);
    EXPECT_EQ(AwaitStatus(Qmp.string(), "running"), "running") << "after --watch and Ctrl-C: " << Watch.Err;

    Machine.reset();
    std::error_code Ignored;
    fs::remove(Log, Ignored);
    fs::remove(Qmp, Ignored);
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
    ASSERT_TRUE(Machine.Started());
    const std::string Address = "127.0.0.1:" + std::to_string(Port);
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
    ToolRun Setup;
    for (int Attempt = 0; Attempt < 50 && Setup.Out.find("tasks ") == std::string::npos; ++Attempt) {
        Setup = RunProgram({"gdb-multiarch", "-batch", "-nx", "-x", Script.string(), Elf}, 60000);
        if (Setup.Out.find("tasks ") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // QEMU still opening its port
    }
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
