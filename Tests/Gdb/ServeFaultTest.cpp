// taskview --serve in front of the fake GDB server: every fault of the real server (garbage, a
// closed connection, answers slower than the timeout) ends GDB's session and taskview, with one
// clear message and exit status 1, in bounded time; GDB-side faults on the wire (bad checksums,
// oversized packets) get a resend request or an error reply and the session goes on. The client
// here plays GDB with the project's own remote-protocol client.
#include "FakeGdbServer.h"
#include "ProcessSupport.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using gdbtest::FakeBehaviour;
using gdbtest::FakeGdbServer;
using gdbtest::Process;
using gdbtest::ServedAddress;

constexpr int LimitSeconds = 60;

fs::path Fixture() {
    return fs::path(refhost::FixturePath("cm3-v11-states"));
}

struct Served {
    std::unique_ptr<FakeGdbServer> Real;
    std::unique_ptr<Process> Taskview;
    std::string Address;
};

Served Serve(const FakeBehaviour& Behaviour, const std::string& Name, bool Once = true) {
    Served S;
    std::string Error;
    std::optional<refhost::TargetModel> Saved = refhost::LoadSavedTarget(Fixture().string(), &Error);
    if (!Saved)
        return S;
    S.Real = std::make_unique<FakeGdbServer>(*Saved, Behaviour);
    std::vector<std::string> Args = {TASKVIEW_EXE, "--serve",         "0",
                                     "--gdb",      S.Real->Address(), (Fixture() / "firmware.elf").string()};
    if (Once)
        Args.push_back("--once");
    S.Taskview = std::make_unique<Process>(Args, LimitSeconds, "fault-" + Name);
    S.Address = ServedAddress(*S.Taskview);
    return S;
}

std::unique_ptr<refhost::GdbRemote> ConnectAsGdb(const std::string& Address, std::string* Error) {
    std::string Host;
    uint16_t Port = 0;
    if (!refhost::ParseHostPort(Address, &Host, &Port, Error))
        return nullptr;
    refhost::GdbOptions Options;
    Options.TimeoutMs = 20000; // longer than any wait of taskview's own
    return refhost::GdbRemote::Connect(Host, Port, Options, Error);
}

} // namespace

TEST(ServeFaults, ALostRealServerEndsTheSessionWithOneMessage) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    struct Row {
        const char* Name;
        FakeBehaviour Behaviour;
        const char* Says; // in taskview's message
    };
    FakeBehaviour Closes, Garbage, Slow;
    Closes.CloseAtRead = 3;
    Garbage.GarbageAtRead = 3;
    Slow.DelayMs = 4000; // past the 3 s that taskview waits for one answer
    const Row Rows[] = {
        {"closed", Closes, "connection closed"},
        {"garbage", Garbage, "outside the GDB remote protocol"},
        {"slow", Slow, "no answer"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        Served S = Serve(R.Behaviour, R.Name);
        ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
        std::string Error;
        std::unique_ptr<refhost::GdbRemote> Gdb = ConnectAsGdb(S.Address, &Error);
        ASSERT_TRUE(Gdb) << Error;
        auto Start = std::chrono::steady_clock::now();
        // The thread list takes the snapshot: the real server fails under it.
        std::optional<std::string> Threads = Gdb->Request("qfThreadInfo");
        EXPECT_FALSE(Threads) << *Threads;
        EXPECT_TRUE(Gdb->Broken());
        EXPECT_EQ(S.Taskview->Wait(), 1);
        auto Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        EXPECT_LT(Seconds, 15.0);
        std::string Err = S.Taskview->Errors();
        EXPECT_NE(Err.find(R.Says), std::string::npos) << Err;
        size_t First = Err.find("lost the GDB server");
        ASSERT_NE(First, std::string::npos) << Err;
        EXPECT_EQ(Err.find("lost the GDB server", First + 1), std::string::npos) << "one message\n" << Err;
    }
}

