// Fuzzes the GDB remote client with what a server may send: the input is the whole byte stream
// of a server, sent to the client over a loopback connection and then ended. The client shakes
// hands and makes the requests of a look at a live target: why it stopped, a multicore target's
// cores attached (a second qSupported, vAttach, the thread list, Hg), the target description with
// its includes, each core's registers (g, then p), memory (directly and through the read cache), a
// step of the last core and its stop, the process and the detach. Every request gets whatever bytes
// come next, so replies land on the wrong requests as well.
//
// Checked: no crash, no wait beyond the bounds (the stream ends, so every wait ends at once), a
// memory read delivers at most what was asked, register values only for registers asked for, no
// more cores than asked for and a stop on one of them.
#include "Host/Gdb/Gdb.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

refhost::TcpListener& Listener() {
    static refhost::TcpListener L = [] {
        std::string Error;
        return refhost::TcpListener::Listen("127.0.0.1", 0, &Error);
    }();
    return L;
}

// The server's side: the input, the end of the stream, then whatever the client still sends.
void Serve(const uint8_t* Data, size_t Size) {
    std::string Error;
    refhost::TcpSocket Peer = Listener().Accept(2000, &Error);
    if (!Peer.Valid())
        return;
    Peer.Send(Data, Size, 2000, &Error);
    Peer.ShutdownSend();
    char Sink[4096];
    for (int I = 0; I < 1000; ++I) {
        size_t Got = 0;
        if (Peer.Receive(Sink, sizeof Sink, &Got, 2000, &Error) != refhost::SocketStatus::Done)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (!Listener().Valid() || Size > 1 << 16)
        return 0;
    std::thread Server(Serve, Data, Size);
    refhost::GdbOptions Options;
    Options.TimeoutMs = 2000; // never reached: the stream ends
    Options.ConnectTimeoutMs = 2000;
    std::string Error;
    std::unique_ptr<refhost::GdbRemote> Remote =
        refhost::GdbRemote::Connect("127.0.0.1", Listener().Port(), Options, &Error);
    if (Remote) {
        (void)Remote->QueryStop();
        (void)Remote->AttachCores(2);
        const uint32_t Cores = std::max<uint32_t>(1, uint32_t(Remote->CoreThreads().size()));
        Check(Cores <= 2);
        std::optional<refhost::RegisterLayout> Served = Remote->ReadTargetDescription();
        const refhost::TargetDescription& Description =
            Served ? Served->Description : refhost::BuiltinDescription(refhost::CoreFamily::MProfileFpu);
        const std::vector<std::string> Names = {"R0", "SP", "PC", "XPSR", "CPSR", "S0", "S1", "S31", "FPSCR"};
        for (uint32_t Core = 0; Core < Cores; ++Core)
            if (Remote->SelectCore(Core))
                if (auto Values = refhost::ReadCpuRegisters(*Remote, Description, Names, &Error))
                    for (const auto& [Name, Value] : *Values)
                        Check(std::find(Names.begin(), Names.end(), Name) != Names.end());
        Check(!Remote->SelectCore(Cores));
        uint8_t Buffer[300];
        Check(Remote->ReadMemory(0x20000000, sizeof Buffer, Buffer) <= sizeof Buffer);
        // Through the read cache as a live look reads: a fetch of many lines goes in pieces of whole
        // lines that the server may answer short or wrongly, each piece by its own.
        refhost::GdbMemorySource Source(*Remote);
        refhost::ReadCache Cache(Source);
        Cache.SetBackingLimit(Remote->MaxReadBytes());
        std::vector<uint8_t> Lines(3 * refhost::ReadCache::LineBytes + 40);
        Check(Cache.Read(0x200000F0, uint32_t(Lines.size()), Lines.data()) <= Lines.size());
        if (Remote->Step(Cores - 1))
            if (std::optional<refhost::GdbStop> Stop =
                    Remote->WaitForStop(100)) // the stream has ended: at once
                Check(Remote->CoreOfStop(*Stop) < Cores);
        (void)Remote->ProcessId();
        (void)Remote->Detach();
        Remote->Disconnect();
    } else {
        Check(!Error.empty());
    }
    Server.join();
    return 0;
}
