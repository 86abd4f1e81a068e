// Reading an ELF core: headers, segments and notes, each checked against the file.
#include "Host/Core/CoreFile.h"

#include "Host/Text/Text.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace refhost {

namespace {

constexpr uint16_t TypeCore = 4;               // ET_CORE
constexpr uint16_t MachineArm = 40;            // EM_ARM
constexpr uint32_t SegmentLoad = 1;            // PT_LOAD
constexpr uint32_t SegmentNote = 4;            // PT_NOTE
constexpr uint32_t NotePrStatus = 1;           // NT_PRSTATUS, owner "CORE"
constexpr uint32_t NoteArmVfp = 0x400;         // NT_ARM_VFP, owner "LINUX"
constexpr uint32_t NoteGdbTdesc = 0xff000000u; // NT_GDB_TDESC, owner "GDB"
constexpr size_t HeaderSize = 52, SegmentHeaderSize = 32;
// The ARM elf_prstatus: pr_pid at 24, pr_reg (18 words) at 72, pr_fpvalid after it.
constexpr size_t PrStatusBytes = 148, PidOffset = 24, RegOffset = 72;

// Assembles the value byte by byte, so P needs no alignment and the host's byte order does not
// matter; the caller must have checked that two bytes are there.
uint16_t Read16(const uint8_t* P) {
    return uint16_t(P[0] | P[1] << 8);
}

uint32_t Read32(const uint8_t* P) {
    return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// Converts to any empty optional, so a parser can report and return in one statement. Error may be
// null here, while ReadNotes, TakeNote and ReadSegment write through theirs unchecked; ParseCore
// therefore gives them a local string.
std::nullopt_t Fail(std::string* Error, const std::string& Text) {
    if (Error)
        *Error = Text;
    return std::nullopt;
}

// Subtracts rather than adds, so no pair of values can wrap. With a file of 100 bytes, offset 90
// and size 20 fail because 20 > 10; offset 100 with size 0 passes.
bool Inside(size_t FileSize, uint64_t Offset, uint64_t Size) {
    return Offset <= FileSize && Size <= FileSize - Offset;
}

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8. In 64 bits a size of 0xFFFFFFFF
// becomes 0x100000000 instead of wrapping to 0 and slipping through the range check.
uint64_t Padded(uint64_t Size) {
    return (Size + 3) & ~uint64_t(3);
}

// Desc points into the core's bytes and owns nothing, so a Note is good only while that vector
// keeps its buffer.
struct Note {
    std::string Owner;
    uint32_t Type = 0;
    const uint8_t* Desc = nullptr;
    uint32_t Size = 0;
};

// The notes of one PT_NOTE segment whose bytes lie in the file; a note that reaches past the
// segment fails.
bool ReadNotes(const uint8_t* Begin, uint32_t Size, std::vector<Note>* Notes, std::string* Error) {
    uint64_t At = 0;
    while (At < Size) {
        // A note header is three words: name size, descriptor size and type. At is below Size
        // here, so the subtraction cannot wrap.
        if (Size - At < 12) {
            *Error = "a note header at segment offset " + std::to_string(At) + " is cut short";
            return false;
        }
        const uint8_t* H = Begin + At;
        const uint64_t NameSize = Read32(H), DescSize = Read32(H + 4);
        // For a first note named "CORE" with its terminator, NameSize is 5 and DescAt is 0 + 12 +
        // 8 = 20; a descriptor of 148 bytes then puts the next note at 168.
        const uint64_t DescAt = At + 12 + Padded(NameSize);
        if (DescAt > Size || DescSize > Size - DescAt) {
            *Error = "a note at segment offset " + std::to_string(At) + " reaches past its segment";
            return false;
        }
        Note N;
        const char* Name = reinterpret_cast<const char*>(H + 12);
        // The stored name size counts the terminating zero. Stopping at it lets TakeNote compare
        // with plain literals, and the bound covers a name that has no terminator.
        N.Owner.assign(Name, strnlen(Name, size_t(NameSize)));
        N.Type = Read32(H + 8);
        N.Desc = Begin + DescAt;
        N.Size = uint32_t(DescSize);
        Notes->push_back(N);
        // Only the descriptor itself was checked against the segment, so the padding after the
        // last one may be absent; the clamp then ends the loop exactly at Size.
        At = std::min<uint64_t>(Size, DescAt + Padded(DescSize));
    }
    return true;
}

// Adds one note to the core. It depends on file order, since floating-point registers attach to
// the thread added last. A note of another type or owner is passed over and counts as success.
bool TakeNote(const Note& N, CoreFile* Core, std::string* Error) {
    if (N.Type == NotePrStatus && N.Owner == "CORE") {
        // A longer note is accepted, because the fields are read at fixed offsets from its start.
        if (N.Size < PrStatusBytes) {
            *Error = "a NT_PRSTATUS note of " + std::to_string(N.Size) + " bytes is not ARM's (" +
                     std::to_string(PrStatusBytes) + ")";
            return false;
        }
        if (Core->Threads.size() >= MaxCoreThreads) {
            *Error = "more than " + std::to_string(MaxCoreThreads) + " NT_PRSTATUS notes";
            return false;
        }
        CoreThread Thread;
        Thread.Pid = Read32(N.Desc + PidOffset);
        for (size_t I = 0; I < CoreGeneralWords; ++I)
            Thread.General[I] = Read32(N.Desc + RegOffset + 4 * I);
        Core->Threads.push_back(Thread);
    } else if (N.Type == NoteArmVfp && N.Owner == "LINUX") {
        if (N.Size < CoreVfpBytes) {
            *Error = "a NT_ARM_VFP note of " + std::to_string(N.Size) + " bytes is not ARM's (" +
                     std::to_string(CoreVfpBytes) + ")";
            return false;
        }
        // It belongs to the thread of the NT_PRSTATUS before it; one before any is nobody's.
        if (!Core->Threads.empty()) {
            std::array<uint8_t, CoreVfpBytes> Vfp;
            std::memcpy(Vfp.data(), N.Desc, CoreVfpBytes);
            Core->Threads.back().Vfp = Vfp;
        }
    } else if (N.Type == NoteGdbTdesc && N.Owner == "GDB" && Core->Description.empty()) {
        const char* Text = reinterpret_cast<const char*>(N.Desc);
        Core->Description.assign(Text, strnlen(Text, N.Size));
    }
    return true;
}

// Handles one program header, of which the caller guarantees 32 bytes. Size is the segment's size
// in the file, not its size in memory, since only bytes present in the file can be served.
bool ReadSegment(CoreFile* Core, const uint8_t* H, std::vector<Note>* Notes, std::string* Error) {
    const uint32_t Type = Read32(H), Offset = Read32(H + 4), Addr = Read32(H + 8), Size = Read32(H + 16);
    // Other segment types are skipped before the range check, so a bad offset in one of them does
    // not reject the core.
    if (Type != SegmentLoad && Type != SegmentNote)
        return true;
    const char* What = Type == SegmentLoad ? "memory segment" : "note segment";
    if (!Inside(Core->Bytes.size(), Offset, Size)) {
        *Error = std::string("its ") + What + " at file offset " + std::to_string(Offset) + " (" +
                 std::to_string(Size) + " bytes) reaches past the file's end (" +
                 std::to_string(Core->Bytes.size()) + " bytes): is it cut short?";
        return false;
    }
    // Notes are only gathered here; ParseCore interprets them once every segment has been read.
    if (Type == SegmentNote)
        return ReadNotes(Core->Bytes.data() + Offset, Size, Notes, Error);
    if (Size == 0)
        return true; // memory GDB could not read: not in the core
    // The sum is made in 64 bits. A segment at 0xFFFFF000 of 0x1000 bytes ends exactly at 2^32 and
    // is accepted; one byte more is refused.
    if (uint64_t(Addr) + Size > (uint64_t(1) << 32)) {
        *Error = "its memory segment of " + std::to_string(Size) + " bytes at " + Hex32(Addr) +
                 " reaches past the 32-bit address space";
        return false;
    }
    if (Core->Segments.size() >= MaxCoreSegments) {
        *Error = "more than " + std::to_string(MaxCoreSegments) + " memory segments";
        return false;
    }
    Core->Segments.push_back({Addr, Offset, Size});
    return true;
}

} // namespace

// Eighteen bytes are enough: sixteen of identification, where byte 4 is the 32-bit class and byte
// 5 little-endian order, then the two-byte file type. The machine is not checked, so a core of
// another architecture passes here and gets its specific message from ParseCore.
bool IsElfCore(const std::vector<uint8_t>& Bytes) {
    return Bytes.size() >= 18 &&
           std::memcmp(Bytes.data(),
                       "\x7F"
                       "ELF",
                       4) == 0 &&
           Bytes[4] == 1 && Bytes[5] == 1 && Read16(Bytes.data() + 16) == TypeCore;
}

// Reads only the head, so a large file costs nothing to test. A file that cannot be opened or has
// fewer than 18 bytes makes the read fail and gives false.
bool IsElfCoreFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::vector<uint8_t> Head(18);
    return In.read(reinterpret_cast<char*>(Head.data()), std::streamsize(Head.size())) && IsElfCore(Head);
}

