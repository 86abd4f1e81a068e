/*
 * Relays a debug connection between a client and a server and tallies the traffic by named phase.
 * A worker thread accepts one client at a time, opens a matching upstream connection and runs two
 * loops until either side ends: the worker carries client bytes up, a second thread carries server
 * bytes down. Both loops cut their stream into items with a FrameScanner and add to Current, which
 * is folded into Done when a phase ends. Lock guards the counts and ClientSend the order of writes
 * to the client; neither is held while taking the other.
 */
#include "CountingProxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace gdbtest {

namespace {

// Bounds each wait for a connection or for bytes, so the loops get back to looking at Stop and
// Over even when the wire is silent.
constexpr int PollMs = 50;
constexpr int SendLimitMs = 5000;

// Read from a clock that does not jump with the system time; only the difference of two readings
// has a meaning.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int HexValue(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

// Reads the half-open range From..To. An empty range or more than 16 digits is refused, so the
// shifts cannot push bits out of the 64. On a bad digit *Value keeps what was read so far, so
// callers must look at the result first.
bool ParseHex(const std::string& Text, size_t From, size_t To, uint64_t* Value) {
    if (From >= To || To - From > 16)
        return false;
    *Value = 0;
    for (size_t I = From; I < To; ++I) {
        int D = HexValue(Text[I]);
        if (D < 0)
            return false;
        *Value = *Value << 4 | static_cast<uint64_t>(D);
    }
    return true;
}

// The text of a qRcmd packet ("qRcmd,HEX"); empty when it is none.
std::string MonitorText(const std::string& Body) {
    const std::string Head = "qRcmd,";
    if (Body.compare(0, Head.size(), Head) != 0)
        return {};
    std::string Text;
    // Two digits make one character, so "6d61726b20" gives "mark "; a last digit without a partner
    // is ignored.
    for (size_t I = Head.size(); I + 1 < Body.size(); I += 2) {
        int High = HexValue(Body[I]), Low = HexValue(Body[I + 1]);
        if (High < 0 || Low < 0)
            return {};
        Text += static_cast<char>(High << 4 | Low);
    }
    return Text;
}

std::string Frame(const std::string& Body) {
    // The checksum is the sum of the body's bytes modulo 256: "OK" is 0x4F + 0x4B = 0x9A, framed
    // as "$OK#9a". The body goes in unescaped, so it must not contain '#' or '$'.
    unsigned Sum = 0;
    for (char C : Body)
        Sum += static_cast<unsigned char>(C);
    char Check[4];
    std::snprintf(Check, sizeof Check, "%02x", Sum & 0xFF);
    return "$" + Body + "#" + Check;
}

} // namespace

// The state is kept in members, so an item may begin in one call and end in a later one. End then
// counts from the start of the later buffer, and the caller has to have kept the earlier bytes
// itself.
void FrameScanner::Feed(const char* Bytes, size_t Count,
                        const std::function<void(Kind, const std::string&, size_t)>& Found) {
    for (size_t I = 0; I < Count; ++I) {
        char C = Bytes[I];
        switch (At) {
        case Between:
            if (C == '$' || C == '%') {
                Current = C == '$' ? Packet : Notification;
                Body.clear();
                At = InBody;
            } else if (C == '+') {
                Found(Ack, {}, I + 1);
            } else if (C == '-') {
                Found(Nack, {}, I + 1);
            } else if (C == '\x03') {
                Found(Interrupt, {}, I + 1);
            }
            break;
        case InBody:
            // Only '#' ends a body, and it is still looked for once the body has reached MaxBody;
            // otherwise the scanner would lose its place in the stream.
            if (C == '#')
                At = Check1;
            else if (Body.size() < MaxBody)
                Body += C;
            break;
        // The two check digits are stepped over, not compared: a packet with a wrong sum is
        // reported like any other.
        case Check1:
            At = Check2;
            break;
        case Check2:
            At = Between;
            Found(Current, Body, I + 1);
            break;
        }
    }
}

WireCounts& WireCounts::operator+=(const WireCounts& O) {
    Requests += O.Requests;
    Answers += O.Answers;
    BytesToServer += O.BytesToServer;
    BytesFromServer += O.BytesFromServer;
    MemoryReads += O.MemoryReads;
    LowReads += O.LowReads;
    MemoryBytes += O.MemoryBytes;
    MemoryRanges.insert(MemoryRanges.end(), O.MemoryRanges.begin(), O.MemoryRanges.end());
    Seconds += O.Seconds;
    return *this;
}

