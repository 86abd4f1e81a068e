/*
 * Finds 32-bit register values in the hex text a GDB server sends. PluginWordsOf names the words
 * of one described register, RegisterMap inverts that into a lookup by name, and ReadCpuRegisters
 * uses the lookup to decode the g block, turning to p replies for registers beyond its end. Map
 * entries point into the description's register list, which must stay unchanged while a map is in
 * use.
 */
#include "Host/Gdb/GdbRegisters.h"

#include "Host/Text/Text.h"

#include <algorithm>

namespace refhost {

namespace {

// The little-endian 32-bit word at byte Offset of a register's hex text; false when any of its
// digits is missing or "xx".
bool WordAt(const std::string& Hex, size_t Offset, uint32_t* Word) {
    // Two digits per byte: the word at offset 4 needs at least 16 digits.
    if (Hex.size() < 2 * (Offset + 4))
        return false;
    uint32_t Value = 0;
    // Starts at the last byte so that the first one sent ends up lowest: "78563412" gives
    // 0x12345678.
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

std::vector<PluginWord> PluginWordsOf(const TargetRegister& Register) {
    std::string Name = Upper(Register.Name), Low, High;
    if (Register.BitSize == 32) {
        std::string Alias = Name == "CPSR" ? "XPSR" : Name == "XPSR" ? "CPSR" : "";
        return {{Name, Alias}};
    }
    if (Register.BitSize == 64 && SinglesOfDouble(Name, &Low, &High))
        return {{Upper(Low), ""}, {Upper(High), ""}};
    return {};
}

RegisterMap::RegisterMap(const TargetDescription& Description) {
    // Three passes give the precedence: whole registers, halves of doubles, aliases.
    for (int Pass = 0; Pass < 3; ++Pass)
        for (const TargetRegister& Register : Description.Registers) {
            std::vector<PluginWord> Words = PluginWordsOf(Register);
            bool Halves = Words.size() == 2;
            for (size_t I = 0; I < Words.size(); ++I) {
                const std::string& Key = Pass == 2 ? Words[I].Alias : Words[I].Name;
                // Pass 0 enters single words, pass 1 pairs. emplace keeps an existing entry, so
                // the earlier pass, or the earlier register within a pass, wins.
                if (!Key.empty() && (Pass == 2 || (Pass == 1) == Halves))
                    Places.emplace(Key, Place{&Register, static_cast<uint32_t>(4 * I)});
            }
        }
}

const RegisterMap::Place* RegisterMap::Find(std::string_view Name) const {
    auto Found = Places.find(Upper(Name));
    return Found == Places.end() ? nullptr : &Found->second;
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
    const RegisterMap Map(Description);
    std::map<uint32_t, std::string> Singles; // p replies, by register number
    std::map<std::string, uint32_t> Values;
    for (const std::string& Name : Names) {
        const RegisterMap::Place* At = Map.Find(Name);
        if (!At)
            continue;
        const TargetRegister* Reg = At->Register;
        uint32_t Word = 0;
        size_t Within = At->Offset;
        // The block must hold the whole register: 32 bits at offset 60 take 128 digits. One that
        // is held but unreadable is left out without trying p.
        if (Block->size() >= 2 * static_cast<size_t>(Reg->Offset + Reg->BitSize / 8)) {
            if (WordAt(*Block, Reg->Offset + Within, &Word))
                Values[Upper(Name)] = Word;
            continue;
        }
        auto Known = Singles.find(Reg->RegNum);
        if (Known == Singles.end()) {
            std::optional<std::string> Reply = Remote.ReadRegister(Reg->RegNum);
            // Only a broken connection ends the read. Any other failure is stored as empty text,
            // which WordAt rejects, so the other half of a double does not send the same p again.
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
