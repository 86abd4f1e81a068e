// taskview --serve as GDB uses it: the real gdb-multiarch in batch mode on every fixture, over the
// saved target (post-mortem) and live (QEMU running the fixture's firmware to the breakpoint where
// the fixture was saved), both through TCP and through `target remote | taskview --serve - ...`.
// What GDB shows is checked against the kernel's own account (truth.json): every task a thread
// with its name, the register tasks' registers, and call stacks that reach each blocked task's
// function. A built kernel of the old ARM_CM3 port, saved, shows GDB and GDB/MI every register and
// never makes GDB abort on a saved LR of the stack fill pattern.
//
// Every program runs under `timeout`. Skipped when gdb-multiarch (or, live, qemu-system-arm) is not
// installed.
#include "ProcessSupport.h"
#include "QemuSupport.h"
#include "Tests/FixtureScan.h"
#include "Tests/Tools/ManyTasksSupport.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "Tests/Prerequisite.h"
#include "Tests/Registers/PendSvHandlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using gdbtest::FixtureBoard;
using gdbtest::FreePort;
using gdbtest::HaveProgram;
using gdbtest::Process;
using gdbtest::Qemu;
using gdbtest::ReadText;
using gdbtest::Scratch;
using gdbtest::ServedAddress;
using nlohmann::json;

// The most one GDB session may take on a loaded machine; it takes a second or two.
constexpr int GdbLimitSeconds = 90;

struct GdbRun {
    int Status = -1;
    std::string Out;
    std::vector<json> Dumps; // one per dump-threads
};

GdbRun RunGdb(const fs::path& Elf, const std::string& Remote, const std::vector<std::string>& Commands,
              const std::string& Name) {
    std::vector<std::string> Args = {"gdb-multiarch",
                                     "-nx",
                                     "-batch",
                                     "-ex",
                                     "set pagination off",
                                     "-ex",
                                     "set confirm off",
                                     "-ex",
                                     "source " SERVE_DUMP_SCRIPT};
    // No program: GDB takes the architecture from the server's target description.
    if (!Elf.empty())
        Args.push_back(Elf.string());
    Args.push_back("-ex");
    Args.push_back("target remote " + Remote);
    for (const std::string& C : Commands) {
        Args.push_back("-ex");
        Args.push_back(C);
    }
    Process Gdb(Args, GdbLimitSeconds, Name);
    GdbRun Run;
    Run.Status = Gdb.Wait();
    Run.Out = Gdb.Output() + Gdb.Errors();
    std::istringstream Lines(Gdb.Output());
    for (std::string Line; std::getline(Lines, Line);)
        if (Line.rfind("THREADS-JSON ", 0) == 0)
            Run.Dumps.push_back(json::parse(Line.substr(13)));
    return Run;
}

const json* ThreadNamed(const json& Dump, const std::string& Name) {
    for (const json& T : Dump)
        if (T["name"].is_string() && T["name"] == Name)
            return &T;
    return nullptr;
}

// Whether the backtrace reaches the function the task was created with: the port starts every task
// with prvTaskExitError as its return address, so that function's frame is the one whose caller is
// at that address.
bool ReachesTaskFunction(const json& Frames, uint32_t TaskExit) {
    for (size_t I = 0; I + 1 < Frames.size(); ++I)
        if (Frames[I]["function"].is_string() && Frames[I + 1]["pc"] == TaskExit)
            return true;
    return false;
}

// What GDB shows of the stopped fixture against its truth. With the CPU's registers (live, or a saved
// target that recorded them) the running task is GDB's current thread, stopped where the fixture was
// taken; a saved target without them lists it all the same.
void CheckThreads(const json& Dump, const json& Truth, uint32_t TaskExit, bool Live) {
    std::set<std::string> Want, Got;
    for (const json& Task : Truth["tasks"])
        if (Task["state"] != "Deleted") // awaiting clean-up: in no list the plug-in walks
            Want.insert(Task["name"].get<std::string>());
    for (const json& T : Dump)
        Got.insert(T["name"].is_string() ? T["name"].get<std::string>() : "(no name)");
    EXPECT_EQ(Got, Want);

    for (const json& Task : Truth["tasks"]) {
        const std::string Name = Task["name"];
        const json* T = ThreadNamed(Dump, Name);
        if (T == nullptr)
            continue;
        SCOPED_TRACE("task " + Name);
        // A multicore kernel's task running on another core than the snapshot's has that core's
        // registers: the truth's registers of it below.
        const bool OtherCore = Task.value("run_state", 0) != Truth.value("snapshot_core", 0);
        if (Task["state"] == "Running" && OtherCore && Live) {
            EXPECT_FALSE((*T)["current"].get<bool>());
            EXPECT_FALSE((*T)["frames"].empty());
        } else if (Task["state"] == "Running") {
            if (Live) {
                EXPECT_TRUE((*T)["current"].get<bool>());
                ASSERT_FALSE((*T)["frames"].empty());
                EXPECT_EQ((*T)["frames"][0]["function"], "snapshot_here");
            } else {
                EXPECT_TRUE((*T)["registers"]["pc"].is_null()) << "a saved target has no CPU registers";
            }
        }
        if (Task.contains("registers")) {
            const json& R = Task["registers"];
            const json& G = (*T)["registers"];
            for (int N = 0; N <= 12; ++N)
                EXPECT_EQ(G["r" + std::to_string(N)], R["R" + std::to_string(N)]) << "r" << N;
            EXPECT_EQ(G["lr"], R["LR"]);
            EXPECT_EQ(G["sp"], R["SP"]);
            ASSERT_TRUE(G["pc"].is_number());
            EXPECT_GE(G["pc"].get<uint32_t>(), R["PC_range"][0].get<uint32_t>());
            EXPECT_LE(G["pc"].get<uint32_t>(), R["PC_range"][1].get<uint32_t>());
            if (R.contains("CPSR")) { // ARM7 to ARM10: the saved SPSR, Thumb state in bit 5
                EXPECT_EQ(G["cpsr"], R["CPSR"]);
                ASSERT_TRUE(G["cpsr"].is_number());
                EXPECT_EQ((G["cpsr"].get<uint32_t>() >> 5) & 1, R["Thumb"].get<bool>() ? 1u : 0u);
            } else {
                ASSERT_TRUE(G["xpsr"].is_number());
                EXPECT_EQ((G["xpsr"].get<uint32_t>() >> 24) & 1, R["XPSR_thumb"].get<bool>() ? 1u : 0u);
            }
        }
        if (Task["state"] == "Blocked" || Task["state"] == "Suspended") {
            const json& Frames = (*T)["frames"];
            ASSERT_FALSE(Frames.empty());
            EXPECT_TRUE(Frames[0]["function"].is_string()) << "frame #0 outside the firmware";
            // Ports that give a task no exit function (ARM7 to ARM10) end its stack elsewhere.
            EXPECT_TRUE(TaskExit == 0 || ReachesTaskFunction(Frames, TaskExit))
                << "the backtrace does not reach the task's function: " << Frames.dump();
        }
    }
}

