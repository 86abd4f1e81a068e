/*
 * Plays a GDB server over an in-memory target, with faults and delays chosen by a FakeBehaviour.
 * One thread accepts a connection at a time; ServeConnection cuts the input into packets, checks
 * and acknowledges them, records them, and has Answer produce the reply text or ask for a fault
 * through its flags. Continue and interrupt are handled in ServeConnection itself, because their
 * replies come later or not at all. Lock guards the memory and the list of received packets, which
 * a test may use while the thread is serving.
 */
#include "FakeGdbServer.h"

#include "Host/Gdb/Gdb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace gdbtest {

namespace {

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string HexBytes(const uint8_t* Bytes, size_t Count) {
    std::string Out;
    char Two[3];
    for (size_t I = 0; I < Count; ++I) {
        std::snprintf(Two, sizeof Two, "%02x", Bytes[I]);
        Out += Two;
    }
    return Out;
}

// Run-length encoding as servers do it: a run of 4 to 97 equal characters becomes "c*n", avoiding
// the counts whose character would be '#' or '$'.
std::string EncodeRunLength(const std::string& Text) {
    std::string Out;
    for (size_t I = 0; I < Text.size();) {
        size_t Run = 1;
        while (I + Run < Text.size() && Text[I + Run] == Text[I] && Run < 98)
            ++Run;
        // Extra is the number of repeats after the first character and is sent as the character
        // Extra + 29. The limit of 98 on Run gives at most 97, which is '~', the last printable
        // one.
        size_t Extra = Run - 1;
        // Six and seven repeats would be sent as '#' and '$', which delimit packets, so both drop
        // to five. Eight zeros become 0*" followed by 00: the two left over start a run of their
        // own.
        while (Extra + 29 == '#' || Extra + 29 == '$')
            --Extra;
        // Three repeats give a space, the lowest printable count; shorter runs are written out
        // plainly.
        if (Extra >= 3) {
            Out += Text[I];
            Out += '*';
            Out += static_cast<char>(Extra + 29);
            I += Extra + 1;
        } else {
            Out += Text[I];
            ++I;
        }
    }
    return Out;
}

} // namespace

FakeGdbServer::FakeGdbServer(refhost::TargetModel M, FakeBehaviour B) : Memory(std::move(M)), Behaviour(B) {
    std::string Error;
    Listener = refhost::TcpListener::Listen("127.0.0.1", 0, &Error);
    ListenPort = Listener.Port();
    // Started last: Serve uses the listener, the memory and the behaviour, which must be in place
    // by then.
    Thread = std::thread([this] { Serve(); });
}

FakeGdbServer::~FakeGdbServer() {
    // The serving loops wait only milliseconds at a time for input and then look at this flag, so
    // the join does not depend on a client hanging up.
    Stopping = true;
    Thread.join();
}

std::vector<uint32_t> FakeBehaviour::DefaultGWords() {
    std::vector<uint32_t> Words;
    // The words run from 0x1000 to 0x1010, all different, so a value shows which register it came
    // from.
    for (uint32_t I = 0; I < 17; ++I)
        Words.push_back(0x1000 + I);
    return Words;
}

std::string FakeGdbServer::ReadFeatures(const std::string& Args) {
    // ANNEX:OFFSET,LENGTH
    size_t Colon = Args.rfind(':');
    unsigned Offset = 0, Length = 0;
    // For "target.xml:0,ffb" the last colon splits off the annex, and the offset is 0 and the
    // length 4091, both read as hex.
    if (Colon == std::string::npos || std::sscanf(Args.c_str() + Colon + 1, "%x,%x", &Offset, &Length) != 2)
        return "E00";
    auto Found = Behaviour.Description.find(Args.substr(0, Colon));
    if (Found == Behaviour.Description.end())
        return "E00";
    const std::string& Text = Found->second;
    if (Offset >= Text.size())
        return "l";
    std::string Piece = Text.substr(Offset, Length), Escaped;
    for (char C : Piece) {
        // These characters have a meaning in the framing or in run-length encoding, so each is
        // sent as '}' and the character with bit 0x20 flipped: '#' (0x23) becomes '}' and 0x03.
        if (C == '#' || C == '$' || C == '}' || C == '*') {
            Escaped += '}';
            C = static_cast<char>(C ^ 0x20);
        }
        Escaped += C;
    }
    // The end is judged by the unescaped text, in which the client counts its offsets: for 10
    // characters, a request at 8 for 4 yields 2 and is marked 'l', the last piece. Escaping can
    // make the reply longer than Length.
    return (Offset + Piece.size() >= Text.size() ? "l" : "m") + Escaped;
}

