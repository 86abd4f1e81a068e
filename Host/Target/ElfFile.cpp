// ELF32 headers: the file header, the section headers with their names, the program headers.
#include "Host/Target/ElfFile.h"

#include "Host/Target/ByteCursor.h"

#include <cstring>

namespace refhost {

namespace {

// Turns the raw bytes of an ELF file into section and segment lists that later lookups can use.
// ParseElf takes the bytes over, checks the identification, walks the file header with a bounded
// cursor and passes the table positions to ReadSegments and ReadSections. A table that does not
// fit in the file leaves its list empty instead of failing the parse. SectionBytes slices the kept
// bytes without checking again, so it depends on the bounds that ReadSections has enforced.
constexpr uint32_t SectionNoBits = 8; // SHT_NOBITS: occupies no file bytes
constexpr uint32_t SegmentLoad = 1;   // PT_LOAD
constexpr size_t HeaderSize = 52;     // sizeof(Elf32_Ehdr)
constexpr size_t SectionHeaderSize = 40, SegmentHeaderSize = 32;

// The offset is tested first so that the subtraction cannot wrap. In a file of 100 bytes, offset
// 90 passes with size 10 and fails with size 11.
bool Inside(const std::vector<uint8_t>& Bytes, uint64_t Offset, uint64_t Size) {
    return Offset <= Bytes.size() && Size <= Bytes.size() - Offset;
}

std::nullopt_t Fail(std::string* Error, const char* Text) {
    if (Error)
        *Error = Text;
    return std::nullopt;
}

// The name at Offset in the section-name string table, or "" when it is not a terminated string
// inside that table.
std::string NameAt(const ElfFile& File, const ElfSection* Names, uint32_t Offset) {
    if (Names == nullptr || Names->Type == SectionNoBits || Offset >= Names->Size)
        return "";
    // The cursor sees the name table alone, so a name lacking its NUL fails instead of running on
    // into the bytes that follow the table.
    Cursor C(std::span<const uint8_t>(File.Bytes).subspan(Names->Offset, Names->Size), Offset);
    std::string_view Name = C.Cstr();
    return C.Ok() ? std::string(Name) : "";
}

void ReadSections(ElfFile* File, uint32_t Offset, uint32_t EntrySize, uint32_t Count, uint32_t NamesIndex) {
    const std::vector<uint8_t>& B = File->Bytes;
    // The product is taken in 64 bits because two 32-bit factors could wrap and make an oversized
    // table appear to fit.
    if (EntrySize < SectionHeaderSize || !Inside(B, Offset, uint64_t(EntrySize) * Count))
        return;
    std::vector<ElfSection> All;
    std::vector<uint32_t> NameOffsets;
    for (uint32_t I = 0; I < Count; ++I) {
        // Entries are EntrySize apart, which may exceed the 40 bytes known here; extra bytes are
        // passed over. With a table at 1000 and entries of 40, entry 3 starts at 1120.
        Cursor H(B, Offset + uint64_t(I) * EntrySize);
        NameOffsets.push_back(H.U32());
        ElfSection S;
        S.Type = H.U32();
        S.Flags = H.U32();
        S.Addr = H.U32();
        S.Offset = H.U32();
        S.Size = H.U32();
        // A SHT_NOBITS section is exempt because its size describes memory, not file bytes; it
        // keeps that size.
        if (S.Type != SectionNoBits && !Inside(B, S.Offset, S.Size))
            S.Offset = S.Size = 0; // contents outside the file: an empty section
        All.push_back(S);
    }
    // Names need a second pass: the name table may come after the sections it names, and a pointer
    // into All holds only once the vector has stopped growing.
    const ElfSection* Names = NamesIndex < All.size() ? &All[NamesIndex] : nullptr;
    for (size_t I = 0; I < All.size(); ++I)
        All[I].Name = NameAt(*File, Names, NameOffsets[I]);
    File->Sections = std::move(All);
}

void ReadSegments(ElfFile* File, uint32_t Offset, uint32_t EntrySize, uint32_t Count) {
    const std::vector<uint8_t>& B = File->Bytes;
    if (EntrySize < SegmentHeaderSize || !Inside(B, Offset, uint64_t(EntrySize) * Count))
        return;
    for (uint32_t I = 0; I < Count; ++I) {
        Cursor H(B, Offset + uint64_t(I) * EntrySize);
        if (H.U32() != SegmentLoad)
            continue;
        ElfSegment S;
        S.Offset = H.U32();
        S.VirtAddr = H.U32();
        S.PhysAddr = H.U32();
        S.FileSize = H.U32();
        S.MemSize = H.U32();
        S.Flags = H.U32();
        // Only the file part is checked; MemSize may be larger, as it is for zero-initialised
        // data.
        if (Inside(B, S.Offset, S.FileSize))
            File->Segments.push_back(S);
    }
}

} // namespace

// The span borrows from Bytes, so it must not outlive this object or a change to that vector.
std::span<const uint8_t> ElfFile::SectionBytes(const std::string& Name) const {
    for (const ElfSection& S : Sections)
        if (S.Name == Name)
            return S.Type == SectionNoBits ? std::span<const uint8_t>()
                                           : std::span<const uint8_t>(Bytes.data() + S.Offset, S.Size);
    return {};
}

std::optional<ElfFile> ParseElf(std::vector<uint8_t> Bytes, std::string* Error) {
    static const uint8_t Magic[4] = {0x7F, 'E', 'L', 'F'};
    if (Bytes.size() < 16 || std::memcmp(Bytes.data(), Magic, 4) != 0)
        return Fail(Error, "not an ELF file");
    if (Bytes[4] != 1) // EI_CLASS: ELFCLASS32
        return Fail(Error, "not a 32-bit ELF file");
    if (Bytes[5] != 1) // EI_DATA: ELFDATA2LSB
        return Fail(Error, "not a little-endian ELF file");
    if (Bytes.size() < HeaderSize)
        return Fail(Error, "not an ELF file (its header is cut short)");
    ElfFile File;
    File.Bytes = std::move(Bytes);
    // Offset 18 is e_machine, after 16 identification bytes and the 2-byte e_type. The reads below
    // follow the header's field order, and the discarded ones keep the cursor in step. They end
    // exactly at byte 52, which the size check above has guaranteed.
    Cursor H(File.Bytes, 18);
    File.Machine = H.U16();
    H.U32(); // e_version
    H.U32(); // e_entry
    uint32_t Segments = H.U32(), Sections = H.U32();
    H.U32(); // e_flags
    H.U16(); // e_ehsize
    uint16_t SegmentSize = H.U16(), SegmentCount = H.U16();
    uint16_t SectionSize = H.U16(), SectionCount = H.U16(), NamesIndex = H.U16();
    ReadSegments(&File, Segments, SegmentSize, SegmentCount);
    ReadSections(&File, Sections, SectionSize, SectionCount, NamesIndex);
    return File;
}

} // namespace refhost
