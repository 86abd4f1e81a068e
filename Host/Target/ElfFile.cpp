// ELF32 headers: the file header, the section headers with their names, the program headers.
#include "Host/Target/ElfFile.h"

#include <cstring>

namespace refhost {

namespace {

constexpr uint32_t SectionNoBits = 8; // SHT_NOBITS: occupies no file bytes
constexpr uint32_t SegmentLoad = 1;   // PT_LOAD
constexpr size_t HeaderSize = 52;     // sizeof(Elf32_Ehdr)
constexpr size_t SectionHeaderSize = 40, SegmentHeaderSize = 32;

uint16_t Read16(const uint8_t* P) {
    return uint16_t(P[0] | P[1] << 8);
}

uint32_t Read32(const uint8_t* P) {
    return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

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
    const char* Start = reinterpret_cast<const char*>(File.Bytes.data()) + Names->Offset + Offset;
    const void* Zero = std::memchr(Start, 0, Names->Size - Offset);
    return Zero ? std::string(Start, static_cast<const char*>(Zero) - Start) : "";
}

void ReadSections(ElfFile* File, uint32_t Offset, uint32_t EntrySize, uint32_t Count, uint32_t NamesIndex) {
    const std::vector<uint8_t>& B = File->Bytes;
    if (EntrySize < SectionHeaderSize || !Inside(B, Offset, uint64_t(EntrySize) * Count))
        return;
    std::vector<ElfSection> All;
    std::vector<uint32_t> NameOffsets;
    for (uint32_t I = 0; I < Count; ++I) {
        const uint8_t* H = B.data() + Offset + size_t(I) * EntrySize;
        ElfSection S;
        S.Type = Read32(H + 4);
        S.Flags = Read32(H + 8);
        S.Addr = Read32(H + 12);
        S.Offset = Read32(H + 16);
        S.Size = Read32(H + 20);
        if (S.Type != SectionNoBits && !Inside(B, S.Offset, S.Size))
            S.Offset = S.Size = 0; // contents outside the file: an empty section
        NameOffsets.push_back(Read32(H));
        All.push_back(S);
    }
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
        const uint8_t* H = B.data() + Offset + size_t(I) * EntrySize;
        if (Read32(H) != SegmentLoad)
            continue;
        ElfSegment S{Read32(H + 4),  Read32(H + 8),  Read32(H + 12),
                     Read32(H + 16), Read32(H + 20), Read32(H + 24)};
        if (Inside(B, S.Offset, S.FileSize))
            File->Segments.push_back(S);
    }
}

} // namespace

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
    const uint8_t* H = File.Bytes.data();
    File.Machine = Read16(H + 18);
    ReadSegments(&File, Read32(H + 28), Read16(H + 42), Read16(H + 44));
    ReadSections(&File, Read32(H + 32), Read16(H + 46), Read16(H + 48), Read16(H + 50));
    return File;
}

} // namespace refhost
