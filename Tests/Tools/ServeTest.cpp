// taskview --serve's packet handling without a network: GDB's byte stream cut into packets, and
// the replies of a session over a saved fixture (every task a thread, registers on the target
// description, memory from the images) and over targets with no task, for good packets and for
// GDB-side faults (malformed packets, unknown threads, reads outside the images, writes).
#include "ServeProtocol.h"
#include "ServeSession.h"

#include "Host/Harness/Harness.h"
#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"
#include "Host/Text/Text.h"
#include "ManyTasksSupport.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"
#include "TwoTaskKernel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace taskview;
namespace fs = std::filesystem;

std::string Frame(const std::string& Body) {
    return FramePacket(Body);
}

TEST(ServePackets, TheStreamIsCutIntoEvents) {
    struct Row {
        std::string Bytes;
        std::vector<PacketEvent::Kind> Kinds;
        std::string FirstBody;
    };
    const std::string Long(ServePacketSize + 1, 'a');
    const Row Rows[] = {
        {Frame("qC"), {PacketEvent::Packet}, "qC"},
        {"+" + Frame("g") + "-", {PacketEvent::Ack, PacketEvent::Packet, PacketEvent::Nak}, ""},
        {"$qC#00", {PacketEvent::BadChecksum}, ""},
        {"$qC#zz", {PacketEvent::BadChecksum}, ""},
        {"\x03", {PacketEvent::Interrupt}, ""},
        {"noise\r\n" + Frame("?"), {PacketEvent::Packet}, "?"},
        {"$qAtt" + Frame("qC"), {PacketEvent::Packet}, "qC"}, // cut short by a new packet
        {Frame(Long) + Frame("qC"), {PacketEvent::Oversized, PacketEvent::Packet}, ""},
        {"$qC#6", {}, ""}, // incomplete: nothing yet
    };
    for (const Row& R : Rows) {
        PacketReader Reader(ServePacketSize);
        // Byte by byte and all at once give the same events.
        for (bool OneByOne : {false, true}) {
            PacketReader Fresh(ServePacketSize);
            if (OneByOne)
                for (char C : R.Bytes)
                    Fresh.Feed(&C, 1);
            else
                Fresh.Feed(R.Bytes.data(), R.Bytes.size());
            std::vector<PacketEvent> Got;
            while (std::optional<PacketEvent> E = Fresh.Next())
                Got.push_back(*E);
            ASSERT_EQ(Got.size(), R.Kinds.size()) << R.Bytes.substr(0, 40);
            for (size_t I = 0; I < Got.size(); ++I)
                EXPECT_EQ(Got[I].What, R.Kinds[I]) << R.Bytes.substr(0, 40);
            if (!R.FirstBody.empty()) {
                EXPECT_EQ(Got[0].Body, R.FirstBody);
            }
        }
    }
}

TEST(ServePackets, BinaryDataRoundTrips) {
    const std::string Data = std::string("a#b$c}d*e") + '\0' + "\xff";
    std::string Escaped = EscapeBinary(Data), Back;
    EXPECT_EQ(Escaped.find_first_of("#$*"), std::string::npos);
    ASSERT_TRUE(UnescapeBinary(Escaped, &Back));
    EXPECT_EQ(Back, Data);
    EXPECT_FALSE(UnescapeBinary("ab}", &Back));
}

class FixtureSession : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::path Dir = fs::path(refhost::FixturePath("cm3-v11-states"));
        if (!fs::exists(Dir / "target.json"))
            FR_MISSING("no fixture cm3-v11-states");
        std::string Error;
        std::optional<refhost::TargetModel> Loaded = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Loaded) << Error;
        Model = std::move(*Loaded);
        std::ifstream In(Dir / "truth.json");
        Truth = nlohmann::json::parse(In);
        Model.ReadOnly = refhost::LoadReadOnlyImage((Dir / "firmware.elf").string(), &Error);
        ASSERT_TRUE(Model.ReadOnly) << Error;
        Target = std::make_unique<SavedServeTarget>(Model);
        Session = std::make_unique<ServeSession>(refhost::LinkedPluginExports(), "linked", Model, *Target);
    }
    // The last reply body of a packet.
    std::string Ask(const std::string& Packet) {
        ServeReply R = Session->Handle(Packet);
        return R.Packets.empty() ? "(none)" : R.Packets.back();
    }
    uint32_t IdOf(const std::string& Name) {
        for (const ServeThread& T : Session->Threads())
            if (T.Name == Name)
                return T.Id;
        return 0;
    }
    refhost::TargetModel Model;
    nlohmann::json Truth;
    std::unique_ptr<SavedServeTarget> Target;
    std::unique_ptr<ServeSession> Session;
};

