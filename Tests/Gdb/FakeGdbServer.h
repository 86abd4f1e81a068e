// A small GDB server for the tests: serves a TargetModel's memory over the remote protocol on
// 127.0.0.1 (ephemeral port), one connection at a time, with faults to order.
#pragma once

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gdbtest {

struct FakeBehaviour {
    uint32_t PacketSize = 0x1000; // announced in qSupported; 0: not announced
    bool OfferNoAck = true;
    bool HaltOnAttach = false;           // announce "T02" on connect, as QEMU does for a running machine
    bool RunLength = false;              // run-length encode m replies
    std::string Banner;                  // not empty: speak another protocol (send this, answer nothing)
    uint32_t ErrorFrom = 0, ErrorTo = 0; // m packets touching [From, To) answer "E01"
    int DelayMs = 0;                     // before every m answer
    int CloseAtRead = 0;                 // k > 0: close the connection when the k-th m packet arrives
    int GarbageAtRead = 0;               // k > 0: answer the k-th m packet with bytes of no protocol
    int BadChecksums = 0;                // the first n m answers go out with a wrong checksum
    bool ConsoleOutput = false;          // send an 'O' packet after each 'c'
    int StopAfterMs = -1;                // >= 0: a continued target stops by itself ("T05") after this
    bool AnswerCrc = false;              // answer qCRC:ADDR,LENGTH over the memory it serves
    // Detaching: Plain answers "D", Process answers "D;1" (as QEMU in multiprocess mode: "E22",
    // "OK", and qC names process 1); "" stands for no answer (the connection is closed).
    std::string DetachReply = "OK";
    std::string ProcessDetachReply = "OK";
    bool Multiprocess = false; // qC answers "QCp1.1" rather than "QC1"
    // Registers: g answers GWords (little-endian words, r0 to pc and xpsr as QEMU sends them); p
    // answers from them, then from PReplies (hex text by register number), else "E01"; P is taken.
    std::vector<uint32_t> GWords = DefaultGWords();
    std::map<uint32_t, std::string> PReplies;
    // qXfer:features:read documents by annex (offered when not empty), served in pieces.
    std::map<std::string, std::string> Description;

    // A multicore target shown as QEMU shows one: above 1, each core a process of its own with one
    // thread (process N, thread N: "pN.N"), of which only the first is attached on connect.
    // qSupported offers multiprocess+, and a qSupported that asks for it turns the extensions on:
    // vAttach;N attaches process N (answered with its stop), qfThreadInfo lists the attached
    // threads, Hg selects one for g and p (refused with E22 without the extensions), vCont;c runs
    // and vCont;s:pN.N steps (at once stopped there), stops name the thread that stopped, which
    // the server then selects, and D;N detaches process N.
    uint32_t Processes = 1;
    std::vector<std::vector<uint32_t>> CoreGWords; // g of process N+2 (core N+1); else GWords + 0x100 * core
    uint32_t StopProcess = 1;                      // whose thread a stop after StopAfterMs names
    std::string ThreadListReply;                   // not empty: qfThreadInfo's answer with the extensions on

    static std::vector<uint32_t> DefaultGWords(); // 0x1000 + n for register n, 17 of them
};

class FakeGdbServer {
  public:
    explicit FakeGdbServer(refhost::TargetModel Memory, FakeBehaviour Behaviour = {});
    ~FakeGdbServer();
    FakeGdbServer(const FakeGdbServer&) = delete;
    FakeGdbServer& operator=(const FakeGdbServer&) = delete;

    uint16_t Port() const { return ListenPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(ListenPort); }
    // Packet bodies received ("\x03" for an interrupt byte), in order.
    std::vector<std::string> Packets() const;
    size_t CountPackets(char First) const;
    // Changes the memory it serves, as the target itself would (M packets change it too).
    void Write(uint32_t Addr, const std::vector<uint8_t>& Bytes);
    size_t AcksReceived() const { return Acks.load(); }
    size_t NaksReceived() const { return Naks.load(); }

  private:
    void Serve();
    void ServeConnection(refhost::TcpSocket& Socket);
    bool Send(refhost::TcpSocket& Socket, const std::string& Bytes);
    bool Reply(refhost::TcpSocket& Socket, const std::string& Body, bool BadSum = false);
    std::string Answer(refhost::TcpSocket& Socket, const std::string& Body, bool* Close, bool* Garbage,
                       bool* BadSum);
    std::string ReadMemory(const std::string& Args);
    std::string WriteMemory(const std::string& Args);
    std::string Crc(const std::string& Args);
    std::string ReadFeatures(const std::string& Args);
    std::string ReadRegister(const std::string& Args);
    std::string Multiprocess(const std::string& Body, bool* Handled);
    std::vector<uint32_t> SelectedWords() const;
    std::string StopReply(const char* Signal, uint32_t Process) const;
    bool Sleep(int Ms); // false when the server is stopping

    refhost::TargetModel Memory;
    FakeBehaviour Behaviour;
    refhost::TcpListener Listener;
    uint16_t ListenPort = 0;
    std::thread Thread;
    std::atomic<bool> Stopping{false};
    std::atomic<size_t> Acks{0}, Naks{0};
    mutable std::mutex Lock;
    std::vector<std::string> Received;
    int Reads = 0, BadSumsSent = 0;
    bool NoAck = false, Running = false;
    bool MultiprocessOn = false;
    std::vector<bool> Attached; // by process number - 1
    uint32_t SelectedProcess = 1;
    long long RunningSinceMs = 0;
};

} // namespace gdbtest
