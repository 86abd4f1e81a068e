// The remote protocol client against the fake server: framing, acknowledgements, no-ack mode,
// split reads, error replies, and every fault a server can throw at it.
#include "FakeGdbServer.h"
#include "PortSupport.h"

#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace refhost;
using gdbtest::FakeBehaviour;
using gdbtest::FakeGdbServer;

namespace {

// Start of the one region PatternTarget maps. Addresses outside that region, such as 0x10000000,
// stand for memory the server does not have.
constexpr uint32_t RamBase = 0x20000000;

// Fills the region so that a misplaced chunk shows up in a comparison. Multiplying by 7 gives 256
// different byte values within each 256-byte page, and adding I >> 8 shifts each page by one:
// offset 0 holds 0, offset 0x100 holds 1 (0x700 + 1, cut to a byte). The pattern repeats only
// after 64 KiB, so keep Size at or below that if reads have to be told apart by content.
TargetModel PatternTarget(uint32_t Size = 0x4000) {
    TargetModel Target;
    std::vector<uint8_t> Bytes(Size);
    for (uint32_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<uint8_t>(I * 7 + (I >> 8));
    Target.AddRegion(RamBase, Bytes);
    return Target;
}

// TimeoutMs limits the wait for an answer, and tests of silent or slow servers pass a small one.
// The connect timeout stays at 2000 ms whatever is passed, so a short answer timeout does not make
// connecting fragile.
GdbOptions Fast(int TimeoutMs = 2000) {
    GdbOptions Options;
    Options.TimeoutMs = TimeoutMs;
    Options.ConnectTimeoutMs = 2000;
    return Options;
}

// Gives null on failure, with the reason in Error. Callers assert on the result before using it.
std::unique_ptr<GdbRemote> Connect(const FakeGdbServer& Server, const GdbOptions& Options,
                                   std::string* Error) {
    return GdbRemote::Connect("127.0.0.1", Server.Port(), Options, Error);
}

// Uses the steady clock, so a change of the system time cannot upset the time limits tested below.
long long ElapsedMs(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
        .count();
}

} // namespace

// The checksum is the sum of the body's bytes modulo 256, as two lowercase hex digits; '$' and '#'
// are not part of it. For "m20000000,4" the bytes add up to 591 = 0x24f, which leaves 4f. An empty
// body sums to 00.
TEST(GdbFraming, PacketsCarryTheirChecksum) {
    EXPECT_EQ(FramePacket(""), "$#00");
    EXPECT_EQ(FramePacket("?"), "$?#3f");
    EXPECT_EQ(FramePacket("m20000000,4"), "$m20000000,4#4f");
    EXPECT_EQ(FramePacket("qSupported"), "$qSupported#37");
}

// In "X*N" the character N encodes how many further copies of X follow, as its code minus 29. The
// smallest count is 3, so ' ' (32) turns "0* " into four zeros, one written out and three
// repeated.
TEST(GdbFraming, RunLengthExpansion) {
    struct Case {
        std::string In;
        bool Good;
        std::string Out;
    } Cases[] = {
        {"0* ", true, "0000"},               // ' ' = 29 + 3 more copies
        {"ab*\"c", true, "abbbbbbc"},        // '"' = 29 + 5
        {"0*}", true, std::string(97, '0')}, // '}' = 29 + 96
        {"plain", true, "plain"},
        {"*  ", false, ""},    // nothing to repeat
        {"0*", false, ""},     // count missing
        {"0*\x1f", false, ""}, // below the smallest count
    };
    for (const Case& C : Cases) {
        std::string Out;
        EXPECT_EQ(ExpandRunLength(C.In, &Out), C.Good) << C.In;
        // The output is compared only for good input; what Out holds after a refusal is left open.
        if (C.Good) {
            EXPECT_EQ(Out, C.Out) << C.In;
        }
    }
}

TEST(GdbFraming, StopRepliesAndAddresses) {
    GdbStop Stop;
    EXPECT_TRUE(ParseStopReply("S05", &Stop));
    EXPECT_EQ(Stop.Signal, 5u);
    EXPECT_TRUE(ParseStopReply("T02thread:01;", &Stop));
    EXPECT_EQ(Stop.Signal, 2u);
    EXPECT_TRUE(Stop.Stopped());
    // An exit reply parses successfully but is not a stop, so a caller has to check Stopped() as
    // well as the return value.
    EXPECT_TRUE(ParseStopReply("W00", &Stop));
    EXPECT_FALSE(Stop.Stopped());
    // The parser is strict: exactly two hex digits after the letter, nothing after them in an S
    // reply, and no reply without its letter. This keeps an "OK" or an "E01" from passing for a
    // stop.
    for (const char* Not : {"OK", "E01", "", "S5", "S05x", "T0g", "0102", "Wxx"}) {
        EXPECT_FALSE(ParseStopReply(Not, &Stop)) << Not;
    }

    std::string Host, Error;
    uint16_t Port = 0;
    EXPECT_TRUE(ParseHostPort("127.0.0.1:1234", &Host, &Port, &Error));
    EXPECT_EQ(Host, "127.0.0.1");
    EXPECT_EQ(Port, 1234);
    // An IPv6 host needs brackets, since its own colons would otherwise be confused with the one
    // before the port. The brackets are not part of the resulting Host.
    EXPECT_TRUE(ParseHostPort("[::1]:3333", &Host, &Port, &Error));
    EXPECT_EQ(Host, "::1");
    EXPECT_EQ(Port, 3333);
    // Port 0 and 65536 lie just outside the accepted range of 1 to 65535, and "12a" shows that
    // trailing characters are not ignored.
    for (const char* Bad :
         {"", "localhost", ":1234", "host:", "host:0", "host:65536", "host:12a", "::1:3333", "[::1]3333"}) {
        EXPECT_FALSE(ParseHostPort(Bad, &Host, &Port, &Error)) << Bad;
    }
}

TEST(GdbRemote, HandshakeWithAndWithoutNoAckMode) {
    for (bool Offer : {true, false}) {
        FakeBehaviour B;
        B.OfferNoAck = Offer;
        B.PacketSize = 0x100;
        FakeGdbServer Server(PatternTarget(), B);
        std::string Error;
        auto Remote = Connect(Server, Fast(), &Error);
        ASSERT_TRUE(Remote) << Error;
        // The client switches acknowledgements off exactly when the server offers it; there is no
        // option for it here.
        EXPECT_EQ(Remote->NoAckMode(), Offer);
        EXPECT_EQ(Remote->PacketSize(), 0x100u);
        EXPECT_EQ(Remote->MaxReadBytes(), 124u); // (256 - 4) / 2, whole words
        uint8_t Word[4];
        ASSERT_EQ(Remote->ReadMemory(RamBase, 4, Word), 4u);
        auto Stop = Remote->QueryStop();
        ASSERT_TRUE(Stop);
        EXPECT_EQ(Stop->Signal, 5u);
        // In ack mode every answer is acknowledged; after QStartNoAckMode's "OK" none is. (The
        // server has seen the acknowledgement of an answer once it gets the next request.)
        ASSERT_EQ(Remote->ReadMemory(RamBase, 4, Word), 4u);
        if (Offer) {
            EXPECT_EQ(Server.AcksReceived(), 2u); // qSupported, QStartNoAckMode
        } else {
            EXPECT_GE(Server.AcksReceived(), 3u); // qSupported, m, ?, (m)
            EXPECT_LE(Server.AcksReceived(), 4u);
        }
    }
}

TEST(GdbRemote, ReadsAreSplitAtThePacketSizeAndDecoded) {
    for (bool RunLength : {false, true}) {
        FakeBehaviour B;
        B.PacketSize = 0x100;
        B.RunLength = RunLength;
        TargetModel Target = PatternTarget();
        std::vector<uint8_t> Zeros(300, 0);
        Target.Write(RamBase + 0x1000, Zeros.data(), 300); // long runs for run-length encoding
        FakeGdbServer Server(Target, B);
        std::string Error;
        auto Remote = Connect(Server, Fast(), &Error);
        ASSERT_TRUE(Remote) << Error;
        std::vector<uint8_t> Got(1000), Want(1000);
        // Clears what the handshake has counted, so that the total below covers the one read
        // alone.
        Remote->ResetRoundTrips();
        // The range runs across all three kinds of content: 256 pattern bytes up to 0x1000, the
        // 300 zeros, then 444 pattern bytes. With run-length encoding on, both expanded and plain
        // replies therefore have to be joined in the right places.
        ASSERT_EQ(Remote->ReadMemory(RamBase + 0xF00, 1000, Got.data()), 1000u);
        Target.Read(RamBase + 0xF00, 1000, Want.data());
        EXPECT_EQ(Got, Want);
        // Eight full chunks of 124 bytes make 992, and a ninth fetches the last 8. Run-length
        // encoding changes the size of the replies but not the number of requests.
        EXPECT_EQ(Remote->RoundTrips(), 9u); // ceil(1000 / 124)
        EXPECT_EQ(Server.CountPackets('m'), 9u);
        // Looks at the requests themselves, since a right total does not prove that each one kept
        // to the limit the server announced.
        for (const std::string& P : Server.Packets())
            if (P[0] == 'm') {
                unsigned A = 0, N = 0;
                ASSERT_EQ(std::sscanf(P.c_str(), "m%x,%x", &A, &N), 2);
                EXPECT_LE(N, 124u);
            }
    }
}

TEST(GdbRemote, ErrorRepliesAndShortAnswersAreFailedReads) {
    FakeBehaviour B;
    B.ErrorFrom = RamBase + 0x200;
    B.ErrorTo = RamBase + 0x300;
    B.PacketSize = 0x100;
    FakeGdbServer Server(PatternTarget(0x1000), B);
    std::string Error;
    auto Remote = Connect(Server, Fast(), &Error);
    ASSERT_TRUE(Remote) << Error;
    uint8_t Buffer[512];
    EXPECT_EQ(Remote->ReadMemory(RamBase + 0x200, 16, Buffer), 0u);
    EXPECT_NE(Remote->LastError().find("E01"), std::string::npos) << Remote->LastError();
    // Chunks before the error region are delivered; the read stops at the E01.
    EXPECT_EQ(Remote->ReadMemory(RamBase + 0x100, 0x180, Buffer), 0xF8u);
    // The end of memory: the server delivers what it has.
    EXPECT_EQ(Remote->ReadMemory(RamBase + 0xFF0, 0x40, Buffer), 0x10u);
    EXPECT_EQ(Remote->ReadMemory(0x10000000, 4, Buffer), 0u);
    // Error replies leave the connection usable.
    EXPECT_FALSE(Remote->Broken());
    EXPECT_EQ(Remote->ReadMemory(RamBase, 4, Buffer), 4u);
    // Nothing past the 32-bit address space is asked for.
    EXPECT_EQ(Remote->ReadMemory(0xFFFFFFFE, 8, Buffer), 0u);
    // Only 2 of the 8 bytes lie below 4 GiB. Going on past them would mean asking for the other 6
    // at 0x100000000, an address that does not fit in 32 bits.
    EXPECT_NE(Server.Packets().back(), "m100000000,6");
}

// A '-' asks the server to send its answer again, which is possible only while acknowledgements
// are in use. In no-ack mode there is no way to recover the packet, so the same single fault ends
// the connection.
TEST(GdbRemote, WrongChecksumsAreRefusedInAckModeAndFatalWithout) {
    for (bool NoAck : {false, true}) {
        FakeBehaviour B;
        B.OfferNoAck = NoAck;
        B.BadChecksums = 1;
        FakeGdbServer Server(PatternTarget(), B);
        std::string Error;
        auto Remote = Connect(Server, Fast(), &Error);
        ASSERT_TRUE(Remote) << Error;
        uint8_t Buffer[8];
        uint32_t Got = Remote->ReadMemory(RamBase, 8, Buffer);
        if (!NoAck) {
            EXPECT_EQ(Got, 8u); // '-' made the server send it again
            EXPECT_EQ(Server.NaksReceived(), 1u);
        } else {
            EXPECT_EQ(Got, 0u);
            EXPECT_TRUE(Remote->Broken());
            EXPECT_NE(Remote->LastError().find("checksum"), std::string::npos) << Remote->LastError();
        }
    }
    // With every answer damaged, the client has to give up after a few refusals instead of asking
    // for ever. The bound at the end allows at most four.
    FakeBehaviour Always;
    Always.OfferNoAck = false;
    Always.BadChecksums = 1000;
    FakeGdbServer Server(PatternTarget(), Always);
    std::string Error;
    auto Remote = Connect(Server, Fast(), &Error);
    ASSERT_TRUE(Remote) << Error;
    uint8_t Buffer[8];
    EXPECT_EQ(Remote->ReadMemory(RamBase, 8, Buffer), 0u);
    EXPECT_TRUE(Remote->Broken());
    EXPECT_LE(Server.NaksReceived(), 4u);
}

TEST(GdbRemote, ConnectionErrorsAreClear) {
    std::string Error;
    // Nothing is expected to listen on this port, so the attempt is refused at once and does not
    // have to time out.
    uint16_t Port = gdbtest::FreePort();
    EXPECT_FALSE(GdbRemote::Connect("127.0.0.1", Port, Fast(), &Error));
    EXPECT_NE(Error.find("connection refused"), std::string::npos) << Error;
    EXPECT_NE(Error.find("127.0.0.1:" + std::to_string(Port)), std::string::npos) << Error;

    // The peer greets with a line of another protocol. The error has to quote part of that
    // greeting, so that a user can see what is listening on the port.
    FakeBehaviour Ssh;
    Ssh.Banner = "SSH-2.0-OpenSSH_9.2\r\n";
    FakeGdbServer Other(TargetModel{}, Ssh);
    EXPECT_FALSE(Connect(Other, Fast(), &Error));
    EXPECT_NE(Error.find("does not speak the GDB remote protocol"), std::string::npos) << Error;
    EXPECT_NE(Error.find("SSH-2.0"), std::string::npos) << Error;

    // An address without a port is refused, and the message names the form that is expected.
    std::unique_ptr<GdbSession> Session = GdbSession::Open("127.0.0.1", {}, &Error);
    EXPECT_FALSE(Session);
    EXPECT_NE(Error.find("HOST:PORT"), std::string::npos) << Error;
}

TEST(GdbRemote, FaultsBreakTheConnectionAndLaterRequestsFailAtOnce) {
    struct Case {
        const char* What;
        FakeBehaviour Behaviour;
        const char* Message;
    };
    FakeBehaviour Closes, Garbage;
    // The fault comes at the second m packet, so that the first read proves the connection worked.
    // A 64-byte read fits into one packet at the default packet size of 0x1000, which makes the
    // second call below the second packet.
    Closes.CloseAtRead = 2;
    Garbage.GarbageAtRead = 2;
    const Case Cases[] = {
        {"closed", Closes, "closed by"},
        {"garbage", Garbage, "outside the GDB remote protocol"},
    };
    for (const Case& C : Cases) {
        FakeGdbServer Server(PatternTarget(), C.Behaviour);
        std::string Error;
        auto Remote = Connect(Server, Fast(300), &Error);
        ASSERT_TRUE(Remote) << C.What << ": " << Error;
        uint8_t Buffer[64];
        EXPECT_EQ(Remote->ReadMemory(RamBase, 64, Buffer), 64u) << C.What;
        EXPECT_EQ(Remote->ReadMemory(RamBase, 64, Buffer), 0u) << C.What;
        EXPECT_TRUE(Remote->Broken()) << C.What;
        EXPECT_NE(Remote->LastError().find(C.Message), std::string::npos)
            << C.What << ": " << Remote->LastError();
        auto Start = std::chrono::steady_clock::now();
        EXPECT_EQ(Remote->ReadMemory(RamBase, 4, Buffer), 0u);
        EXPECT_FALSE(Remote->QueryStop());
        // The limit lies well under the 300 ms answer timeout, so a single wait by either of the
        // two requests would fail the test.
        EXPECT_LT(ElapsedMs(Start), 100) << C.What; // no waiting on a broken connection
    }
}

TEST(GdbRemote, SlowAnswersWaitAtMostTheTimeout) {
    FakeBehaviour Slow;
    Slow.DelayMs = 1500;
    FakeGdbServer Server(PatternTarget(), Slow);
    std::string Error;
    auto Remote = Connect(Server, Fast(200), &Error);
    ASSERT_TRUE(Remote) << Error;
    uint8_t Buffer[4];
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Remote->ReadMemory(RamBase, 4, Buffer), 0u);
    EXPECT_NE(Remote->LastError().find("no answer"), std::string::npos) << Remote->LastError();
    EXPECT_EQ(Remote->ReadMemory(RamBase, 4, Buffer), 0u); // broken: no second wait
    // Below the server's delay of 1500 ms, which shows that the client gave up on its own and did
    // not sit out the late answer.
    EXPECT_LT(ElapsedMs(Start), 1400);