std::optional<CoreFile> ParseCore(std::vector<uint8_t> Bytes, std::string* Error) {
    if (Bytes.size() < 18 || std::memcmp(Bytes.data(),
                                         "\x7F"
                                         "ELF",
                                         4) != 0)
        return Fail(Error, "not an ELF file");
    if (Bytes[4] != 1 || Bytes[5] != 1)
        return Fail(Error, "not a 32-bit little-endian ELF file");
    if (Read16(Bytes.data() + 16) != TypeCore)
        return Fail(Error, "not a core file (ELF type " + std::to_string(Read16(Bytes.data() + 16)) + ")");
    // The checks so far needed 18 bytes; the fields read below reach up to byte 46.
    if (Bytes.size() < HeaderSize)
        return Fail(Error, "its ELF header is cut short");
    const uint8_t* H = Bytes.data();
    if (Read16(H + 18) != MachineArm)
        return Fail(Error, "not an ARM core (ELF machine " + std::to_string(Read16(H + 18)) + ")");
    const uint32_t Offset = Read32(H + 28), EntrySize = Read16(H + 42), Count = Read16(H + 44);
    if (Count == 0)
        return Fail(Error, "no program headers");
    // Larger entries are allowed: the loop steps by EntrySize and ReadSegment reads only the first
    // 32 bytes of each.
    if (EntrySize < SegmentHeaderSize)
        return Fail(Error, "program headers of " + std::to_string(EntrySize) + " bytes, not 32");
    if (!Inside(Bytes.size(), Offset, uint64_t(EntrySize) * Count))
        return Fail(Error, "its program headers reach past the file's end: is it cut short?");

    CoreFile Core;
    // The bytes must be in their final place before any segment is read, because the notes keep
    // pointers into them.
    Core.Bytes = std::move(Bytes);
    std::vector<Note> Notes;
    std::string Problem;
    for (uint32_t I = 0; I < Count; ++I)
        if (!ReadSegment(&Core, Core.Bytes.data() + Offset + size_t(I) * EntrySize, &Notes, &Problem))
            return Fail(Error, Problem);
    // Running after all segments keeps the notes in one sequence, so a register note finds its
    // thread even when the two lie in different note segments.
    for (const Note& N : Notes)
        if (!TakeNote(N, &Core, &Problem))
            return Fail(Error, Problem);
    if (Core.Segments.empty())
        return Fail(Error, "it holds no memory (no PT_LOAD segment with bytes)");
    // Each segment has bytes of its own in a real core: segments that share the file's bytes
    // could make a small file hold gigabytes of memory.
    std::vector<const CoreSegment*> ByOffset;
    for (const CoreSegment& S : Core.Segments)
        ByOffset.push_back(&S);
    // Sorting pointers leaves Core.Segments in header order. Comparing neighbours is then enough,
    // as segments without bytes were never added: offset 0x1000 with size 0x200 clashes with a
    // next offset of 0x1100, but not with 0x1200.
    std::sort(ByOffset.begin(), ByOffset.end(),
              [](const CoreSegment* A, const CoreSegment* B) { return A->Offset < B->Offset; });
    for (size_t I = 1; I < ByOffset.size(); ++I)
        if (uint64_t(ByOffset[I - 1]->Offset) + ByOffset[I - 1]->Size > ByOffset[I]->Offset)
            return Fail(Error, "its memory segments at " + Hex32(ByOffset[I - 1]->Addr) + " and " +
                                   Hex32(ByOffset[I]->Addr) + " share the file's bytes at offset " +
                                   std::to_string(ByOffset[I]->Offset));
    return Core;
}

// A failure to read is reported in ReadWholeFile's own words; a failure to parse gets the path put
// in front, since ParseCore knows only bytes.
std::optional<CoreFile> LoadCore(const std::string& Path, std::string* Error) {
    std::optional<std::vector<uint8_t>> Bytes = ReadWholeFile(Path, MaxCoreFileBytes, Error);
    if (!Bytes)
        return std::nullopt;
    std::string Problem;
    std::optional<CoreFile> Core = ParseCore(std::move(*Bytes), &Problem);
    if (!Core)
        return Fail(Error, Path + ": " + Problem);
    return Core;
}

} // namespace refhost