std::vector<std::string> FixtureNames() {
    std::vector<std::string> Names;
    for (const fs::path& Dir : fixtures::ListFixtures({"firmware.elf", "truth.json"}, fixtures::FirstRoot()))
        Names.push_back(Dir.filename().string());
    if (Names.empty())
        Names.push_back("none");
    return Names;
}

struct Case {
    std::string Fixture;
    bool Pipe = false; // `target remote | taskview --serve - ...` instead of TCP
};

void PrintTo(const Case& C, std::ostream* Out) {
    *Out << C.Fixture << (C.Pipe ? " through a pipe" : " through TCP");
}

// Every fixture through TCP and through a pipe, or through a pipe only.
std::vector<Case> Cases(bool PipeOnly = false) {
    std::vector<Case> All;
    for (const std::string& F : FixtureNames())
        for (bool Pipe : {false, true})
            if (Pipe || !PipeOnly)
                All.push_back({F, Pipe});
    return All;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& Info) {
    std::string Name = Info.param.Fixture + (Info.param.Pipe ? "_pipe" : "_tcp");
    std::replace(Name.begin(), Name.end(), '-', '_');
    return Name;
}

class ServeGdb : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!HaveProgram("gdb-multiarch") || !HaveProgram("timeout"))
            FR_MISSING("gdb-multiarch is not installed");
        if (GetParam().Fixture == "none")
            FR_MISSING("no fixture with a firmware.elf under " << fixtures::RootsText());
        Dir = fs::path(refhost::FixturePath(GetParam().Fixture));
        Truth = json::parse(ReadText(Dir / "truth.json"));
        TaskExit = json::parse(ReadText(Dir / "target.json"))["functions"]["prvTaskExitError"];
    }
    std::string Name(const std::string& What) const { return CaseName({GetParam(), 0}) + "-" + What; }
    // GDB's remote target for the case: the taskview command line behind "| " through a pipe, or
    // the address of a taskview started here (in *Server) through TCP; empty when it did not start.
    std::string StartServer(const std::vector<std::string>& Serve, std::unique_ptr<Process>* Server) const {
        if (GetParam().Pipe) {
            std::string Remote;
            for (const std::string& A : Serve)
                Remote += (Remote.empty() ? "| " : " ") + A;
            return Remote;
        }
        *Server = std::make_unique<Process>(Serve, GdbLimitSeconds, Name("server"));
        return ServedAddress(**Server);
    }
    fs::path Dir;
    json Truth;
    uint32_t TaskExit = 0; // the return address the port gives every task's function
};

} // namespace

TEST_P(ServeGdb, PostMortemEveryTaskIsAThread) {
    std::vector<std::string> Serve = {TASKVIEW_EXE, "--serve", GetParam().Pipe ? "-" : "0", "--once",
                                      Dir.string()};
    std::unique_ptr<Process> Server;
    const std::string Remote = StartServer(Serve, &Server);
    ASSERT_FALSE(Remote.empty()) << (Server ? Server->Errors() : "");
    if (Server) {
        EXPECT_EQ(Remote.rfind("127.0.0.1:", 0), 0u) << "PORT alone listens on loopback only";
    }
    GdbRun Run = RunGdb(Dir / "firmware.elf", Remote, {"dump-threads", "monitor tasks", "continue", "detach"},
                        Name("gdb"));
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
    CheckThreads(Run.Dumps[0], Truth, TaskExit, false);
    EXPECT_NE(Run.Out.find("Tasks: " + std::to_string(Run.Dumps[0].size())), std::string::npos)
        << "monitor tasks prints the table\n"
        << Run.Out;
    EXPECT_NE(Run.Out.find("a saved target cannot run"), std::string::npos) << Run.Out;
    if (Server) {
        EXPECT_EQ(Server->Wait(), 0) << Server->Errors();
    }
}

TEST_P(ServeGdb, LiveThreadsAfterABreakpointStop) {
    if (!HaveProgram("qemu-system-arm"))
        FR_MISSING("qemu-system-arm is not installed");
    std::string Board = FixtureBoard(ReadText(Dir / "notes.txt"));
    uint16_t QemuPort = FreePort();
    Qemu Machine(Board, (Dir / "firmware.elf").string(), QemuPort, Scratch(Name("qemu.log")).string());
    // taskview's first connection must find QEMU listening.
    ASSERT_EQ(AwaitStub(Machine), "");
    std::string QemuAddress = Machine.StubAddress();

    std::vector<std::string> Serve = {TASKVIEW_EXE, "--serve",   GetParam().Pipe ? "-" : "0",    "--once",
                                      "--gdb",      QemuAddress, (Dir / "firmware.elf").string()};
    std::unique_ptr<Process> Server;
    const std::string Remote = StartServer(Serve, &Server);
    ASSERT_FALSE(Remote.empty()) << (Server ? Server->Errors() : "");
    GdbRun Run = RunGdb(Dir / "firmware.elf", Remote,
                        {"dump-threads", "break snapshot_here", "continue", "dump-threads", "monitor tasks",
                         "stepi", "thread 3", "stepi", "detach"},
                        Name("gdb"));
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ASSERT_EQ(Run.Dumps.size(), 2u) << Run.Out;
    // At reset no task exists yet: the CPU is the one thread.
    EXPECT_EQ(Run.Dumps[0].size(), 1u) << Run.Dumps[0].dump();
    CheckThreads(Run.Dumps[1], Truth, TaskExit, true);
    EXPECT_NE(Run.Out.find("Tasks: " + std::to_string(Run.Dumps[1].size())), std::string::npos)
        << "monitor tasks prints the table\n"
        << Run.Out;
    // The running task's registers are the CPU's, which GDB has from QEMU: the table says so, not
    // that the target holds none.
    EXPECT_NE(Run.Out.find("registers: the CPU's, as GDB shows them"), std::string::npos) << Run.Out;
    EXPECT_EQ(Run.Out.find("holds no CPU state"), std::string::npos) << Run.Out;
    // The running task steps on the CPU; a task that does not run cannot.
    size_t Refused = Run.Out.find("only the running task can step");
    ASSERT_NE(Refused, std::string::npos) << Run.Out;
    EXPECT_EQ(Run.Out.find("only the running task can step", Refused + 1), std::string::npos) << Run.Out;
    if (Server) {
        EXPECT_EQ(Server->Wait(), 0) << Server->Errors();
    }

    // GDB's detach lets the target run on: QEMU halts it for the next debugger and says so.
    std::string Error;
    std::unique_ptr<refhost::GdbSession> After = refhost::GdbSession::Open(QemuAddress, {}, &Error);
    ASSERT_TRUE(After) << Error;
    EXPECT_TRUE(After->WasRunning());
}

// A look at the live target saved with the CPU's registers (taskview --gdb ... --save DIR), then
// served post-mortem: the running task is current there too, its stack unwound from the CPU's
// registers.
class ServeSavedLook : public ServeGdb {};

