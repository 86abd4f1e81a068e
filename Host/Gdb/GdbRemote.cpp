#include "Host/Gdb/GdbRemote.h"

#include "Host/Gdb/TargetDescription.h"
#include "Host/Text/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace refhost {

namespace {

// Bounds of the receive loop: they keep a misbehaving server from holding a request forever even
// when it keeps sending within the timeout.
constexpr int MaxResends = 3;            // '-' answers to one packet, or bad checksums in a row
constexpr int MaxSetAside = 16;          // stray stop replies while awaiting another answer
constexpr int MaxJunkBytes = 64;         // blank bytes outside any packet after the handshake
constexpr int MaxConsolePackets = 4096;  // 'O' packets while waiting for a stop
constexpr size_t MaxBodyBytes = 1 << 20; // a reply body longer than this is no reply of ours
constexpr uint32_t DefaultPacketSize = 400;
constexpr uint32_t MaxCores = 16;       // the most cores AttachCores attaches
constexpr uint32_t MaxProcesses = 32;   // the most vAttach requests it makes
constexpr size_t MaxListedThreads = 64; // threads of one thread list

// A 32-bit number of at most 8 hex digits, as qSupported and qC give them.
bool ParseHex32(std::string_view Text, uint32_t* Value) {
    uint64_t V = 0;
    if (Text.size() > 8 || !ParseHexNumber(Text, &V))
        return false;
    *Value = static_cast<uint32_t>(V);
    return true;
}

// A short printable excerpt of what a peer sent, for error messages.
std::string Excerpt(const std::string& Bytes) {
    std::string Out;
    for (char C : Bytes.substr(0, 32)) {
        unsigned char U = static_cast<unsigned char>(C);
        if (U >= 0x20 && U < 0x7F && C != '"') {
            Out += C;
        } else {
            char Esc[8];
            std::snprintf(Esc, sizeof Esc, "\\x%02x", U);
            Out += Esc;
        }
    }
    return Out;
}

// A thread ID in the multiprocess form, "pPID.TID", as numbers; false for any other form.
bool ParseProcessThread(std::string_view Text, uint32_t* Pid, uint32_t* Tid) {
    const size_t Dot = Text.find('.');
    return Text.size() > 1 && Text[0] == 'p' && Dot != std::string_view::npos &&
           ParseHex32(Text.substr(1, Dot - 1), Pid) && ParseHex32(Text.substr(Dot + 1), Tid);
}

// The thread a stop reply names ("T05thread:p2.2;" gives "p2.2"), or empty.
std::string_view StopThread(std::string_view Text) {
    const size_t At = Text.find("thread:");
    if (At == std::string_view::npos)
        return {};
    const std::string_view Rest = Text.substr(At + 7);
    return Rest.substr(0, Rest.find(';'));
}

} // namespace

bool ParseHostPort(const std::string& Text, std::string* Host, uint16_t* Port, std::string* Error) {
    std::string H, P;
    if (!Text.empty() && Text[0] == '[') {
        size_t Close = Text.find(']');
        if (Close == std::string::npos || Close + 1 >= Text.size() || Text[Close + 1] != ':') {
            *Error = "malformed address \"" + Text + "\" (expected [IPV6]:PORT)";
            return false;
        }
        H = Text.substr(1, Close - 1);
        P = Text.substr(Close + 2);
    } else {
        size_t Colon = Text.rfind(':');
        if (Colon == std::string::npos || Text.find(':') != Colon) {
            *Error = "malformed address \"" + Text + "\" (expected HOST:PORT)";
            return false;
        }
        H = Text.substr(0, Colon);
        P = Text.substr(Colon + 1);
    }
    const std::optional<uint64_t> Value = ParseDigits(P, 10, 65535);
    if (H.empty() || !Value || *Value == 0) {
        *Error = "malformed address \"" + Text + "\" (expected HOST:PORT with a port from 1 to 65535)";
        return false;
    }
    *Host = H;
    *Port = static_cast<uint16_t>(*Value);
    return true;
}