    // An answer that is slow but within the timeout is taken.
    FakeBehaviour Patient;
    Patient.DelayMs = 50;
    FakeGdbServer Second(PatternTarget(), Patient);
    auto Again = Connect(Second, Fast(2000), &Error);
    ASSERT_TRUE(Again) << Error;
    EXPECT_EQ(Again->ReadMemory(RamBase, 4, Buffer), 4u);
}

TEST(GdbRemote, SilentPeerTimesOutInTheHandshake) {
    // A listener that accepts and never says a word.
    int S = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(S, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);
    // accept() is never called: the kernel completes the connection from the listen queue.
    // Connecting therefore succeeds, and it is the first request that gets no answer.
    listen(S, 1);
    socklen_t Len = sizeof Addr;
    // The port was left at 0 for the kernel to choose, so it has to be read back before a client
    // can be given it.
    getsockname(S, reinterpret_cast<sockaddr*>(&Addr), &Len);
    std::string Error;
    auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GdbRemote::Connect("127.0.0.1", ntohs(Addr.sin_port), Fast(200), &Error));
    // Also below the connect timeout of 2000 ms, so it is the 200 ms answer timeout that ended the
    // attempt.
    EXPECT_LT(ElapsedMs(Start), 1500);
    EXPECT_NE(Error.find("no answer"), std::string::npos) << Error;
    close(S);
}