TEST_P(ServeSavedLook, TheRunningTaskIsCurrent) {
    if (!HaveProgram("qemu-system-arm"))
        FR_MISSING("qemu-system-arm is not installed");
    std::string Board =
        ReadText(Dir / "notes.txt").find("mps2-an386") != std::string::npos ? "mps2-an386" : "mps2-an385";
    uint16_t QemuPort = FreePort();
    Qemu Machine(Board, (Dir / "firmware.elf").string(), QemuPort, Scratch(Name("qemu.log")).string());
    std::string QemuAddress = Machine.StubAddress(), Error;
    std::unique_ptr<refhost::GdbSession> Session;
    ASSERT_EQ(AwaitStub(Machine,
                        [&] {
                            refhost::GdbSessionOptions Options;
                            Options.KeepHalted = true;
                            Session = refhost::GdbSession::Open(QemuAddress, Options, &Error);
                            return Session != nullptr;
                        }),
              "")
        << Error;
    uint32_t Breakpoint = json::parse(ReadText(Dir / "target.json"))["functions"]["snapshot_here"];
    ASSERT_TRUE(Session->InsertBreakpoint(Breakpoint, &Error)) << Error;
    ASSERT_TRUE(Session->Resume(&Error)) << Error;
    ASSERT_TRUE(Session->Remote().WaitForStop(30000)) << Session->Remote().LastError();
    ASSERT_TRUE(Session->RemoveBreakpoint(Breakpoint, &Error)) << Error;
    ASSERT_TRUE(Session->Close(&Error)) << Error; // halted at the breakpoint

    fs::path Saved = Scratch(Name("saved"));
    fs::remove_all(Saved);
    Process Save({TASKVIEW_EXE, "--gdb", QemuAddress, "--keep-halted", (Dir / "firmware.elf").string(),
                  "--save", Saved.string()},
                 GdbLimitSeconds, Name("save"));
    ASSERT_EQ(Save.Wait(), 0) << Save.Errors();
    // --save keeps the program beside the saved target: its code, for GDB's unwinding.
    ASSERT_TRUE(fs::exists(Saved / "firmware.elf"));
    GdbRun Run = RunGdb(Dir / "firmware.elf", "| " TASKVIEW_EXE " --serve - " + Saved.string(),
                        {"dump-threads"}, Name("gdb"));
    fs::remove_all(Saved);
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
    CheckThreads(Run.Dumps[0], Truth, TaskExit, true);
}

