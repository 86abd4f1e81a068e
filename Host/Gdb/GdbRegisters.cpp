#include "Host/Gdb/GdbRegisters.h"

#include <algorithm>

namespace refhost {

namespace {

std::string Upper(std::string Text) {
    for (char& C : Text)
        if (C >= 'a' && C <= 'z')
            C = static_cast<char>(C - 'a' + 'A');
    return Text;
}

// The little-endian 32-bit word at byte Offset of a register's hex text; false when any of its
// digits is missing or "xx".
bool WordAt(const std::string& Hex, size_t Offset, uint32_t* Word) {
    if (Hex.size() < 2 * (Offset + 4))
        return false;
    uint32_t Value = 0;
    for (int Byte = 3; Byte >= 0; --Byte) {
        int High = HexDigitValue(Hex[2 * (Offset + Byte)]), Low = HexDigitValue(Hex[2 * (Offset + Byte) + 1]);
        if (High < 0 || Low < 0)
            return false;
        Value = Value << 8 | static_cast<uint32_t>(High * 16 + Low);
    }
    *Word = Value;
    return true;
}

} // namespace

const TargetRegister* LocateRegister(const TargetDescription& Description, const std::string& Name,
                                     int* Half) {
    *Half = -1;
    if (const TargetRegister* Reg = Description.Find(Name))
        return Reg;
    std::string Key = Upper(Name);
    if (Key == "XPSR")
        return Description.Find("cpsr");
    if (Key == "CPSR")
        return Description.Find("xpsr");
    // S2n and S2n+1 are the halves of Dn.
    if (Key.size() >= 2 && Key.size() <= 3 && Key[0] == 'S' &&
        std::all_of(Key.begin() + 1, Key.end(), [](char C) { return C >= '0' && C <= '9'; }) &&
        !(Key.size() == 3 && Key[1] == '0')) {
        int Number = std::stoi(Key.substr(1));
        if (Number > 31)
            return nullptr;
        const TargetRegister* Double = Description.Find("d" + std::to_string(Number / 2));
        if (Double && Double->BitSize == 64) {
            *Half = Number % 2;
            return Double;
        }
    }
    return nullptr;
}

std::optional<std::map<std::string, uint32_t>> ReadCpuRegisters(GdbRemote& Remote,
                                                                const TargetDescription& Description,
                                                                const std::vector<std::string>& Names,
                                                                std::string* Error) {
    std::optional<std::string> Block = Remote.ReadRegisterBlock();
    if (!Block) {
        *Error = Remote.LastError();
        return std::nullopt;
    }
    std::map<uint32_t, std::string> Singles; // p replies, by register number
    std::map<std::string, uint32_t> Values;
    for (const std::string& Name : Names) {
        int Half = -1;
        const TargetRegister* Reg = LocateRegister(Description, Name, &Half);
        if (!Reg || (Half < 0 && Reg->BitSize != 32))
            continue;
        uint32_t Word = 0;
        size_t Within = Half > 0 ? 4 : 0;
        if (Block->size() >= 2 * static_cast<size_t>(Reg->Offset + Reg->BitSize / 8)) {
            if (WordAt(*Block, Reg->Offset + Within, &Word))
                Values[Upper(Name)] = Word;
            continue;
        }
        auto Known = Singles.find(Reg->RegNum);
        if (Known == Singles.end()) {
            std::optional<std::string> Reply = Remote.ReadRegister(Reg->RegNum);
            if (!Reply && Remote.Broken()) {
                *Error = Remote.LastError();
                return std::nullopt;
            }
            Known = Singles.emplace(Reg->RegNum, Reply.value_or("")).first;
        }
        if (WordAt(Known->second, Within, &Word))
            Values[Upper(Name)] = Word;
    }
    return Values;
}

} // namespace refhost