TEST_F(FixtureSession, ThreadsRegistersAndMemory) {
    // Every task the kernel lists (the deleted one awaits clean-up in no list the plug-in walks).
    size_t Listed = 0;
    for (const auto& Task : Truth["tasks"])
        Listed += Task["state"] != "Deleted";
    EXPECT_EQ(Session->Threads().size(), Listed);
    std::string List = Ask("qfThreadInfo");
    ASSERT_EQ(List[0], 'm');
    EXPECT_EQ(static_cast<size_t>(std::count(List.begin(), List.end(), ',')) + 1, Listed);
    EXPECT_EQ(Ask("qsThreadInfo"), "l");

    // RegA's registers as GDB gets them: r0 first, little-endian, on the built-in M-profile layout.
    uint32_t RegA = IdOf("RegA");
    ASSERT_NE(RegA, 0u);
    EXPECT_EQ(Ask("Hg" + HexNumber(RegA)), "OK");
    std::string G = Ask("g");
    EXPECT_EQ(G.substr(0, 8), "0000a0a0"); // R0 = 0xA0A00000
    EXPECT_EQ(G.size(), 17u * 8u);         // r0-r15, xpsr
    EXPECT_EQ(Ask("p19").size(), 8u);      // xpsr is register 25 (0x19)
    EXPECT_EQ(Ask("pe"), "0e00a0a0");      // lr
    EXPECT_EQ(Ask("p7f"), "E01");          // no such register
    EXPECT_EQ(Ask("P0=00000000"), "E01");  // a task that is not running keeps its registers
    EXPECT_EQ(Ask("qThreadExtraInfo," + HexNumber(RegA)), HexBytes("Ready, priority Normal (2)"));

    // Memory: the images and the program's code; nothing else, and nothing written.
    EXPECT_EQ(Ask("m20000000,4").size(), 8u);
    EXPECT_EQ(Ask("m" + HexNumber(Model.Functions["vTaskDelay"]) + ",2").size(), 4u);
    EXPECT_EQ(Ask("M20000000,1:00"), "E01");
    EXPECT_EQ(Ask("X20000000,1:a"), "E01");
}

TEST_F(FixtureSession, GdbSideFaultsGetErrorReplies) {
    const std::pair<std::string, std::string> Rows[] = {
        {"m10000000,4", "E01"},  // outside every image
        {"mffffffff,8", "E01"},  // and at the very end of the address space
        {"mzz,4", "E01"},        // malformed
        {"m20000000", "E01"},    // no length
        {"m120000000,4", "E01"}, // past 32 bits
        {"Hgfffffff0", "E01"},   // unknown thread
        {"Hg", "E01"},
        {"Tfffffff0", "E01"},
        {"T0", "E01"},
        {"qThreadExtraInfo,zz", "E01"},
        {"pzz", "E01"},
        {"g1", "E01"},
        {"vCont;x", "E01"},
        {"vCont;s:zz", "E01"},
        {"Z9,0,2", "E01"},
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qXfer:threads:read:x:0,100", "E00"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"qNoSuchQuery", ""},
        {"!", ""},
    };
    for (const auto& [Packet, Want] : Rows)
        EXPECT_EQ(Ask(Packet), Want) << Packet;
}

TEST_F(FixtureSession, ASavedTargetStopsWhereItWasSavedAndCannotRun) {
    // Its CPU registers were not saved: the stop names the first task with registers, and the
    // running task says why its registers are unavailable.
    std::string Stop = Ask("?");
    EXPECT_EQ(Stop.rfind("T05thread:", 0), 0u) << Stop;
    EXPECT_EQ(Ask("qC"), "QC" + Stop.substr(10, Stop.size() - 11));
    // A real server's stop keeps its signal and registers; the thread is taskview's.
    EXPECT_EQ(Session->OnStop("T05thread:p01.01;swbreak:;0f:10000000;core:0;"),
              "T050f:10000000;" + Stop.substr(3));
    EXPECT_EQ(Session->OnStop("W00"), "W00");
    uint32_t Snap = IdOf("Snap");
    EXPECT_EQ(Ask("Hg" + HexNumber(Snap)), "OK");
    std::string G = Ask("g");
    EXPECT_EQ(G, std::string(G.size(), 'x'));
    std::string Extra;
    ASSERT_TRUE(ParseHexBytes(Ask("qThreadExtraInfo," + HexNumber(Snap)), &Extra));
    EXPECT_EQ(Extra, "Running, priority 6, CPU registers not saved");
    // The kernel's own state first; the plug-in's status where it says otherwise.
    ASSERT_TRUE(ParseHexBytes(Ask("qThreadExtraInfo," + HexNumber(IdOf("SemTake"))), &Extra));
    EXPECT_EQ(Extra,
              "Blocked (forever), priority 5, waits for binary semaphore 0x200001D0 (take), plug-in status "
              "Suspended");

    for (const char* Resume : {"c", "s", "vCont;c", "vCont;s:1"}) {
        ServeReply R = Session->Handle(Resume);
        EXPECT_EQ(R.Next, ServeReply::Stay) << Resume;
        ASSERT_EQ(R.Packets.size(), 2u) << Resume;
        EXPECT_EQ(R.Packets[0][0], 'O'); // the reason, on GDB's console
        EXPECT_EQ(R.Packets[1], "E01");
    }
    // Breakpoints are taken (nothing runs to hit them); D ends the session.
    EXPECT_EQ(Ask("Z0,1000,2"), "OK");
    ServeReply Detach = Session->Handle("D");
    EXPECT_EQ(Detach.Next, ServeReply::Leave);
    EXPECT_TRUE(Detach.Detach);
}

