/*
 * Holds one debugging connection and keeps track of what must be undone when it ends. Open builds
 * the chain that reads pass through: the connection, a live source over it and, if asked for, a
 * cache in front. Halting drops the cache, so reads made after it see the memory of the new stop.
 * Close works from the recorded breakpoints and run flags to decide whether the target runs on.
 * RunWatchLoop repeats resume, wait, halt and show on top of such a session.
 */
#include "Host/Gdb/GdbSession.h"

#include "Host/Text/Text.h"

#include <algorithm>

namespace refhost {

std::unique_ptr<GdbSession> GdbSession::Open(const std::string& HostPort, const GdbSessionOptions& Options,
                                             std::string* Error) {
    std::string Host;
    uint16_t Port = 0;
    if (!ParseHostPort(HostPort, &Host, &Port, Error))
        return nullptr;
    std::unique_ptr<GdbSession> Session(new GdbSession());
    Session->Options = Options;
    Session->Connection = GdbRemote::Connect(Host, Port, Options.Remote, Error);
    if (!Session->Connection)
        return nullptr;
    GdbRemote& Remote = *Session->Connection;
    std::optional<GdbStop> Stop = Remote.QueryStop();
    if (!Stop) {
        *Error = Remote.LastError();
        return nullptr;
    }
    if (!Stop->Stopped()) {
        *Error = "the program behind " + HostPort + " has ended (\"" + Stop->Text + "\")";
        return nullptr;
    }
    Session->FoundRunning = Remote.HaltedOnAttach();
    // A refusal to attach the further cores is tolerated as long as the connection still works;
    // only a broken one ends the opening.
    if (Options.Cores > 1 && !Remote.AttachCores(Options.Cores) && Remote.Broken()) {
        *Error = Remote.LastError();
        return nullptr;
    }
    Session->LiveSource = std::make_unique<GdbMemorySource>(Remote);
    if (Options.UseCache) {
        Session->CacheSource = std::make_unique<ReadCache>(*Session->LiveSource);
        // The cache cuts long fetches to whole lines under this limit: with 1000 bytes, 1000 / 256
        // gives pieces of 3 lines, or 768 bytes.
        Session->CacheSource->SetBackingLimit(Remote.MaxReadBytes());
    }
    return Session;
}

GdbSession::~GdbSession() {
    std::string Ignored;
    Close(&Ignored);
}

MemorySource& GdbSession::Memory() {
    if (CacheSource)
        return *CacheSource;
    return *LiveSource;
}

void GdbSession::BeginRefresh() {
    if (CacheSource)
        CacheSource->Invalidate();
}

bool GdbSession::Resume(std::string* Error) {
    if (!Connection->Continue()) {
        *Error = Connection->LastError();
        return false;
    }
    return true;
}

bool GdbSession::Halt(std::string* Error) {
    // A target that is already halted gets no interrupt, but its cached memory is still dropped.
    if (Connection->Running() && !Connection->Interrupt(Options.StopTimeoutMs)) {
        *Error = Connection->LastError();
        return false;
    }
    BeginRefresh();
    return true;
}

bool GdbSession::InsertBreakpoint(uint32_t Addr, std::string* Error) {
    if (!Connection->InsertBreakpoint(Addr)) {
        *Error = Connection->LastError();
        return false;
    }
    Breakpoints.push_back(Addr);
    return true;
}

bool GdbSession::RemoveBreakpoint(uint32_t Addr, std::string* Error) {
    auto Found = std::find(Breakpoints.begin(), Breakpoints.end(), Addr);
    // The entry goes before the server is asked, so Close does not try this one again even if the
    // removal fails.
    if (Found != Breakpoints.end())
        Breakpoints.erase(Found);
    if (!Connection->RemoveBreakpoint(Addr)) {
        *Error = Connection->LastError();
        return false;
    }
    return true;
}

bool GdbSession::Close(std::string* Error) {
    // An Open that failed to connect also gets here through the destructor, with no connection to
    // close.
    if (Closed || !Connection)
        return true;
    // Set before the work, so a later call returns true at once, even if this one fails.
    Closed = true;
    bool Good = true;
    // Keeps the first failure's message; once Good is false, the remaining breakpoint removals and
    // the detach are skipped, but the disconnect still happens.
    auto Note = [&](const std::string& Message) {
        if (Good)
            *Error = Message;
        Good = false;
    };
    if (Connection->Running() && !Connection->Interrupt(Options.StopTimeoutMs))
        Note(Connection->LastError());
    for (uint32_t Addr : Breakpoints)
        if (Good && !Connection->RemoveBreakpoint(Addr))
            Note("cannot remove the breakpoint at " + Hex(Addr, 1, HexCase::Lower) + ": " +
                 Connection->LastError());
    Breakpoints.clear();
    bool Run = !Options.KeepHalted && (FoundRunning || RunOnClose);
    if (Good && Run && !Connection->Detach())
        Note(Connection->LastError());
    Connection->Disconnect();
    return Good;
}

bool RunWatchLoop(GdbSession& Session, double Seconds, const std::function<bool()>& Show,
                  const std::atomic<bool>& Stop, std::string* Error) {
    constexpr int SliceMs = 50;
    // At least one slice: 0.01 seconds gives 10 ms, raised to 50.
    int64_t PeriodMs = std::max<int64_t>(SliceMs, static_cast<int64_t>(Seconds * 1000.0));
    GdbRemote& Remote = Session.Remote();
    // Set before the first resume, so that the early error returns leave it in force too.
    Session.ResumeOnClose();
    while (!Stop.load()) {
        if (!Session.Resume(Error))
            return false;
        int64_t End = NowMs() + PeriodMs;
        bool StoppedItself = false;
        while (!Stop.load() && NowMs() < End) {
            // With 30 ms left the wait is 30, not 50; the lower bound of 1 covers a deadline that
            // passes after the loop's check.
            int Left = static_cast<int>(std::min<int64_t>(SliceMs, std::max<int64_t>(1, End - NowMs())));
            std::optional<GdbStop> Stopped = Remote.WaitForStop(Left);
            if (Stopped) {
                if (!Stopped->Stopped()) {
                    *Error = "the program has ended (\"" + Stopped->Text + "\")";
                    return false;
                }
                StoppedItself = true;
                break;
            }
            if (Remote.Broken()) {
                *Error = Remote.LastError();
                return false;
            }
        }
        if (StoppedItself)
            Session.BeginRefresh();
        else if (!Session.Halt(Error))
            return false;
        // A stop request during the wait ends the loop without another Show, leaving the target
        // halted until the session closes.
        if (Stop.load() || !Show())
            break;
    }
    return true;
}

} // namespace refhost
