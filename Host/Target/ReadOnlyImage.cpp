/*
 * Copies an ELF file's allocated, non-writable sections into a sorted list of disjoint regions and
 * answers memory reads from them by binary search. The constructor establishes that order, and the
 * lookups rely on it without checking. Reads find their region through Holding: Read demands the
 * whole range inside it, while ReadUpTo accepts a shorter piece. ReadOnlyFirst tries such an image
 * before its backing source, and the free functions get images and section ranges from files on
 * disk.
 */
#include "Host/Target/ReadOnlyImage.h"

#include "Host/Target/ElfFile.h"
#include "Host/Target/ElfTarget.h"
#include "Host/Text/Text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace refhost {

namespace {

// ELF section header values: a section with file contents, taking memory, not writable.
constexpr uint32_t SectionProgBits = 1, SectionNoBits = 8;
constexpr uint32_t FlagWrite = 0x1, FlagAlloc = 0x2;

// Widened to 64 bits because a region may end exactly at 0x100000000, which would wrap to 0 in 32
// bits.
uint64_t EndOf(const Region& R) {
    return uint64_t(R.Addr) + R.Bytes.size();
}

} // namespace

ReadOnlyImage::ReadOnlyImage(const ElfFile& File) {
    for (const ElfSection& S : File.Sections) {
        if (S.Type != SectionProgBits || !(S.Flags & FlagAlloc) || (S.Flags & FlagWrite) || S.Size == 0 ||
            uint64_t(S.Addr) + S.Size > (uint64_t(1) << 32))
            continue;
        // ParseElf keeps out sections that reach past the file, so the bytes are all there.
        const uint8_t* From = File.Bytes.data() + S.Offset;
        Region Section{S.Addr, std::vector<uint8_t>(From, From + S.Size)};
        auto At = std::lower_bound(List.begin(), List.end(), S.Addr,
                                   [](const Region& R, uint32_t A) { return R.Addr < A; });
        // The list is already disjoint, so only the two neighbours of the insertion point can
        // overlap. With [0x100, 0x200) held, a section at 0x200 is kept and one at 0x1FF is
        // dropped; file order decides which wins.
        const bool OverlapsNext = At != List.end() && At->Addr < EndOf(Section);
        const bool OverlapsPrevious = At != List.begin() && EndOf(*(At - 1)) > S.Addr;
        if (!OverlapsNext && !OverlapsPrevious)
            List.insert(At, std::move(Section));
    }
}

const Region* ReadOnlyImage::Holding(uint32_t Addr) const {
    // Finds the first region starting after Addr; the one before it is the only candidate, and
    // Addr may still lie in the gap behind it.
    auto After = std::upper_bound(List.begin(), List.end(), Addr,
                                  [](uint32_t A, const Region& R) { return A < R.Addr; });
    if (After == List.begin())
        return nullptr;
    const Region& R = *(After - 1);
    return Addr < EndOf(R) ? &R : nullptr;
}

bool ReadOnlyImage::Covers(uint32_t Addr, uint32_t Count) const {
    const Region* R = Count == 0 ? nullptr : Holding(Addr);
    return R != nullptr && uint64_t(Addr) + Count <= EndOf(*R);
}

uint32_t ReadOnlyImage::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const {
    if (Buffer == nullptr || !Covers(Addr, Count))
        return 0;
    const Region* R = Holding(Addr);
    std::memcpy(Buffer, R->Bytes.data() + (Addr - R->Addr), Count);
    return Count;
}

uint32_t ReadOnlyImage::ReadUpTo(uint32_t Addr, uint32_t Count, uint64_t Limit, uint8_t* Buffer) const {
    const Region* R = Holding(Addr);
    if (R == nullptr || Buffer == nullptr || Limit <= Addr)
        return 0;
    // Holding and the Limit check put both bounds above Addr, so the subtraction cannot go
    // negative. For Addr 0x1F0, Count 0x40, a region end of 0x200 and Limit 0x1F8, Take is 8.
    const uint64_t End = std::min({EndOf(*R), Limit, uint64_t(Addr) + Count});
    const uint32_t Take = uint32_t(End - Addr);
    std::memcpy(Buffer, R->Bytes.data() + (Addr - R->Addr), Take);
    return Take;
}

std::shared_ptr<const ReadOnlyImage> LoadReadOnlyImage(const std::string& Path, std::string* Error) {
    std::optional<std::vector<uint8_t>> Bytes = ReadWholeFile(Path, MaxElfFileBytes, Error);
    if (!Bytes)
        return nullptr;
    std::string Problem;
    std::optional<ElfFile> Elf = ParseElf(std::move(*Bytes), &Problem);
    if (!Elf) {
        *Error = Path + ": " + Problem;
        return nullptr;
    }
    return std::make_shared<const ReadOnlyImage>(*Elf);
}

std::vector<std::pair<uint32_t, uint64_t>> LoadWritableSections(const std::string& Path) {
    std::vector<std::pair<uint32_t, uint64_t>> Ranges;
    std::string Problem;
    std::optional<std::vector<uint8_t>> Bytes = ReadWholeFile(Path, MaxElfFileBytes, &Problem);
    if (!Bytes)
        return Ranges;
    std::optional<ElfFile> Elf = ParseElf(std::move(*Bytes), &Problem);
    if (!Elf)
        return Ranges;
    for (const ElfSection& S : Elf->Sections) {
        const uint64_t End = uint64_t(S.Addr) + S.Size;
        // Sections without file contents count too, since only their address ranges are needed.
        if ((S.Flags & FlagAlloc) && (S.Flags & FlagWrite) && S.Size > 0 && End <= (uint64_t(1) << 32) &&
            (S.Type == SectionProgBits || S.Type == SectionNoBits))
            Ranges.emplace_back(S.Addr, End);
    }
    return Ranges;
}

std::string ElfBesideSavedTarget(const std::string& Dir) {
    std::error_code Ec;
    std::string Found;
    int Count = 0;
    // With Ec, a directory that cannot be opened gives an empty loop instead of an exception.
    for (const auto& Entry : std::filesystem::directory_iterator(Dir, Ec)) {
        if (Entry.path().extension() == ".elf" && Entry.is_regular_file(Ec)) {
            Found = Entry.path().string();
            ++Count;
        }
    }
    return Count == 1 ? Found : std::string();
}

uint32_t ReadOnlyFirst::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    // A read that straddles a section's edge goes whole to Backing, never split between the two
    // sources; a null Image sends everything there.
    if (Image && Image->Covers(Addr, Count))
        return Image->Read(Addr, Count, Buffer);
    return Backing.Read(Addr, Count, Buffer);
}

} // namespace refhost