// The server sends an 'O' packet after the 'c', which must not be taken for a stop reply: the wait
// of 50 ms has to time out with the target still counted as running, and the later interrupt has
// to find the real stop.
TEST(GdbRemote, ContinueInterruptBreakpointsAndConsoleOutput) {
    FakeBehaviour B;
    B.ConsoleOutput = true;
    FakeGdbServer Server(PatternTarget(), B);
    std::string Error;
    auto Remote = Connect(Server, Fast(), &Error);
    ASSERT_TRUE(Remote) << Error;
    EXPECT_TRUE(Remote->InsertBreakpoint(0x3e28));
    ASSERT_TRUE(Remote->Continue());
    EXPECT_TRUE(Remote->Running());
    uint8_t Buffer[4];
    EXPECT_EQ(Remote->ReadMemory(RamBase, 4, Buffer), 0u); // not while it runs
    EXPECT_FALSE(Remote->Broken());
    EXPECT_FALSE(Remote->WaitForStop(50)); // still running: a plain timeout
    EXPECT_FALSE(Remote->Broken());
    auto Stop = Remote->Interrupt(1000);
    ASSERT_TRUE(Stop) << Remote->LastError();
    // Signal 2 is the interrupt that was asked for; a breakpoint or a step reports 5.
    EXPECT_EQ(Stop->Signal, 2u);
    EXPECT_FALSE(Remote->Running());
    EXPECT_TRUE(Remote->RemoveBreakpoint(0x3e28));
    auto Regs = Remote->ReadRegisters();
    ASSERT_TRUE(Regs);
    ASSERT_EQ(Regs->size(), 17u);
    // The fake puts 0x1000 + n into register n, so index 15, the pc, reads 0x100F.
    EXPECT_EQ((*Regs)[15], 0x100Fu);
    // The list holds no m packet: the read tried while the target ran was refused by the client
    // without sending anything. The trailing 2 in the Z0 and z0 packets is the breakpoint's size
    // in bytes, that of a 16-bit Thumb instruction.
    std::vector<std::string> Want = {
        "qSupported:swbreak+", "QStartNoAckMode", "Z0,3e28,2", "c", "\x03", "z0,3e28,2", "g"};
    EXPECT_EQ(Server.Packets(), Want);
}

