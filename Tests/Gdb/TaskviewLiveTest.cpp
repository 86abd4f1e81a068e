// taskview --gdb as a user runs it, against the fake server serving a fixture's saved memory with
// the fixture's firmware.elf for symbols: the same output as from the saved target, and a clear
// error (or a partial table) in bounded time for every fault of the server.
#include "FakeGdbServer.h"
#include "PortSupport.h"
#include "RunSupport.h"

#include "Host/Target/Target.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using gdbtest::FakeBehaviour;
using gdbtest::FakeGdbServer;
using gdbtest::ReadText;
using gdbtest::ToolRun;
namespace fs = std::filesystem;

namespace {

// Runs taskview with NO_COLOR set, killing it after LimitMs. Sends it SIGINT (Ctrl-C) once
// InterruptWhen, asked while it runs, says so.
ToolRun RunTaskview(const std::vector<std::string>& Arguments, int LimitMs = 20000,
                    const std::function<bool()>& InterruptWhen = {}) {
    std::vector<std::string> Args = {TASKVIEW_EXE};
    Args.insert(Args.end(), Arguments.begin(), Arguments.end());
    std::function<bool(const std::string&)> When;
    if (InterruptWhen)
        When = [&](const std::string&) { return InterruptWhen(); };
    return gdbtest::RunProgram(Args, LimitMs, When);
}

// taskview's text without the line naming the target (a saved target's name, an ELF's file name).
std::string WithoutTargetLine(const std::string& Text) {
    std::stringstream In(Text);
    std::string Line, Out;
    while (std::getline(In, Line))
        if (Line.rfind("Target:", 0) != 0)
            Out += Line + "\n";
    return Out;
}

// The text without the running task's register block (its heading line up to the blank line after
// it), and that block into *Block.
std::string WithoutRunningBlock(const std::string& Text, std::string* Block) {
    std::stringstream In(Text);
    std::string Line, Out;
    bool Inside = false;
    Block->clear();
    while (std::getline(In, Line)) {
        if (Line.find(" (ID 0x") != std::string::npos && Line.find(", running") != std::string::npos)
            Inside = true;
        else if (Line.empty())
            Inside = false;
        (Inside ? *Block : Out) += Line + "\n";
    }
    return Out;
}

class TaskviewLive : public ::testing::Test {
  protected:
    void SetUp() override {
        Dir = refhost::FixturePath("cm3-v11-states");
        if (!fs::exists(Dir / "firmware.elf"))
            FR_MISSING("no fixture " << Dir);
        std::string Error;
        std::optional<refhost::TargetModel> T = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(T) << Error;
        Saved = *T;
        Elf = (Dir / "firmware.elf").string();
    }
    fs::path Dir;
    std::string Elf;
    refhost::TargetModel Saved;
};

} // namespace

TEST_F(TaskviewLive, ShowsWhatTheSavedTargetShows) {
    ToolRun Want = RunTaskview({Dir.string()});
    ASSERT_EQ(Want.Status, 0) << Want.Err;
    for (const char* Format : {"text", "json"}) {
        FakeGdbServer Server(Saved);
        std::vector<std::string> Args = {"--gdb", Server.Address(), Elf};
        if (std::string(Format) == "json")
            Args.push_back("--json");
        ToolRun Got = RunTaskview(Args);
        ASSERT_EQ(Got.Status, 0) << Got.Err;
        EXPECT_EQ(Got.Err, "");
        if (std::string(Format) == "text") {
            // The ELF's line tables add where each saved PC is; the rest is the saved target's but
            // the running task's registers: live they are the CPU's (the fake server's g reply),
            // saved they were not recorded.
            EXPECT_NE(Got.Out.find("PC    0x00003BD4  vRegTaskA main_states.c:135\n"), std::string::npos);
            const std::regex PcLocation("(PC    0x[0-9A-F]{8})  [^\n]*");
            std::string LiveBlock, SavedBlock;
            EXPECT_EQ(WithoutRunningBlock(std::regex_replace(WithoutTargetLine(Got.Out), PcLocation, "$1"),
                                          &LiveBlock),
                      WithoutRunningBlock(WithoutTargetLine(Want.Out), &SavedBlock));
            EXPECT_NE(LiveBlock.find("running: the CPU's registers)\n    R0    0x00001000"),
                      std::string::npos)
                << LiveBlock;
            EXPECT_NE(SavedBlock.find("registers not saved"), std::string::npos) << SavedBlock;
        } else {
            EXPECT_NE(Got.Out.find("\"RegA\""), std::string::npos) << Got.Out.substr(0, 400);
        }
        // Found halted, left halted: no detach.
        EXPECT_EQ(Server.CountPackets('D'), 0u);
    }
}