TEST_F(FixtureSession, WithTheCpuRegistersSavedTheRunningTaskIsWhereItStopped) {
    const refhost::TargetModel& Shown = Model;
    refhost::TargetModel WithCpu = Shown;
    WithCpu.CpuRegisters = {{"R0", 7}, {"SP", 0x20000400}, {"PC", Shown.Functions.at("snapshot_here")}};
    SavedServeTarget Behind(WithCpu, WithCpu.CpuRegisters);
    ServeSession Saved(refhost::LinkedPluginExports(), "linked", WithCpu, Behind);
    uint32_t Snap = IdOf("Snap");
    EXPECT_EQ(Saved.Handle("?").Packets.back(), "T05thread:" + HexNumber(Snap) + ";");
    std::string G = Saved.Handle("g").Packets.back();
    EXPECT_EQ(G.substr(0, 8), "07000000");
    EXPECT_EQ(G.substr(8, 8), "xxxxxxxx") << "a register the record lacks is unavailable";
    EXPECT_EQ(Saved.Handle("pd").Packets.back(), "00040020");
}

// What a monitor command printed in GDB's console: the text of the O packets before its "OK".
std::string MonitorOutput(const ServeReply& R) {
    EXPECT_GE(R.Packets.size(), 2u);
    EXPECT_EQ(R.Packets.empty() ? "" : R.Packets.back(), "OK");
    std::string Text;
    for (size_t I = 0; I + 1 < R.Packets.size(); ++I) {
        std::string Part;
        EXPECT_TRUE(ParseHexBytes(R.Packets[I].substr(1), &Part)) << R.Packets[I];
        Text += Part;
    }
    return Text;
}

TEST_F(FixtureSession, MonitorTasksAndTheThreadList) {
    const std::string Text = MonitorOutput(Session->Handle("qRcmd," + HexBytes("tasks")));
    EXPECT_NE(Text.find("Tasks: 17, running (*): Snap"), std::string::npos) << Text;

    // The thread list in slices as GDB asks for it, names escaped for XML.
    std::string Xml;
    for (size_t Offset = 0; Offset < 100000;) {
        std::string Part = Ask("qXfer:threads:read::" + HexNumber(Offset) + ",40");
        ASSERT_FALSE(Part.empty());
        std::string Bytes;
        ASSERT_TRUE(UnescapeBinary(Part.substr(1), &Bytes));
        Xml += Bytes;
        Offset += Bytes.size();
        if (Part[0] == 'l')
            break;
    }
    EXPECT_NE(Xml.find("name=\"FifteenCharName\""), std::string::npos) << Xml;
    EXPECT_NE(Xml.find("</threads>"), std::string::npos);
    EXPECT_EQ(Session->Refreshes(), 1u) << "one snapshot per stop";
}

std::string Word(uint32_t V) {
    std::string Bytes;
    for (int I = 0; I < 4; ++I)
        Bytes += static_cast<char>((V >> (8 * I)) & 0xFF);
    return HexBytes(Bytes);
}

TEST(ServeSessionBuilt, FloatingPointRegistersAreDoublesOfSinglePairs) {
    refhost::KernelBuilder Builder;
    refhost::TaskSpec Fpu, Plain, Running;
    Fpu.Name = "Fpu";
    Plain.Name = "Plain";
    Running.Name = "Run";
    Fpu.Frame = refhost::FrameKind::CortexM4Fpu;
    Plain.Frame = refhost::FrameKind::CortexM4;
    Builder.AddTask(Fpu);
    Builder.AddTask(Plain);
    Builder.SetRunning(Builder.AddTask(Running));
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-M4";
    SavedServeTarget Target(Model);
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
    ASSERT_EQ(Session.Threads().size(), 3u);
    for (const ServeThread& T : Session.Threads()) {
        if (T.Running)
            continue;
        ASSERT_EQ(Session.Handle("Hg" + HexNumber(T.Id)).Packets.back(), "OK");
        // d1 is register 27 on the M-profile description with a floating-point unit; fpscr 42.
        std::string D1 = Session.Handle("p1b").Packets.back(), Fpscr = Session.Handle("p2a").Packets.back();
        if (T.Name == "Fpu") {
            EXPECT_EQ(D1,
                      Word(refhost::FrameRegister(T.Id, "S2")) + Word(refhost::FrameRegister(T.Id, "S3")));
            EXPECT_EQ(Fpscr, Word(refhost::FrameRegister(T.Id, "FPSCR")));
        } else {
            EXPECT_EQ(D1, std::string(16, 'x'))
                << "no floating-point context saved: unavailable, not made up";
            EXPECT_EQ(Fpscr, std::string(8, 'x'));
        }
    }
}

TEST(ServeSessionBuilt, TheCpuIsTheOneThreadWithoutTasks) {
    // A target without any kernel memory.
    refhost::KernelBuilder Builder;
    refhost::TaskSpec Task;
    Task.Name = "A";
    Builder.SetRunning(Builder.AddTask(Task));
    refhost::TargetModel Empty = Builder.Build();
    Empty.Core = "Cortex-M3";
    Empty.Regions.clear();
    SavedServeTarget Target(Empty);
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Empty, Target);
    ASSERT_EQ(Session.Threads().size(), 1u);
    EXPECT_EQ(Session.Threads()[0].Id, CpuThreadId);
    EXPECT_EQ(Session.Handle("qfThreadInfo").Packets.back(), "m1");
    EXPECT_EQ(Session.Handle("?").Packets.back(), "T05thread:1;");
}