std::vector<uint32_t> FakeGdbServer::SelectedWords() const {
    // Processes are numbered from 1, cores from 0.
    const uint32_t Core = SelectedProcess - 1;
    if (Core == 0)
        return Behaviour.GWords;
    if (Core - 1 < Behaviour.CoreGWords.size())
        return Behaviour.CoreGWords[Core - 1];
    // Without words of its own a core gets the first core's, shifted: process 3 is core 2, so
    // 0x1000 becomes 0x1200 and its registers can be told from the others'.
    std::vector<uint32_t> Words = Behaviour.GWords;
    for (uint32_t& W : Words)
        W += 0x100 * Core;
    return Words;
}

std::string FakeGdbServer::StopReply(const char* Signal, uint32_t Process) const {
    // The thread id takes the form the client negotiated: "T05thread:01;" or, for process 2 with
    // the extensions on, "T05thread:p02.02;".
    if (!MultiprocessOn)
        return std::string("T") + Signal + "thread:01;";
    char Text[48];
    std::snprintf(Text, sizeof Text, "T%sthread:p%02x.%02x;", Signal, Process, Process);
    return Text;
}

// The requests of the multiprocess extensions (Handled false for any other).
std::string FakeGdbServer::Multiprocess(const std::string& Body, bool* Handled) {
    *Handled = true;
    unsigned Pid = 0, Tid = 0;
    // Has to be checked before Pid - 1 indexes Attached, which Serve sized by the number of
    // processes.
    auto Valid = [&](unsigned P) { return P >= 1 && P <= Behaviour.Processes; };
    if (Body.rfind("vAttach;", 0) == 0) {
        if (std::sscanf(Body.c_str() + 8, "%x", &Pid) != 1 || !Valid(Pid))
            return "E22";
        Attached[Pid - 1] = true;
        SelectedProcess = Pid;
        return StopReply("05", Pid);
    }
    if (Body.rfind("Hg", 0) == 0) {
        // These leave the selection as it is; only a full process and thread id below changes it.
        if (Body == "Hg0" || Body == "Hg-1" || Body == "Hg1")
            return "OK";
        // Each process has a single thread with the process's own number, so p2.2 is accepted and
        // p2.1 refused, as is a process not attached.
        if (!MultiprocessOn || std::sscanf(Body.c_str() + 2, "p%x.%x", &Pid, &Tid) != 2 || !Valid(Pid) ||
            Tid != Pid || !Attached[Pid - 1])
            return "E22";
        SelectedProcess = Pid;
        return "OK";
    }
    if (Body == "qfThreadInfo") {
        if (!MultiprocessOn)
            return "m1";
        if (!Behaviour.ThreadListReply.empty())
            return Behaviour.ThreadListReply;
        // With processes 1 and 2 attached this builds "mp01.01,p02.02"; a length above 1 means an
        // id already follows the 'm'.
        std::string List = "m";
        for (uint32_t P = 1; P <= Behaviour.Processes; ++P)
            if (Attached[P - 1]) {
                char Id[24];
                std::snprintf(Id, sizeof Id, "%sp%02x.%02x", List.size() > 1 ? "," : "", P, P);
                List += Id;
            }
        return List;
    }
    // The first reply carried the whole list, so the follow-up always ends it.
    if (Body == "qsThreadInfo")
        return "l";
    if (Body.rfind("vCont;s:", 0) == 0 && MultiprocessOn &&
        std::sscanf(Body.c_str() + 8, "p%x.%x", &Pid, &Tid) == 2 && Valid(Pid)) {
        // A step is over at once: the stop is reported without ever setting Running, and later
        // register reads concern the stepped process.
        SelectedProcess = Pid;
        return StopReply("05", Pid);
    }
    if (Body.rfind("D;", 0) == 0 && MultiprocessOn && std::sscanf(Body.c_str() + 2, "%x", &Pid) == 1 &&
        Valid(Pid)) {
        // Detaches this one process and keeps the connection. As the request counts as handled,
        // Answer does not reach its own "D;" case, where an empty reply closes.
        Attached[Pid - 1] = false;
        return Behaviour.ProcessDetachReply;
    }
    *Handled = false;
    return "";
}

