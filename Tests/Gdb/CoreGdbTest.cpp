// ELF core files against the real tools: cores written by gdb-multiarch's gcore (from QEMU running
// the fixture's firmware to the breakpoint where the fixture was saved, and through taskview
// --serve) read as the target they were taken of, and cores written by taskview --save-core load
// in gdb-multiarch with a thread per task: the task's ID as its LWP number, the registers the
// kernel's own account gives, and call stacks that reach each blocked task's function.
//
// Every program runs with a time limit. Without gdb-multiarch or qemu-system-arm, or without a
// fixture, the tests fail under CI and are skipped elsewhere (Tests/Prerequisite.h).
#include "RunSupport.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"

#include "Host/Target/Target.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace gdbtest;
using nlohmann::json;

constexpr int LimitMs = 60000; // one program; each takes a second or less

#define REQUIRE_PROGRAMS(...)                                                                                \
    do {                                                                                                     \
        for (const char* Program : {__VA_ARGS__})                                                            \
            if (!HaveProgram(Program))                                                                       \
                FR_MISSING(Program << " is not installed");                                                  \
    } while (0)

fs::path ScratchFile(const std::string& Name) {
    return fs::temp_directory_path() / ("fr-core-" + std::to_string(getpid()) + "-" + Name);
}

// The ID taskview gives a task: its uxTCBNumber where the build has one, else its TCB's address.
uint32_t TaskId(const json& Task) {
    return Task["tcb_number"].is_number() ? Task["tcb_number"].get<uint32_t>() : Task["tcb"].get<uint32_t>();
}

ToolRun Taskview(std::vector<std::string> Args) {
    Args.insert(Args.begin(), TASKVIEW_EXE);
    return RunProgram(Args, LimitMs);
}

// gdb-multiarch on the program and a core (or a remote target, through Commands): the threads as
// dump-core-threads prints them after Commands, null when it printed none.
json GdbThreads(const fs::path& Elf, const std::vector<std::string>& Load,
                const std::vector<std::string>& Commands, std::string* Output) {
    std::vector<std::string> Args = {
        "gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off", "-ex", "source " CORE_DUMP_SCRIPT,
        Elf.string()};
    Args.insert(Args.end(), Load.begin(), Load.end());
    for (const std::string& C : Commands)
        Args.insert(Args.end(), {"-ex", C});
    ToolRun Run = RunProgram(Args, LimitMs);
    *Output = Run.Out + Run.Err;
    std::istringstream Lines(Run.Out);
    for (std::string Line; std::getline(Lines, Line);)
        if (Line.rfind("CORE-JSON ", 0) == 0)
            return json::parse(Line.substr(10));
    return nullptr;
}

const json* ThreadOf(const json& Threads, uint32_t Id) {
    for (const json& T : Threads)
        if (T["lwp"] == Id)
            return &T;
    return nullptr;
}

// The port starts every task with prvTaskExitError as its return address: the task function's frame
// is the one whose caller is at that address.
bool ReachesTaskFunction(const json& Frames, uint32_t TaskExit) {
    for (size_t I = 0; I + 1 < Frames.size(); ++I)
        if (Frames[I]["function"].is_string() && Frames[I + 1]["pc"] == TaskExit)
            return true;
    return false;
}

// A task's registers as GDB shows them (lower-case names) against the kernel's own account.
void CheckRegisters(const json& Got, const json& Want) {
    for (int N = 0; N <= 12; ++N)
        EXPECT_EQ(Got["r" + std::to_string(N)], Want["R" + std::to_string(N)]) << "r" << N;
    if (Want.contains("LR")) {
        EXPECT_EQ(Got["lr"], Want["LR"]);
    }
    EXPECT_EQ(Got["sp"], Want["SP"]);
    ASSERT_TRUE(Got["pc"].is_number());
    EXPECT_GE(Got["pc"].get<uint32_t>(), Want["PC_range"][0].get<uint32_t>());
    EXPECT_LE(Got["pc"].get<uint32_t>(), Want["PC_range"][1].get<uint32_t>());
    for (int N = 0; N < 32; ++N)
        if (Want.contains("S" + std::to_string(N))) {
            EXPECT_EQ(Got["s" + std::to_string(N)], Want["S" + std::to_string(N)]) << "s" << N;
        }
}

