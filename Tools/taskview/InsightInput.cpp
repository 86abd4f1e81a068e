#include "InsightInput.h"

#include <initializer_list>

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
    for (uint32_t Step : {4u, 1u})
        while (Got + Step <= Count && ReadExactly(Read, Addr + Got, Step, Buffer + Got))
            Got += Step;
    return Got;
}

std::optional<refhost::VariableInfo> FindVariable(const refhost::TargetModel& Model, const char* Name) {
    auto It = Model.Variables.find(Name);
    if (It == Model.Variables.end() || It->second.Size == 0)
        return std::nullopt;
    return It->second;
}

std::optional<uint64_t> ReadValue(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Size) {
    uint8_t Bytes[8] = {};
    if (Size == 0 || Size > 8 || !ReadExactly(Read, Addr, Size, Bytes))
        return std::nullopt;
    return LittleEndian(Bytes, Size);
}

const refhost::TypeInfo* FindType(const refhost::TargetModel& Model,
                                  std::initializer_list<const char*> Names) {
    for (const char* Name : Names) {
        auto It = Model.Types.find(Name);
        if (It != Model.Types.end())
            return &It->second;
    }
    return nullptr;
}

} // namespace taskview