bool ParseStopReply(const std::string& Reply, GdbStop* Stop) {
    if (Reply.size() < 3)
        return false;
    char Kind = Reply[0];
    if (Kind != 'S' && Kind != 'T' && Kind != 'W' && Kind != 'X')
        return false;
    int High = HexDigitValue(Reply[1]), Low = HexDigitValue(Reply[2]);
    if (High < 0 || Low < 0)
        return false;
    // S and T carry exactly the signal (T then its "n:r;" pairs); W and X may add ";process:pid".
    if (Kind == 'S' && Reply.size() != 3)
        return false;
    if ((Kind == 'W' || Kind == 'X') && Reply.size() > 3 && Reply[3] != ';')
        return false;
    Stop->Kind = Kind;
    Stop->Signal = static_cast<uint32_t>(High * 16 + Low);
    Stop->Text = Reply;
    return true;
}

std::unique_ptr<GdbRemote> GdbRemote::Connect(const std::string& Host, uint16_t Port,
                                              const GdbOptions& Options, std::string* Error) {
    std::string Peer = Host.find(':') != std::string::npos ? "[" + Host + "]:" + std::to_string(Port)
                                                           : Host + ":" + std::to_string(Port);
    TcpSocket Socket = TcpSocket::Connect(Host, Port, Options.ConnectTimeoutMs, Error);
    if (!Socket.Valid())
        return nullptr;
    std::unique_ptr<GdbRemote> Remote(new GdbRemote(std::move(Socket), Peer, Options));
    if (!Remote->Handshake()) {
        *Error = Remote->LastError();
        return nullptr;
    }
    return Remote;
}

GdbRemote::GdbRemote(TcpSocket S, std::string P, const GdbOptions& O)
    : Socket(std::move(S)), Peer(std::move(P)), Options(O) {}

GdbRemote::~GdbRemote() = default;

void GdbRemote::Fail(const std::string& Message) {
    if (LastFault.empty())
        LastFault = Message;
}

bool GdbRemote::Handshake() {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    Handshaking = true;
    std::optional<std::string> Reply = RequestLocked("qSupported:swbreak+");
    if (!Reply)
        return false;
    bool OffersNoAck = false;
    ServerPacketSize = DefaultPacketSize;
    size_t Start = 0;
    while (Start <= Reply->size()) {
        size_t End = Reply->find(';', Start);
        if (End == std::string::npos)
            End = Reply->size();
        std::string Feature = Reply->substr(Start, End - Start);
        if (!Feature.empty() && Features.size() < 64)
            Features.push_back(Feature.substr(0, 128));
        uint32_t Size = 0;
        if (Feature.rfind("PacketSize=", 0) == 0 && ParseHex32(Feature.substr(11), &Size) && Size >= 64)
            ServerPacketSize = Size;
        if (Feature == "QStartNoAckMode+")
            OffersNoAck = true;
        Start = End + 1;
    }
    // An m reply carries two hex digits per byte; keep them within the packet size with room for
    // the frame, and whole words so that reads of words are never split.
    ReadChunk = ((ServerPacketSize - 4) / 2) & ~3u;
    if (Options.MaxReadBytes != 0)
        ReadChunk = std::min(ReadChunk, Options.MaxReadBytes);
    if (OffersNoAck && Options.UseNoAckMode) {
        std::optional<std::string> Ok = RequestLocked("QStartNoAckMode");
        if (!Ok)
            return false;
        NoAck = *Ok == "OK";
    }
    Handshaking = false;
    return true;
}

bool GdbRemote::SendRaw(const char* Bytes, size_t Count) {
    std::string Why;
    SocketStatus Status = Socket.Send(Bytes, Count, Options.TimeoutMs, &Why);
    if (Status == SocketStatus::Done)
        return true;
    if (Status == SocketStatus::TimedOut)
        Fail(Peer + " takes no more data (send timed out after " + std::to_string(Options.TimeoutMs) +
             " ms)");
    else
        Fail("connection to " + Peer + " lost while sending: " + Why);
    return false;
}