TEST(ServeSessionBuilt, BeforeTheSchedulerStartsTheCreatedTasksAreThreadsBesideTheCpu) {
    refhost::KernelBuilder Builder;
    twotasks::AddTwoTasks(Builder); // pxCurrentTCB names a task that has not run
    Builder.SetSchedulerRunning(0);
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-M4";
    for (bool CpuKnown : {true, false}) {
        SCOPED_TRACE(CpuKnown ? "with the CPU's registers" : "without them");
        RegisterValues Cpu;
        if (CpuKnown)
            Cpu = {{"PC", 0x1234}, {"SP", 0x20001000}};
        SavedServeTarget Target(Model, Cpu);
        ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
        ASSERT_EQ(Session.Threads().size(), 3u);
        const ServeThread& Main = Session.Threads()[0];
        EXPECT_EQ(Main.Name, "CPU");
        EXPECT_TRUE(Main.Running);
        EXPECT_EQ(Main.Extra.rfind("scheduler not started", 0), 0u) << Main.Extra;
        uint32_t FirstTask = 0;
        for (size_t I = 1; I < 3; ++I) {
            const ServeThread& T = Session.Threads()[I];
            SCOPED_TRACE(T.Name);
            EXPECT_FALSE(T.Running);
            EXPECT_EQ(T.Extra.rfind("not started, ", 0), 0u) << T.Extra;
            // The initial frame: the task's function and its first argument.
            const uint32_t Number = T.Name == "First" ? 1 : 2;
            EXPECT_EQ(T.Registers.at("PC"), refhost::FrameRegister(Number, "PC"));
            if (FirstTask == 0)
                FirstTask = T.Id;
        }
        // GDB needs a PC where it stops: the CPU's, else the first task's initial frame.
        EXPECT_EQ(Session.Handle("?").Packets.back(),
                  "T05thread:" + HexNumber(CpuKnown ? Main.Id : FirstTask) + ";");
        // The task pxCurrentTCB names has never run: it is the first to, from its initial frame.
        const std::string Monitor = MonitorOutput(Session.Handle("qRcmd," + HexBytes("tasks")));
        EXPECT_NE(Monitor.find("Tasks: 2, scheduler not started, first to run (*): Second (ID 0x2)\n"),
                  std::string::npos)
            << Monitor;
        EXPECT_NE(
            Monitor.find("Second (ID 0x2, first to run when the scheduler starts: its initial frame)\n"),
            std::string::npos)
            << Monitor;
        EXPECT_EQ(Monitor.find("switched out"), std::string::npos) << Monitor;
    }
}

// The plug-in's hand-over, counted: the linked core behind exports that count what a host asks.
struct HandOverCounts {
    int SetApi = 0, Reset = 0, LoadSymbols = 0, Update = 0;
};
HandOverCounts Counted;
PluginApi Real;

int CountReset() {
    ++Counted.Reset;
    return Real.Reset();
}
int CountLoadSymbols() {
    ++Counted.LoadSymbols;
    return Real.LoadSymbols();
}
int CountUpdate(uint32_t Value) {
    ++Counted.Update;
    return Real.Update(Value);
}
void CountSetApi(const HostApi* Api) {
    ++Counted.SetApi;
    refhost::LinkedPluginExports().SetAPI(Api);
}
int CountGetApi(void* Table, uint32_t N) {
    int Result = refhost::LinkedPluginExports().GetAPI(&Real, N);
    PluginApi Wrapped = Real;
    Wrapped.Reset = CountReset;
    Wrapped.LoadSymbols = CountLoadSymbols;
    Wrapped.Update = CountUpdate;
    std::memcpy(Table, &Wrapped, sizeof Wrapped);
    return Result;
}
refhost::PluginExports CountingExports() {
    refhost::PluginExports E = refhost::LinkedPluginExports();
    E.SetAPI = CountSetApi;
    E.GetAPI = CountGetApi;
    return E;
}

refhost::TargetModel KernelOf(const std::vector<std::string>& Names) {
    refhost::KernelBuilder Builder;
    uint32_t First = 0;
    for (const std::string& Name : Names) {
        refhost::TaskSpec Task;
        Task.Name = Name;
        uint32_t Tcb = Builder.AddTask(Task);
        First = First ? First : Tcb;
    }
    Builder.SetRunning(First);
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-M3";
    return Model;
}

std::vector<std::string> ThreadNames(ServeSession& Session) {
    std::vector<std::string> Names;
    for (const ServeThread& T : Session.Threads())
        Names.push_back(T.Name);
    return Names;
}