TEST(ServeFaults, WireFaultsFromGdbGetAnswers) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    Served S = Serve({}, "wire");
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Host, Error;
    uint16_t Port = 0;
    ASSERT_TRUE(refhost::ParseHostPort(S.Address, &Host, &Port, &Error));
    refhost::TcpSocket Gdb = refhost::TcpSocket::Connect(Host, Port, 5000, &Error);
    ASSERT_TRUE(Gdb.Valid()) << Error;
    // What arrives within a second of sending Bytes, up to Until.
    auto Exchange = [&](const std::string& Bytes, const std::string& Until) {
        EXPECT_EQ(Gdb.Send(Bytes.data(), Bytes.size(), 2000, &Error), refhost::SocketStatus::Done);
        std::string Got;
        auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Got.find(Until) == std::string::npos && std::chrono::steady_clock::now() < End) {
            char Buffer[4096];
            size_t N = 0;
            if (Gdb.Receive(Buffer, sizeof Buffer, &N, 100, &Error) == refhost::SocketStatus::Done)
                Got.append(Buffer, N);
        }
        return Got;
    };
    // Acknowledged mode: a bad checksum asks for the packet again; an oversized packet and a
    // malformed one are errors; then the session still answers.
    EXPECT_EQ(Exchange("$qC#00", "-"), "-");
    EXPECT_EQ(Exchange(refhost::FramePacket(std::string(0x5000, 'm')), "#"), "+$E01#a6");
    EXPECT_EQ(Exchange(refhost::FramePacket("mzz,4"), "#"), "+$E01#a6");
    EXPECT_EQ(Exchange(refhost::FramePacket("qAttached"), "#"), "+$1#31");
    EXPECT_EQ(Exchange(refhost::FramePacket("D"), "#"), "+$OK#9a");
    Gdb.Close();
    EXPECT_EQ(S.Taskview->Wait(), 0) << S.Taskview->Errors();
}

TEST(ServeFaults, LiveRequestsAimedAtTasksThatDoNotRun) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    FakeBehaviour StopsSoon;
    StopsSoon.StopAfterMs = 100; // a continued target hits a breakpoint
    Served S = Serve(StopsSoon, "aimed");
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> Gdb = ConnectAsGdb(S.Address, &Error);
    ASSERT_TRUE(Gdb) << Error;
    std::optional<std::string> Current = Gdb->Request("qC");
    ASSERT_TRUE(Current && Current->rfind("QC", 0) == 0) << Gdb->LastError();
    const std::string Running = Current->substr(2), RegA = "e"; // RegA's TCB number is 14

    // The running task's registers are the CPU's, from the real server; RegA's from its stack.
    EXPECT_EQ(Gdb->Request("Hg" + RegA), "OK");
    std::optional<std::string> G = Gdb->Request("g");
    ASSERT_TRUE(G);
    EXPECT_EQ(G->substr(0, 8), "0000a0a0");
    EXPECT_EQ(Gdb->Request("P0=00000000"), "E01") << "a task that does not run keeps its registers";
    std::vector<std::string> Output;
    EXPECT_EQ(Gdb->RequestWithOutput("vCont;s:" + RegA, &Output), "E01");
    EXPECT_EQ(Output.size(), 1u) << "the reason, on GDB's console";
    EXPECT_EQ(Gdb->Request("Hg" + Running), "OK");
    size_t Before = S.Real->CountPackets('g');
    EXPECT_TRUE(Gdb->Request("g"));
    EXPECT_EQ(S.Real->CountPackets('g'), Before + 1);

    // Continue: the CPU runs, stops by itself, and the stop names the running task again, from
    // pxCurrentTCB alone: the stop and the running task's registers cost a few reads, no snapshot.
    size_t Reads = S.Real->CountPackets('m');
    ASSERT_TRUE(Gdb->Resume("vCont;c"));
    std::optional<refhost::GdbStop> Stop = Gdb->WaitForStop(10000);
    ASSERT_TRUE(Stop) << Gdb->LastError();
    EXPECT_NE(Stop->Text.find("thread:" + Running + ";"), std::string::npos) << Stop->Text;
    EXPECT_EQ(Gdb->Request("Hg" + Running), "OK");
    EXPECT_TRUE(Gdb->Request("g"));
    EXPECT_LE(S.Real->CountPackets('m') - Reads, 3u);
    EXPECT_EQ(Gdb->Request("T" + RegA), "OK") << "the same task keeps its thread ID";
    EXPECT_TRUE(Gdb->Detach());
    EXPECT_EQ(S.Taskview->Wait(), 0) << S.Taskview->Errors();
}