TEST(GdbSession, LeavesTheTargetAsItWasFound) {
    struct Case {
        bool HaltOnAttach, KeepHalted, Watch;
        bool Detaches; // 'D' lets the target run on
    } Cases[] = {
        {false, false, false, false}, // halted when found: stays halted
        {true, false, false, true},   // running when found: runs on
        {true, true, false, false},   // --keep-halted
        {false, false, true, true},   // watch mode ends with the target running
        {false, true, true, false},
    };
    for (const Case& C : Cases) {
        FakeBehaviour B;
        B.HaltOnAttach = C.HaltOnAttach;
        FakeGdbServer Server(PatternTarget(), B);
        GdbSessionOptions Options;
        Options.Remote = Fast();
        Options.KeepHalted = C.KeepHalted;
        std::string Error;
        auto Session = GdbSession::Open(Server.Address(), Options, &Error);
        ASSERT_TRUE(Session) << Error;
        // Whether the target was running is learned from the stop the server announces on
        // connecting. Opening the session leaves the target halted in either case.
        EXPECT_EQ(Session->WasRunning(), C.HaltOnAttach);
        EXPECT_TRUE(Session->Halted());
        ASSERT_TRUE(Session->InsertBreakpoint(0x100, &Error)) << Error;
        if (C.Watch) {
            std::atomic<bool> Stop{false};
            int Shown = 0;
            // Each round resumes the target, lets it run for 0.05 s, interrupts it and calls the
            // callback. The callback returns false on its third call, which gives three 'c' and
            // three interrupts and leaves the target halted for Close to deal with.
            ASSERT_TRUE(RunWatchLoop(
                *Session, 0.05, [&] { return ++Shown < 3; }, Stop, &Error))
                << Error;
            EXPECT_EQ(Shown, 3);
            EXPECT_EQ(Server.CountPackets('c'), 3u);
            EXPECT_EQ(Server.CountPackets('\x03'), 3u);
        }
        ASSERT_TRUE(Session->Close(&Error)) << Error;
        // Close takes the breakpoint out whether or not it detaches, so a target that stays halted
        // does not keep it either.
        EXPECT_EQ(Server.CountPackets('z'), 1u);
        // The table comes down to one rule: detach if the target was found running or was being
        // watched, unless KeepHalted is set, which overrides both.
        EXPECT_EQ(Server.CountPackets('D'), C.Detaches ? 1u : 0u);
        EXPECT_TRUE(Session->Remote().Broken()); // closed
    }
}