// The plug-in is handed its table and the program's symbols once per connection: a stop only
// refreshes. A session that finds the plug-in used by another in between hands it over again.
TEST(ServeSessionBuilt, ThePluginIsHandedOverOncePerConnection) {
    Counted = {};
    const auto Program = std::make_shared<const refhost::TargetModel>(KernelOf({"A", "B", "C"}));
    SavedServeTarget Target(*Program);
    {
        ServeSession Session(CountingExports(), "counting", Program, Target);
        for (int Stop = 0; Stop < 3; ++Stop) {
            Session.OnStop("T05");
            EXPECT_EQ(ThreadNames(Session), (std::vector<std::string>{"A", "B", "C"}));
        }
        EXPECT_EQ(Session.Refreshes(), 3u);
        EXPECT_EQ(Counted.SetApi, 1);
        EXPECT_EQ(Counted.LoadSymbols, 1);
        EXPECT_EQ(Counted.Reset, 1);
        EXPECT_EQ(Counted.Update, 3);
    }
    EXPECT_EQ(Counted.Reset, 2); // the end of the connection releases the plug-in's records

    // Two connections' sessions taking turns each see their own program.
    const auto Other = std::make_shared<const refhost::TargetModel>(KernelOf({"X", "Y"}));
    SavedServeTarget OtherTarget(*Other);
    ServeSession First(CountingExports(), "counting", Program, Target);
    ServeSession Second(CountingExports(), "counting", Other, OtherTarget);
    for (int Turn = 0; Turn < 2; ++Turn) {
        First.OnStop("T05");
        EXPECT_EQ(ThreadNames(First), (std::vector<std::string>{"A", "B", "C"}));
        Second.OnStop("T05");
        EXPECT_EQ(ThreadNames(Second), (std::vector<std::string>{"X", "Y"}));
    }
}

// The program's model is shared, never copied or changed: a host over it serves it as it is, and
// one that must change its model takes a copy of its own.
TEST(ServeSessionBuilt, TheProgramsModelIsSharedReadOnly) {
    const auto Program = std::make_shared<const refhost::TargetModel>(KernelOf({"A"}));
    refhost::PlainHost Host(Program);
    EXPECT_EQ(&Host.Model(), Program.get());
    Host.Target().Name = "changed";
    EXPECT_NE(&Host.Model(), Program.get());
    EXPECT_EQ(Host.Model().Name, "changed");
    EXPECT_NE(Program->Name, "changed");
}

TEST(ServeSessionBuilt, ATaskNumberedZeroIsAThreadOfItsOwn) {
    // Old kernels number the first task 0; GDB knows no thread 0.
    refhost::KernelBuilder Builder;
    const uint32_t FirstTcb = twotasks::AddTwoTasks(Builder, false).First;
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-M3";
    const auto& Tcb = Model.Types.at("tskTaskControlBlock");
    ASSERT_TRUE(Model.Write32(FirstTcb + Tcb.Members.at("uxTCBNumber").Offset, 0));
    for (bool Running : {false, true}) {
        SCOPED_TRACE(Running ? "task 0 running" : "task 0 not running");
        refhost::TargetModel Served = Model;
        ASSERT_TRUE(Served.Write32(Served.Variables.at("pxCurrentTCB").Addr,
                                   Running ? FirstTcb : Builder.Tasks()[1].Tcb));
        SavedServeTarget Target(Served);
        ServeSession Session(refhost::LinkedPluginExports(), "linked", Served, Target);
        const std::string Zero = HexNumber(ZeroTaskThreadId);
        std::set<uint32_t> Ids;
        for (const ServeThread& T : Session.Threads())
            Ids.insert(T.Id);
        EXPECT_EQ(Ids, (std::set<uint32_t>{2, ZeroTaskThreadId}));
        // Without the CPU's registers the stop is in the task that is not running.
        EXPECT_EQ(Session.Handle("?").Packets.back(), "T05thread:" + (Running ? "2" : Zero) + ";");
        EXPECT_EQ(Session.Handle("T" + Zero).Packets.back(), "OK");
        std::string Extra;
        ASSERT_TRUE(ParseHexBytes(Session.Handle("qThreadExtraInfo," + Zero).Packets.back(), &Extra));
        EXPECT_NE(Extra.find("task ID 0"), std::string::npos) << Extra;
        EXPECT_EQ(Session.Handle("Hg" + Zero).Packets.back(), "OK");
        EXPECT_EQ(Session.Handle("p0").Packets.back().size(), 8u);
    }
}

TEST(ServeSessionBuilt, CortexADoublesSixteenToThirtyOneAreWhole) {
    refhost::KernelBuilder Builder;
    refhost::TaskSpec Fpu, Plain, Running;
    Fpu.Name = "Fpu";
    Plain.Name = "Plain";
    Running.Name = "Run";
    Fpu.SavedContext = refhost::Ca9Frame(7, true).Words;
    Plain.SavedContext = refhost::Ca9Frame(8, false).Words;
    Builder.AddTask(Fpu);
    Builder.AddTask(Plain);
    Builder.SetRunning(Builder.AddTask(Running));
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-A9";
    SavedServeTarget Target(Model);
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
    const std::map<std::string, uint64_t> Doubles = refhost::Ca9Doubles(7);
    for (const ServeThread& T : Session.Threads()) {
        if (T.Running)
            continue;
        SCOPED_TRACE(T.Name);
        ASSERT_EQ(Session.Handle("Hg" + HexNumber(T.Id)).Packets.back(), "OK");
        // The built-in Cortex-A description: d0 is register 26, so d16 is 42 and d31 57.
        for (int D : {0, 16, 31}) {
            const std::string Got = Session.Handle("p" + HexNumber(26 + D)).Packets.back();
            const uint64_t V = Doubles.at("D" + std::to_string(D));
            EXPECT_EQ(Got,
                      T.Name == "Fpu" ? Word(uint32_t(V)) + Word(uint32_t(V >> 32)) : std::string(16, 'x'))
                << "d" << D;
        }
    }
}