std::string FakeGdbServer::ReadRegister(const std::string& Args) {
    unsigned Number = 0;
    if (std::sscanf(Args.c_str(), "%x", &Number) != 1)
        return "E00";
    const std::vector<uint32_t> Words = SelectedWords();
    // Registers covered by the 'g' words are sent in the host's byte order: on a little-endian
    // host 0x1001 reads "01100000". Higher numbers are looked up in PReplies, whose text is sent
    // as it stands.
    if (Number < Words.size())
        return HexBytes(reinterpret_cast<const uint8_t*>(&Words[Number]), 4);
    auto Found = Behaviour.PReplies.find(Number);
    return Found == Behaviour.PReplies.end() ? "E01" : Found->second;
}

std::vector<std::string> FakeGdbServer::Packets() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Received;
}

size_t FakeGdbServer::CountPackets(char First) const {
    std::lock_guard<std::mutex> Guard(Lock);
    // Received also holds the interrupt byte as an entry, and a packet's body may be empty, hence
    // the test before P[0].
    return static_cast<size_t>(std::count_if(
        Received.begin(), Received.end(), [&](const std::string& P) { return !P.empty() && P[0] == First; }));
}

// Waits in short slices so that the destructor is not held up by a long delay; false means the
// server is stopping and the answer should be given up.
bool FakeGdbServer::Sleep(int Ms) {
    long long End = NowMs() + Ms;
    while (NowMs() < End) {
        if (Stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeGdbServer::Serve() {
    while (!Stopping) {
        std::string Error;
        refhost::TcpSocket Socket = Listener.Accept(20, &Error);
        if (!Socket.Valid())
            continue;
        // Each client starts with acknowledgements on, the target halted and only process 1
        // attached. Reads and BadSumsSent are not reset, so the faults that go by them count
        // across reconnects.
        NoAck = false;
        Running = false;
        MultiprocessOn = false;
        // At least one entry, since Attached[0] is set below even if Processes is 0.
        Attached.assign(std::max<uint32_t>(1, Behaviour.Processes), false);
        Attached[0] = true;
        SelectedProcess = 1;
        ServeConnection(Socket);
    }
}

bool FakeGdbServer::Send(refhost::TcpSocket& Socket, const std::string& Bytes) {
    std::string Error;
    return Socket.Send(Bytes.data(), Bytes.size(), 1000, &Error) == refhost::SocketStatus::Done;
}

bool FakeGdbServer::Reply(refhost::TcpSocket& Socket, const std::string& Body, bool BadSum) {
    std::string Framed = refhost::FramePacket(Body);
    // Changes the last check digit to one that surely differs: "$OK#9a" goes out as "$OK#90".
    if (BadSum)
        Framed[Framed.size() - 1] = Framed[Framed.size() - 1] == '0' ? '1' : '0';
    return Send(Socket, Framed);
}

std::string FakeGdbServer::ReadMemory(const std::string& Args) {
    unsigned Addr = 0, Count = 0;
    if (std::sscanf(Args.c_str(), "%x,%x", &Addr, &Count) != 2)
        return "E03";
    // A byte takes two hex digits, so a packet size of 0x400 allows reads of up to 512 bytes.
    if (Behaviour.PacketSize && Count > Behaviour.PacketSize / 2)
        return "E22";
    // Held in 64 bits, so a read that reaches the top of the address space does not wrap to a
    // small end.
    uint64_t End = static_cast<uint64_t>(Addr) + Count;
    // Tests whether two half-open ranges overlap. With errors from 0x100 to 0x110, four bytes at
    // 0xFC still succeed and eight fail. Equal bounds turn the fault off.
    if (Behaviour.ErrorTo > Behaviour.ErrorFrom && Addr < Behaviour.ErrorTo && End > Behaviour.ErrorFrom)
        return "E01";
    std::vector<uint8_t> Bytes(Count);
    std::lock_guard<std::mutex> Guard(Lock); // Write() may change the memory from another thread
    if (Count == 0 || Memory.Read(Addr, Count, Bytes.data()) != Count) {
        // Deliver what a region holds from Addr on (a short answer), or an error.
        const refhost::Region* R = Memory.FindRegion(Addr, 1);
        if (!R)
            return "E14";
        // For a region of 0x100 bytes at 0x20000000, a read of 0x20 at 0x200000F0 gets the 0x10
        // bytes that are left.
        uint32_t Have = static_cast<uint32_t>(R->Addr + R->Bytes.size() - Addr);
        return HexBytes(R->Bytes.data() + (Addr - R->Addr), Have);
    }
    std::string Hex = HexBytes(Bytes.data(), Count);
    return Behaviour.RunLength ? EncodeRunLength(Hex) : Hex;
}

std::string FakeGdbServer::Crc(const std::string& Args) {
    // CRC-32 with polynomial 0x04C11DB7, most significant bit first, from all ones, not inverted.
    unsigned long long Addr = 0, Length = 0;
    // The length is bounded here because it sizes the buffer below.
    if (std::sscanf(Args.c_str(), "%llx,%llx", &Addr, &Length) != 2 || Length > (1u << 24))
        return "E01";
    std::vector<uint8_t> Bytes(Length);
    std::lock_guard<std::mutex> Guard(Lock);
    if (Memory.Read(static_cast<uint32_t>(Addr), static_cast<uint32_t>(Length), Bytes.data()) != Length)
        return "E01";
    uint32_t Value = 0xFFFFFFFFu;
    for (uint8_t B : Bytes) {
        // Each byte enters at the top, and eight shifts then move it out. For a first byte 0xFF
        // the value becomes 0x00FFFFFF, whose top eight bits are zero, so the polynomial is not
        // applied and the result is 0xFFFFFF00.
        Value ^= static_cast<uint32_t>(B) << 24;
        for (int Bit = 0; Bit < 8; ++Bit)
            Value = (Value & 0x80000000u) ? (Value << 1) ^ 0x04C11DB7u : Value << 1;
    }
    char Text[16];
    std::snprintf(Text, sizeof Text, "C%08x", Value);
    return Text;
}

std::string FakeGdbServer::WriteMemory(const std::string& Args) {
    unsigned long long Addr = 0, Length = 0;
    size_t Colon = Args.find(':');
    // The digits after the colon must match the length exactly: "20000000,2:beef" has four for two
    // bytes. The loop below relies on this when it cuts out pairs.
    if (Colon == std::string::npos || std::sscanf(Args.c_str(), "%llx,%llx", &Addr, &Length) != 2 ||
        Args.size() - Colon - 1 != 2 * Length)
        return "E01";
    std::vector<uint8_t> Bytes(Length);
    for (size_t I = 0; I < Length; ++I)
        Bytes[I] = static_cast<uint8_t>(std::stoul(Args.substr(Colon + 1 + 2 * I, 2), nullptr, 16));
    std::lock_guard<std::mutex> Guard(Lock);
    return Memory.Write(static_cast<uint32_t>(Addr), Bytes.data(), static_cast<uint32_t>(Length)) ? "OK"
                                                                                                  : "E01";
}

void FakeGdbServer::Write(uint32_t Addr, const std::vector<uint8_t>& Bytes) {
    std::lock_guard<std::mutex> Guard(Lock);
    Memory.Write(Addr, Bytes.data(), static_cast<uint32_t>(Bytes.size()));
}

// The order of the tests matters: the multiprocess requests come first when there are several
// processes, then exact names and prefixes mix with single first letters. An empty body matches
// none of them and gets the empty reply.
std::string FakeGdbServer::Answer(refhost::TcpSocket& Socket, const std::string& Body, bool* Close,
                                  bool* Garbage, bool* BadSum) {
    (void)Socket;
    if (Body.rfind("qSupported", 0) == 0) {
        std::string Features;
        if (Behaviour.PacketSize)
            Features += "PacketSize=" + [&] {
                char T[16];
                std::snprintf(T, sizeof T, "%x", Behaviour.PacketSize);
                return std::string(T);
            }() + ";";
        if (Behaviour.OfferNoAck)
            Features += "QStartNoAckMode+;";
        if (!Behaviour.Description.empty())
            Features += "qXfer:features:read+;";
        if (Behaviour.Processes > 1)
            Features += "multiprocess+;";
        // The extensions need both sides: a client that does not name them gets plain thread ids
        // even from a server with several processes.
        if (Behaviour.Processes > 1 && Body.find("multiprocess+") != std::string::npos)
            MultiprocessOn = true;
        return Features + "swbreak+";
    }
    if (Behaviour.Processes > 1) {
        bool Handled = false;
        std::string Text = Multiprocess(Body, &Handled);
        if (Handled)
            return Text;
    }
    if (Body == "QStartNoAckMode")
        return Behaviour.OfferNoAck ? "OK" : "";
    if (Body == "?")
        return StopReply("05", 1);
    if (Body == "s")
        return StopReply("05", 1); // one instruction later
    if (Body == "g") {
        // The default 17 words make 68 bytes, so 136 hex digits.
        const std::vector<uint32_t> Words = SelectedWords();
        return HexBytes(reinterpret_cast<const uint8_t*>(Words.data()), 4 * Words.size());
    }
    if (Body[0] == 'p')
        return ReadRegister(Body.substr(1));
    // Accepted but not stored; a later read still gives the configured value.
    if (Body[0] == 'P')
        return "OK";
    if (Body.rfind("qXfer:features:read:", 0) == 0)
        return ReadFeatures(Body.substr(20));
    if (Body[0] == 'm') {
        // K numbers the memory reads, and the close and garbage faults each strike at one of them.
        int K = ++Reads;
        if (Behaviour.CloseAtRead == K) {
            *Close = true;
            return "";
        }
        if (Behaviour.GarbageAtRead == K) {
            *Garbage = true;
            return "";
        }
        if (Behaviour.DelayMs && !Sleep(Behaviour.DelayMs)) {
            *Close = true;
            return "";
        }
        // The counter is shared with the resends in ServeConnection: with BadChecksums at 2, the
        // reply and its first resend are spoiled and the second resend is right.
        if (BadSumsSent < Behaviour.BadChecksums) {
            ++BadSumsSent;
            *BadSum = true;
        }
        return ReadMemory(Body.substr(1));
    }
    if (Body.rfind("Z0,", 0) == 0 || Body.rfind("z0,", 0) == 0)
        return "OK";
    // With AnswerCrc off this falls through to the empty reply, by which the protocol says a
    // request is not supported.
    if (Body.rfind("qCRC:", 0) == 0 && Behaviour.AnswerCrc)
        return Crc(Body.substr(5));
    if (Body[0] == 'M')
        return WriteMemory(Body.substr(1));
    if (Body == "D" || Body.rfind("D;", 0) == 0) {
        const std::string& Text = Body == "D" ? Behaviour.DetachReply : Behaviour.ProcessDetachReply;
        *Close = Text.empty();
        return Text;
    }
    if (Body == "qC")
        return Behaviour.Multiprocess || MultiprocessOn ? "QCp1.1" : "QC1";
    return "";
}

void FakeGdbServer::ServeConnection(refhost::TcpSocket& Socket) {
    if (!Behaviour.Banner.empty()) {
        // A server with a banner does not speak the protocol at all: it sends the text, then
        // discards the input until the client leaves or the server stops.
        Send(Socket, Behaviour.Banner);
        while (!Stopping) {
            char Sink[256];
            size_t Got = 0;
            std::string Error;
            refhost::SocketStatus Status = Socket.Receive(Sink, sizeof Sink, &Got, 20, &Error);
            if (Status == refhost::SocketStatus::Closed || Status == refhost::SocketStatus::Failed)
                return;
        }
        return;
    }
    // A stop reply nobody asked for, sent before the first request is read.
    if (Behaviour.HaltOnAttach)
        Reply(Socket, "T02thread:01;");
    std::string In, LastReply;
    while (!Stopping) {
        // Looked at before each short receive, so the stop is reported even if the client sends
        // nothing. With a negative StopAfterMs the target runs until it is interrupted.
        if (Running && Behaviour.StopAfterMs >= 0 && NowMs() - RunningSinceMs >= Behaviour.StopAfterMs) {
            Running = false;
            SelectedProcess = Behaviour.StopProcess;
            Reply(Socket, StopReply("05", Behaviour.StopProcess));
        }
        char Chunk[4096];
        size_t Got = 0;
        std::string Error;
        refhost::SocketStatus Status = Socket.Receive(Chunk, sizeof Chunk, &Got, 5, &Error);
        if (Status == refhost::SocketStatus::TimedOut)
            continue;
        if (Status != refhost::SocketStatus::Done)
            return;
        In.append(Chunk, Got);
        // One receive may bring several packets or part of one; this takes all that is complete
        // and leaves the rest in In for the next receive.
        for (;;) {
            size_t Start = In.find_first_of("$\x03+-");
            if (Start == std::string::npos) {
                In.clear();
                break;
            }
            char C = In[Start];
            if (C != '$') {
                In.erase(0, Start + 1);
                if (C == '+')
                    ++Acks;
                else if (C == '-') {
                    ++Naks;
                    // A refused reply is sent again from LastReply, spoiled once more while bad
                    // checksums remain to be sent.
                    bool Bad = BadSumsSent < Behaviour.BadChecksums;
                    BadSumsSent += Bad;
                    Reply(Socket, LastReply, Bad);
                } else {
                    std::lock_guard<std::mutex> Guard(Lock);
                    Received.push_back("\x03");
                    // The interrupt is recorded in any case but answered only while running; a
                    // halted target has no stop to report.
                    if (Running) {
                        Running = false;
                        LastReply = StopReply("02", 1);
                        SelectedProcess = 1;
                        Reply(Socket, LastReply);
                    }
                }
                continue;
            }
            size_t Hash = In.find('#', Start);
            // Both check digits must have arrived: in "$g#67" the '#' is at 2 and the size is 5,
            // while "$g#6" still waits.
            if (Hash == std::string::npos || Hash + 2 >= In.size())
                break; // wait for the rest of the packet
            std::string Body = In.substr(Start + 1, Hash - Start - 1);
            std::string Sum = In.substr(Hash + 1, 2);
            In.erase(0, Hash + 3);
            // The digits start after '$', the body and '#', at Body.size() + 2. A packet that does
            // not match is neither recorded nor carried out, and while acknowledgements are on the
            // '-' asks for it again.
            if (refhost::FramePacket(Body).substr(Body.size() + 2) != Sum) {
                if (!NoAck)
                    Send(Socket, "-");
                continue;
            }
            if (!NoAck)
                Send(Socket, "+");
            {
                // Recorded before the answer goes out, so a test whose client has the answer finds
                // the packet in Packets().
                std::lock_guard<std::mutex> Guard(Lock);
                Received.push_back(Body);
            }
            if (Body == "c" || (Body == "vCont;c" && MultiprocessOn)) {
                // Continuing gets no reply now; the stop reply follows from the timer at the top
                // of the outer loop or from an interrupt.
                Running = true;
                RunningSinceMs = NowMs();
                if (Behaviour.ConsoleOutput)
                    Reply(Socket, "O48656c6c6f0a"); // "Hello\n"
                continue;
            }
            bool Close = false, Garbage = false, BadSum = false;
            std::string Text = Answer(Socket, Body, &Close, &Garbage, &BadSum);
            if (Close)
                return;
            // Sends text without packet framing in place of the reply and keeps the connection;
            // LastReply stays as it was.
            if (Garbage) {
                Send(Socket, "HTTP/1.1 400 Bad Request\r\n\r\n");
                continue;
            }
            LastReply = Text;
            Reply(Socket, Text, BadSum);
            // Switched only after the reply, so this request itself was still acknowledged and the
            // next one is the first without.
            if (Body == "QStartNoAckMode" && Text == "OK")
                NoAck = true;
        }
    }
}

} // namespace gdbtest
