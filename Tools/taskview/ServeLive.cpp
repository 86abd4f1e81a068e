/*
 * Drives a real GDB server through one client session, so that GDB's own requests and the
 * plug-in's refresh see the same target. Opening connects, settles the register layout and gathers
 * the RAM ranges; a separate check then decides whether code reads may be answered from the ELF
 * file. Each read tries the cheapest source first: the code image, then the session's cache, then
 * a request to the server. What is remembered about memory holds for one stop only, so callers
 * drop it before the target runs. Writes update or discard the remembered bytes to keep them in
 * step with the target.
 */
#include "ServeLive.h"

#include "ServeProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace taskview {

namespace {

// How long a running target may take to halt after GDB's Ctrl-C.
constexpr int InterruptWithinMs = 3000;
// A memory map is a few kilobytes; these bounds only stop a server that never ends one.
constexpr size_t MaxDocumentBytes = 1 << 20;
constexpr int MaxDocumentChunks = 256;
// Failed reads remembered within one stop, at most.
constexpr size_t MaxFailedReads = 4096;

// Gathers the document piece by piece: a reply starting with 'm' has more to follow, one with 'l'
// is the last. The next offset is the count of unescaped bytes held so far, not of the bytes
// received. A partial document is never returned; reaching either bound gives null.
std::optional<std::string> FetchMemoryMap(refhost::GdbRemote& Remote) {
    std::string Document;
    for (int Chunk = 0; Chunk < MaxDocumentChunks && Document.size() < MaxDocumentBytes; ++Chunk) {
        std::optional<std::string> Reply =
            Remote.Request("qXfer:memory-map:read::" + HexNumber(Document.size()) + ",ffb");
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

// The value of an attribute in one XML tag ("start=\"0x0\""), or empty.
std::string Attribute(std::string_view Tag, const std::string& Name) {
    for (size_t At = Tag.find(Name); At != std::string_view::npos; At = Tag.find(Name, At + 1)) {
        // The name must stand at the start of a word and be followed directly by '=' and a quote,
        // so "start" is not found inside "restart".
        bool Starts = At == 0 || Tag[At - 1] == ' ' || Tag[At - 1] == '\t' || Tag[At - 1] == '\n';
        size_t Eq = At + Name.size();
        if (!Starts || Eq + 1 >= Tag.size() || Tag[Eq] != '=' || (Tag[Eq + 1] != '"' && Tag[Eq + 1] != '\''))
            continue;
        // The value ends at the same kind of quote that opened it; the other kind may appear
        // inside.
        size_t End = Tag.find(Tag[Eq + 1], Eq + 2);
        if (End == std::string_view::npos)
            return {};
        return std::string(Tag.substr(Eq + 2, End - Eq - 2));
    }
    return {};
}

// Takes hex with a 0x prefix or plain decimal, without sign or spaces. On false, Value may hold a
// part of the number and must not be used.
bool ParseNumber(const std::string& Text, uint64_t* Value) {
    std::string_view T = Text;
    if (T.size() > 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X'))
        return ParseHexNumber(T.substr(2), Value);
    // Nineteen decimal digits are at most 9999999999999999999, which fits in 64 bits; twenty might
    // not, so the sum below cannot overflow.
    if (T.empty() || T.size() > 19)
        return false;
    *Value = 0;
    for (char C : T) {
        if (C < '0' || C > '9')
            return false;
        *Value = *Value * 10 + static_cast<uint64_t>(C - '0');
    }
    return true;
}

// One entry per byte value: the remainder after that byte is shifted out, top bit first. Entry 1
// starts as 0x01000000, reaches 0x80000000 after seven shifts, and the eighth drops the top bit
// and leaves the polynomial, 0x04C11DB7.
const uint32_t* CrcTable() {
    static uint32_t Table[256];
    // The initializer of a function-local static runs once, on the first call, even with several
    // threads.
    static bool Made = [] {
        for (uint32_t I = 0; I < 256; ++I) {
            uint32_t C = I << 24;
            for (int Bit = 0; Bit < 8; ++Bit)
                C = (C & 0x80000000u) ? (C << 1) ^ 0x04C11DB7u : C << 1;
            Table[I] = C;
        }
        return true;
    }();
    (void)Made;
    return Table;
}

} // namespace

// The top byte of the running CRC, combined with the next input byte, picks the table entry. No
// bytes leave Crc as it was, so a long block can be summed in parts by passing each result on.
uint32_t RemoteCrc(const uint8_t* Bytes, size_t Count, uint32_t Crc) {
    const uint32_t* Table = CrcTable();
    for (size_t I = 0; I < Count; ++I)
        Crc = (Crc << 8) ^ Table[((Crc >> 24) ^ Bytes[I]) & 0xFF];
    return Crc;
}

AddressRanges ParseMemoryMapRam(const std::string& Xml) {
    AddressRanges Ram;
    // The search also hits the enclosing memory-map element, which drops out below because it has
    // no type of "ram".
    for (size_t At = Xml.find("<memory"); At != std::string::npos; At = Xml.find("<memory", At + 1)) {
        size_t End = Xml.find('>', At);
        if (End == std::string::npos)
            break;
        std::string_view Tag = std::string_view(Xml).substr(At + 7, End - At - 7);
        uint64_t Start = 0, Length = 0;
        // Start is bounded before it is subtracted, so the subtraction cannot wrap. A region may
        // end exactly at 4 GiB: start 0xFFFFF000 with length 0x1000 is kept and with 0x1001
        // skipped. The end is therefore held in 64 bits.
        if (Attribute(Tag, "type") != "ram" || !ParseNumber(Attribute(Tag, "start"), &Start) ||
            !ParseNumber(Attribute(Tag, "length"), &Length) || Start > 0xFFFFFFFFu || Length == 0 ||
            Length > 0x100000000ull - Start)
            continue;
        Ram.emplace_back(static_cast<uint32_t>(Start), Start + Length);
    }
    return Ram;
}

// A map that is not offered or cannot be fetched is no error: the program's own sections remain.
// Ranges from the two sources may overlap and are not merged here.
AddressRanges PlainRam(refhost::GdbRemote& Remote, const AddressRanges& ProgramRam) {
    AddressRanges Ram = ProgramRam;
    if (Remote.Offers("qXfer:memory-map:read+"))
        if (std::optional<std::string> Map = FetchMemoryMap(Remote)) {
            AddressRanges Mapped = ParseMemoryMapRam(*Map);
            Ram.insert(Ram.end(), Mapped.begin(), Mapped.end());
        }
    return Ram;
}

ProgramMemory ReadProgramMemory(const std::string& Path, std::shared_ptr<const refhost::ReadOnlyImage> Code) {
    ProgramMemory Program;
    Program.Path = Path;
    Program.Code = std::move(Code);
    Program.Ram = refhost::LoadWritableSections(Path);
    return Program;
}

std::unique_ptr<LiveServeTarget> LiveServeTarget::Open(const std::string& Address,
                                                       const refhost::GdbSessionOptions& Options,
                                                       const std::string& Core, ProgramMemory Program,
                                                       std::string* Error) {
    std::unique_ptr<refhost::GdbSession> Session = refhost::GdbSession::Open(Address, Options, Error);
    if (!Session)
        return nullptr;
    // The Refresh member refers back to this object, so it must stay at one address; it is handed
    // on by pointer.
    std::unique_ptr<LiveServeTarget> Target(new LiveServeTarget());
    refhost::GdbRemote& Remote = Session->Remote();
    std::optional<RegisterLayout> Layout = Remote.ReadTargetDescription();
    // A missing layout alone is not a failure; only a broken connection is, and it must be told
    // apart before falling back to the built-in layout.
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
    // Two hex digits make one byte, so a reply of 336 characters sets 168. An error or an odd
    // length leaves the layout's own size in place.
    if (Cpu && Cpu->size() % 2 == 0 && !Cpu->empty() && (*Cpu)[0] != 'E')
        Target->Registers.GReplyBytes = static_cast<uint32_t>(Cpu->size() / 2);
    Target->BaseRam = PlainRam(Remote, Program.Ram);
    Target->Program = std::move(Program);
    // Moving the pointer does not move the session, so Remote stays valid for the check below.
    Target->Session = std::move(Session);
    // SetRam uses both Session and BaseRam, so it comes after they are set.
    Target->SetRam({});
    if (Remote.Broken()) {
        *Error = Remote.LastError();
        return nullptr;
    }
    return Target;
}

void LiveServeTarget::CheckCode() {
    if (CodeChecked)
        return;
    // Set before the comparison, so that a failed one is not repeated. Until it succeeds
    // CodeTrusted is false and code is read from the target.
    CodeChecked = true;
    if (!Program.CodeFromFile || !Program.Code || Program.Code->Empty())
        return;
    std::string Difference;
    CodeTrusted = FlashMatches(&Difference);
    // A lost connection proves nothing about the flash, so it raises no warning.
    if (!CodeTrusted && !Session->Remote().Broken()) {
        Notice = "taskview: warning: the target's flash differs from " + Program.Path + " (" + Difference +
                 "); code and constants are read from the target\n";
        std::fputs(Notice.c_str(), stderr);
        std::fflush(stderr);
    }
}

// Compares section by section and stops at the first mismatch. The first reply that is not a CRC
// switches this section and the later ones to reading and comparing bytes.
bool LiveServeTarget::FlashMatches(std::string* Difference) {
    refhost::GdbRemote& Remote = Session->Remote();
    bool AskCrc = true;
    for (const refhost::Region& Section : Program.Code->Sections()) {
        const uint32_t Size = static_cast<uint32_t>(Section.Bytes.size());
        if (AskCrc) {
            // "C" and eight hex digits; an empty reply: the server has no qCRC; "E..": it failed.
            std::optional<std::string> Reply =
                Remote.Request("qCRC:" + HexNumber(Section.Addr) + "," + HexNumber(Size));
            uint64_t Crc = 0;
            if (Reply && Reply->size() > 1 && (*Reply)[0] == 'C' &&
                ParseHexNumber(std::string_view(*Reply).substr(1), &Crc)) {
                if (Crc != RemoteCrc(Section.Bytes.data(), Size)) {
                    *Difference = "the section at " + HexNumber(Section.Addr) + " has another CRC";
                    return false;
                }
                continue;
            }
            if (!Reply)
                return false;
            AskCrc = false; // read and compare, this section and the rest
        }
        std::vector<uint8_t> Flash(Size);
        uint32_t Got = Remote.ReadMemory(Section.Addr, Size, Flash.data());
        uint32_t At = 0;
        while (At < Got && Flash[At] == Section.Bytes[At])
            ++At;
        // This catches both a differing byte and a short read. With Size 16, a mismatch at byte 5
        // gives At 5; if only 8 bytes came and all match, At equals Got and the section is
        // reported as not readable whole.
        if (At < Size) {
            *Difference = At < Got ? "first at " + HexNumber(Section.Addr + At)
                                   : "the section at " + HexNumber(Section.Addr) + " cannot be read whole";
            return false;
        }
    }
    return true;
}

// All or nothing: a read that the image covers only in part, or of zero bytes, is refused, and the
// caller must fill the buffer from elsewhere.
bool LiveServeTarget::ReadCode(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const {
    return CodeTrusted && Program.Code && Program.Code->Read(Addr, Count, Buffer) == Count && Count > 0;
}

// Replaces the whole set, starting from BaseRam each time, so ranges added for an earlier snapshot
// do not pile up.
void LiveServeTarget::SetRam(const AddressRanges& Extra) {
    refhost::ReadCache* Cache = Session->Cache();
    if (!Cache)
        return;
    AddressRanges Ram = BaseRam;
    Ram.insert(Ram.end(), Extra.begin(), Extra.end());
    Cache->SetPlainRam(std::move(Ram), Session->Remote().MaxReadBytes());
}

void LiveServeTarget::KnownRam(const AddressRanges& Stacks) {
    SetRam(Stacks);
}

void LiveServeTarget::DropCache() {
    Session->BeginRefresh();
    Failed.clear();
    SetRam({}); // the stacks of the last snapshot may be gone once the target ran
}

std::string LiveServeTarget::TakeNotice() {
    std::string Text;
    // The swap empties Notice, so a second call returns nothing.
    Text.swap(Notice);
    return Text;
}

uint32_t LiveServeTarget::ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    if (ReadCode(Addr, Count, Buffer))
        return Count;
    refhost::ReadCache* Cache = Session->Cache();
    // Fetching whole lines touches neighbouring addresses, which is harmless only in plain RAM;
    // other addresses are asked for exactly.
    if (Cache && Cache->IsPlainRam(Addr, Count))
        return Cache->ReadLines(Addr, Count, Buffer);
    if (Cache && Cache->Lookup(Addr, Count, Buffer))
        return Count;
    // GDB's unwinder asks again and again for what a bogus return address points at: a read that
    // failed is not asked again while the target stays stopped.
    if (Failed.count({Addr, Count}))
        return 0;
    uint32_t Got = Session->Remote().ReadMemory(Addr, Count, Buffer);
    // Only reads that gave nothing are remembered, under their exact address and count, so a
    // shorter read at the same address is still tried. Once the set is full, further failures are
    // simply asked again.
    if (Got == 0 && !Session->Remote().Broken() && Failed.size() < MaxFailedReads)
        Failed.insert({Addr, Count});
    return Got;
}

uint32_t LiveServeTarget::RefreshSource::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    if (Target.ReadCode(Addr, Count, Buffer))
        return Count;
    return Target.Session->Memory().Read(Addr, Count, Buffer);
}

// Passes by the code image, the cache and the remembered failures, so the server is asked for
// these bytes and no neighbours. A quick stop relies on this.
uint32_t LiveServeTarget::ReadExact(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    return Session->Remote().ReadMemory(Addr, Count, Buffer);
}

bool LiveServeTarget::WriteMemory(uint32_t Addr, const std::string& Bytes) {
    std::optional<std::string> Reply = Session->Remote().Request(
        "M" + HexNumber(Addr) + "," + HexNumber(Bytes.size()) + ":" + HexBytes(Bytes));
    // The overlap test below uses half-open ranges summed in 64 bits. For a section of 0x100 bytes
    // at 0x08000000, a 4-byte write at 0x080000FE overlaps and one at 0x08000100 does not.
    const uint32_t Count = static_cast<uint32_t>(Bytes.size());
    // A write into the program's code (a breakpoint planted by hand, say) makes the file wrong
    // there: from now on the target answers for all of it, whether or not the write took.
    if (Program.Code)
        for (const refhost::Region& R : Program.Code->Sections())
            if (Addr < R.Addr + static_cast<uint64_t>(R.Bytes.size()) &&
                static_cast<uint64_t>(Addr) + Count > R.Addr)
                CodeTrusted = false;
    // A write can change which addresses answer, so earlier failures no longer count.
    Failed.clear();
    refhost::ReadCache* Cache = Session->Cache();
    const bool Done = Reply && *Reply == "OK";
    if (Cache && Done)
        Cache->Update(Addr, reinterpret_cast<const uint8_t*>(Bytes.data()), Count);
    else if (Cache)
        Cache->Invalidate(); // what the target holds there now is not known
    return Done;
}

std::optional<std::string> LiveServeTarget::Forward(const std::string& Packet,
                                                    std::vector<std::string>* Output) {
    return ForwardToCore(0, Packet, Output);
}

uint32_t LiveServeTarget::Cores() const {
    // Core 0 counts even when the server lists no core threads, so the result is at least 1.
    return std::max<uint32_t>(1, static_cast<uint32_t>(Session->Remote().CoreThreads().size()));
}

std::optional<std::string> LiveServeTarget::ForwardToCore(uint32_t Core, const std::string& Packet,
                                                          std::vector<std::string>* Output) {
    // The server selects the core that stopped: what GDB asks of the CPU is asked of core 0's
    // unless it is another core's.
    if (!Session->Remote().SelectCore(Core))
        return std::nullopt;
    return Session->Remote().RequestWithOutput(Packet, Output);
}

bool LiveServeTarget::StepCore(uint32_t Core) {
    return Session->Remote().Step(Core);
}

uint32_t LiveServeTarget::StopCore(const std::string& RealStop) {
    refhost::GdbStop Stop;
    // A stop reply that cannot be parsed is put down to core 0.
    return refhost::ParseStopReply(RealStop, &Stop) ? Session->Remote().CoreOfStop(Stop) : 0;
}

std::string LiveServeTarget::StopReason() {
    std::optional<refhost::GdbStop> Stop = Session->Remote().QueryStop();
    return Stop ? Stop->Text : "S05";
}

// The caller must have called DropCache first, as nothing here discards what was read during the
// stop. Stepping here is for core 0; StepCore serves the others.
bool LiveServeTarget::Resume(bool Step) {
    return Step ? Session->Remote().Step(0) : Session->Remote().Continue();
}

std::optional<std::string> LiveServeTarget::WaitForStop(int TimeoutMs) {
    std::optional<refhost::GdbStop> Stop = Session->Remote().WaitForStop(TimeoutMs);
    if (!Stop)
        return std::nullopt;
    return Stop->Text;
}

std::optional<std::string> LiveServeTarget::Interrupt() {
    std::optional<refhost::GdbStop> Stop = Session->Remote().Interrupt(InterruptWithinMs);
    // Done even when no stop came, since the target has been running and the cached bytes may be
    // out of date.
    Session->BeginRefresh();
    if (!Stop)
        return std::nullopt;
    return Stop->Text;
}

// Acts once; later calls return true without touching the session. The target must be halted
// before the leftover breakpoints can be removed, and the session closes last because the removals
// go through it.
bool LiveServeTarget::Leave(bool Detach, const std::vector<std::string>& Removals, std::string* Error) {
    if (Left)
        return true;
    Left = true;
    refhost::GdbRemote& Remote = Session->Remote();
    if (Remote.Running() && !Session->Halt(Error)) {
        Session->Close(Error);
        return false;
    }
    // Replies are not looked at: one refused removal does not keep the rest from being sent, but a
    // lost connection does.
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