bool GdbRemote::SendPacket(const std::string& Body) {
    LastSent = FramePacket(Body);
    return SendRaw(LastSent.data(), LastSent.size());
}

int GdbRemote::ReadByte(int64_t DeadlineMs) {
    if (InPos < InBuffer.size())
        return static_cast<unsigned char>(InBuffer[InPos++]);
    InBuffer.resize(4096);
    size_t Got = 0;
    std::string Why;
    SocketStatus Status = Socket.Receive(InBuffer.data(), InBuffer.size(), &Got,
                                         static_cast<int>(std::max<int64_t>(0, DeadlineMs - NowMs())), &Why);
    if (Status != SocketStatus::Done) {
        InBuffer.clear();
        InPos = 0;
        if (Status == SocketStatus::TimedOut)
            return -1;
        Fail(Status == SocketStatus::Closed ? "connection closed by " + Peer
                                            : "connection to " + Peer + " lost: " + Why);
        return -2;
    }
    InBuffer.resize(Got);
    InPos = 1;
    return static_cast<unsigned char>(InBuffer[0]);
}

std::optional<std::string> GdbRemote::ReceivePacket(int TimeoutMs, bool* TimedOut) {
    *TimedOut = false;
    int64_t Deadline = NowMs() + TimeoutMs;
    int Resends = 0, BadSums = 0, Junk = 0;
    std::string JunkSeen;
    // A packet never spans two calls: one cut off breaks the connection.
    PacketFramer Framer(MaxBodyBytes, true);
    for (;;) {
        int C = ReadByte(Deadline);
        if (C == -2)
            return std::nullopt;
        if (C == -1) {
            // A packet cut off: the stream is out of step from here on.
            if (Framer.InChecksum())
                Fail(Peer + " stopped in the middle of a packet's checksum");
            else if (Framer.InPacket())
                Fail(Peer + " stopped in the middle of a packet (no more bytes within " +
                     std::to_string(TimeoutMs) + " ms)");
            else if (!JunkSeen.empty())
                Fail(Peer + " sends bytes outside the GDB remote protocol (\"" + Excerpt(JunkSeen) + "\")");
            else
                *TimedOut = true;
            return std::nullopt;
        }
        PacketFramer::Step Step = Framer.Feed(static_cast<unsigned char>(C));
        if (Step == PacketFramer::Inside)
            continue;
        if (Step == PacketFramer::Overflow) {
            Fail(Peer + " sent a packet longer than " + std::to_string(MaxBodyBytes) + " bytes");
            return std::nullopt;
        }
        if (Step == PacketFramer::Outside) {
            if (!TakeOutsideByte(C, &Resends, &Junk, &JunkSeen))
                return std::nullopt;
            continue;
        }
        if (Framer.Notification())
            continue; // asynchronous notifications belong to non-stop mode, which is never asked for
        if (Step != PacketFramer::Whole) {
            if (NoAck) {
                Fail(Peer + " sent a packet with a wrong checksum (\"" + Excerpt(Framer.Body()) + "\")");
                return std::nullopt;
            }
            if (++BadSums > MaxResends) {
                Fail(Peer + " keeps sending packets with wrong checksums (\"" + Excerpt(Framer.Body()) +
                     "\")");
                return std::nullopt;
            }
            if (!SendRaw("-", 1))
                return std::nullopt;
            continue;
        }
        if (!NoAck && !SendRaw("+", 1))
            return std::nullopt;
        std::string Expanded;
        if (!ExpandRunLength(Framer.Body(), &Expanded)) {
            Fail(Peer + " sent a malformed run-length encoding (\"" + Excerpt(Framer.Body()) + "\")");
            return std::nullopt;
        }
        return Expanded;
    }
}