// The shortest form is "m0,1", four characters. "m20000000,4" gives address 0x20000000 and length
// 4; a second comma fails as a bad digit. *Addr may already be written when the result is false.
bool ParseMemoryRead(const std::string& Body, uint64_t* Addr, uint64_t* Length) {
    if (Body.size() < 4 || Body[0] != 'm')
        return false;
    size_t Comma = Body.find(',');
    return Comma != std::string::npos && ParseHex(Body, 1, Comma, Addr) &&
           ParseHex(Body, Comma + 1, Body.size(), Length);
}

CountingProxy::CountingProxy(const std::string& H, uint16_t P, int L, uint32_t Low)
    : Host(H), UpstreamPort(P), LatencyMs(L), LowBelow(Low) {
    std::string Error;
    Listener = refhost::TcpListener::Listen("127.0.0.1", 0, &Error);
    PhaseStart = Now();
    // FR_PROXY_TRACE=FILE: every request, with its phase, for a look at what a session asks.
    if (const char* Path = std::getenv("FR_PROXY_TRACE"))
        Trace = std::fopen(Path, "a");
    // Started last, because the thread uses the listener, the trace file and the phase start set
    // above. Without a listener there is no thread, and Listening() tells the caller.
    if (Listener.Valid())
        Worker = std::thread([this] { Serve(); });
}

CountingProxy::~CountingProxy() {
    // The order matters: the worker may still write to Trace until it has been joined.
    Stop = true;
    if (Worker.joinable())
        Worker.join();
    if (Trace)
        std::fclose(Trace);
}

// The caller must hold Lock.
void CountingProxy::EndPhase() {
    double T = Now();
    Current.Seconds = T - PhaseStart;
    // Added rather than assigned, so a phase entered twice, for 2 and then 3 seconds, is reported
    // once with 5 seconds and the counts of both visits.
    Done[PhaseName] += Current;
    Current = WireCounts();
    PhaseStart = T;
}

void CountingProxy::Mark(const std::string& Name) {
    std::lock_guard<std::mutex> Guard(Lock);
    EndPhase();
    PhaseName = Name;
}

std::map<std::string, WireCounts> CountingProxy::Phases() {
    std::lock_guard<std::mutex> Guard(Lock);
    std::map<std::string, WireCounts> All = Done;
    // Works on copies, so asking for the counts does not end the running phase; its time is taken
    // up to now. Its name may already be in Done from an earlier visit, hence the addition.
    WireCounts Open = Current;
    Open.Seconds = Now() - PhaseStart;
    All[PhaseName] += Open;
    return All;
}

void CountingProxy::Serve() {
    while (!Stop) {
        std::string Error;
        refhost::TcpSocket Client = Listener.Accept(PollMs, &Error);
        if (!Client.Valid())
            continue;
        refhost::TcpSocket Server = refhost::TcpSocket::Connect(Host, UpstreamPort, 3000, &Error);
        if (!Server.Valid())
            continue; // the client sees its connection close
        ++Served;
        // Blocks until this connection is over; the next client is accepted only after that.
        Relay(Client, Server);
    }
}

bool CountingProxy::FromClient(FrameScanner::Kind Kind, const std::string& Body) {
    std::string Text = Kind == FrameScanner::Packet ? MonitorText(Body) : std::string();
    if (Text.compare(0, 5, "mark ") == 0) {
        // Mark takes Lock itself, so this has to come before the guard below, or the thread would
        // wait for itself. A marker therefore counts neither as a request nor in the trace.
        Mark(Text.substr(5));
        return true;
    }
    std::lock_guard<std::mutex> Guard(Lock);
    if (Kind != FrameScanner::Packet)
        return false;
    ++Current.Requests;
    if (Trace)
        std::fprintf(Trace, "%s %.80s\n", PhaseName.c_str(), Body.c_str());
    uint64_t Addr = 0, Length = 0;
    if (ParseMemoryRead(Body, &Addr, &Length)) {
        ++Current.MemoryReads;
        // The length asked for, whatever the server then delivers.
        Current.MemoryBytes += Length;
        Current.MemoryRanges.emplace_back(Addr, Length);
        // Only the start address decides: with the default split a read at 0x1FFFFFFC is low even
        // if it runs past 0x20000000.
        if (Addr < LowBelow)
            ++Current.LowReads;
    }
    return false;
}