// One QEMU boot per fixture of every root (and the kernel-objects fixture on its Cortex-M4F
// board): an IDE's GDB/MI session, GDB's thread switch across a stop, the stopped task against plain
// GDB on QEMU, every task at the snapshot against the truth, and the saved target against live.
namespace {

#define SKIP_OR_FAIL(Why)                                                                                    \
    do {                                                                                                     \
        if (std::getenv("CI") != nullptr)                                                                    \
            FAIL() << Why;                                                                                   \
        GTEST_SKIP() << Why;                                                                                 \
    } while (0)

std::vector<std::string> BoardFixtures() {
    std::vector<std::string> Dirs;
    for (const fs::path& Dir : fixtures::ListFixtures({"firmware.elf", "truth.json", "notes.txt"}))
        Dirs.push_back(Dir.string());
    // The kernel-objects fixture is the one Cortex-M4F build (mps2-an386).
    for (const fs::path& Dir :
         fixtures::ListFixturesIn(OBJECT_FIXTURES, {"firmware.elf", "truth.json", "notes.txt"}))
        Dirs.push_back(Dir.string());
    for (const std::string& Root : fixtures::MulticoreRoots())
        for (const fs::path& Dir :
             fixtures::ListFixturesIn(Root, {"firmware.elf", "truth.json", "notes.txt"}))
            Dirs.push_back(Dir.string());
    if (Dirs.empty())
        Dirs.push_back("none");
    return Dirs;
}

std::string BoardCaseName(const ::testing::TestParamInfo<std::string>& Info) {
    std::string Name = fs::path(Info.param).filename().string();
    std::replace(Name.begin(), Name.end(), '-', '_');
    return Name;
}

// The MI records of one kind ("^done,stack=", "*stopped,") in GDB/MI's output, in order.
std::vector<std::string> MiRecords(const std::string& Out, const std::string& Kind) {
    std::vector<std::string> Records;
    std::istringstream Lines(Out);
    for (std::string Line; std::getline(Lines, Line);)
        if (Line.rfind(Kind, 0) == 0)
            Records.push_back(Line);
    return Records;
}

// The thread IDs GDB/MI's -thread-info lists (id="N" at the top level of each thread).
std::vector<std::string> MiThreadIds(const std::string& ThreadInfo) {
    std::vector<std::string> Ids;
    for (size_t At = ThreadInfo.find("{id=\""); At != std::string::npos;
         At = ThreadInfo.find("{id=\"", At + 1))
        Ids.push_back(ThreadInfo.substr(At + 5, ThreadInfo.find('"', At + 5) - At - 5));
    return Ids;
}

const json* CurrentThread(const json& Dump) {
    for (const json& T : Dump)
        if (T["current"].get<bool>())
            return &T;
    return nullptr;
}

class ServeBoard : public ::testing::TestWithParam<std::string> {};

// The name of the task running on each core, by the truth.
std::vector<std::string> RunningByCore(const json& Truth) {
    std::vector<std::string> Names;
    for (const json& Tcb : Truth["current_tcbs"])
        for (const json& Task : Truth["tasks"])
            if (Task["tcb"] == Tcb)
                Names.push_back(Task["name"]);
    return Names;
}

// A multicore kernel at the snapshot, stopped: each running task has its own core's PC and SP as
// the server gives them on that core's thread; then a breakpoint only core 1 reaches stops in core
// 1's task, stepi moves core 1's PC, and the target runs on once GDB detaches.
void CheckOtherCores(const json& Truth, const json& Live, const std::string& QemuAddress,
                     const std::string& Served, const fs::path& Elf, const std::string& Tag) {
    SCOPED_TRACE("each core's running task, and core 1 stopped and stepped");
    const std::vector<std::string> Running = RunningByCore(Truth);
    ASSERT_GE(Running.size(), 2u);
    {
        refhost::GdbSessionOptions Options;
        Options.KeepHalted = true;
        Options.Cores = static_cast<uint32_t>(Running.size());
        std::string Error;
        auto Plain = refhost::GdbSession::Open(QemuAddress, Options, &Error);
        ASSERT_TRUE(Plain) << Error;
        ASSERT_EQ(Plain->Remote().CoreThreads().size(), Running.size());
        for (uint32_t Core = 0; Core < Running.size(); ++Core) {
            SCOPED_TRACE("core " + std::to_string(Core) + ", " + Running[Core]);
            ASSERT_TRUE(Plain->Remote().SelectCore(Core)) << Plain->Remote().LastError();
            std::optional<std::vector<uint32_t>> Words = Plain->Remote().ReadRegisters();
            ASSERT_TRUE(Words && Words->size() >= 16) << Plain->Remote().LastError();
            const json* T = ThreadNamed(Live, Running[Core]);
            ASSERT_NE(T, nullptr);
            EXPECT_EQ((*T)["registers"]["sp"], (*Words)[13]);
            EXPECT_EQ((*T)["registers"]["pc"], (*Words)[15]);
        }
        ASSERT_TRUE(Plain->Close(&Error)) << Error;
    }
    {
        SCOPED_TRACE("GDB/MI: the stop at core 1's breakpoint is in core 1's task, and steps there");
        fs::path Commands = Scratch(Tag + "-core1-mi.txt");
        std::ofstream(Commands) << "-target-select remote " << Served
                                << "\n-break-insert *regE_spin\n-exec-continue\n-thread-info\n"
                                   "-exec-step-instruction\n-thread-info\n-break-delete\n-target-detach\n"
                                   "-gdb-exit\n";
        Process Gdb({"gdb-multiarch", "-nx", "-i=mi", Elf.string()}, GdbLimitSeconds, Tag + "-core1-mi",
                    Commands.string());
        EXPECT_EQ(Gdb.Wait(), 0) << Gdb.Errors();
        fs::remove(Commands);
        const std::string Out = Gdb.Output();
        const std::vector<std::string> Stops = MiRecords(Out, "*stopped,");
        ASSERT_EQ(Stops.size(), 3u) << Out;
        EXPECT_EQ(Stops[1].rfind("*stopped,reason=\"breakpoint-hit\"", 0), 0u) << Stops[1];
        EXPECT_EQ(Stops[2].rfind("*stopped,reason=\"end-stepping-range\"", 0), 0u) << Stops[2];
        const std::vector<std::string> Infos = MiRecords(Out, "^done,threads=");
        ASSERT_EQ(Infos.size(), 2u) << Out;
        for (const std::string& Info : Infos) {
            // The current thread's entry, up to its frame: its name and details.
            const size_t At = Info.find("current-thread-id=\"");
            ASSERT_NE(At, std::string::npos) << Info;
            const std::string Id = Info.substr(At + 19, Info.find('"', At + 19) - At - 19);
            const size_t Entry = Info.find("{id=\"" + Id + "\"");
            ASSERT_NE(Entry, std::string::npos) << Info;
            const std::string Head = Info.substr(Entry, Info.find("frame=", Entry) - Entry);
            EXPECT_NE(Head.find("name=\"" + Running[1] + "\""), std::string::npos) << Head;
            EXPECT_NE(Head.find("details=\"Running on core 1"), std::string::npos) << Head;
        }
    }
    // A server of its own that lets the target run when GDB detaches.
    Process Server({TASKVIEW_EXE, "--serve", "0", "--once", "--gdb", QemuAddress, Elf.string()},
                   GdbLimitSeconds, Tag + "-core1-server");
    const std::string Address = ServedAddress(Server);
    ASSERT_FALSE(Address.empty()) << Server.Errors();
    GdbRun Run = RunGdb(Elf, Address,
                        {"break *regE_spin", "continue", "dump-threads", "stepi", "dump-threads", "detach"},
                        Tag + "-core1");
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ASSERT_EQ(Run.Dumps.size(), 2u) << Run.Out;
    std::vector<uint32_t> Pcs;
    for (const json& Dump : Run.Dumps) {
        const json* Current = CurrentThread(Dump);
        ASSERT_NE(Current, nullptr) << Dump.dump();
        EXPECT_EQ((*Current)["name"], Running[1]) << Run.Out;
        ASSERT_TRUE((*Current)["registers"]["pc"].is_number()) << Current->dump();
        Pcs.push_back((*Current)["registers"]["pc"]);
    }
    // The breakpoint is at the first instruction of the loop core 1's task spins in.
    for (const json& Task : Truth["tasks"])
        if (Task["name"] == Running[1]) {
            EXPECT_EQ(Pcs[0], Task["registers"]["PC_range"][0]) << "stopped at the breakpoint";
        }
    EXPECT_NE(Pcs[1], Pcs[0]) << "stepi moved core 1";
    EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
    // QEMU announces a stop when a client comes to a running machine.
    std::string Error;
    auto After = refhost::GdbRemote::Connect(
        QemuAddress.substr(0, QemuAddress.rfind(':')),
        uint16_t(std::stoi(QemuAddress.substr(QemuAddress.rfind(':') + 1))), {}, &Error);
    ASSERT_TRUE(After) << Error;
    EXPECT_TRUE(After->HaltedOnAttach()) << "the target runs on after GDB detached";
}

} // namespace