// What GDB shows of a core of every task against the fixture's truth: one thread per task with the
// task's ID, a running task first (GDB's current thread), the register tasks' registers, and the
// blocked tasks' stacks down to their functions.
// A multicore kernel's task running on a core whose registers the saved target (Target, its
// target.json) does not hold has none to check: the truth's are that core's live ones.
void CheckCoreThreads(const json& Threads, const json& Truth, uint32_t TaskExit, const json& Target) {
    const size_t SavedCores = !Target.contains("registers")    ? 0
                              : Target["registers"].is_array() ? Target["registers"].size()
                                                               : 1;
    std::set<uint32_t> Want, Got, Running;
    for (const json& Task : Truth["tasks"])
        if (Task["state"] != "Deleted") { // awaiting clean-up: in no list the plug-in walks
            Want.insert(TaskId(Task));
            if (Task["state"] == "Running")
                Running.insert(TaskId(Task));
        }
    for (const json& T : Threads)
        Got.insert(T["lwp"].get<uint32_t>());
    EXPECT_EQ(Got, Want);
    ASSERT_FALSE(Threads.empty());
    EXPECT_TRUE(Threads[0]["current"].get<bool>());
    EXPECT_TRUE(Running.count(Threads[0]["lwp"].get<uint32_t>())) << "the first thread is a running task";
    for (const json& Task : Truth["tasks"]) {
        const json* T = ThreadOf(Threads, TaskId(Task));
        if (T == nullptr || Task["state"] == "Deleted")
            continue;
        SCOPED_TRACE("task " + Task["name"].get<std::string>());
        const bool Unsaved = Task.contains("registers") && Task["registers"].contains("live_on_core") &&
                             Task["registers"]["live_on_core"].get<size_t>() >= SavedCores;
        if (Task.contains("registers") && !Unsaved)
            CheckRegisters((*T)["registers"], Task["registers"]);
        if (Task["state"] == "Blocked" || Task["state"] == "Suspended") {
            const json& Frames = (*T)["frames"];
            ASSERT_FALSE(Frames.empty());
            EXPECT_TRUE(ReachesTaskFunction(Frames, TaskExit))
                << "the backtrace does not reach the task's function: " << Frames.dump();
        }
    }
}

// The fixture as a program with its dumps: the form a core read beside the program compares with.
std::vector<std::string> ElfWithDumps(const fs::path& Dir) {
    std::vector<std::string> Args = {(Dir / "firmware.elf").string()};
    const json Target = json::parse(ReadText(Dir / "target.json"));
    for (const json& Image : Target["memory"]) {
        char Addr[16];
        std::snprintf(Addr, sizeof Addr, "0x%X", Image["addr"].get<unsigned>());
        Args.push_back("--memory=" + std::string(Addr) + ":" +
                       (Dir / Image["file"].get<std::string>()).string());
    }
    return Args;
}

// Task by task, so that a difference names its task.
void ExpectSameTasks(const json& Got, const json& Want) {
    ASSERT_EQ(Got.size(), Want.size());
    for (size_t I = 0; I < Want.size(); ++I) {
        SCOPED_TRACE("task " + Want[I]["name"].get<std::string>());
        EXPECT_EQ(Got[I], Want[I]);
    }
}

json TaskviewJson(std::vector<std::string> Args) {
    Args.push_back("--json");
    ToolRun Run = Taskview(Args);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    return json::parse(Run.Out, nullptr, false);
}

