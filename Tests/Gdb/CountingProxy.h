// A counting proxy for the GDB remote protocol: it stands between a client (GDB, taskview) and a
// GDB server (QEMU's stub), passes every byte on unchanged, and counts what crosses it, packets
// and bytes each way, so that a measurement shows what a session costs on the wire. It can delay
// each of the server's packets by a fixed latency, as a probe's link would.
//
//   CountingProxy Proxy("127.0.0.1", QemuPort, /*LatencyMs=*/1);
//   ... point the client at 127.0.0.1:Proxy.Port() ...
//   (gdb) monitor mark stop      <- answered by the proxy itself: what follows counts as "stop"
//   Proxy.Phases()["stop"].Requests
//
// The phase marker is the monitor command "mark NAME" (qRcmd), which the proxy answers with OK
// without passing it on; through taskview --serve it arrives the same way, since taskview hands
// monitor commands it does not know to the real server. Counting starts in the phase "connect".
#pragma once

#include "Host/Gdb/Gdb.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gdbtest {

// Splits one direction of the protocol's byte stream into what it carries: packets ("$body#xx"),
// notifications ("%body#xx"), acknowledgements and the interrupt byte. Bytes outside any of these
// are passed over. A body longer than MaxBody is cut (its bytes still count on the wire).
class FrameScanner {
  public:
    enum Kind { Packet, Notification, Ack, Nack, Interrupt };
    static constexpr size_t MaxBody = 1 << 20;

    // Feeds bytes; each complete item is handed to Found with its body (empty for single bytes) and
    // the offset just past its last byte in Bytes.
    void Feed(const char* Bytes, size_t Count,
              const std::function<void(Kind, const std::string& Body, size_t End)>& Found);

  private:
    enum State { Between, InBody, Check1, Check2 };
    State At = Between;
    Kind Current = Packet;
    std::string Body;
};

struct WireCounts {
    size_t Requests = 0;      // packets from the client (each asks one answer, or resumes)
    size_t Answers = 0;       // packets and notifications from the server
    size_t BytesToServer = 0; // every byte on the wire, acknowledgements included
    size_t BytesFromServer = 0;
    size_t MemoryReads = 0; // 'm' requests
    size_t LowReads = 0;    // of them, below the proxy's split address (code and constants)
    size_t MemoryBytes = 0; // bytes asked for by 'm' requests
    // Each 'm' request's address and length, in order.
    std::vector<std::pair<uint64_t, uint64_t>> MemoryRanges;
    double Seconds = 0; // wall-clock time of the phase
    WireCounts& operator+=(const WireCounts& Other);
};

class CountingProxy {
  public:
    // Listens on a free loopback port and serves one client at a time, each with a connection of
    // its own to Host:Port. LowBelow splits 'm' requests into LowReads (below it) and the rest.
    CountingProxy(const std::string& Host, uint16_t Port, int LatencyMs = 0, uint32_t LowBelow = 0x20000000);
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    bool Listening() const { return Listener.Valid(); }
    uint16_t Port() const { return Listener.Port(); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
    // The counts of every phase so far, by name (the current one included).
    std::map<std::string, WireCounts> Phases();
    // Starts the phase Name from here (as the client's "monitor mark Name" does).
    void Mark(const std::string& Name);
    // Connections served so far.
    size_t Connections() const { return Served; }

  private:
    void Serve();
    void Relay(refhost::TcpSocket& Client, refhost::TcpSocket& Server);
    // Counts one item from the client; true when the proxy answered it itself (a marker).
    bool FromClient(FrameScanner::Kind Kind, const std::string& Body);
    void EndPhase();

    std::string Host;
    uint16_t UpstreamPort;
    int LatencyMs;
    uint32_t LowBelow;
    refhost::TcpListener Listener;
    std::thread Worker;
    std::atomic<bool> Stop{false};
    std::atomic<size_t> Served{0};
    std::mutex Lock; // guards the counts
    std::map<std::string, WireCounts> Done;
    std::string PhaseName = "connect";
    WireCounts Current;
    double PhaseStart = 0;
    std::FILE* Trace = nullptr;
};

// The address of an 'm' request ("mADDR,LEN") and its length; false for any other packet.
bool ParseMemoryRead(const std::string& Body, uint64_t* Addr, uint64_t* Length);

} // namespace gdbtest