TEST_P(ServeBoard, GdbAndGdbMiSeeEveryTaskLive) {
    if (!HaveProgram("gdb-multiarch") || !HaveProgram("qemu-system-arm") || !HaveProgram("timeout"))
        SKIP_OR_FAIL("gdb-multiarch or qemu-system-arm is not installed");
    if (GetParam() == "none")
        SKIP_OR_FAIL("no fixture with a firmware.elf under " << fixtures::RootsText());
    const fs::path Dir = GetParam(), Elf = Dir / "firmware.elf";
    const std::string Tag = "board-" + Dir.filename().string();
    const json Truth = json::parse(ReadText(Dir / "truth.json"));
    const json Functions = json::parse(ReadText(Dir / "target.json"))["functions"];
    const uint32_t TaskExit = Functions.value("prvTaskExitError", 0u);

    uint16_t QemuPort = FreePort();
    Qemu Machine(FixtureBoard(ReadText(Dir / "notes.txt")), Elf.string(), QemuPort,
                 Scratch(Tag + "-qemu.log").string());
    ASSERT_EQ(AwaitStub(Machine), "");
    const std::string QemuAddress = Machine.StubAddress();
    // One server for every GDB below; each detach leaves the target halted for the next.
    Process Server({TASKVIEW_EXE, "--serve", "0", "--keep-halted", "--gdb", QemuAddress, Elf.string()},
                   GdbLimitSeconds, Tag + "-server");
    const std::string Address = ServedAddress(Server);
    ASSERT_FALSE(Address.empty()) << Server.Errors();

    {
        SCOPED_TRACE("GDB before the scheduler starts: the CPU's thread beside the created tasks");
        GdbRun Run =
            RunGdb(Elf, Address,
                   {"break vTaskStartScheduler", "continue", "dump-threads", "monitor tasks", "detach"},
                   Tag + "-start");
        EXPECT_EQ(Run.Status, 0) << Run.Out;
        // No task has run yet: the one pxCurrentTCB names is the first to.
        EXPECT_NE(Run.Out.find("scheduler not started, first to run (*): "), std::string::npos) << Run.Out;
        EXPECT_EQ(Run.Out.find("switched out"), std::string::npos) << Run.Out;
        ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
        const json* Current = CurrentThread(Run.Dumps[0]);
        ASSERT_NE(Current, nullptr) << Run.Dumps[0].dump();
        EXPECT_EQ((*Current)["name"], "CPU");
        EXPECT_EQ((*Current)["frames"][0]["function"], "vTaskStartScheduler");
        EXPECT_GE(Run.Dumps[0].size(), 3u) << "the tasks main() created";
        for (const json& T : Run.Dumps[0]) {
            SCOPED_TRACE(T.dump());
            ASSERT_FALSE(T["frames"].empty());
            EXPECT_TRUE(T["frames"][0]["function"].is_string()) << "each task at its initial frame";
        }
    }
    {
        SCOPED_TRACE("GDB/MI, as an IDE drives it: every thread's stack at a stop, then on");
        fs::path Commands = Scratch(Tag + "-mi.txt");
        std::ofstream Mi(Commands);
        Mi << "-target-select remote " << Address
           << "\n-break-insert xTaskIncrementTick\n-exec-continue\n-thread-info\n";
        for (int N = 1; N <= 40; ++N) // more than any fixture has threads
            Mi << "-stack-list-frames --thread " << N << "\n";
        Mi << "-exec-continue\n-thread-info\n-target-detach\n-gdb-exit\n";
        Mi.close();
        Process Gdb({"gdb-multiarch", "-nx", "-i=mi", Elf.string()}, GdbLimitSeconds, Tag + "-mi",
                    Commands.string());
        EXPECT_EQ(Gdb.Wait(), 0) << Gdb.Errors();
        fs::remove(Commands);
        const std::string Out = Gdb.Output();
        std::vector<std::string> Stops = MiRecords(Out, "*stopped,");
        ASSERT_EQ(Stops.size(), 3u) << Out; // at connecting, and at each continue
        for (size_t I = 1; I < Stops.size(); ++I)
            EXPECT_EQ(Stops[I].rfind("*stopped,reason=\"breakpoint-hit\"", 0), 0u) << Stops[I];
        std::vector<std::string> Infos = MiRecords(Out, "^done,threads=");
        ASSERT_EQ(Infos.size(), 2u) << Out;
        const size_t Threads = MiThreadIds(Infos[0]).size();
        EXPECT_GE(Threads, 2u) << Infos[0];
        std::vector<std::string> Stacks = MiRecords(Out, "^done,stack=[frame=");
        EXPECT_EQ(Stacks.size(), Threads) << "a stack for every thread\n" << Out;
    }

    json AtDelay;
    {
        SCOPED_TRACE("GDB: another thread selected, continue: the stopped task has the CPU's registers");
        GdbRun Run =
            RunGdb(Elf, Address,
                   {"break xTaskIncrementTick", "continue", "thread 3", "continue", "dump-threads", "detach"},
                   Tag + "-cli");
        EXPECT_EQ(Run.Status, 0) << Run.Out;
        ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
        const json* Current = CurrentThread(Run.Dumps[0]);
        ASSERT_NE(Current, nullptr) << Run.Dumps[0].dump();
        ASSERT_FALSE((*Current)["frames"].empty());
        EXPECT_EQ((*Current)["frames"][0]["function"], "xTaskIncrementTick") << Current->dump();
        AtDelay = (*Current)["registers"];
    }
    {
        SCOPED_TRACE("plain GDB on QEMU, at the same stop");
        GdbRun Plain = RunGdb(Elf, QemuAddress, {"dump-threads", "disconnect"}, Tag + "-plain");
        ASSERT_EQ(Plain.Dumps.size(), 1u) << Plain.Out;
        const json* Cpu = CurrentThread(Plain.Dumps[0]);
        ASSERT_NE(Cpu, nullptr) << Plain.Out;
        EXPECT_EQ((*Cpu)["registers"], AtDelay);
    }

    json Live;
    {
        SCOPED_TRACE("GDB at the snapshot: every task against the truth");
        GdbRun Run = RunGdb(Elf, Address, {"break snapshot_here", "continue", "dump-threads", "detach"},
                            Tag + "-snap");
        EXPECT_EQ(Run.Status, 0) << Run.Out;
        ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
        Live = Run.Dumps[0];
        CheckThreads(Live, Truth, TaskExit, true);
    }
    {
        // The same stop saved by taskview and served post-mortem: every thread but the running
        // one (whose registers a saved look keeps apart) has the registers it had live.
        SCOPED_TRACE("post-mortem and live agree");
        fs::path Saved = Scratch(Tag + "-saved");
        fs::remove_all(Saved);
        Process Save(
            {TASKVIEW_EXE, "--gdb", QemuAddress, "--keep-halted", Elf.string(), "--save", Saved.string()},
            GdbLimitSeconds, Tag + "-save");
        ASSERT_EQ(Save.Wait(), 0) << Save.Errors();
        fs::copy_file(Elf, Saved / "firmware.elf", fs::copy_options::skip_existing); // for the code
        GdbRun Post =
            RunGdb(Elf, "| " TASKVIEW_EXE " --serve - " + Saved.string(), {"dump-threads"}, Tag + "-post");
        fs::remove_all(Saved);
        ASSERT_EQ(Post.Dumps.size(), 1u) << Post.Out;
        EXPECT_EQ(Post.Dumps[0].size(), Live.size());
        for (const json& L : Live) {
            const json* P = L["name"].is_string() ? ThreadNamed(Post.Dumps[0], L["name"]) : nullptr;
            ASSERT_NE(P, nullptr) << L.dump();
            if (L["current"].get<bool>())
                continue;
            SCOPED_TRACE("thread " + L["name"].get<std::string>());
            EXPECT_EQ(L["registers"], (*P)["registers"]);
            EXPECT_EQ(L["frames"], (*P)["frames"]);
        }
    }
    if (Truth.value("number_of_cores", 1) > 1)
        CheckOtherCores(Truth, Live, QemuAddress, Address, Elf, Tag);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ServeBoard, ::testing::ValuesIn(BoardFixtures()), BoardCaseName);

INSTANTIATE_TEST_SUITE_P(Fixtures, ServeGdb, ::testing::ValuesIn(Cases()), CaseName);
// One saved look per fixture, served through a pipe.
INSTANTIATE_TEST_SUITE_P(Fixtures, ServeSavedLook, ::testing::ValuesIn(Cases(true)), CaseName);