std::vector<std::string> FixtureNames() {
    std::vector<std::string> Names;
    for (const fs::path& Dir :
         fixtures::ListFixtures({"firmware.elf", "truth.json"}, fixtures::RootsWithMulticore()))
        Names.push_back(Dir.filename().string());
    if (Names.empty())
        Names.push_back("none");
    return Names;
}

class CoreGdb : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        REQUIRE_PROGRAMS("gdb-multiarch");
        if (GetParam() == "none")
            FR_MISSING("no fixture with a firmware.elf under " << fixtures::RootsText());
        for (const std::string& Root : fixtures::RootsWithMulticore())
            if (Dir.empty() && fs::exists(fs::path(Root) / GetParam()))
                Dir = fs::path(Root) / GetParam();
        Truth = json::parse(ReadText(Dir / "truth.json"));
        // The return address the port gives every task's function: prvTaskExitError, or on the ARM7
        // ports the link register's initial 0xAAAAAAAA.
        TaskExit =
            json::parse(ReadText(Dir / "target.json"))["functions"].value("prvTaskExitError", 0xAAAAAAAAu);
        Core = ScratchFile(GetParam() + ".core");
    }
    void TearDown() override {
        std::error_code Ec;
        fs::remove(Core, Ec);
    }
    fs::path Dir, Core;
    json Truth;
    uint32_t TaskExit = 0;
};

std::string FixtureCaseName(const ::testing::TestParamInfo<std::string>& Info) {
    std::string Name = Info.param;
    std::replace(Name.begin(), Name.end(), '-', '_');
    return Name;
}

} // namespace

// A saved target written as a core: GDB lists every task by its ID with its registers and stack,
// taskview says which LWP is which task, and the core read beside the program is the same target.
TEST_P(CoreGdb, SaveCoreLoadsInGdbWithATaskPerThread) {
    ToolRun Save = Taskview({Dir.string(), "--save-core", Core.string()});
    ASSERT_EQ(Save.Status, 0) << Save.Err;
    for (const json& Task : Truth["tasks"])
        if (Task["state"] != "Deleted") {
            EXPECT_NE(Save.Err.find("LWP " + std::to_string(TaskId(Task)) + " "), std::string::npos)
                << Task["name"] << " is missing from the map on standard error:\n"
                << Save.Err;
        }

    std::string Output;
    json Threads = GdbThreads(Dir / "firmware.elf", {Core.string()}, {"dump-core-threads"}, &Output);
    ASSERT_TRUE(Threads.is_array()) << Output;
    CheckCoreThreads(Threads, Truth, TaskExit, json::parse(ReadText(Dir / "target.json")));

    // Read back: the same tasks, registers and warnings as the memory it was written from.
    json Direct = TaskviewJson(ElfWithDumps(Dir));
    json Back = TaskviewJson({(Dir / "firmware.elf").string(), Core.string()});
    ExpectSameTasks(Back["tasks"], Direct["tasks"]);
    EXPECT_EQ(Back["warnings"], Direct["warnings"]);

    // The core kept as a saved target is the same target again.
    const fs::path Kept = ScratchFile(GetParam() + "-kept");
    fs::remove_all(Kept);
    ToolRun Keep = Taskview({(Dir / "firmware.elf").string(), Core.string(), "--save", Kept.string()});
    EXPECT_EQ(Keep.Status, 0) << Keep.Err;
    json Again = TaskviewJson({Kept.string()});
    fs::remove_all(Kept);
    ASSERT_EQ(Again["tasks"].size(), Back["tasks"].size());
    for (size_t I = 0; I < Back["tasks"].size(); ++I) {
        EXPECT_EQ(Again["tasks"][I]["registers"], Back["tasks"][I]["registers"]);
        EXPECT_EQ(Again["tasks"][I]["cells"], Back["tasks"][I]["cells"]);
    }
}

