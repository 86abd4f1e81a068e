/*
 * Reads target memory so that a short delivery counts as a failure, with ReadWord and ReadPrefix
 * both going through ReadExactly, which turns away a block that would run past the 32-bit address
 * space.
 */
#include "InsightInput.h"

namespace taskview {

uint64_t LittleEndian(const uint8_t* Bytes, uint32_t Width) {
    uint64_t Value = 0;
    for (uint32_t I = 0; I < Width && I < 8; ++I)
        Value |= uint64_t(Bytes[I]) << (8 * I);
    return Value;
}

bool ReadExactly(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    if (uint64_t(Addr) + Count > 0x100000000ull)
        return false;
    return Read(Addr, Count, Buffer) == Count;
}

std::optional<uint32_t> ReadWord(const ReadMemoryFn& Read, uint32_t Addr) {
    uint8_t Bytes[4];
    if (!ReadExactly(Read, Addr, 4, Bytes))
        return std::nullopt;
    return uint32_t(LittleEndian(Bytes, 4));
}

uint32_t ReadPrefix(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    uint32_t Got = 0;
    // With 7 of 16 bytes readable, one word step and three byte steps give 7; a step that fails
    // leaves Got as it was.
    for (uint32_t Step : {4u, 1u})
        while (Got + Step <= Count && ReadExactly(Read, Addr + Got, Step, Buffer + Got))
            Got += Step;
    return Got;
}

std::optional<std::pair<uint32_t, uint32_t>> FindVariable(const refhost::TargetModel& Model,
                                                          const char* Name) {
    auto It = Model.Variables.find(Name);
    if (It == Model.Variables.end() || It->second.second == 0)
        return std::nullopt;
    return It->second;
}

} // namespace taskview