// GDB's monitor commands show the kernel's objects and heap of a saved target: its queues,
// timers, event groups, stream buffers and heap blocks, named as the program names them.
TEST(ServeGdbObjects, MonitorCommandsShowTheObjectsAndTheHeap) {
    const fs::path Dir = fs::path(OBJECT_FIXTURES) / "cm4f-v11-objects";
    for (bool Have :
         {HaveProgram("gdb-multiarch") && HaveProgram("timeout"), fs::exists(Dir / "target.json")})
        if (!Have)
            FR_MISSING("gdb-multiarch or the fixture " << Dir << " is missing");
    GdbRun Run =
        RunGdb(Dir / "firmware.elf", "| " TASKVIEW_EXE " --serve - " + Dir.string(),
               {"monitor queues", "monitor timers", "monitor heap", "monitor objects", "monitor nonsense"},
               "objects-monitor");
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    const std::vector<std::string> Expected = {
        "Queues, semaphores and mutexes (13):",
        "FullQ",
        "recursive mutex",
        "RecHolder x3",
        "Software timers (4)",
        "WrapTmr",
        "vWrapTimerCallback",
        "Heap (heap_4): 49152 bytes, 35336 free now",
        "fragmentation 2.5%",
        "Event groups (2):",
        "EgAll all of 0x18",
        "Stream and message buffers (4):",
        "taskview: a saved target knows the monitor commands tasks, objects, queues, timers and heap"};
    for (const std::string& Text : Expected)
        EXPECT_NE(Run.Out.find(Text), std::string::npos) << Text << "\n" << Run.Out;
}

// A built kernel of 159 tasks, 120 of them (the running one among them) in a ready list the
// plug-in does not walk: GDB gets the 39 the plug-in sees and the running task, with the CPU's
// registers, as threads, the running thread's details say how many are not shown, and monitor
// tasks lists every task. No thread GDB unwinds has a register the plug-in cannot give.
TEST(ServeGdbPastBound, TheRunningTaskIsAThreadAndMonitorTasksListsEveryTask) {
    if (!HaveProgram("gdb-multiarch") || !HaveProgram("timeout"))
        FR_MISSING("gdb-multiarch is not installed");
    const fs::path Saved = Scratch("past-bound-saved");
    fs::remove_all(Saved);
    const refhost::TargetModel Model = manytasks::ManyTasksKernel();
    std::string Error;
    ASSERT_TRUE(refhost::SaveTarget(Model, Saved.string(), &Error)) << Error;
    GdbRun Run =
        RunGdb({}, "| " TASKVIEW_EXE " --serve - " + Saved.string(),
               {"info threads", "dump-threads", "thread apply all bt 1", "monitor tasks"}, "past-bound");
    fs::remove_all(Saved);
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
    const json& Threads = Run.Dumps[0];
    EXPECT_EQ(Threads.size(), size_t(manytasks::PluginTasks + 1));
    const json* Running = ThreadNamed(Threads, manytasks::RunningTask);
    ASSERT_NE(Running, nullptr) << Threads.dump();
    EXPECT_TRUE((*Running)["current"].get<bool>());
    EXPECT_EQ((*Running)["id"], 9);
    EXPECT_EQ((*Running)["registers"]["pc"], Model.CpuRegisters.at("PC"));
    EXPECT_EQ((*Running)["registers"]["sp"], Model.CpuRegisters.at("SP"));
    EXPECT_EQ(ThreadNamed(Threads, "Busy050"), nullptr);
    EXPECT_NE(Run.Out.find("Thread 9 \"Busy007\" (Running, 119 tasks past the plug-in's bound not shown "
                           "(monitor tasks lists them))"),
              std::string::npos)
        << Run.Out;
    EXPECT_EQ(Run.Out.find("<unavailable>"), std::string::npos) << Run.Out;
    EXPECT_EQ(Run.Out.find("Python Exception"), std::string::npos) << Run.Out;
    EXPECT_NE(Run.Out.find("taskview: warning: 119 tasks past the plug-in's bound are no thread in GDB"),
              std::string::npos)
        << Run.Out;
    struct Group {
        const char* Prefix;
        int Count, Digits;
    } Groups[] = {{"Busy", manytasks::BusyTasks, 3}, {"Sleep", 20, 2}, {"Held", 18, 2}};
    for (const Group& G : Groups)
        for (int I = 0; I < G.Count; ++I) {
            const std::string Name = manytasks::Numbered(G.Prefix, I, G.Digits);
            EXPECT_NE(Run.Out.find("   " + Name + " "), std::string::npos) << Name << " in monitor tasks";
        }
}

// A built two-core kernel whose core 1 runs a task past the plug-in's bound: GDB gets it as a
// thread with core 1's registers beside core 0's running task, each details naming its core.
TEST(ServeGdbPastBound, AnotherCoresRunningTaskPastTheBoundHasItsCoresRegisters) {
    if (!HaveProgram("gdb-multiarch") || !HaveProgram("timeout"))
        FR_MISSING("gdb-multiarch is not installed");
    const fs::path Saved = Scratch("past-bound-two-cores");
    fs::remove_all(Saved);
    std::string Error;
    ASSERT_TRUE(refhost::SaveTarget(manytasks::TwoCoreKernel(1), Saved.string(), &Error)) << Error;
    GdbRun Run = RunGdb({}, "| " TASKVIEW_EXE " --serve - " + Saved.string(),
                        {"info threads", "dump-threads"}, "past-bound-two-cores");
    fs::remove_all(Saved);
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
    for (const auto& [Name, Core] :
         {std::pair<std::string, uint32_t>{"Main", 0}, {manytasks::PastBoundOnCore, 1}}) {
        SCOPED_TRACE(Name);
        const json* Thread = ThreadNamed(Run.Dumps[0], Name);
        ASSERT_NE(Thread, nullptr) << Run.Dumps[0].dump();
        EXPECT_EQ((*Thread)["registers"]["pc"], manytasks::CorePc(Core));
        EXPECT_EQ((*Thread)["registers"]["sp"], Core == 0 ? 0x20070000u : 0x20078000u);
        EXPECT_NE(Run.Out.find("\"" + Name + "\" (Running on core " + std::to_string(Core)),
                  std::string::npos)
            << Run.Out;
    }
}

namespace {

// A saved context of the ARM_CM3 port of V4.0.1 to V5.0.0, from its top of stack upward: the
// critical nesting count, R4-R11, R0-R3, R12, LR, PC, xPSR.
struct OldCm3Context {
    std::map<std::string, uint32_t> Regs;
    std::vector<uint32_t> Words;
};

OldCm3Context OldCm3(uint32_t Seed, uint32_t Lr, uint32_t Pc, uint32_t R12 = 0) {
    OldCm3Context C;
    auto Put = [&](const std::string& Name, uint32_t Value) {
        C.Regs[Name] = Value;
        C.Words.push_back(Value);
    };
    C.Words.push_back(0); // uxCriticalNesting
    for (int N : {4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3})
        Put("r" + std::to_string(N), Seed << 16 | uint32_t(N));
    Put("r12", R12 != 0 ? R12 : Seed << 16 | 12u);
    Put("lr", Lr);
    Put("pc", Pc);
    Put("xpsr", 0x01000000);
    return C;
}

// A kernel built for Cortex-M3 with the V4.0 port's tasks and, with Handler, the program's
// xPortPendSVHandler, saved to Dir.
void SaveOldCm3Kernel(const fs::path& Dir, bool Handler, const std::map<std::string, OldCm3Context>& Tasks,
                      std::map<std::string, uint32_t>* Tops) {
    refhost::KernelConfig Config;
    Config.Core = "Cortex-M3";
    refhost::KernelBuilder Builder(Config);
    for (const auto& [Name, Context] : Tasks) {
        refhost::TaskSpec Spec;
        Spec.Name = Name;
        Spec.List = refhost::TaskList::Delayed;
        Spec.StateItemValue = 2000;
        Spec.SavedContext = Context.Words;
        Builder.AddTask(Spec);
        (*Tops)[Name] = Builder.Tasks().back().TopOfStack;
    }
    refhost::TargetModel Model = Builder.Build();
    Model.Name = "cm3-v4-built";
    Model.Kernel = "FreeRTOS V4.0.1";
    if (Handler) {
        pendsv::Code Bytes = pendsv::V40;
        Bytes.resize(64, 0x00);
        Model.AddFunction("xPortPendSVHandler", 0x1001);
        ASSERT_TRUE(Model.AddRegion(0x1000, Bytes));
    }
    fs::remove_all(Dir);
    std::string Error;
    ASSERT_TRUE(refhost::SaveTarget(Model, Dir.string(), &Error)) << Error;
}

} // namespace