// An error reply to "D" leads to a second try that names the process, found through qC. A
// connection that closes instead ends the attempt there, since nothing more can be sent. If both
// forms are refused, "?" is sent before the failure is reported. The last row shows that a plain
// "QC1" leads to "D;1" just as "QCp1.1" does.
TEST(GdbSession, DetachFallsBackToTheProcessAndSaysWhenItCannot) {
    struct Case {
        const char* Plain;             // the answer to "D"
        const char* Process;           // the answer to "D;PID"
        bool Multiprocess;             // qC names the process
        std::vector<std::string> Sent; // from the first D on
        const char* Error;             // empty: detached
    } Cases[] = {
        {"OK", "OK", false, {"D"}, ""},
        // QEMU after an earlier GDB session: multiprocess mode sticks.
        {"E22", "OK", true, {"D", "qC", "D;1"}, ""},
        {"", "OK", false, {"D"}, "connection closed by"},
        {"E22",
         "E01",
         true,
         {"D", "qC", "D;1", "?"},
         "refused to detach (\"D\": \"E22\", \"D;1\": \"E01\"); the target stays halted"},
        {"E22", "", false, {"D", "qC", "D;1"}, "connection closed by"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::string(C.Plain) + " / " + C.Process);
        FakeBehaviour B;
        B.HaltOnAttach = true; // found running: Close detaches
        B.DetachReply = C.Plain;
        B.ProcessDetachReply = C.Process;
        B.Multiprocess = C.Multiprocess;
        FakeGdbServer Server(PatternTarget(), B);
        GdbSessionOptions Options;
        Options.Remote = Fast();
        std::string Error;
        auto Session = GdbSession::Open(Server.Address(), Options, &Error);
        ASSERT_TRUE(Session) << Error;
        // Close has to succeed exactly in the rows whose Error text is empty, that is, whose first
        // character is the terminator.
        EXPECT_EQ(Session->Close(&Error), *C.Error == 0) << Error;
        if (*C.Error) {
            EXPECT_NE(Error.find(C.Error), std::string::npos) << Error;
        }
        std::vector<std::string> Packets = Server.Packets();
        // Skips the handshake and compares everything from the plain "D" to the end, so an extra
        // packet after the detach fails the test too.
        auto First = std::find(Packets.begin(), Packets.end(), "D");
        EXPECT_EQ(std::vector<std::string>(First, Packets.end()), C.Sent);
    }
}