bool GdbRemote::TakeOutsideByte(int C, int* Resends, int* Junk, std::string* JunkSeen) {
    if (C == '+')
        return true;
    if (C == '-') {
        // The server could not read our last packet: send it again, a bounded number of times.
        if (LastSent.empty() || ++*Resends > MaxResends) {
            Fail(Peer + " keeps refusing our packets");
            return false;
        }
        return SendRaw(LastSent.data(), LastSent.size());
    }
    *JunkSeen += static_cast<char>(C);
    // Over TCP there is no line noise: apart from stray line ends, a byte outside a packet means
    // the port is served by something else (or the server lost its footing).
    bool Blank = C == '\r' || C == '\n' || C == ' ' || C == 0;
    if (!Handshaking && Blank && ++*Junk <= MaxJunkBytes)
        return true;
    while (InPos < InBuffer.size() && JunkSeen->size() < 32)
        *JunkSeen += InBuffer[InPos++];
    Fail(Peer +
         (Handshaking ? " does not speak the GDB remote protocol (it sent \""
                      : " sends bytes outside the GDB remote protocol (\"") +
         Excerpt(*JunkSeen) + "\")");
    return false;
}

std::optional<std::string> GdbRemote::RequestLocked(const std::string& Body) {
    if (Broken())
        return std::nullopt;
    if (TargetRunning) {
        LastReplyError = "the target is running (\"" + Body + "\" needs it halted)";
        return std::nullopt;
    }
    if (!SendPacket(Body))
        return std::nullopt;
    ++Trips;
    // An attach is answered with the stop of the attached process.
    bool ExpectsStop = Body == "?" || Body.rfind("vAttach;", 0) == 0;
    for (int SetAside = 0; SetAside <= MaxSetAside; ++SetAside) {
        bool TimedOut = false;
        std::optional<std::string> Reply = ReceivePacket(Options.TimeoutMs, &TimedOut);
        if (!Reply) {
            if (TimedOut)
                Fail("no answer from " + Peer + " to \"" + Body.substr(0, 40) + "\" within " +
                     std::to_string(Options.TimeoutMs) + " ms");
            return std::nullopt;
        }
        GdbStop Stop;
        if (!ExpectsStop && ParseStopReply(*Reply, &Stop)) {
            // No other reply looks like this: it announces that the server halted the target,
            // as QEMU does on every attach to a running machine.
            if (Handshaking)
                StopSeenAtConnect = true;
            continue;
        }
        return Reply;
    }
    Fail(Peer + " sends stop replies instead of answers");
    return std::nullopt;
}

std::optional<std::string> GdbRemote::Request(const std::string& Body) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    return RequestLocked(Body);
}

std::optional<GdbStop> GdbRemote::QueryStop() {
    std::optional<std::string> Reply = Request("?");
    if (!Reply)
        return std::nullopt;
    GdbStop Stop;
    if (!ParseStopReply(*Reply, &Stop)) {
        LastReplyError = Peer + " answered \"?\" with \"" + Excerpt(*Reply) + "\", which is no stop reply";
        return std::nullopt;
    }
    return Stop;
}

bool GdbRemote::Continue() {
    return Resume(Cores.empty() ? "c" : "vCont;c");
}

bool GdbRemote::Step(uint32_t Core) {
    if (Cores.empty())
        return Core == 0 && Resume("s");
    return Core < Cores.size() && Resume("vCont;s:" + Cores[Core]);
}

