/*
 * Turns register values named by the plug-in into the hex text of GDB's 'p' and 'g' replies.
 * EncodeRegister builds one register from its 32-bit words, and EncodeAllRegisters joins them in
 * the order of the description. A value that is not known keeps its place as "xx" bytes, so the
 * registers after it do not shift.
 */
#include "ServeRegisters.h"

#include "Host/Text/Text.h"

#include <cstdio>

namespace taskview {

namespace {

void PutWord(uint32_t Value, std::string* Out) {
    char Text[12];
    // Lowest byte first: 0x20001000 becomes "00100020".
    std::snprintf(Text, sizeof Text, "%02x%02x%02x%02x", Value & 0xFF, (Value >> 8) & 0xFF,
                  (Value >> 16) & 0xFF, Value >> 24);
    *Out += Text;
}

// Name in upper case, as PluginWordsOf gives it and the values are kept.
std::optional<uint32_t> Lookup(const RegisterValues& Values, const std::string& Name) {
    auto Found = Values.find(Name);
    if (Found == Values.end())
        return std::nullopt;
    return Found->second;
}

} // namespace

std::vector<std::string> PluginRegisterNames() {
    std::vector<std::string> Names;
    for (int I = 0; I <= 12; ++I)
        Names.push_back("R" + std::to_string(I));
    for (const char* Name : {"SP", "LR", "PC", "XPSR", "CPSR"})
        Names.push_back(Name);
    for (int I = 0; I <= 31; ++I)
        Names.push_back("S" + std::to_string(I));
    Names.push_back("FPSCR");
    return Names;
}

std::string EncodeRegister(const refhost::TargetRegister& Register, const RegisterValues& Values,
                           const DoubleValues& Doubles) {
    std::string Out;
    // A value given whole wins over one pieced together from two words, and goes out low word
    // first.
    if (Register.BitSize == 64) {
        auto Whole = Doubles.find(refhost::Upper(Register.Name));
        if (Whole != Doubles.end()) {
            PutWord(uint32_t(Whole->second), &Out);
            PutWord(uint32_t(Whole->second >> 32), &Out);
            return Out;
        }
    }
    const std::vector<refhost::PluginWord> Words = refhost::PluginWordsOf(Register);
    for (const refhost::PluginWord& Word : Words) {
        std::optional<uint32_t> V = Lookup(Values, Word.Name);
        if (!V && !Word.Alias.empty())
            V = Lookup(Values, Word.Alias);
        if (!V)
            break;
        PutWord(*V, &Out);
    }
    // Each word adds 8 characters, so a shorter text means a word was missing. Half a register is
    // never sent: it goes out as unavailable as a whole.
    if (!Words.empty() && Out.size() == 8 * Words.size())
        return Out;
    return std::string((Register.BitSize + 7) / 8 * 2, 'x');
}

std::string EncodeAllRegisters(const RegisterLayout& Layout, const RegisterValues& Values,
                               const DoubleValues& Doubles) {
    std::string Out;
    for (const refhost::TargetRegister& Register : Layout.Description.Registers) {
        // With a limit of 68 bytes, a 32-bit register at offset 64 still fits and one at offset 68
        // ends the reply. Zero means no limit.
        if (Layout.GReplyBytes != 0 && Register.Offset + Register.BitSize / 8 > Layout.GReplyBytes)
            break;
        Out += EncodeRegister(Register, Values, Doubles);
    }
    return Out;
}

} // namespace taskview
