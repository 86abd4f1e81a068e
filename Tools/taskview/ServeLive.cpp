#include "ServeLive.h"

#include "ServeProtocol.h"

namespace taskview {

namespace {

// A target description is a few kilobytes; these bounds only stop a server that never ends one.
constexpr size_t MaxDocumentBytes = 1 << 20;
constexpr int MaxDocumentChunks = 256;
// How long a running target may take to halt after GDB's Ctrl-C.
constexpr int InterruptWithinMs = 3000;

std::optional<std::string> FetchDocument(refhost::GdbRemote& Remote, const std::string& Annex) {
    std::string Document;
    for (int Chunk = 0; Chunk < MaxDocumentChunks && Document.size() < MaxDocumentBytes; ++Chunk) {
        std::optional<std::string> Reply =
            Remote.Request("qXfer:features:read:" + Annex + ":" + HexNumber(Document.size()) + ",ffb");
        if (!Reply || Reply->empty() || ((*Reply)[0] != 'm' && (*Reply)[0] != 'l'))
            return std::nullopt;
        std::string Part;
        if (!UnescapeBinary(std::string_view(*Reply).substr(1), &Part))
            return std::nullopt;
        Document += Part;
        if ((*Reply)[0] == 'l')
            return Document;
        if (Part.empty())
            return std::nullopt; // 'm' with nothing in it would never end
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<LiveServeTarget> LiveServeTarget::Open(const std::string& Address,
                                                       const refhost::GdbSessionOptions& Options,
                                                       const std::string& Core, std::string* Error) {
    std::unique_ptr<refhost::GdbSession> Session = refhost::GdbSession::Open(Address, Options, Error);
    if (!Session)
        return nullptr;
    std::unique_ptr<LiveServeTarget> Target(new LiveServeTarget());
    refhost::GdbRemote& Remote = Session->Remote();
    std::string Why;
    std::optional<RegisterLayout> Layout =
        ReadLayout([&](const std::string& Annex) { return FetchDocument(Remote, Annex); }, &Why);
    if (Remote.Broken()) {
        *Error = Remote.LastError();
        return nullptr;
    }
    // Without a description of its own the server is taken to lay its registers out as GDB's
    // built-in one for the core does.
    Target->Registers = Layout ? std::move(*Layout) : BuiltInLayout(Core);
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
