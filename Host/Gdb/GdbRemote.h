// A client of the GDB Remote Serial Protocol over TCP: the live-target side of the reference host.
//
// One connection to a GDB server (QEMU's stub, a probe's server, gdbserver). Requests go out as
// "$data#cc" packets with a modulo-256 checksum; until the server agrees to QStartNoAckMode every
// packet is acknowledged with '+' (or refused with '-', which asks for it again). Every wait is
// bounded by the connection's timeout. A fault that leaves the byte stream in an
// unknown state (timeout, closed connection, bytes that are no protocol) breaks the connection:
// every later request fails at once with the same error, so a caller never waits twice for a dead
// peer.
#pragma once

#include "Host/Gdb/Codec/Codec.h"
#include "Host/Gdb/Socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace refhost {

struct RegisterLayout;

struct GdbOptions {
    int TimeoutMs = 3000;        // every wait for one packet or acknowledgement
    bool UseNoAckMode = true;    // ask for QStartNoAckMode when the server offers it
    uint32_t MaxReadBytes = 0;   // cap of one m packet (0: what PacketSize allows)
    int ConnectTimeoutMs = 3000; // the TCP connection itself
};

// How the target stopped, from a stop reply ("S05", "T05thread:01;", "W00", "X09").
struct GdbStop {
    char Kind = 0;       // 'S' or 'T' stopped, 'W' exited, 'X' terminated by a signal
    uint32_t Signal = 0; // signal number (or exit status for 'W')
    std::string Text;    // the whole reply
    bool Stopped() const { return Kind == 'S' || Kind == 'T'; }
};

// Splits "HOST:PORT" (IPv6 as "[::1]:PORT"). False with a message when it is malformed.
bool ParseHostPort(const std::string& Text, std::string* Host, uint16_t* Port, std::string* Error);

// Whether a reply is a stop reply (S/T with two hex digits, or W/X).
bool ParseStopReply(const std::string& Reply, GdbStop* Stop);

class GdbRemote {
  public:
    // Connects and shakes hands: qSupported (PacketSize, QStartNoAckMode), then no-ack mode when
    // offered. Null with a message naming the address when the connection is refused, nobody
    // answers, or the peer speaks another protocol.
    static std::unique_ptr<GdbRemote> Connect(const std::string& Host, uint16_t Port,
                                              const GdbOptions& Options, std::string* Error);
    ~GdbRemote();
    GdbRemote(const GdbRemote&) = delete;
    GdbRemote& operator=(const GdbRemote&) = delete;

    // One request and its reply (console output 'O' packets and stray stop notifications are
    // set aside). Nullopt on a broken connection; LastError() says why.
    std::optional<std::string> Request(const std::string& Body);

    // '?': why the target is stopped.
    std::optional<GdbStop> QueryStop();
    // Resumes: 'c', or "vCont;c" (every core) once AttachCores attached several; the stop reply
    // comes later through WaitForStop.
    bool Continue();
    // Steps one instruction of Core: 's', or "vCont;s:pP.T" on that core's thread once AttachCores
    // attached several; the stop reply comes through WaitForStop.
    bool Step(uint32_t Core = 0);
    // Sends a resuming packet ("c", "s", "vCont;s", ...); its stop reply comes through WaitForStop.
    bool Resume(const std::string& Packet);
    // A request whose answer may be preceded by console output ('O' packets, as for qRcmd): each
    // output packet's body goes to Output (at most 4096 of them), the final answer is returned.
    std::optional<std::string> RequestWithOutput(const std::string& Body, std::vector<std::string>* Output);
    // Sends the interrupt byte 0x03 to a running target and waits for its stop reply.
    std::optional<GdbStop> Interrupt(int TimeoutMs);
    // Waits for the stop reply of a running target; nullopt on timeout (the connection stays
    // usable: the target simply has not stopped yet) or on a fault (Broken() then says so).
    std::optional<GdbStop> WaitForStop(int TimeoutMs);
    // Z0/z0: a software breakpoint of Kind bytes (2 for Thumb) at Addr.
    bool InsertBreakpoint(uint32_t Addr, uint32_t Kind = 2);
    bool RemoveBreakpoint(uint32_t Addr, uint32_t Kind = 2);
    // 'g': the registers in the server's order as 32-bit little-endian words.
    std::optional<std::vector<uint32_t>> ReadRegisters();
    // Detaches with 'D', or "D;PID" when the server refuses a plain D (multiprocess mode); with
    // "D;PID" for each process once AttachCores attached several. The server decides whether the
    // target runs on (QEMU and probe servers do). When both are refused, LastError() says so and
    // says whether the target stays halted (the server still answers '?' with a stop) or may be.
    bool Detach();
    // The process the server names in its answer to qC ("QCp1.1"), if it names one.
    std::optional<uint32_t> ProcessId();