void CountingProxy::Relay(refhost::TcpSocket& Client, refhost::TcpSocket& Server) {
    std::atomic<bool> Over{false};
    std::mutex ClientSend; // the marker's answer and the server's bytes both go to the client
    // The server's side: each of its packets reaches the client LatencyMs after it came.
    std::thread Down([&] {
        FrameScanner Scan;
        char Buffer[8192];
        std::string Error;
        while (!Over && !Stop) {
            size_t Got = 0;
            refhost::SocketStatus S = Server.Receive(Buffer, sizeof Buffer, &Got, PollMs, &Error);
            if (S == refhost::SocketStatus::TimedOut)
                continue;
            if (S != refhost::SocketStatus::Done)
                break;
            // Counted before the client sees any of it: its next request may end the phase.
            {
                std::lock_guard<std::mutex> Guard(Lock);
                Current.BytesFromServer += Got;
            }
            // Sent is how much of this buffer the client already has. With a latency set,
            // "+$OK#9a+" goes out as seven bytes after the delay, and the last '+' follows below.
            size_t Sent = 0;
            bool Failed = false;
            Scan.Feed(Buffer, Got, [&](FrameScanner::Kind Kind, const std::string&, size_t End) {
                {
                    std::lock_guard<std::mutex> Guard(Lock);
                    if (Kind == FrameScanner::Packet || Kind == FrameScanner::Notification)
                        ++Current.Answers;
                }
                if ((Kind == FrameScanner::Packet || Kind == FrameScanner::Notification) && LatencyMs > 0) {
                    // Slept with neither mutex held, so counting and the answer to a marker are
                    // not held up by the delay.
                    std::this_thread::sleep_for(std::chrono::milliseconds(LatencyMs));
                    std::lock_guard<std::mutex> Guard(ClientSend);
                    Failed = Failed || Client.Send(Buffer + Sent, End - Sent, SendLimitMs, &Error) !=
                                           refhost::SocketStatus::Done;
                    Sent = End;
                }
            });
            // Sends what is left: the whole buffer when there is no latency, otherwise the bytes
            // after the last packet, which may be the start of one still incomplete.
            std::lock_guard<std::mutex> Guard(ClientSend);
            if (Failed || (Sent < Got && Client.Send(Buffer + Sent, Got - Sent, SendLimitMs, &Error) !=
                                             refhost::SocketStatus::Done))
                break;
        }
        Over = true;
    });
    // The client's side, passed on item by item as each completes, but for the markers, which the
    // proxy answers itself.
    FrameScanner Scan;
    char Buffer[8192];
    std::string Error, Pending;
    bool NoAck = false;
    while (!Over && !Stop) {
        size_t Got = 0;
        refhost::SocketStatus S = Client.Receive(Buffer, sizeof Buffer, &Got, PollMs, &Error);
        if (S == refhost::SocketStatus::TimedOut)
            continue;
        if (S != refhost::SocketStatus::Done)
            break;
        size_t Taken = 0;
        bool Failed = false;
        Scan.Feed(Buffer, Got, [&](FrameScanner::Kind Kind, const std::string& Body, size_t End) {
            // Pending holds the bytes since the last complete item. If "$m0" and ",4#fd" come in
            // two reads, the first three wait in Pending and the packet goes on whole, since only
            // then is it known not to be a marker.
            Pending.append(Buffer + Taken, End - Taken);
            Taken = End;
            if (Kind == FrameScanner::Packet && Body == "QStartNoAckMode")
                NoAck = true; // QEMU and the servers measured here all take it
            if (FromClient(Kind, Body)) {
                // The server never sees a marker, so the proxy also has to give the '+' the client
                // waits for while acknowledgements are on.
                std::string Answer = (NoAck ? "" : "+") + Frame("OK");
                std::lock_guard<std::mutex> Guard(ClientSend);
                Failed = Failed || Client.Send(Answer.data(), Answer.size(), SendLimitMs, &Error) !=
                                       refhost::SocketStatus::Done;
            } else {
                {
                    // Counted after FromClient has ruled out a marker, so a marker's own bytes are
                    // in no phase.
                    std::lock_guard<std::mutex> Guard(Lock);
                    Current.BytesToServer += Pending.size();
                }
                Failed = Failed || Server.Send(Pending.data(), Pending.size(), SendLimitMs, &Error) !=
                                       refhost::SocketStatus::Done;
            }
            Pending.clear();
        });
        if (Pending.size() < FrameScanner::MaxBody)
            Pending.append(Buffer + Taken, Got - Taken);
        if (Failed)
            break;
    }
    // The other thread uses both sockets and locals of this function by reference, so it is told
    // to end and joined before anything is closed.
    Over = true;
    Down.join();
    Client.Close();
    Server.Close();
}

} // namespace gdbtest