// A live target whose kernel the test moves on between stops: every read is of the state now.
class ChangingLiveTarget : public ServeTarget {
  public:
    explicit ChangingLiveTarget(const refhost::TargetModel& First)
        : Registers(refhost::BuiltinLayout(First.Core)), Now(First), Reads(Now) {}
    void Become(const refhost::TargetModel& Next) { Now = Next; } // the target ran, then stopped here
    bool Live() const override { return true; }
    const RegisterLayout& Layout() const override { return Registers; }
    refhost::MemorySource* RefreshMemory() override { return &Reads; }
    uint32_t ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override {
        return Now.ReadSpan(Addr, Count, Buffer);
    }
    bool WriteMemory(uint32_t, const std::string&) override { return false; }
    std::optional<std::string> Forward(const std::string&, std::vector<std::string>*) override {
        return std::nullopt;
    }
    RegisterValues CpuRegisters() const override { return {}; }
    std::string StopReason() override { return "S05"; }
    bool Resume(bool) override { return true; }
    std::optional<std::string> WaitForStop(int) override { return "S05"; }
    std::optional<std::string> Interrupt() override { return "S05"; }
    void DropCache() override {}
    bool Leave(bool, const std::vector<std::string>&, std::string*) override { return true; }
    bool Broken() const override { return false; }
    std::string Failure() const override { return {}; }

  private:
    struct ModelReads : refhost::MemorySource {
        const refhost::TargetModel& Model;
        explicit ModelReads(const refhost::TargetModel& M) : Model(M) {}
        uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override {
            return Model.ReadSpan(Addr, Count, Buffer);
        }
    };
    RegisterLayout Registers;
    refhost::TargetModel Now;
    ModelReads Reads;
};

// A kernel of three tasks, Runner running; where the target stopped next, Runner is in List. The
// kernel keeps no TCB numbers: the IDs are the TCBs' addresses, which no thread of the CPU's own
// meets by chance.
refhost::TargetModel RunnerIn(refhost::TaskList List) {
    refhost::KernelConfig Config;
    Config.HasTcbNumber = false;
    refhost::KernelBuilder Builder(Config);
    refhost::TaskSpec Idle, Runner, Sleeper;
    Idle.Name = "IDLE";
    Idle.Priority = 0;
    Runner.Name = "Runner";
    Runner.List = List;
    Sleeper.Name = "Sleeper";
    Sleeper.List = refhost::TaskList::Delayed;
    Sleeper.StateItemValue = 5000;
    Builder.AddTask(Idle);
    Builder.SetRunning(Builder.AddTask(Runner));
    Builder.AddTask(Sleeper);
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-M4";
    if (List == refhost::TaskList::Termination) {
        // vTaskDelete counts every deletion in uxTaskNumber, for debuggers to see the lists changed.
        const uint32_t Number = Model.Variables.at("uxTaskNumber").Addr;
        Model.Write32(Number, Model.Read32(Number) + 1);
    }
    return Model;
}

// GDB takes a stop reply's thread as current only when its thread list has it; else it stays in
// the thread selected before (`thread 3` + `continue` showed that task's frame). The quick stop
// answer reads pxCurrentTCB alone: it holds only while no task came or went and the running task
// is one the last list has. A task that deleted itself is still pxCurrentTCB until the switch but
// in no list the threads come from; a task the tick caught inside vTaskDelay is in no list at all.
// The CPU's thread then says which task runs and why no thread is it.
TEST(ServeSessionBuilt, AStopNamesAThreadTheThreadListHas) {
    struct Case {
        const char* What;
        refhost::TaskList RunnerList;
        bool Quick;          // the stop was answered without a snapshot
        bool NamesTheRunner; // the stop names Runner's ID (the CPU's thread keeps it, if it must)
        const char* CpuSays; // after "running task <Runner's ID>" in the CPU's thread; null: no CPU thread
    } Cases[] = {
        {"a step: Runner still runs", refhost::TaskList::Ready, true, true, nullptr},
        {"Runner deleted itself", refhost::TaskList::Termination, false, false,
         " deleted, awaiting the switch"},
        {"Runner between two lists", refhost::TaskList::None, true, true, " caught between lists"},
    };
    const refhost::TargetModel Before = RunnerIn(refhost::TaskList::Ready);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        ChangingLiveTarget Target(Before);
        ServeSession Session(refhost::LinkedPluginExports(), "linked", Before, Target);
        uint32_t Runner = 0;
        for (const ServeThread& T : Session.Threads())
            if (T.Name == "Runner")
                Runner = T.Id;
        ASSERT_NE(Runner, 0u);
        ASSERT_EQ(Session.Refreshes(), 1u);

        Target.Become(RunnerIn(C.RunnerList));
        const std::string Stop = Session.OnStop("S05");
        EXPECT_EQ(Session.Refreshes(), C.Quick ? 1u : 2u) << Stop;
        ASSERT_EQ(Stop.rfind("T05thread:", 0), 0u) << Stop;
        const uint32_t Named = uint32_t(std::stoul(Stop.substr(10), nullptr, 16));
        EXPECT_EQ(Named == Runner, C.NamesTheRunner) << Stop;
        const std::vector<ServeThread>& Threads = Session.Threads();
        const auto Found =
            std::find_if(Threads.begin(), Threads.end(), [&](const ServeThread& T) { return T.Id == Named; });
        if (Found == Threads.end()) {
            ADD_FAILURE() << Stop << " names a thread the list lacks";
            continue;
        }
        EXPECT_TRUE(Found->Running) << Found->Name;
        EXPECT_EQ(Session.Handle("qC").Packets.back(), "QC" + HexNumber(Named));
        EXPECT_EQ(Found->Name, C.CpuSays ? "CPU" : "Runner");
        if (C.CpuSays) {
            EXPECT_EQ(Found->Extra.rfind("running task " + refhost::Hex(Runner) + C.CpuSays, 0), 0u)
                << Found->Extra;
        }
    }
}