TEST_F(TaskviewLive, RunningTaskHasTheCpuRegistersAndSaveKeepsThem) {
    // With the server's description the status register too; without one only r0-pc, which
    // every layout of a g reply begins with.
    std::string Core = "<target><feature name=\"org.gnu.gdb.arm.m-profile\">";
    for (const char* Name :
         {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"})
        Core += "<reg name=\"" + std::string(Name) + "\" bitsize=\"32\"/>";
    Core += "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/></feature></target>";
    for (bool Described : {true, false}) {
        SCOPED_TRACE(Described ? "described" : "not described");
        FakeBehaviour B;
        if (Described)
            B.Description = {{"target.xml", Core}};
        FakeGdbServer Server(Saved, B);
        fs::path SaveDir = fs::temp_directory_path() / ("fr-taskview-live-save-" + std::to_string(getpid()));
        fs::remove_all(SaveDir);
        ToolRun Got = RunTaskview({"--gdb", Server.Address(), Elf, "--json", "--save", SaveDir.string()});
        ASSERT_EQ(Got.Status, 0) << Got.Err;
        nlohmann::json View = nlohmann::json::parse(Got.Out);
        size_t Running = 0;
        for (const nlohmann::json& Task : View["tasks"]) {
            if (!Task["running"].get<bool>()) {
                EXPECT_EQ(Task["registers_from"], "saved context") << Task["name"];
                continue;
            }
            ++Running;
            EXPECT_EQ(Task["registers_from"], "cpu");
            EXPECT_EQ(Task["registers"]["R0"], 0x1000);
            EXPECT_EQ(Task["registers"]["PC"], 0x100F);
            EXPECT_EQ(Task["registers"].contains("XPSR"), Described);
            if (Described) {
                EXPECT_EQ(Task["registers"]["XPSR"], 0x1010);
            }
        }
        EXPECT_EQ(Running, 1u);

        // The saved look shows the same again, the registers now as saved with the target.
        nlohmann::json Record = nlohmann::json::parse(ReadText(SaveDir / "target.json"));
        EXPECT_EQ(Record["registers"]["PC"], 0x100F);
        ToolRun Again = RunTaskview({SaveDir.string(), "--json"});
        ASSERT_EQ(Again.Status, 0) << Again.Err;
        nlohmann::json Reloaded = nlohmann::json::parse(Again.Out);
        ASSERT_EQ(Reloaded["tasks"].size(), View["tasks"].size());
        for (size_t I = 0; I < View["tasks"].size(); ++I) {
            nlohmann::json Live = View["tasks"][I], Kept = Reloaded["tasks"][I];
            Live.erase("pc_location"); // from the ELF's line tables, which a saved target does not keep
            if (Live["registers_from"] == "cpu") {
                EXPECT_EQ(Kept["registers_from"], "saved target");
                Live.erase("registers_from");
                Kept.erase("registers_from");
            }
            EXPECT_EQ(Kept, Live) << I;
        }
        fs::remove_all(SaveDir);
    }
}

// A two-core kernel: each core's running task has its own core's registers where the server gives
// each core a thread (a process of its own, as QEMU's two-cluster boards do), core 1's are not read
// where it does not; --save keeps each core's, and the saved look shows them again.
TEST(TaskviewLiveMulticore, EachRunningTaskHasItsOwnCoresRegistersAndSaveKeepsThem) {
    const std::vector<fs::path> Dirs = fixtures::ScanFixtures({"firmware.elf"}, fixtures::MulticoreRoots());
    if (Dirs.empty())
        FR_MISSING("no multicore fixture");
    const fs::path Dir = Dirs.front();
    std::string Error;
    std::optional<refhost::TargetModel> Saved = refhost::LoadSavedTarget(Dir.string(), &Error);
    ASSERT_TRUE(Saved) << Error;
    const nlohmann::json Truth = nlohmann::json::parse(ReadText(Dir / "truth.json"));
    for (uint32_t Processes : {2u, 1u}) {
        SCOPED_TRACE(std::to_string(Processes) + " processes");
        FakeBehaviour B;
        B.Processes = Processes;
        FakeGdbServer Server(*Saved, B);
        fs::path SaveDir = fs::temp_directory_path() / ("fr-taskview-live-smp-" + std::to_string(getpid()));
        fs::remove_all(SaveDir);
        ToolRun Got = RunTaskview({"--gdb", Server.Address(), (Dir / "firmware.elf").string(), "--json",
                                   "--save", SaveDir.string()});
        ASSERT_EQ(Got.Status, 0) << Got.Err;
        const nlohmann::json View = nlohmann::json::parse(Got.Out);
        ToolRun Again = RunTaskview({SaveDir.string(), "--json"});
        ASSERT_EQ(Again.Status, 0) << Again.Err;
        const nlohmann::json Reloaded = nlohmann::json::parse(Again.Out);
        const nlohmann::json Record = nlohmann::json::parse(ReadText(SaveDir / "target.json"));
        fs::remove_all(SaveDir);
        ASSERT_TRUE(Record["registers"].is_array()) << Record["registers"];
        ASSERT_EQ(Record["registers"].size(), Truth["number_of_cores"].get<size_t>());
        size_t Running = 0;
        for (size_t I = 0; I < View["tasks"].size(); ++I) {
            const nlohmann::json& Task = View["tasks"][I];
            if (!Task["running"].get<bool>())
                continue;
            ++Running;
            const int Core = Task["insight"]["core"];
            SCOPED_TRACE(Task["name"].get<std::string>() + " on core " + std::to_string(Core));
            const bool Read = Core == 0 || Processes > 1;
            EXPECT_EQ(Task["registers_from"], Read ? "cpu" : "not read");
            EXPECT_EQ(Reloaded["tasks"][I]["registers_from"], Read ? "saved target" : "not saved");
            if (Read) {
                EXPECT_EQ(Task["registers"]["R0"], 0x1000 + 0x100 * Core); // the fake's r0 of that core
                EXPECT_EQ(Reloaded["tasks"][I]["registers"], Task["registers"]);
                EXPECT_EQ(Record["registers"][Core]["R0"], 0x1000 + 0x100 * Core);
                // The same in text, by --regs.
                ToolRun Text = RunTaskview(
                    {"--gdb", Server.Address(), (Dir / "firmware.elf").string(), "--regs", Task["name"]});
                ASSERT_EQ(Text.Status, 0) << Text.Err;
                char R0[32];
                std::snprintf(R0, sizeof R0, "R0    0x%08X ", 0x1000 + 0x100 * Core);
                EXPECT_NE(Text.Out.find(R0), std::string::npos) << Text.Out;
            }
        }
        EXPECT_EQ(Running, Truth["number_of_cores"].get<size_t>());
        EXPECT_EQ(Server.CountPackets('D'), 0u) << "found halted, left halted";
    }
}

TEST_F(TaskviewLive, ServerFaultsEndInAClearErrorOrAPartialTable) {
    auto [ReadyLists, ReadyListsSize] = Saved.Variables["pxReadyTasksLists"];
    struct Case {
        const char* What;
        FakeBehaviour Behaviour;
        int Status;
        const char* Message; // in the error output; null: none expected
    };
    FakeBehaviour Closes, Garbage, Slow, Unreadable, Ssh;
    Closes.CloseAtRead = 10; // a refresh through the cache costs about 25 reads
    Garbage.GarbageAtRead = 10;
    Slow.DelayMs = 8000; // beyond taskview's timeout of 3 s
    Unreadable.ErrorFrom = ReadyLists;
    Unreadable.ErrorTo = ReadyLists + ReadyListsSize;
    Ssh.Banner = "SSH-2.0-OpenSSH_9.2\r\n";
    const Case Cases[] = {
        {"closed mid-refresh", Closes, 1, "connection closed by 127.0.0.1:"},
        {"garbage", Garbage, 1, "outside the GDB remote protocol"},
        {"slow", Slow, 1, "no answer from 127.0.0.1:"},
        {"E01 for the ready lists", Unreadable, 0, nullptr},
        {"another protocol", Ssh, 1, "does not speak the GDB remote protocol"},
    };
    for (const Case& C : Cases) {
        FakeGdbServer Server(Saved, C.Behaviour);
        ToolRun Got = RunTaskview({"--gdb", Server.Address(), Elf});
        EXPECT_EQ(Got.Status, C.Status) << C.What << "\n" << Got.Err;
        EXPECT_LT(Got.Ms, 10000) << C.What;
        if (C.Message) {
            EXPECT_NE(Got.Err.find(C.Message), std::string::npos) << C.What << ": " << Got.Err;
            EXPECT_EQ(std::count(Got.Err.begin(), Got.Err.end(), '\n'), 1) << C.What << ": " << Got.Err;
        } else {
            // The ready tasks cannot be read; the delayed and suspended ones still show, with a
            // warning that says what is missing.
            char Where[16];
            std::snprintf(Where, sizeof Where, "0x%08X", ReadyLists);
            EXPECT_EQ(Got.Err, "taskview: warning: the GDB server cannot read pxReadyTasksLists at " +
                                   std::string(Where) + "; is the ELF file the program the target runs?\n")
                << C.What;
            EXPECT_EQ(Got.Out.find("RegA"), std::string::npos) << C.What;
            EXPECT_NE(Got.Out.find("SemTake"), std::string::npos) << C.What;
        }
    }

    // Nobody listening.
    ToolRun Refused = RunTaskview({"--gdb", "127.0.0.1:" + std::to_string(gdbtest::FreePort()), Elf});
    EXPECT_EQ(Refused.Status, 1);
    EXPECT_NE(Refused.Err.find("connection refused"), std::string::npos) << Refused.Err;
}

// A kernel that counts one task more than its lists hold: a live target caught while the kernel
// moved a task between lists (the tick waking a delayed task) says so and to look again, where a
// saved target's memory is not whole.
TEST_F(TaskviewLive, ACountTheListsMissIsAMoveOnALiveTarget) {
    const uint32_t Count = Saved.Variables.at("uxCurrentNumberOfTasks").Addr;
    ASSERT_TRUE(Saved.Write32(Count, Saved.Read32(Count) + 1));
    const std::string Counted =
        "taskview: warning: the kernel counts 19 tasks (uxCurrentNumberOfTasks) but its "
        "lists hold 18 (17 shown, 1 awaiting deletion)";
    FakeGdbServer Server(Saved, {});
    ToolRun Live = RunTaskview({"--gdb", Server.Address(), Elf});
    EXPECT_EQ(Live.Status, 0) << Live.Err;
    EXPECT_EQ(Live.Err, Counted + "; the target may have stopped while the kernel was moving a task between "
                                  "lists (look again), or the ELF file is not the program it runs\n");

    const fs::path Copy = fs::temp_directory_path() / ("taskview-live-count-" + std::to_string(getpid()));
    std::string Error;
    ASSERT_TRUE(refhost::SaveTarget(Saved, Copy.string(), &Error)) << Error;
    ToolRun Kept = RunTaskview({Copy.string()});
    fs::remove_all(Copy);
    EXPECT_EQ(Kept.Status, 0) << Kept.Err;
    EXPECT_EQ(Kept.Err, Counted + "; is the saved target whole?\n");
}

// A --regs that names no task is the user's mistake (exit status 2), live as on a saved target;
// the target is still left as it was found.
TEST_F(TaskviewLive, RegsOfNoSuchTaskIsAUsageError) {
    FakeGdbServer Server(Saved);
    ToolRun Got = RunTaskview({"--gdb", Server.Address(), Elf, "--regs", "NoSuchTask"});
    EXPECT_EQ(Got.Status, 2) << Got.Err;
    EXPECT_EQ(Got.Err, "taskview: --regs NoSuchTask: no task of that name or ID\n");
    EXPECT_EQ(Server.CountPackets('D'), 0u);
}

TEST_F(TaskviewLive, WatchHaltsTheTargetAgainUntilInterruptedThenLetsItRun) {
    FakeGdbServer Server(Saved);
    ToolRun Got = RunTaskview({"--gdb", Server.Address(), Elf, "--watch", "0.1"}, 20000,
                              [&] { return Server.CountPackets('\x03') >= 3; });
    EXPECT_EQ(Got.Status, 0) << Got.Err;
    size_t Tables = 0;
    for (size_t At = Got.Out.find("\nTasks: "); At != std::string::npos;
         At = Got.Out.find("\nTasks: ", At + 1))
        ++Tables;
    EXPECT_GE(Tables, 3u);
    EXPECT_EQ(Got.Out.find("\x1b[2J"), std::string::npos); // not a terminal: no clearing
    EXPECT_EQ(Server.CountPackets('D'), 1u);               // runs on after the watch
    // Every look under its numbered, timed separator, the table alone: registers need --regs.
    std::istringstream Lines(Got.Out);
    std::string Line;
    unsigned Looks = 0;
    while (std::getline(Lines, Line))
        if (Line.rfind("==== look ", 0) == 0) {
            ++Looks;
            EXPECT_EQ(Line.rfind("==== look " + std::to_string(Looks) + " at 20", 0), 0u) << Line;
            EXPECT_EQ(Line.substr(Line.size() - 6), "Z ====") << Line;
        }
    EXPECT_EQ(Looks, Tables);
    EXPECT_EQ(Got.Out.find("Saved registers"), std::string::npos);

    FakeGdbServer Again(Saved);
    ToolRun One = RunTaskview({"--gdb", Again.Address(), Elf, "--watch", "0.1", "--regs", "RegA"}, 20000,
                              [&] { return Again.CountPackets('\x03') >= 2; });
    EXPECT_EQ(One.Status, 0) << One.Err;
    EXPECT_NE(One.Out.find("\nRegA (ID "), std::string::npos) << One.Out.substr(0, 400);
    EXPECT_NE(One.Out.find("\nTasks: "), std::string::npos);

    // --json: one document a look, each with its number and time, and nothing between them.
    FakeGdbServer Third(Saved);
    ToolRun Json = RunTaskview({"--gdb", Third.Address(), Elf, "--watch", "0.1", "--json"}, 20000,
                               [&] { return Third.CountPackets('\x03') >= 2; });
    EXPECT_EQ(Json.Status, 0) << Json.Err;
    EXPECT_EQ(Json.Out.rfind("{", 0), 0u);
    EXPECT_EQ(Json.Out.find("===="), std::string::npos);
    EXPECT_NE(Json.Out.find("\"look\": {\n    \"number\": 2,\n    \"time\": \"20"), std::string::npos)
        << Json.Out.substr(Json.Out.size() > 300 ? Json.Out.size() - 300 : 0);
}