TEST(ServeFaults, GdbsInterruptHaltsTheTarget) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    Served S = Serve({}, "interrupt"); // a continued target runs until it is interrupted
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> Gdb = ConnectAsGdb(S.Address, &Error);
    ASSERT_TRUE(Gdb) << Error;
    ASSERT_TRUE(Gdb->Resume("c"));
    EXPECT_FALSE(Gdb->WaitForStop(300)) << "it runs";
    std::optional<refhost::GdbStop> Stop = Gdb->Interrupt(10000);
    ASSERT_TRUE(Stop) << Gdb->LastError();
    EXPECT_EQ(Stop->Signal, 2u) << Stop->Text;
    EXPECT_NE(Stop->Text.find("thread:"), std::string::npos) << Stop->Text;
    EXPECT_TRUE(Gdb->Detach());
    EXPECT_EQ(S.Taskview->Wait(), 0) << S.Taskview->Errors();
}

TEST(ServeFaults, TheNextGdbFindsTheTargetAgain) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    Served S = Serve({}, "next", false);
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    for (int Gdb = 0; Gdb < 2; ++Gdb) {
        SCOPED_TRACE("GDB " + std::to_string(Gdb + 1));
        std::string Error;
        std::unique_ptr<refhost::GdbRemote> Client = ConnectAsGdb(S.Address, &Error);
        ASSERT_TRUE(Client) << Error;
        std::optional<std::string> Threads = Client->Request("qfThreadInfo");
        ASSERT_TRUE(Threads) << Client->LastError();
        EXPECT_EQ(std::count(Threads->begin(), Threads->end(), ','), 16) << *Threads;
        if (Gdb == 0) {
            EXPECT_TRUE(Client->Detach());
        }
        // The second one goes away without a word.
    }
    // Each GDB had a connection of its own to the real server.
    EXPECT_GE(S.Real->CountPackets('?'), 2u);
}

namespace {

// A description split over included documents, as QEMU serves a Cortex-M4F's; its g replies hold
// the core feature alone (17 words) and the rest goes by p.
FakeBehaviour SplitDescription() {
    FakeBehaviour B;
    B.Description["target.xml"] =
        "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target><architecture>arm"
        "</architecture><xi:include href=\"arm-m-profile.xml\"/><xi:include href=\"arm-vfp.xml\"/>"
        "<xi:include href=\"system-registers.xml\"/></target>";
    std::string Core = "<feature name=\"org.gnu.gdb.arm.m-profile\">";
    for (int N = 0; N <= 12; ++N)
        Core += "<reg name=\"r" + std::to_string(N) + "\" bitsize=\"32\"/>";
    Core += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/><reg name=\"lr\" bitsize=\"32\"/>"
            "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
            "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/></feature>";
    B.Description["arm-m-profile.xml"] = Core;
    std::string Vfp = "<feature name=\"org.gnu.gdb.arm.vfp\">";
    for (int N = 0; N < 16; ++N)
        Vfp += "<reg name=\"d" + std::to_string(N) + "\" bitsize=\"64\" type=\"float\"/>";
    B.Description["arm-vfp.xml"] = Vfp + "<reg name=\"fpscr\" bitsize=\"32\" group=\"float\"/></feature>";
    B.Description["system-registers.xml"] = "<feature name=\"org.qemu.gdb.arm.sys.regs\"></feature>";
    return B;
}

} // namespace

TEST(ServeAnswers, ATasksRegistersFollowTheServersSplitDescription) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    Served S = Serve(SplitDescription(), "split");
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> Gdb = ConnectAsGdb(S.Address, &Error);
    ASSERT_TRUE(Gdb) << Error;
    std::optional<std::string> Cpu = Gdb->Request("g");
    ASSERT_TRUE(Cpu) << Gdb->LastError();
    EXPECT_EQ(Cpu->size(), 17u * 8);
    const std::string RegA = "e"; // TCB number 14
    ASSERT_EQ(Gdb->Request("Hg" + RegA), "OK");
    // GDB takes the length of the first g reply for every later one.
    std::optional<std::string> Task = Gdb->Request("g");
    ASSERT_TRUE(Task);
    EXPECT_EQ(Task->size(), Cpu->size()) << *Task;
    EXPECT_EQ(Task->substr(0, 8), "0000a0a0");
    EXPECT_EQ(Gdb->Request("p19"), Task->substr(16 * 8, 8)) << "xpsr, number 25";
    EXPECT_EQ(Gdb->Request("p1a"), std::string(16, 'x')) << "d0: this task saved no FP context";
}

