#include "ServeElf.h"

#include "Host/Target/ElfFile.h"
#include "Host/Target/Target.h"
#include "Host/Text/Text.h"

#include <filesystem>

namespace taskview {

namespace {

// ELF section header values: a section with file contents, taking memory, not writable.
constexpr uint32_t SectionProgBits = 1;
constexpr uint32_t FlagWrite = 0x1, FlagAlloc = 0x2;

} // namespace

std::vector<refhost::Region> ReadOnlySections(const std::string& Path) {
    std::vector<refhost::Region> Sections;
    std::string Error;
    std::optional<std::vector<uint8_t>> Bytes =
        refhost::ReadWholeFile(Path, refhost::MaxElfFileBytes, &Error);
    if (!Bytes)
        return Sections;
    std::optional<refhost::ElfFile> Elf = refhost::ParseElf(std::move(*Bytes), &Error);
    if (!Elf)
        return Sections;
    for (const refhost::ElfSection& S : Elf->Sections) {
        if (S.Type != SectionProgBits || !(S.Flags & FlagAlloc) || (S.Flags & FlagWrite) || S.Size == 0 ||
            static_cast<uint64_t>(S.Addr) + S.Size > 0x100000000ull)
            continue;
        // ParseElf keeps out sections that reach past the file, so the bytes are all there.
        const uint8_t* From = Elf->Bytes.data() + S.Offset;
        Sections.push_back({S.Addr, std::vector<uint8_t>(From, From + S.Size)});
    }
    return Sections;
}

std::string ElfBesideSavedTarget(const std::string& Dir) {
    std::error_code Ec;
    std::string Found;
    int Count = 0;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir, Ec)) {
        if (Entry.path().extension() == ".elf" && Entry.is_regular_file(Ec)) {
            Found = Entry.path().string();
            ++Count;
        }
    }
    return Count == 1 ? Found : std::string();
}

} // namespace taskview