// GDB's gcore through taskview --serve writes a note per task (its thread ID the task's): the core
// reads back as the target it was served from.
TEST_P(CoreGdb, GcoreThroughServeReadsBack) {
    std::string Output;
    json Threads = GdbThreads(Dir / "firmware.elf",
                              {"-ex", "target remote | " TASKVIEW_EXE " --serve - " + Dir.string()},
                              {"gcore " + Core.string(), "dump-core-threads"}, &Output);
    ASSERT_TRUE(Threads.is_array()) << Output;
    ASSERT_TRUE(fs::exists(Core)) << Output;
    json Direct = TaskviewJson(ElfWithDumps(Dir));
    json Back = TaskviewJson({(Dir / "firmware.elf").string(), "--core", Core.string()});
    ExpectSameTasks(Back["tasks"], Direct["tasks"]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CoreGdb, ::testing::ValuesIn(FixtureNames()), FixtureCaseName);

namespace {

// QEMU runs the fixture's firmware to snapshot_here, where GDB writes its core: taskview reads it
// as the fixture's target (a run differs from the saved one only in what the tick decides: tick
// counts, timeouts, run times and which spinning task ran last), with the CPU's registers as the
// running task's.
void CheckGcoreOfQemu(const std::string& Fixture) {
    REQUIRE_PROGRAMS("gdb-multiarch", "qemu-system-arm", "timeout");
    const fs::path Dir = fs::path(refhost::FixturePath(Fixture));
    if (!fs::exists(Dir / "truth.json"))
        FR_MISSING("no fixture at " << Dir);
    const fs::path Elf = Dir / "firmware.elf", Core = ScratchFile(Fixture + "-qemu.core");
    const uint16_t Port = FreePort();
    Qemu Machine(FixtureBoard(ReadText(Dir / "notes.txt")), Elf.string(), Port,
                 ScratchFile(Fixture + "-qemu.log").string());
    ASSERT_EQ(AwaitStub(Machine), "");
    std::string Output;
    const json Cpu = GdbThreads(Elf, {"-ex", "target remote " + Machine.StubAddress()},
                                {"break snapshot_here", "continue", "gcore " + Core.string(),
                                 "dump-core-threads", "delete", "detach"},
                                &Output);
    ASSERT_TRUE(Cpu.is_array() && Cpu.size() == 1) << Output;
    ASSERT_TRUE(fs::exists(Core)) << Output;

    // GDB left the firmware running: a look of taskview --gdb written as a core reads back as that
    // look, the CPU's registers the running task's.
    const fs::path Look = ScratchFile(Fixture + "-look.core");
    json Live = TaskviewJson(
        {"--gdb", "127.0.0.1:" + std::to_string(Port), Elf.string(), "--save-core", Look.string()});
    json Again = TaskviewJson({Elf.string(), Look.string()});
    fs::remove(Look);
    ASSERT_EQ(Again["tasks"].size(), Live["tasks"].size());
    for (size_t I = 0; I < Live["tasks"].size(); ++I) {
        json Want = Live["tasks"][I];
        if (Want["registers_from"] == "cpu")
            Want["registers_from"] = "saved target";
        SCOPED_TRACE("live task " + Want["name"].get<std::string>());
        EXPECT_EQ(Again["tasks"][I], Want);
    }

    const json Truth = json::parse(ReadText(Dir / "truth.json"));
    const json Saved = TaskviewJson(ElfWithDumps(Dir));
    const json Read = TaskviewJson({Elf.string(), "--core", Core.string()});
    // Served to GDB, the core's CPU registers are the running task's, GDB's current thread.
    json Served = GdbThreads(
        Elf, {"-ex", "target remote | " TASKVIEW_EXE " --serve - " + Elf.string() + " " + Core.string()},
        {"dump-core-threads"}, &Output);
    fs::remove(Core);
    ASSERT_TRUE(Served.is_array()) << Output;
    const json* Current = nullptr;
    for (const json& T : Served)
        if (T["current"].get<bool>())
            Current = &T;
    ASSERT_TRUE(Current != nullptr) << Served.dump();
    ASSERT_FALSE((*Current)["frames"].empty());
    EXPECT_EQ((*Current)["frames"][0]["function"], "snapshot_here");
    EXPECT_EQ((*Current)["registers"], Cpu[0]["registers"]);
    EXPECT_EQ(Served.size(), Read["tasks"].size());
    ASSERT_EQ(Read["tasks"].size(), Saved["tasks"].size());
    EXPECT_EQ(Read["warnings"], json::array());
    // Tasks of one list may lie in another order in a run of their own: matched by name.
    for (const json& R : Read["tasks"]) {
        const json* Found = nullptr;
        for (const json& T : Saved["tasks"])
            if (T["name"] == R["name"])
                Found = &T;
        ASSERT_TRUE(Found != nullptr) << R["name"];
        const json& S = *Found;
        SCOPED_TRACE("task " + S["name"].get<std::string>());
        for (const char* Key : {"id", "name", "running"})
            EXPECT_EQ(R[Key], S[Key]) << Key;
        for (const char* Cell : {"Name", "Priority", "Status", "ID", "Mutex Count", "Notify State"})
            EXPECT_EQ(R["cells"][Cell], S["cells"][Cell]) << Cell;
        for (const char* Key : {"kernel_state", "waits_for"})
            EXPECT_EQ(R["insight"][Key], S["insight"][Key]) << Key;
        if (R["running"].get<bool>()) {
            const json& Registers = Cpu[0]["registers"];
            for (const auto& [Name, Value] : R["registers"].items()) {
                std::string Lower = Name;
                for (char& C : Lower)
                    C = char(std::tolower(static_cast<unsigned char>(C)));
                EXPECT_EQ(Value, Registers[Lower]) << Name << " is the CPU's";
            }
            EXPECT_EQ(R["registers"].size(), Fixture.find("cm33") == 0 ? 17u + 33u : 17u);
            EXPECT_EQ(R["pc_location"]["function"], "snapshot_here");
        }
    }
    for (const json& Task : Truth["tasks"])
        if (Task.contains("registers"))
            for (const json& R : Read["tasks"])
                if (R["name"] == Task["name"]) {
                    SCOPED_TRACE("task " + Task["name"].get<std::string>());
                    json Lower = json::object();
                    for (const auto& [Name, Value] : R["registers"].items()) {
                        std::string L = Name;
                        for (char& C : L)
                            C = char(std::tolower(static_cast<unsigned char>(C)));
                        Lower[L] = Value;
                    }
                    CheckRegisters(Lower, Task["registers"]);
                }
}

} // namespace

TEST(CoreQemu, GcoreOfTheCortexM3ReadsAsItsSavedTarget) {
    CheckGcoreOfQemu("cm3-v11-states");
}

TEST(CoreQemu, GcoreOfTheCortexM33ReadsAsItsSavedTarget) {
    CheckGcoreOfQemu("cm33-v11-ntz");
}

namespace {

const char* const KnownCores =
    "Cortex-M0, Cortex-M1, Cortex-M3, Cortex-M4, Cortex-M7, Cortex-M23, Cortex-M33, "
    "Cortex-M35P, Cortex-M52, Cortex-M55, Cortex-M85, Cortex-A5, Cortex-A7, "
    "Cortex-A8, Cortex-A9, ARM7, ARM8, ARM9, ARM10";

class CoreTaskview : public ::testing::Test {
  protected:
    void SetUp() override {
        Dir = fs::path(refhost::FixturePath("cm3-v11-states"));
        if (!fs::exists(Dir / "ram.bin"))
            FR_MISSING("no fixture at " << Dir);
        Elf = (Dir / "firmware.elf").string();
        Core = ScratchFile("taskview.core").string();
        ToolRun Save = Taskview({Dir.string(), "--save-core", Core});
        ASSERT_EQ(Save.Status, 0) << Save.Err;
    }
    void TearDown() override {
        std::error_code Ec;
        fs::remove(Core, Ec);
    }
    fs::path Dir;
    std::string Elf, Core;
};

} // namespace

// How a core is given wrongly, or given damaged, and what taskview says.
TEST_F(CoreTaskview, CoresGivenWronglyOrDamagedAreRefused) {
    const std::string Cut = ScratchFile("cut.core").string(), Small = ScratchFile("small.bin").string();
    {
        std::string Bytes = ReadText(Core);
        std::ofstream(Cut, std::ios::binary) << Bytes.substr(0, Bytes.size() - 100);
        std::ofstream(Small, std::ios::binary) << std::string(64, '\0');
    }
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Message; // the end of standard error
    } Cases[] = {
        {{Core},
         2,
         Core + ": a core file holds no symbols; give the program's ELF file too: taskview FILE.elf " + Core},
        {{"--core", "missing.core"},
         2,
         "--core missing.core: no such core file, and not a core the plug-in knows (" +
             std::string(KnownCores) + ")"},
        {{Dir.string(), "--core", Core},
         2,
         "--core FILE goes with an ELF target, not with the saved target " + Dir.string()},
        {{Elf, Cut}, 1, "bytes): is it cut short?"},
        {{Elf, "--core", Core, "--memory", "0x20000000:" + Small},
         1,
         Core + ": its memory at 0x20000000..0x2000D157 overlaps the memory at 0x20000000..0x2000003F"},
        {{"--serve", "0", Elf, Core, "--save-core", Cut},
         2,
         "--serve takes no --save-core: GDB's gcore writes a core of every task"},
        {{"--gdb", "127.0.0.1:1", Elf, "--core", Core},
         2,
         "--core " + Core + " does not go with --gdb: memory is read from the target"},
    };
    for (const Case& C : Cases) {
        std::string Line;
        for (const std::string& A : C.Args)
            Line += " " + A;
        SCOPED_TRACE("taskview" + Line);
        ToolRun R = Taskview(C.Args);
        EXPECT_EQ(R.Status, C.Status);
        const std::string Want = C.Message + "\n";
        EXPECT_TRUE(R.Err.size() >= Want.size() &&
                    R.Err.compare(R.Err.size() - Want.size(), Want.size(), Want) == 0)
            << R.Err;
        EXPECT_EQ(R.Out, "");
    }
    fs::remove(Cut);
    fs::remove(Small);
}