TEST(ServeAnswers, RegisterNumbersTheTargetDoesNotHaveAreErrors) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    FakeBehaviour Answers = SplitDescription();
    Answers.PReplies[0x99] = "00000000"; // a real server may answer what it does not describe
    Served S = Serve(Answers, "numbers");
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> Gdb = ConnectAsGdb(S.Address, &Error);
    ASSERT_TRUE(Gdb) << Error;
    struct Row {
        const char* Packet;
        const char* Reply;
    };
    const Row Rows[] = {
        {"p99", "E01"},          {"p10", "E01"},     {"pzz", "E01"}, {"P99=00000000", "E01"},
        {"Pzz=00000000", "E01"}, {"P0=0000", "E01"}, {"P0", "E01"},  {"P0=0000000z", "E01"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Packet);
        EXPECT_EQ(Gdb->Request(R.Packet), R.Reply);
    }
    size_t Before = S.Real->CountPackets('P');
    EXPECT_EQ(Gdb->Request("P0=00000000"), "OK") << "a described register of the running task";
    EXPECT_EQ(S.Real->CountPackets('P'), Before + 1);
    EXPECT_TRUE(Gdb->Detach());
    EXPECT_EQ(S.Taskview->Wait(), 0) << S.Taskview->Errors();
}

TEST(ServeAnswers, AfterAStopTheRegistersAreTheStoppedTasks) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        FR_MISSING("no fixture cm3-v11-states");
    FakeBehaviour StopsSoon;
    StopsSoon.StopAfterMs = 100;
    Served S = Serve(StopsSoon, "stopped");
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> Gdb = ConnectAsGdb(S.Address, &Error);
    ASSERT_TRUE(Gdb) << Error;
    ASSERT_EQ(Gdb->Request("Hge"), "OK"); // RegA, which does not run
    ASSERT_TRUE(Gdb->Resume("vCont;c"));
    std::optional<refhost::GdbStop> Stop = Gdb->WaitForStop(10000);
    ASSERT_TRUE(Stop) << Gdb->LastError();
    // GDB reads the stopped thread's registers with no Hg: they are the CPU's.
    std::optional<std::string> G = Gdb->Request("g");
    ASSERT_TRUE(G);
    EXPECT_EQ(G->substr(0, 8), "00100000") << *G;
    EXPECT_TRUE(Gdb->Detach());
    EXPECT_EQ(S.Taskview->Wait(), 0) << S.Taskview->Errors();
}

TEST(ServeAnswers, ASecondGdbIsToldAndTheFirstGoesOn) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        GTEST_SKIP() << "no fixture cm3-v11-states";
    Served S = Serve({}, "second");
    ASSERT_FALSE(S.Address.empty()) << (S.Taskview ? S.Taskview->Errors() : "");
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> First = ConnectAsGdb(S.Address, &Error);
    ASSERT_TRUE(First) << Error;
    ASSERT_TRUE(First->Request("qfThreadInfo")) << First->LastError();

    std::string Host;
    uint16_t Port = 0;
    ASSERT_TRUE(refhost::ParseHostPort(S.Address, &Host, &Port, &Error));
    refhost::TcpSocket Second = refhost::TcpSocket::Connect(Host, Port, 5000, &Error);
    ASSERT_TRUE(Second.Valid()) << Error;
    const std::string Ask = refhost::FramePacket("qSupported:multiprocess+");
    ASSERT_EQ(Second.Send(Ask.data(), Ask.size(), 2000, &Error), refhost::SocketStatus::Done);
    std::string Got;
    auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Got.find('#', Got.find('$') + 1) == std::string::npos && std::chrono::steady_clock::now() < End) {
        char Buffer[1024];
        size_t N = 0;
        refhost::SocketStatus Status = Second.Receive(Buffer, sizeof Buffer, &N, 100, &Error);
        if (Status == refhost::SocketStatus::Done)
            Got.append(Buffer, N);
        else if (Status != refhost::SocketStatus::TimedOut)
            break;
    }
    EXPECT_NE(Got.find("$E.taskview: another GDB is attached"), std::string::npos) << Got;
    Second.Send("+", 1, 2000, &Error);
    Second.Close();

    // The first one's session is untouched.
    EXPECT_TRUE(First->Request("qC")) << First->LastError();
    EXPECT_TRUE(First->Detach());
    EXPECT_EQ(S.Taskview->Wait(), 0);
    EXPECT_NE(S.Taskview->Errors().find("a second GDB connected while one is attached"), std::string::npos)
        << S.Taskview->Errors();
}