std::optional<std::vector<std::string>> GdbRemote::ListThreadsLocked() {
    std::vector<std::string> Threads;
    for (std::string Ask = "qfThreadInfo"; Threads.size() < MaxListedThreads; Ask = "qsThreadInfo") {
        std::optional<std::string> Reply = RequestLocked(Ask);
        if (!Reply)
            return std::nullopt;
        if (Reply->empty() || (*Reply)[0] != 'm')
            break; // "l" ends the list; anything else is no list
        std::string_view List = std::string_view(*Reply).substr(1);
        if (List.empty())
            break; // an 'm' with nothing in it would never end
        while (!List.empty() && Threads.size() < MaxListedThreads) {
            const size_t Comma = List.find(',');
            Threads.emplace_back(List.substr(0, std::min<size_t>(Comma, 32)));
            List = Comma == std::string_view::npos ? std::string_view() : List.substr(Comma + 1);
        }
    }
    return Threads;
}

bool GdbRemote::AttachCores(uint32_t Count) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    Count = std::min(Count, MaxCores);
    if (Count < 2 || !Cores.empty() || !Offers("multiprocess+"))
        return false;
    // The server speaks of threads as "pPID.TID" from this answer on.
    if (!RequestLocked("qSupported:swbreak+;multiprocess+"))
        return false;
    std::vector<std::string> Threads;
    for (uint32_t Pid = 1; Pid <= MaxProcesses && Threads.size() < Count; ++Pid) {
        std::optional<std::string> Reply = RequestLocked("vAttach;" + HexNumber(Pid));
        if (!Reply)
            return false;
        GdbStop Stop;
        const bool Attached = ParseStopReply(*Reply, &Stop) && Stop.Stopped();
        // The list once there are processes enough, and when no more can be attached.
        if (Attached && Pid < Count)
            continue;
        std::optional<std::vector<std::string>> Listed = ListThreadsLocked();
        if (!Listed)
            return false;
        Threads = std::move(*Listed);
        if (!Attached)
            break;
    }
    Selected.clear(); // each attach selected its own process
    Threads.resize(std::min<size_t>(Threads.size(), Count));
    // Selecting, stepping and detaching a core need its process and thread: a list in any other
    // form than "pPID.TID" is not one of cores.
    uint32_t Pid = 0, Tid = 0;
    if (Threads.size() < 2 || !std::all_of(Threads.begin(), Threads.end(), [&](const std::string& T) {
            return ParseProcessThread(T, &Pid, &Tid);
        }))
        return false;
    Cores = std::move(Threads);
    return SelectCore(0);
}

bool GdbRemote::SelectCore(uint32_t Core) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    if (Cores.empty())
        return Core == 0;
    if (Core >= Cores.size())
        return false;
    if (Selected == Cores[Core])
        return true;
    std::optional<std::string> Reply = RequestLocked("Hg" + Cores[Core]);
    if (!Reply)
        return false;
    if (*Reply != "OK") {
        LastReplyError = Peer + " refused to select thread " + Cores[Core] + " (\"" + Excerpt(*Reply) + "\")";
        return false;
    }
    Selected = Cores[Core];
    return true;
}

uint32_t GdbRemote::CoreOfStop(const GdbStop& Stop) const {
    uint32_t Pid = 0, Tid = 0, CorePid = 0, CoreTid = 0;
    if (!ParseProcessThread(StopThread(Stop.Text), &Pid, &Tid))
        return 0;
    for (size_t Core = 0; Core < Cores.size(); ++Core)
        if (ParseProcessThread(Cores[Core], &CorePid, &CoreTid) && CorePid == Pid && CoreTid == Tid)
            return static_cast<uint32_t>(Core);
    return 0;
}

bool GdbRemote::Resume(const std::string& Packet) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    if (Broken())
        return false;
    if (TargetRunning)
        return true;
    if (!SendPacket(Packet))
        return false;
    ++Trips;
    TargetRunning = true;
    Selected.clear(); // the server selects the thread that stops
    return true;
}