// A core that holds only part of RAM (a converter that keeps the kernel's variables and little
// else) gives what it can, with the warning of a short dump, and fails --check.
TEST_F(CoreTaskview, PartOfTheRamGivesTheCoverageWarnings) {
    const std::string Ram = ReadText(Dir / "ram.bin");
    const std::string Part = ScratchFile("part.bin").string(), Short = ScratchFile("short.core").string();
    struct Case {
        const char* What;
        size_t From, Size; // of the fixture's RAM, at its own address
        std::string Warning;
    } Cases[] = {
        {"the kernel's variables and a few tasks", 0, 8000,
         "the kernel counts 18 tasks (uxCurrentNumberOfTasks) but its lists hold 3 (2 shown, 1 awaiting "
         "deletion); is the core whole and of this build?"},
        {"stacks and TCBs alone", 0x8000, Ram.size() - 0x8000, "the core does not cover pxCurrentTCB at "},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        std::ofstream(Part, std::ios::binary | std::ios::trunc) << Ram.substr(C.From, C.Size);
        char Image[64];
        std::snprintf(Image, sizeof Image, "0x%zX:", 0x20000000 + C.From);
        ToolRun Save = Taskview({Elf, "--memory", Image + Part, "--save-core", Short});
        ASSERT_EQ(Save.Status, 0) << Save.Err;
        ToolRun Check = Taskview({Elf, Short, "--check"});
        EXPECT_EQ(Check.Status, 1);
        EXPECT_NE(Check.Err.find("taskview: warning: " + C.Warning), std::string::npos) << Check.Err;
        EXPECT_NE(Check.Err.find("--check fails"), std::string::npos) << Check.Err;
    }
    fs::remove(Part);
    fs::remove(Short);
}

