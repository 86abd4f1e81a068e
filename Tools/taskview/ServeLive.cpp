#include "ServeLive.h"

#include "ServeProtocol.h"

namespace taskview {

namespace {

// How long a running target may take to halt after GDB's Ctrl-C.
constexpr int InterruptWithinMs = 3000;

} // namespace

std::unique_ptr<LiveServeTarget> LiveServeTarget::Open(const std::string& Address,
                                                       const refhost::GdbSessionOptions& Options,
                                                       const std::string& Core, std::string* Error) {
    std::unique_ptr<refhost::GdbSession> Session = refhost::GdbSession::Open(Address, Options, Error);
    if (!Session)
        return nullptr;
    std::unique_ptr<LiveServeTarget> Target(new LiveServeTarget());
    refhost::GdbRemote& Remote = Session->Remote();
    std::optional<RegisterLayout> Layout = Remote.ReadTargetDescription();
    if (Remote.Broken()) {
        *Error = Remote.LastError();
        return nullptr;
    }
    // Without a description of its own the server is taken to lay its registers out as GDB's
    // built-in one for the core does.
    Target->Registers = Layout ? std::move(*Layout) : refhost::BuiltinLayout(Core);
    // GDB sizes every 'g' reply by the first: the tasks' replies must be as long as the CPU's.
    std::optional<std::string> Cpu = Remote.Request("g");
    if (Remote.Broken()) {
        *Error = Remote.LastError();
        return nullptr;
    }
    if (Cpu && Cpu->size() % 2 == 0 && !Cpu->empty() && (*Cpu)[0] != 'E')
        Target->Registers.GReplyBytes = static_cast<uint32_t>(Cpu->size() / 2);
    Target->Session = std::move(Session);
    return Target;
}

uint32_t LiveServeTarget::ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    refhost::ReadCache* Cache = Session->Cache();
    if (Cache && Cache->Lookup(Addr, Count, Buffer))
        return Count;
    return Session->Remote().ReadMemory(Addr, Count, Buffer);
}

bool LiveServeTarget::WriteMemory(uint32_t Addr, const std::string& Bytes) {
    std::optional<std::string> Reply = Session->Remote().Request(
        "M" + HexNumber(Addr) + "," + HexNumber(Bytes.size()) + ":" + HexBytes(Bytes));
    return Reply && *Reply == "OK";
}

std::optional<std::string> LiveServeTarget::Forward(const std::string& Packet,
                                                    std::vector<std::string>* Output) {
    return Session->Remote().RequestWithOutput(Packet, Output);
}

std::string LiveServeTarget::StopReason() {
    std::optional<refhost::GdbStop> Stop = Session->Remote().QueryStop();
    return Stop ? Stop->Text : "S05";
}

bool LiveServeTarget::Resume(bool Step) {
    return Session->Remote().Resume(Step ? "s" : "c");
}

std::optional<std::string> LiveServeTarget::WaitForStop(int TimeoutMs) {
    std::optional<refhost::GdbStop> Stop = Session->Remote().WaitForStop(TimeoutMs);
    if (!Stop)
        return std::nullopt;
    return Stop->Text;
}

std::optional<std::string> LiveServeTarget::Interrupt() {
    std::optional<refhost::GdbStop> Stop = Session->Remote().Interrupt(InterruptWithinMs);
    Session->BeginRefresh();
    if (!Stop)
        return std::nullopt;
    return Stop->Text;
}

bool LiveServeTarget::Leave(bool Detach, const std::vector<std::string>& Removals, std::string* Error) {
    if (Left)
        return true;
    Left = true;
    refhost::GdbRemote& Remote = Session->Remote();
    if (Remote.Running() && !Session->Halt(Error)) {
        Session->Close(Error);
        return false;
    }
    for (const std::string& Packet : Removals)
        if (!Remote.Broken())
            Remote.Request(Packet);
    if (Detach)
        Session->ResumeOnClose();
    return Session->Close(Error);
}

bool LiveServeTarget::Broken() const {
    return Session->Remote().Broken();
}

std::string LiveServeTarget::Failure() const {
    return Session->Remote().LastError();
}

} // namespace taskview