// A built kernel of the V4.0 port, saved and served to GDB: with the program's PendSV handler
// every register is the task's own; a saved LR of the stack fill pattern goes to GDB as
// unavailable (its ARM unwinder aborts on one in an exception frame, and the old context read
// one word off, as without the handler's symbol, gives exactly that: PC 0xFFFFFFFD, LR the
// fill), and the fill in LR or PC is said in the thread's details.
TEST(ServeGdbOldPort, V40ContextsReachGdbWhole) {
    if (!HaveProgram("gdb-multiarch") || !HaveProgram("timeout"))
        FR_MISSING("gdb-multiarch is not installed");
    constexpr uint32_t Fill = 0xA5A5A5A5, ExcReturn = 0xFFFFFFFD;
    const std::map<std::string, OldCm3Context> Tasks = {
        {"Ran", OldCm3(1, 0x00001025, 0x00001010)},
        // As the port starts a task: R12 never written, LR the exception return.
        {"Fresh", OldCm3(2, ExcReturn, 0x00001020, Fill)},
        {"Filled", OldCm3(3, Fill, Fill)},
    };
    struct Case {
        const char* What;
        bool Handler;
    };
    for (const Case& C : {Case{"with the handler", true}, Case{"without its symbol", false}}) {
        SCOPED_TRACE(C.What);
        const fs::path Dir = Scratch(std::string("old-cm3-") + (C.Handler ? "handler" : "stripped"));
        std::map<std::string, uint32_t> Tops;
        SaveOldCm3Kernel(Dir, C.Handler, Tasks, &Tops);
        const std::string Tag = std::string("old-cm3-") + (C.Handler ? "handler" : "stripped");
        const std::string Note =
            C.Handler ? "registers implausible: LR is the stack fill pattern (LR unavailable), "
                        "PC is the stack fill pattern"
                      : "registers implausible: LR is the stack fill pattern (LR unavailable)";
        {
            SCOPED_TRACE("GDB/MI, as an IDE asks: the threads with their details and frames, every stack");
            Process Server({TASKVIEW_EXE, "--serve", "0", "--once", Dir.string()}, GdbLimitSeconds,
                           Tag + "-server");
            const std::string Address = ServedAddress(Server);
            ASSERT_FALSE(Address.empty()) << Server.Errors();
            const fs::path Commands = Scratch(Tag + "-mi.txt");
            std::ofstream Mi(Commands);
            Mi << "-target-select remote " << Address << "\n-thread-info\n";
            for (int N = 1; N <= 4; ++N)
                Mi << "-stack-list-frames --thread " << N << "\n";
            Mi << "-target-detach\n-gdb-exit\n";
            Mi.close();
            Process Gdb({"gdb-multiarch", "-nx", "-i=mi"}, GdbLimitSeconds, Tag + "-mi", Commands.string());
            EXPECT_EQ(Gdb.Wait(), 0) << Gdb.Errors();
            fs::remove(Commands);
            const std::string Out = Gdb.Output() + Gdb.Errors();
            EXPECT_EQ(Out.find("internal-error"), std::string::npos) << Out;
            std::vector<std::string> Infos = MiRecords(Gdb.Output(), "^done,threads=");
            ASSERT_EQ(Infos.size(), 1u) << Out;
            EXPECT_NE(Infos[0].find(Note), std::string::npos) << Infos[0];
            // Every stack is answered: a thread without SP (the CPU's), or whose LR is withheld, with
            // an error reply, never an abort.
            const std::vector<std::string> Stacks = MiRecords(Gdb.Output(), "^done,stack=");
            EXPECT_EQ(Stacks.size() + MiRecords(Gdb.Output(), "^error,").size(), 4u) << Out;
            std::string Frames;
            for (const std::string& Stack : Stacks)
                Frames += Stack;
            // One word off, Ran's PC is its LR (0x1025, a Thumb return address).
            EXPECT_NE(Frames.find(C.Handler ? "addr=\"0x00001010\"" : "addr=\"0x00001024\""),
                      std::string::npos)
                << "Ran\n"
                << Out;
            EXPECT_EQ(Frames.find("addr=\"0x00001020\"") != std::string::npos, C.Handler) << "Fresh\n" << Out;
            EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
        }
        GdbRun Run = RunGdb({}, "| " TASKVIEW_EXE " --serve - " + Dir.string(),
                            {"info threads", "dump-threads", "thread apply all bt 3"}, Tag + "-gdb");
        fs::remove_all(Dir);
        EXPECT_EQ(Run.Status, 0) << Run.Out;
        EXPECT_NE(Run.Out.find(Note), std::string::npos) << Run.Out;
        EXPECT_EQ(Run.Out.find("internal-error"), std::string::npos) << Run.Out;
        ASSERT_EQ(Run.Dumps.size(), 1u) << Run.Out;
        const json& Dump = Run.Dumps[0];
        if (C.Handler) {
            for (const char* Name : {"Ran", "Fresh"}) {
                SCOPED_TRACE(Name);
                const json* T = ThreadNamed(Dump, Name);
                ASSERT_NE(T, nullptr) << Dump.dump();
                for (const auto& [Reg, Value] : Tasks.at(Name).Regs)
                    EXPECT_EQ((*T)["registers"][Reg], Value) << Reg;
                EXPECT_EQ((*T)["registers"]["sp"], Tops.at(Name) + 68);
            }
            const json* Filled = ThreadNamed(Dump, "Filled");
            ASSERT_NE(Filled, nullptr);
            EXPECT_TRUE((*Filled)["registers"]["lr"].is_null());
            EXPECT_EQ((*Filled)["registers"]["pc"], Fill);
        } else {
            // One word off: each register holds the word below its own, so PC is the exception
            // return and LR the never written R12. GDB takes the frame for an exception's and,
            // without LR, reads no register of it.
            const json* Fresh = ThreadNamed(Dump, "Fresh");
            ASSERT_NE(Fresh, nullptr);
            EXPECT_TRUE((*Fresh)["registers"]["lr"].is_null());
        }
    }
}

