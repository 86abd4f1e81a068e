// Fuzzes the ELF and DWARF readers: any bytes as a program file. Whatever the headers, units,
// abbreviations, forms, range lists and line programs hold, reading ends with symbols or a reason,
// and code lookups answer for any address.
#include "Host/Target/Target.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::string Error;
    std::optional<refhost::TargetModel> Target =
        refhost::ReadElfSymbols(std::vector<uint8_t>(Data, Data + Size), &Error);
    if (!Target) {
        if (Error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    if (!Target->Source)
        std::abort();
    // Lookups at every function, just past it, and at addresses taken from the input itself.
    for (const auto& [Name, Addr] : Target->Functions) {
        Target->Source->Find(Addr);
        Target->Source->Find(Addr + 1);
    }
    for (size_t I = 0; I + 4 <= Size && I < 64; I += 4)
        Target->Source->Find(uint32_t(Data[I]) | uint32_t(Data[I + 1]) << 8 | uint32_t(Data[I + 2]) << 16 |
                             uint32_t(Data[I + 3]) << 24);
    return 0;
}