    // A multicore target whose server shows each core as a process of its own, attached one at a
    // time (QEMU puts each CPU cluster in a process and attaches only the first when a client
    // connects): with Cores above 1 and the server offering multiprocess+, a second qSupported turns
    // the multiprocess extensions on, the processes are attached ("vAttach;PID" from 1 upward)
    // until the server lists a thread per core (core N is its N-th thread), and core 0 is
    // selected. False when the server offers no multiprocess+, lists fewer than two threads or
    // one not in the multiprocess form (then the cores stay a single one's); a broken connection
    // says so through Broken().
    bool AttachCores(uint32_t Cores);
    // The threads of the cores AttachCores attached, as the server writes them ("p1.1"); empty
    // for a single core.
    const std::vector<std::string>& CoreThreads() const { return Cores; }
    // Makes Core's thread the one that g, p, G and P read and write ("Hgp1.1"), unless it still
    // is: the server selects the thread that stopped, so every resume forgets the selection.
    // True at once for core 0 of a single core; false for a core there is no thread of.
    bool SelectCore(uint32_t Core);
    // The core whose thread a stop reply names ("thread:p2.2;"); 0 when it names none of them.
    uint32_t CoreOfStop(const GdbStop& Stop) const;

    // Whether qSupported's answer holds this feature ("qXfer:features:read+", "multiprocess+").
    bool Offers(const std::string& Feature) const;
    // One document of the target description (qXfer:features:read:ANNEX), read in pieces.
    std::optional<std::string> ReadFeatureDocument(const std::string& Annex);
    // target.xml with its includes: parsed, and the documents as they came. Nullopt when the
    // server offers none or it is malformed.
    std::optional<RegisterLayout> ReadTargetDescription();
    // The g reply as it came: two hex digits a byte, "xx" for a byte the server cannot read.
    std::optional<std::string> ReadRegisterBlock();
    // The p reply for one register, in the same form. Nullopt on an error reply.
    std::optional<std::string> ReadRegister(uint32_t RegNum);

    // Closes the connection; later requests fail.
    void Disconnect();

    // Reads Count bytes with m packets of at most MaxReadBytes() each. Returns the bytes delivered
    // from Addr on; it stops at the first error reply (Exx) or short answer.
    uint32_t ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer);

    uint32_t PacketSize() const { return ServerPacketSize; }
    uint32_t MaxReadBytes() const { return ReadChunk; }
    bool NoAckMode() const { return NoAck; }
    bool Running() const { return TargetRunning; }
    // Whether the server announced a stop while the connection was being made: it halted a
    // target that was running when we came (QEMU does so on every attach to a running machine).
    bool HaltedOnAttach() const { return StopSeenAtConnect; }
    bool Broken() const { return !LastFault.empty(); }
    const std::string& LastError() const { return LastFault.empty() ? LastReplyError : LastFault; }
    // Requests sent and answered (each m packet is one), and interrupt bytes sent.
    size_t RoundTrips() const { return Trips; }
    void ResetRoundTrips() { Trips = 0; }

  private:
    std::optional<std::string> RequestRegisterHex(const std::string& Body);
    GdbRemote(TcpSocket Socket, std::string Peer, const GdbOptions& Options);
    bool Handshake();
    bool SendRaw(const char* Bytes, size_t Count);
    bool SendPacket(const std::string& Body);
    // Waits for one packet, acknowledging it in ack mode; '+' and '-' in between are consumed
    // (a '-' resends the last packet). Nullopt on timeout or fault; TimedOut tells them apart.
    std::optional<std::string> ReceivePacket(int TimeoutMs, bool* TimedOut);
    // A byte outside any packet: '+' is passed over, '-' resends the last packet, anything else
    // is junk, of which only a few blank bytes are borne. False when the connection broke.
    bool TakeOutsideByte(int C, int* Resends, int* Junk, std::string* JunkSeen);
    // One byte within the deadline (steady clock, ms); -1 timeout, -2 closed or error.
    int ReadByte(int64_t DeadlineMs);
    std::optional<std::string> RequestLocked(const std::string& Body);
    // The server's threads (qfThreadInfo, qsThreadInfo), at most 64; nullopt on a broken connection.
    std::optional<std::vector<std::string>> ListThreadsLocked();
    bool DetachProcessesLocked(); // "D;PID" for each attached core's process
    std::optional<GdbStop> WaitForStopLocked(int TimeoutMs);
    void Fail(const std::string& Message);

    TcpSocket Socket;
    std::string Peer; // "host:port" for messages
    GdbOptions Options;
    std::string LastSent;
    std::string LastFault, LastReplyError;
    std::vector<char> InBuffer;
    size_t InPos = 0;
    bool NoAck = false, TargetRunning = false, StopSeenAtConnect = false, Handshaking = false;
    std::optional<GdbStop> PendingStop; // a stop reply that arrived while another answer was awaited
    uint32_t ServerPacketSize = 0, ReadChunk = 0;
    size_t Trips = 0;
    std::vector<std::string> Features; // qSupported's answer, one entry per feature
    std::vector<std::string> Cores;    // AttachCores' threads, core by core
    std::string Selected;              // the thread Hg selected since the last resume, else empty
    std::recursive_mutex Lock;         // one request at a time; host reads may come from several threads
};

} // namespace refhost