std::optional<std::string> GdbRemote::RequestWithOutput(const std::string& Body,
                                                        std::vector<std::string>* Output) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    std::optional<std::string> Reply = RequestLocked(Body);
    // "OK" and "E01" both start with letters other than 'O' followed by hex; an 'O' packet is 'O'
    // and an even count of hex digits.
    auto IsOutput = [](const std::string& R) {
        return R.size() >= 3 && R[0] == 'O' && R.size() % 2 == 1 && IsHexText(R.substr(1));
    };
    for (int Packets = 0; Reply && IsOutput(*Reply); ++Packets) {
        if (Packets >= MaxConsolePackets) {
            Fail(Peer + " sends console output without end");
            return std::nullopt;
        }
        Output->push_back(Reply->substr(1));
        bool TimedOut = false;
        Reply = ReceivePacket(Options.TimeoutMs, &TimedOut);
        if (!Reply && TimedOut)
            Fail("no answer from " + Peer + " to \"" + Body.substr(0, 40) + "\" within " +
                 std::to_string(Options.TimeoutMs) + " ms");
    }
    return Reply;
}

std::optional<GdbStop> GdbRemote::WaitForStopLocked(int TimeoutMs) {
    if (Broken())
        return std::nullopt;
    if (!TargetRunning) {
        LastReplyError = "the target is not running";
        return std::nullopt;
    }
    int64_t Deadline = NowMs() + TimeoutMs;
    for (int Packets = 0; Packets <= MaxConsolePackets; ++Packets) {
        bool TimedOut = false;
        int Left = static_cast<int>(std::max<int64_t>(0, Deadline - NowMs()));
        std::optional<std::string> Reply = ReceivePacket(Left, &TimedOut);
        if (!Reply) {
            if (TimedOut)
                LastReplyError = "the target did not stop within " + std::to_string(TimeoutMs) + " ms";
            return std::nullopt;
        }
        GdbStop Stop;
        if (ParseStopReply(*Reply, &Stop)) {
            TargetRunning = false;
            return Stop;
        }
        // 'O' packets carry the target's console output while it runs; anything else is a stray
        // answer. Both are passed over.
    }
    Fail(Peer + " sends packets without end instead of a stop reply");
    return std::nullopt;
}

std::optional<GdbStop> GdbRemote::WaitForStop(int TimeoutMs) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    return WaitForStopLocked(TimeoutMs);
}

std::optional<GdbStop> GdbRemote::Interrupt(int TimeoutMs) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    if (Broken())
        return std::nullopt;
    if (!TargetRunning)
        return QueryStop();
    const char Break = 0x03;
    if (!SendRaw(&Break, 1))
        return std::nullopt;
    ++Trips;
    std::optional<GdbStop> Stop = WaitForStopLocked(TimeoutMs);
    if (!Stop && !Broken())
        Fail("the target did not stop within " + std::to_string(TimeoutMs) + " ms of an interrupt from " +
             Peer);
    return Stop;
}

bool GdbRemote::InsertBreakpoint(uint32_t Addr, uint32_t Kind) {
    std::optional<std::string> Reply = Request("Z0," + HexNumber(Addr) + "," + HexNumber(Kind));
    if (Reply && *Reply == "OK")
        return true;
    if (Reply)
        LastReplyError = Peer + (Reply->empty() ? " has no software breakpoints"
                                                : " refused a breakpoint at 0x" + HexNumber(Addr) + " (" +
                                                      Excerpt(*Reply) + ")");
    return false;
}

bool GdbRemote::RemoveBreakpoint(uint32_t Addr, uint32_t Kind) {
    std::optional<std::string> Reply = Request("z0," + HexNumber(Addr) + "," + HexNumber(Kind));
    if (Reply && *Reply == "OK")
        return true;
    if (Reply)
        LastReplyError =
            Peer + " could not remove the breakpoint at 0x" + HexNumber(Addr) + " (" + Excerpt(*Reply) + ")";
    return false;
}