namespace {

// QEMU running Firmware, halted at reset, with its stub answering; null (and the test failed with
// what was waited for) when it did not answer.
std::unique_ptr<Qemu> StartQemu(const fs::path& Firmware, const std::string& Name, std::string* Address) {
    auto Machine =
        std::make_unique<Qemu>("mps2-an385", Firmware.string(), FreePort(), Scratch(Name).string());
    const std::string Waited = AwaitStub(*Machine);
    if (!Waited.empty()) {
        ADD_FAILURE() << Waited;
        return nullptr;
    }
    *Address = Machine->StubAddress();
    return Machine;
}

// The value GDB printed for "p/x" as "$N = 0x...", in order.
std::vector<std::string> PrintedValues(const std::string& Out) {
    std::vector<std::string> Values;
    std::istringstream Lines(Out);
    for (std::string Line; std::getline(Lines, Line);)
        if (Line.size() > 1 && Line[0] == '$' && Line.find(" = ") != std::string::npos)
            Values.push_back(Line.substr(Line.find(" = ") + 3));
    return Values;
}

} // namespace

// What GDB sees through taskview --serve is never older than the target: its own writes of memory
// (X and M packets) and registers, a task's priority written behind the snapshot, and the tick
// count after the target ran between two stops.
TEST(ServeGdbLive, NothingGdbSeesIsStale) {
    std::string Fixture;
    if (std::string Why = gdbtest::MissingForQemuGdb("cm3-v11-states", &Fixture); !Why.empty())
        FR_MISSING(Why);
    const fs::path Dir = Fixture;
    std::string QemuAddress;
    std::unique_ptr<Qemu> Machine = StartQemu(Dir / "firmware.elf", "stale-qemu.log", &QemuAddress);
    ASSERT_TRUE(Machine);
    Process Server(
        {TASKVIEW_EXE, "--serve", "0", "--once", "--gdb", QemuAddress, (Dir / "firmware.elf").string()},
        GdbLimitSeconds, "stale-server");
    const std::string Remote = ServedAddress(Server);
    ASSERT_FALSE(Remote.empty()) << Server.Errors();
    GdbRun Run = RunGdb(Dir / "firmware.elf", Remote,
                        {"break snapshot_here",
                         "continue",
                         "delete",
                         "thread apply all bt",
                         "p/x xTickCount",
                         "set var xTickCount = 0x12345678",
                         "p/x xTickCount",
                         "set remote binary-download-packet off",
                         "set var xTickCount = 0x23456789",
                         "p/x xTickCount",
                         "set var $r4 = 0x1234abcd",
                         "p/x $r4",
                         "info threads",
                         "set var pxCurrentTCB->uxPriority = 3",
                         "info threads",
                         "break xTaskIncrementTick",
                         "continue",
                         "continue",
                         "p/x xTickCount",
                         "p/x $r4",
                         "detach"},
                        "stale-gdb");
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    std::vector<std::string> Values = PrintedValues(Run.Out);
    ASSERT_EQ(Values.size(), 6u) << Run.Out;
    EXPECT_EQ(Values[1], "0x12345678") << "written with X";
    EXPECT_EQ(Values[2], "0x23456789") << "written with M";
    EXPECT_EQ(Values[3], "0x1234abcd") << "a register written";
    // One tick between the two stops in the tick handler.
    EXPECT_EQ(Values[4], "0x2345678a") << "after the target ran";
    // The priority written shows in the thread list taken after the write.
    size_t Before = Run.Out.find("\"Snap\" (Running, priority 6");
    ASSERT_NE(Before, std::string::npos) << Run.Out;
    EXPECT_NE(Run.Out.find("\"Snap\" (Running, priority High (3)", Before), std::string::npos) << Run.Out;
    EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
}

// A target running other firmware than the ELF given is caught: taskview says so, on its standard
// error and in GDB's console, and GDB reads the target's own code, as plain GDB on QEMU does.
TEST(ServeGdbLive, FlashThatDiffersFromTheElfIsReadFromTheTarget) {
    std::string This, That;
    for (const auto& [Fixture, Dir] : {std::pair{"cm3-v11-states", &This}, std::pair{"cm3-v10-lean", &That}})
        if (std::string Why = gdbtest::MissingForQemuGdb(Fixture, Dir); !Why.empty())
            FR_MISSING(Why);
    const fs::path Elf = fs::path(This) / "firmware.elf", Other = fs::path(That) / "firmware.elf";
    const std::vector<std::string> Look = {"x/8xw 0", "x/4xh 0x200", "stepi", "x/8xw 0"};
    struct Row {
        const char* Name;
        bool Check; // taskview compares the flash with the ELF
    } Rows[] = {{"checked", true}, {"--no-elf-code", false}};
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        std::string QemuAddress;
        std::unique_ptr<Qemu> Machine = StartQemu(Other, std::string("flash-qemu-") + R.Name, &QemuAddress);
        ASSERT_TRUE(Machine);
        std::vector<std::string> Args = {TASKVIEW_EXE, "--serve",   "0",         "--once",
                                         "--gdb",      QemuAddress, Elf.string()};
        if (!R.Check)
            Args.push_back("--no-elf-code");
        Process Server(Args, GdbLimitSeconds, std::string("flash-server-") + R.Name);
        const std::string Remote = ServedAddress(Server);
        ASSERT_FALSE(Remote.empty()) << Server.Errors();
        std::vector<std::string> Commands = Look;
        Commands.push_back("detach");
        GdbRun Served = RunGdb(Elf, Remote, Commands, std::string("flash-gdb-") + R.Name);
        EXPECT_EQ(Served.Status, 0) << Served.Out;
        EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
        const char* Warning = "the target's flash differs from";
        EXPECT_EQ(Server.Errors().find(Warning) != std::string::npos, R.Check) << Server.Errors();
        EXPECT_EQ(Served.Out.find(Warning) != std::string::npos, R.Check) << Served.Out;

        // Plain GDB on a fresh QEMU with the same firmware: the same words.
        std::unique_ptr<Qemu> Plain = StartQemu(Other, std::string("flash-plain-") + R.Name, &QemuAddress);
        ASSERT_TRUE(Plain);
        Commands.back() = "kill";
        GdbRun Direct = RunGdb(Elf, QemuAddress, Commands, std::string("flash-plain-gdb-") + R.Name);
        auto Words = [](const std::string& Out) {
            std::vector<std::string> Lines;
            std::istringstream In(Out);
            for (std::string Line; std::getline(In, Line);)
                if (Line.rfind("0x", 0) == 0 && Line.find(":\t") != std::string::npos)
                    Lines.push_back(Line.substr(Line.find(':')));
            return Lines;
        };
        ASSERT_EQ(Words(Direct.Out).size(), 5u) << Direct.Out;
        EXPECT_EQ(Words(Served.Out), Words(Direct.Out)) << Served.Out << "\n" << Direct.Out;
    }
}