// A multicore program on a server that shows each core as a process of its own (as QEMU does) is
// attached core by core: each core's registers from its own thread, a step of one core, every core
// resumed and detached. Every other pairing keeps a single core's conversation, byte for byte.
TEST(GdbSession, AMulticoreProgramAttachesEveryCoreWhereTheServerShowsCoresAsProcesses) {
    // One packet for each call below: "g" for the registers, "s" for the step, "c" for Resume, the
    // interrupt for Halt, "D" for Close. Selecting core 0 of a single core sends nothing.
    const std::vector<std::string> Single = {
        "qSupported:swbreak+", "QStartNoAckMode", "?", "g", "s", "c", "\x03", "D"};
    // The extensions are asked for in a second qSupported, after the "?", so the opening packets
    // are the same as for a single core. Thread ids go back in the server's own spelling
    // ("p02.02"), while vAttach and D take the bare process number.
    const std::vector<std::string> TwoCores = {"qSupported:swbreak+",
                                               "QStartNoAckMode",
                                               "?",
                                               "qSupported:swbreak+;multiprocess+",
                                               "vAttach;1",
                                               "vAttach;2",
                                               "qfThreadInfo",
                                               "qsThreadInfo",
                                               "Hgp01.01",
                                               "g",
                                               "Hgp02.02",
                                               "g",
                                               "vCont;s:p02.02",
                                               "vCont;c",
                                               "\x03",
                                               "D;1",
                                               "D;2"};
    struct Case {
        uint32_t Processes, Cores;
        const std::vector<std::string>* Sent;
    } Cases[] = {{1, 1, &Single}, {2, 1, &Single}, {1, 2, &Single}, {2, 2, &TwoCores}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Processes) + " processes, " + std::to_string(C.Cores) + " cores");
        FakeBehaviour B;
        B.HaltOnAttach = true; // found running: Close detaches
        B.Processes = C.Processes;
        FakeGdbServer Server(PatternTarget(), B);
        GdbSessionOptions Options;
        Options.Remote = Fast();
        Options.Cores = C.Cores;
        std::string Error;
        auto Session = GdbSession::Open(Server.Address(), Options, &Error);
        ASSERT_TRUE(Session) << Error;
        GdbRemote& Remote = Session->Remote();
        // CoreThreads() is empty when the session treats the target as a single core, hence the
        // lower bound of 1.
        const uint32_t Cores = std::max<uint32_t>(1, uint32_t(Remote.CoreThreads().size()));
        EXPECT_EQ(Cores, C.Processes > 1 ? C.Cores : 1);
        for (uint32_t Core = 0; Core < Cores; ++Core) {
            ASSERT_TRUE(Remote.SelectCore(Core)) << Remote.LastError();
            std::optional<std::vector<uint32_t>> Words = Remote.ReadRegisters();
            ASSERT_TRUE(Words) << Remote.LastError();
            EXPECT_EQ(Words->at(0), 0x1000u + 0x100 * Core); // the fake's r0 of that core
        }
        // A core number past the end is refused by the client itself; the packet lists show no
        // request for it.
        EXPECT_FALSE(Remote.SelectCore(Cores)); // no such core
        // Steps the last core, so with two cores it is not the first one that moves. The stop then
        // has to be traced back to that core by the thread it names.
        ASSERT_TRUE(Remote.Step(Cores - 1));
        std::optional<GdbStop> Stepped = Remote.WaitForStop(2000);
        ASSERT_TRUE(Stepped) << Remote.LastError();
        EXPECT_EQ(Remote.CoreOfStop(*Stepped), Cores - 1) << Stepped->Text;
        ASSERT_TRUE(Session->Resume(&Error)) << Error;
        ASSERT_TRUE(Session->Halt(&Error)) << Error;
        ASSERT_TRUE(Session->Close(&Error)) << Error;
        EXPECT_EQ(Server.Packets(), *C.Sent);
    }
}