TEST(ServeSessionBuilt, TasksTheKernelCountsButNoThreadShowsAreSaid) {
    refhost::KernelBuilder Builder;
    twotasks::AddTwoTasks(Builder);
    refhost::TargetModel Model = Builder.Build();
    Model.Core = "Cortex-M4";
    ASSERT_TRUE(Model.Write32(Model.Variables.at("uxCurrentNumberOfTasks").Addr, 5));
    SavedServeTarget Target(Model, {{"PC", 0x2000}, {"SP", 0x20001000}});
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
    uint32_t RunningId = 0;
    for (const ServeThread& T : Session.Threads())
        if (T.Running)
            RunningId = T.Id;
    ASSERT_NE(RunningId, 0u);
    std::string Extra;
    ASSERT_TRUE(
        ParseHexBytes(Session.Handle("qThreadExtraInfo," + HexNumber(RunningId)).Packets.back(), &Extra));
    EXPECT_NE(Extra.find("2 of the 5 tasks the kernel counts shown"), std::string::npos) << Extra;
    std::string Monitor;
    for (const std::string& P : Session.Handle("qRcmd," + HexBytes("tasks")).Packets) {
        std::string Text;
        if (P[0] == 'O' && ParseHexBytes(P.substr(1), &Text))
            Monitor += Text;
    }
    EXPECT_EQ(Monitor.rfind("taskview: warning: the kernel counts 5 tasks", 0), 0u) << Monitor;
}

// More tasks than the plug-in's snapshot keeps: the running task is a thread with the CPU's
// registers wherever it lies, the others past the bound are no thread, the running thread says how
// many are not shown, and monitor tasks lists every task under a warning.
TEST(ServeSessionBuilt, TasksPastThePluginsBoundAreSaidAndListed) {
    struct Case {
        const char* Running;
        uint32_t RunningId;
        size_t Threads, Hidden;
    } Cases[] = {
        {manytasks::RunningTask, 9, manytasks::PluginTasks + 1, manytasks::BusyTasks - 1},
        {"IDLE", 1, manytasks::PluginTasks, manytasks::BusyTasks},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Running);
        const refhost::TargetModel Model = manytasks::ManyTasksKernel(C.Running);
        SavedServeTarget Target(Model, Model.CpuRegisters);
        ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
        ASSERT_EQ(Session.Threads().size(), C.Threads);
        const std::string Id = HexNumber(C.RunningId);
        EXPECT_EQ(Session.Handle("?").Packets.back(), "T05thread:" + Id + ";");
        std::string Extra;
        ASSERT_TRUE(ParseHexBytes(Session.Handle("qThreadExtraInfo," + Id).Packets.back(), &Extra));
        EXPECT_EQ(Extra.rfind("Running", 0), 0u) << Extra;
        EXPECT_NE(Extra.find(std::to_string(C.Hidden) +
                             " tasks past the plug-in's bound not shown (monitor tasks lists them)"),
                  std::string::npos)
            << Extra;
        // The CPU's registers: PC is register 15 of the M-profile description.
        ASSERT_EQ(Session.Handle("Hg" + Id).Packets.back(), "OK");
        EXPECT_EQ(Session.Handle("pf").Packets.back(), Word(Model.CpuRegisters.at("PC")));
        // Busy050 (task 0x34) lies past the bound, and is not running.
        EXPECT_EQ(Session.Handle("T34").Packets.back(), "E01");
        EXPECT_EQ(Session.Handle("Hg34").Packets.back(), "E01");

        std::string Monitor;
        for (const std::string& P : Session.Handle("qRcmd," + HexBytes("tasks")).Packets) {
            std::string Text;
            if (P[0] == 'O' && ParseHexBytes(P.substr(1), &Text))
                Monitor += Text;
        }
        EXPECT_EQ(Monitor.rfind("taskview: warning: " + std::to_string(C.Hidden) +
                                    " tasks past the plug-in's bound are no thread in GDB; the table "
                                    "lists every task",
                                0),
                  0u)
            << Monitor.substr(0, 300);
        for (int I = 0; I < manytasks::BusyTasks; ++I)
            EXPECT_NE(Monitor.find("   " + manytasks::Numbered("Busy", I, 3) + " "), std::string::npos) << I;
        EXPECT_NE(Monitor.find("\n    Held17 "), std::string::npos);
    }
}

