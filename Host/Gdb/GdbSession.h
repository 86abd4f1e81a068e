// A live target behind a GDB server, as a tool uses it: connect, halt, read, leave it as found.
//
//   auto Session = GdbSession::Open("127.0.0.1:1234", {}, &Error);
//   ReferenceHost Host(SymbolsFromElf);  Host.SetMemorySource(&Session->Memory());
//   ... run the plug-in ...
//   Session->Close(&Error);   // resumes a target that was running, unless KeepHalted
//
// Servers halt the target when a debugger attaches (QEMU announces it with a stop reply, which is
// how a target that was running is told from one that was already halted) and let it run on when
// it detaches. Close() therefore detaches when the target is to run, and otherwise just closes the
// connection, which leaves it halted.
#pragma once

#include "Host/Gdb/GdbMemorySource.h"
#include "Host/Gdb/GdbRemote.h"
#include "Host/Gdb/ReadCache.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace refhost {

struct GdbSessionOptions {
    GdbOptions Remote;
    bool KeepHalted = false;  // leave the target halted on Close, even if it was running
    bool UseCache = true;     // serve reads through a ReadCache
    int StopTimeoutMs = 3000; // how long an interrupt may take to halt the target
    // The program's cores (a multicore kernel's pxCurrentTCBs elements): above 1, every core's
    // process is attached where the server shows each core as one (GdbRemote::AttachCores).
    uint32_t Cores = 1;
};

class GdbSession {
  public:
    // Connects to "HOST:PORT" and makes sure the target is halted. Null with a one-line message.
    static std::unique_ptr<GdbSession> Open(const std::string& HostPort, const GdbSessionOptions& Options,
                                            std::string* Error);
    ~GdbSession(); // Close() unless done already
    GdbSession(const GdbSession&) = delete;
    GdbSession& operator=(const GdbSession&) = delete;

    // Where the plug-in's reads go: the cache (if used) in front of the server.
    MemorySource& Memory();
    ReadCache* Cache() { return CacheSource.get(); }
    GdbRemote& Remote() { return *Connection; }

    // Forget cached memory: call before each refresh of a target that may have run.
    void BeginRefresh();
    bool WasRunning() const { return FoundRunning; }
    bool Halted() const { return !Connection->Running(); }
    // Let the target run / halt it (the cache is dropped on halting).
    bool Resume(std::string* Error);
    bool Halt(std::string* Error);
    // Breakpoints set here are removed again by Close().
    bool InsertBreakpoint(uint32_t Addr, std::string* Error);
    bool RemoveBreakpoint(uint32_t Addr, std::string* Error);
    // Make the target run on when the session closes (unless KeepHalted), whatever it was found in.
    void ResumeOnClose() { RunOnClose = true; }

    // Removes this session's breakpoints, then detaches (the target runs) if it was running or
    // ResumeOnClose() was called, unless KeepHalted; else closes with the target halted.
    bool Close(std::string* Error);

  private:
    GdbSession() = default;
    std::unique_ptr<GdbRemote> Connection;
    std::unique_ptr<GdbMemorySource> LiveSource;
    std::unique_ptr<ReadCache> CacheSource;
    GdbSessionOptions Options;
    std::vector<uint32_t> Breakpoints;
    bool FoundRunning = false, RunOnClose = false, Closed = false;
};

// Lets the target run, halts it every Seconds and calls Show, until Stop becomes true (a Ctrl-C
// handler sets it) or Show returns false. Stop is checked every 50 ms. A target that stops by
// itself (a breakpoint) is shown at once. Makes the session resume the target on Close. False with
// a message when the server fails.
bool RunWatchLoop(GdbSession& Session, double Seconds, const std::function<bool()>& Show,
                  const std::atomic<bool>& Stop, std::string* Error);

} // namespace refhost