std::optional<std::vector<uint32_t>> GdbRemote::ReadRegisters() {
    std::optional<std::string> Reply = Request("g");
    if (!Reply)
        return std::nullopt;
    std::string Bytes;
    // Registers the server cannot read come as "xx"; they read as 0 here.
    std::string Text = *Reply;
    std::replace(Text.begin(), Text.end(), 'x', '0');
    if (Text.empty() || !ParseHexBytes(Text, &Bytes)) {
        LastReplyError = Peer + " answered \"g\" with \"" + Excerpt(*Reply) + "\"";
        return std::nullopt;
    }
    std::vector<uint32_t> Words(Bytes.size() / 4);
    auto Byte = [&](size_t At) { return static_cast<uint32_t>(static_cast<unsigned char>(Bytes[At])); };
    for (size_t I = 0; I < Words.size(); ++I)
        Words[I] = Byte(4 * I) | Byte(4 * I + 1) << 8 | Byte(4 * I + 2) << 16 | Byte(4 * I + 3) << 24;
    return Words;
}

std::optional<uint32_t> GdbRemote::ProcessId() {
    // "QCp1.2" names process 1 (multiprocess form); "QC2" names a thread only.
    std::optional<std::string> Reply = Request("qC");
    uint32_t Pid = 0;
    if (!Reply || Reply->rfind("QCp", 0) != 0)
        return std::nullopt;
    std::string Text =
        Reply->substr(3, Reply->find('.') == std::string::npos ? std::string::npos : Reply->find('.') - 3);
    if (!ParseHex32(Text, &Pid))
        return std::nullopt;
    return Pid;
}

bool GdbRemote::Detach() {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    if (!Cores.empty())
        return DetachProcessesLocked();
    std::optional<std::string> Plain = RequestLocked("D");
    if (Plain && *Plain == "OK") {
        TargetRunning = true; // the server lets it go; nothing is asked of it any more
        return true;
    }
    if (!Plain)
        return false;
    // A server in multiprocess mode refuses a plain D and wants the process: "D;PID". QEMU stays
    // in that mode once any client asked for it, so after an earlier GDB session its answer to
    // "D" is E22. The process comes from qC; a server that does not say has process 1.
    std::string WithPid = "D;" + HexNumber(ProcessId().value_or(1));
    std::optional<std::string> Second = RequestLocked(WithPid);
    if (Second && *Second == "OK") {
        TargetRunning = true;
        return true;
    }
    if (!Second)
        return false;
    // Still attached: the server answers, so the target is as halted as it was.
    std::optional<std::string> Still = RequestLocked("?");
    GdbStop Stop;
    bool Halted = Still && ParseStopReply(*Still, &Stop) && Stop.Stopped();
    LastReplyError = Peer + " refused to detach (\"D\": \"" + Excerpt(*Plain) + "\", \"" + WithPid +
                     "\": \"" + Excerpt(*Second) + "\"); " +
                     (Halted ? "the target stays halted" : "the target may be halted");
    return false;
}

bool GdbRemote::DetachProcessesLocked() {
    // The server runs on once the last of them is detached.
    for (const std::string& Thread : Cores) {
        uint32_t Pid = 0, Tid = 0;
        if (!ParseProcessThread(Thread, &Pid, &Tid))
            continue;
        const std::string Packet = "D;" + HexNumber(Pid);
        std::optional<std::string> Reply = RequestLocked(Packet);
        if (!Reply)
            return false;
        if (*Reply != "OK") {
            LastReplyError = Peer + " refused to detach (\"" + Packet + "\": \"" + Excerpt(*Reply) +
                             "\"); the target may be halted";
            return false;
        }
    }
    TargetRunning = true;
    return true;
}

bool GdbRemote::Offers(const std::string& Feature) const {
    return std::find(Features.begin(), Features.end(), Feature) != Features.end();
}