// A thread list whose threads are not all "pPID.TID" names no process to select, step or detach:
// the cores stay a single one's, detached with a plain D, rather than some cores left attached
// by a detach that reports success.
TEST(GdbSession, AThreadListNotInTheMultiprocessFormKeepsASingleCore) {
    // The lists fail in different ways: no process at all, one only for the first thread, an empty
    // first entry, and a process without a thread. One bad entry is enough to drop the whole list,
    // even where the other is well formed.
    for (const char* List : {"m1,2", "mp01.01,2", "m,p02.02", "mp01.01,p02"}) {
        SCOPED_TRACE(List);
        FakeBehaviour B;
        B.HaltOnAttach = true; // found running: Close detaches
        B.Processes = 2;
        B.ThreadListReply = List;
        FakeGdbServer Server(PatternTarget(), B);
        GdbSessionOptions Options;
        Options.Remote = Fast();
        Options.Cores = 2;
        std::string Error;
        auto Session = GdbSession::Open(Server.Address(), Options, &Error);
        ASSERT_TRUE(Session) << Error;
        EXPECT_TRUE(Session->Remote().CoreThreads().empty());
        ASSERT_TRUE(Session->Close(&Error)) << Error;
        // Compares the whole packet, so a "D;1" or "D;2" would fail here.
        EXPECT_EQ(Server.Packets().back(), "D");
    }
}

