#include "ServeElf.h"

#include <filesystem>

#if defined(FR_HAVE_LIBDW)
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>
#endif

namespace taskview {

std::vector<refhost::Region> ReadOnlySections(const std::string& Path) {
    std::vector<refhost::Region> Sections;
#if defined(FR_HAVE_LIBDW)
    // Code is at most the 32-bit address space; a section claiming more is not taken.
    constexpr uint64_t MaxSectionBytes = 64ull << 20;
    if (elf_version(EV_CURRENT) == EV_NONE)
        return Sections;
    int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (File < 0)
        return Sections;
    Elf* E = elf_begin(File, ELF_C_READ, nullptr);
    if (E != nullptr && elf_kind(E) == ELF_K_ELF && gelf_getclass(E) == ELFCLASS32) {
        for (Elf_Scn* S = elf_nextscn(E, nullptr); S != nullptr; S = elf_nextscn(E, S)) {
            GElf_Shdr H;
            if (gelf_getshdr(S, &H) == nullptr || H.sh_type != SHT_PROGBITS || !(H.sh_flags & SHF_ALLOC) ||
                (H.sh_flags & SHF_WRITE) || H.sh_size == 0 || H.sh_size > MaxSectionBytes ||
                H.sh_addr + H.sh_size > 0x100000000ull)
                continue;
            Elf_Data* D = elf_getdata(S, nullptr);
            if (D == nullptr || D->d_buf == nullptr || D->d_size != H.sh_size)
                continue;
            const uint8_t* Bytes = static_cast<const uint8_t*>(D->d_buf);
            Sections.push_back(
                {static_cast<uint32_t>(H.sh_addr), std::vector<uint8_t>(Bytes, Bytes + D->d_size)});
        }
    }
    if (E != nullptr)
        elf_end(E);
    close(File);
#else
    (void)Path;
#endif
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