std::optional<std::string> GdbRemote::ReadFeatureDocument(const std::string& Annex) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    std::string Document;
    // Each piece as large as a packet allows: binary data may be escaped, so leave room.
    const uint32_t Piece = std::max<uint32_t>(64, (ServerPacketSize - 8) / 2);
    for (;;) {
        std::string Body = XferReadRequest("features", Annex, Document.size(), Piece);
        std::optional<std::string> Reply = RequestLocked(Body);
        if (!Reply)
            return std::nullopt;
        size_t Before = Document.size();
        bool Last = false;
        if (!AppendXferPiece(*Reply, &Document, &Last)) {
            LastReplyError = Peer + " gives no " + Annex + " (\"" + Excerpt(*Reply) + "\")";
            return std::nullopt;
        }
        if (Last)
            return Document;
        // An 'm' with nothing in it would never end.
        if (Document.size() == Before || Document.size() > MaxDescriptionBytes) {
            LastReplyError = Peer + " sends " + Annex + " without end";
            return std::nullopt;
        }
    }
}

std::optional<RegisterLayout> GdbRemote::ReadTargetDescription() {
    if (!Offers("qXfer:features:read+")) {
        LastReplyError = Peer + " describes no registers (no qXfer:features:read)";
        return std::nullopt;
    }
    std::string Error;
    std::optional<RegisterLayout> Layout = ReadRegisterLayout(
        [this](const std::string& Name, std::string* Why) -> std::optional<std::string> {
            std::optional<std::string> Text = ReadFeatureDocument(Name);
            if (!Text)
                *Why = LastError();
            return Text;
        },
        &Error);
    // A target.xml that cannot be had says so itself; anything else is the description's fault.
    if (!Layout && Error != LastError())
        LastReplyError = Peer + ": " + Error;
    return Layout;
}

// Register values in hexadecimal, 'x' for an unavailable byte. An error reply ("E01") has an odd
// length once its 'E' is counted; values come in whole bytes.
std::optional<std::string> GdbRemote::RequestRegisterHex(const std::string& Body) {
    std::optional<std::string> Reply = Request(Body);
    if (!Reply)
        return std::nullopt;
    bool Good =
        !Reply->empty() && Reply->size() % 2 == 0 &&
        std::all_of(Reply->begin(), Reply->end(), [](char C) { return C == 'x' || HexDigitValue(C) >= 0; });
    if (!Good) {
        LastReplyError = Peer + " answered \"" + Body + "\" with \"" + Excerpt(*Reply) + "\"";
        return std::nullopt;
    }
    return Reply;
}

std::optional<std::string> GdbRemote::ReadRegisterBlock() {
    return RequestRegisterHex("g");
}

std::optional<std::string> GdbRemote::ReadRegister(uint32_t RegNum) {
    return RequestRegisterHex("p" + HexNumber(RegNum));
}

void GdbRemote::Disconnect() {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    Socket.Close();
    Fail("the connection to " + Peer + " is closed");
}

uint32_t GdbRemote::ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    uint32_t Done = 0;
    std::string Bytes;
    while (Done < Count) {
        uint64_t At = static_cast<uint64_t>(Addr) + Done;
        if (At > 0xFFFFFFFFu)
            break; // no memory past the 32-bit address space
        uint32_t Want =
            static_cast<uint32_t>(std::min<uint64_t>({Count - Done, ReadChunk, 0x100000000ull - At}));
        std::string Body = "m" + HexNumber(static_cast<uint32_t>(At)) + "," + HexNumber(Want);
        std::optional<std::string> Reply = RequestLocked(Body);
        if (!Reply)
            break;
        // Data comes as an even count of hex digits; "Exx" (odd) is an error reply.
        if (Reply->empty() || !IsHexText(*Reply) || !ParseHexBytes(*Reply, &Bytes) || Bytes.size() > Want) {
            LastReplyError = Peer + " answered \"" + Body + "\" with \"" + Excerpt(*Reply) + "\"";
            break;
        }
        std::memcpy(Buffer + Done, Bytes.data(), Bytes.size());
        Done += static_cast<uint32_t>(Bytes.size());
        if (Bytes.size() < Want)
            break; // the server delivered what it could
    }
    return Done;
}

} // namespace refhost