TEST(GdbSession, WatchLoopShowsATargetThatStopsByItselfAndEndsOnTheFlag) {
    FakeBehaviour B;
    B.StopAfterMs = 10; // a breakpoint hit long before the period ends
    FakeGdbServer Server(PatternTarget(), B);
    GdbSessionOptions Options;
    Options.Remote = Fast();
    std::string Error;
    auto Session = GdbSession::Open(Server.Address(), Options, &Error);
    ASSERT_TRUE(Session) << Error;
    std::atomic<bool> Stop{false};
    int Shown = 0;
    auto Start = std::chrono::steady_clock::now();
    // The period is 30 s, but the target stops after 10 ms, and the loop has to show it then. The
    // callback always returns true, so only the flag it sets on the second call can end the loop.
    ASSERT_TRUE(RunWatchLoop(
        *Session, 30,
        [&] {
            if (++Shown == 2)
                Stop = true;
            return true;
        },
        Stop, &Error))
        << Error;
    EXPECT_LT(ElapsedMs(Start), 5000);
    EXPECT_EQ(Shown, 2);
    // The target had stopped by itself each time, so there was nothing to interrupt.
    EXPECT_EQ(Server.CountPackets('\x03'), 0u);
    ASSERT_TRUE(Session->Close(&Error)) << Error;
    // The target was halted when found, but a watched one is left running, so Close detaches.
    EXPECT_EQ(Server.CountPackets('D'), 1u);
}