// A built two-core kernel whose one core runs a task past the plug-in's bound (one of 120 in a
// ready list): both running tasks are threads with their own core's registers and name their core,
// whichever core runs the task past the bound.
TEST(ServeSessionMulticore, ARunningTaskPastTheBoundHasItsCoresRegisters) {
    for (uint32_t PastCore : {1u, 0u}) {
        SCOPED_TRACE("the task past the bound on core " + std::to_string(PastCore));
        const refhost::TargetModel Model = manytasks::TwoCoreKernel(PastCore);
        SavedServeTarget Target(Model, Model.CpuRegisters);
        ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
        for (const char* Name : {manytasks::PastBoundOnCore, "Main"}) {
            SCOPED_TRACE(Name);
            const uint32_t Core = std::string(Name) == "Main" ? 1 - PastCore : PastCore;
            uint32_t Id = 0;
            for (const ServeThread& T : Session.Threads())
                if (T.Name == Name)
                    Id = T.Id;
            ASSERT_NE(Id, 0u);
            std::string Extra;
            ASSERT_TRUE(
                ParseHexBytes(Session.Handle("qThreadExtraInfo," + HexNumber(Id)).Packets.back(), &Extra));
            EXPECT_EQ(Extra.rfind("Running on core " + std::to_string(Core), 0), 0u) << Extra;
            ASSERT_EQ(Session.Handle("Hg" + HexNumber(Id)).Packets.back(), "OK");
            // R0 = 0x100 + the core, little-endian.
            EXPECT_EQ(Session.Handle("g").Packets.back().substr(0, 8), "0" + std::to_string(Core) + "010000");
        }
    }
}

// A saved multicore kernel: every running task is a thread that names its core, with its own
// core's registers where the target recorded them, and says so where it did not.
TEST(ServeSessionMulticore, EachRunningTaskHasItsOwnCoresRegisters) {
    const std::vector<fs::path> Dirs = fixtures::ScanFixtures({"truth.json"}, fixtures::MulticoreRoots());
    ASSERT_FALSE(Dirs.empty()) << "no multicore fixture";
    for (const fs::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        std::string Error;
        std::optional<refhost::TargetModel> Loaded = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Loaded) << Error;
        const nlohmann::json Truth = nlohmann::json::parse(std::ifstream(Dir / "truth.json"));
        const size_t Cores = Truth["number_of_cores"];
        for (bool LastKnown : {true, false}) {
            SCOPED_TRACE(LastKnown ? "every core's registers" : "the last core's unknown");
            refhost::TargetModel Model = *Loaded;
            std::vector<std::map<std::string, uint32_t>> Sets(Cores);
            for (size_t Core = 0; Core < Cores; ++Core)
                if (LastKnown || Core + 1 < Cores)
                    Sets[Core] = {{"R0", 0x100 + uint32_t(Core)}, {"PC", 0x1000 + 2 * uint32_t(Core)}};
            Model.SetCoreRegisters(Sets);
            SavedServeTarget Target(Model, Model.CpuRegisters);
            ServeSession Session(refhost::LinkedPluginExports(), "linked", Model, Target);
            for (size_t Core = 0; Core < Cores; ++Core) {
                const uint32_t Tcb = Truth["current_tcbs"][Core];
                std::string Name;
                for (const nlohmann::json& Task : Truth["tasks"])
                    if (Task["tcb"] == Tcb)
                        Name = Task["name"];
                SCOPED_TRACE(Name);
                uint32_t Id = 0;
                for (const ServeThread& T : Session.Threads())
                    if (T.Name == Name)
                        Id = T.Id;
                ASSERT_NE(Id, 0u);
                std::string Extra = Session.Handle("qThreadExtraInfo," + HexNumber(Id)).Packets.back();
                std::string Expected = "Running on core " + std::to_string(Core);
                EXPECT_EQ(Extra.substr(0, 2 * Expected.size()), HexBytes(Expected));
                ASSERT_EQ(Session.Handle("Hg" + HexNumber(Id)).Packets.back(), "OK");
                std::string G = Session.Handle("g").Packets.back();
                bool Known = LastKnown || Core + 1 < Cores;
                // R0 = 0x100 + the core, little-endian.
                EXPECT_EQ(G.substr(0, 8), Known ? "0" + std::to_string(Core) + "010000" : "xxxxxxxx");
                bool NotSaved = Extra.find(HexBytes("CPU registers not saved")) != std::string::npos;
                EXPECT_EQ(NotSaved, !Known);
            }
        }
    }
}

} // namespace
