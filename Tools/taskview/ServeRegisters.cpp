#include "ServeRegisters.h"

#include <cctype>
#include <cstdio>

namespace taskview {

namespace {

std::string Upper(std::string Text) {
    for (char& C : Text)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return Text;
}

void PutWord(uint32_t Value, std::string* Out) {
    char Text[12];
    std::snprintf(Text, sizeof Text, "%02x%02x%02x%02x", Value & 0xFF, (Value >> 8) & 0xFF,
                  (Value >> 16) & 0xFF, Value >> 24);
    *Out += Text;
}

std::optional<uint32_t> Lookup(const RegisterValues& Values, const std::string& Name) {
    auto Found = Values.find(Upper(Name));
    if (Found == Values.end())
        return std::nullopt;
    return Found->second;
}

} // namespace

RegisterLayout BuiltInLayout(const std::string& Core) {
    RegisterLayout Layout;
    std::optional<refhost::CoreFamily> Family = refhost::FamilyOfCore(Core);
    if (!Family)
        return Layout;
    Layout.Description = refhost::BuiltinDescription(*Family);
    Layout.Documents["target.xml"] = refhost::BuiltinDescriptionXml(*Family);
    return Layout;
}

std::optional<RegisterLayout>
ReadLayout(const std::function<std::optional<std::string>(const std::string&)>& Fetch, std::string* Error) {
    RegisterLayout Layout;
    std::optional<std::string> Root = Fetch("target.xml");
    if (!Root) {
        *Error = "the server has no target description";
        return std::nullopt;
    }
    Layout.Documents["target.xml"] = *Root;
    auto Read = [&](const std::string& Name, std::string* Why) -> std::optional<std::string> {
        std::optional<std::string> Text = Fetch(Name);
        if (!Text)
            *Why = "the server does not give " + Name;
        else
            Layout.Documents[Name] = *Text;
        return Text;
    };
    std::optional<refhost::TargetDescription> Description =
        refhost::ParseTargetDescription(*Root, Read, Error);
    if (!Description)
        return std::nullopt;
    Layout.Description = std::move(*Description);
    return Layout;
}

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

std::string EncodeRegister(const refhost::TargetRegister& Register, const RegisterValues& Values) {
    std::string Out;
    const std::string Name = Upper(Register.Name);
    std::string Low, High;
    if (Register.BitSize == 32) {
        std::optional<uint32_t> V = Lookup(Values, Name);
        // The status register goes by either name depending on the core.
        if (!V && Name == "CPSR")
            V = Lookup(Values, "XPSR");
        if (!V && Name == "XPSR")
            V = Lookup(Values, "CPSR");
        if (V) {
            PutWord(*V, &Out);
            return Out;
        }
    } else if (Register.BitSize == 64 && refhost::SinglesOfDouble(Name, &Low, &High)) {
        std::optional<uint32_t> L = Lookup(Values, Low), H = Lookup(Values, High);
        if (L && H) {
            PutWord(*L, &Out);
            PutWord(*H, &Out);
            return Out;
        }
    }
    return std::string((Register.BitSize + 7) / 8 * 2, 'x');
}

std::string EncodeAllRegisters(const RegisterLayout& Layout, const RegisterValues& Values) {
    std::string Out;
    for (const refhost::TargetRegister& Register : Layout.Description.Registers) {
        if (Layout.GReplyBytes != 0 && Register.Offset + Register.BitSize / 8 > Layout.GReplyBytes)
            break;
        Out += EncodeRegister(Register, Values);
    }
    return Out;
}

} // namespace taskview