// The map of LWP numbers to tasks: in --json beside the view, in note order (the running task first).
TEST_F(CoreTaskview, JsonGivesTheThreadMap) {
    const json View = TaskviewJson({Dir.string(), "--save-core", Core});
    const json& Map = View["saved_core"];
    EXPECT_EQ(Map["file"], Core);
    ASSERT_EQ(Map["threads"].size(), View["tasks"].size());
    EXPECT_TRUE(Map["threads"][0]["running"].get<bool>());
    std::set<std::pair<uint32_t, std::string>> Tasks, Threads;
    for (const json& T : View["tasks"])
        Tasks.insert({T["id"].get<uint32_t>(), T["name"].get<std::string>()});
    for (const json& T : Map["threads"]) {
        EXPECT_EQ(T["lwp"], T["id"]);
        Threads.insert({T["lwp"].get<uint32_t>(), T["name"].get<std::string>()});
    }
    EXPECT_EQ(Threads, Tasks);
    // The running task of a saved target without CPU registers has none to write, and says so.
    ASSERT_EQ(Map["warnings"].size(), 1u);
    EXPECT_NE(Map["warnings"][0].get<std::string>().find(
                  "0 of the 17 general registers of Snap (ID 0x1) are known"),
              std::string::npos);
}

// A multicore target whose saved registers are each core's: written as a core and read back, each
// running task has its own core's registers again, through the thread of its ID.
TEST(CoreMulticore, EveryCoreKeepsItsRegisters) {
    std::vector<fs::path> Fixtures;
    for (const std::string& Root : fixtures::MulticoreRoots())
        for (const fs::path& Dir : fixtures::ListFixturesIn(Root, {"firmware.elf", "ram.bin"}))
            Fixtures.push_back(Dir);
    if (Fixtures.empty())
        FR_MISSING("no multicore fixture");
    const fs::path Dir = Fixtures.front(), Copy = ScratchFile("multicore"),
                   Core = ScratchFile("multicore.core");
    fs::remove_all(Copy);
    fs::create_directories(Copy);
    fs::copy_file(Dir / "ram.bin", Copy / "ram.bin");
    json Target = json::parse(ReadText(Dir / "target.json"));
    json Cores = json::array();
    for (uint32_t C = 0; C < 2; ++C) {
        json Set = json::object();
        for (const char* Name : {"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8", "R9", "R10", "R11",
                                 "R12", "SP", "LR", "PC", "XPSR"})
            Set[Name] = 0x1000u * (C + 1) + uint32_t(Set.size());
        Cores.push_back(Set);
    }
    Target["registers"] = Cores;
    std::ofstream(Copy / "target.json") << Target.dump();

    const json Saved = TaskviewJson({Copy.string()});
    ToolRun Save = Taskview({Copy.string(), "--save-core", Core.string()});
    EXPECT_EQ(Save.Status, 0) << Save.Err;
    const json Back = TaskviewJson({(Dir / "firmware.elf").string(), Core.string()});
    fs::remove_all(Copy);
    fs::remove(Core);
    size_t Running = 0;
    for (const json& T : Saved["tasks"])
        for (const json& B : Back["tasks"])
            if (T["running"].get<bool>() && B["id"] == T["id"]) {
                SCOPED_TRACE("task " + T["name"].get<std::string>());
                ++Running;
                EXPECT_EQ(B["registers"], T["registers"]);
            }
    EXPECT_EQ(Running, 2u);
}
