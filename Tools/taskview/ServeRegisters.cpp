#include "ServeRegisters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace taskview {

namespace {

constexpr int MaxIncludeDepth = 4;
constexpr size_t MaxSlots = 512;

std::string Upper(std::string Text) {
    for (char& C : Text)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return Text;
}

struct FeatureReg {
    const char* Name;
    uint32_t Bits;
    int Regnum; // -1: the next number
    const char* Type;
};

// GDB's standard features for these cores; the numbers are the ones GDB's own ARM descriptions use.
const FeatureReg MProfile[] = {
    {"r0", 32, 0, nullptr},     {"r1", 32, -1, nullptr},    {"r2", 32, -1, nullptr},
    {"r3", 32, -1, nullptr},    {"r4", 32, -1, nullptr},    {"r5", 32, -1, nullptr},
    {"r6", 32, -1, nullptr},    {"r7", 32, -1, nullptr},    {"r8", 32, -1, nullptr},
    {"r9", 32, -1, nullptr},    {"r10", 32, -1, nullptr},   {"r11", 32, -1, nullptr},
    {"r12", 32, -1, nullptr},   {"sp", 32, -1, "data_ptr"}, {"lr", 32, -1, nullptr},
    {"pc", 32, -1, "code_ptr"}, {"xpsr", 32, 25, nullptr},
};
const FeatureReg ArmCore[] = {
    {"r0", 32, 0, nullptr},     {"r1", 32, -1, nullptr},    {"r2", 32, -1, nullptr},
    {"r3", 32, -1, nullptr},    {"r4", 32, -1, nullptr},    {"r5", 32, -1, nullptr},
    {"r6", 32, -1, nullptr},    {"r7", 32, -1, nullptr},    {"r8", 32, -1, nullptr},
    {"r9", 32, -1, nullptr},    {"r10", 32, -1, nullptr},   {"r11", 32, -1, nullptr},
    {"r12", 32, -1, nullptr},   {"sp", 32, -1, "data_ptr"}, {"lr", 32, -1, nullptr},
    {"pc", 32, -1, "code_ptr"}, {"cpsr", 32, 25, nullptr},
};

struct Feature {
    const char* Name;
    const FeatureReg* Regs;
    size_t Count;
};

// The VFP feature: d0-d15 then fpscr, numbered after the core feature's last register.
void AddVfp(RegisterLayout* Layout, std::string* Xml) {
    uint32_t Next = Layout->Slots.back().Number + 1;
    *Xml += "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (int D = 0; D < 16; ++D) {
        std::string Name = "d" + std::to_string(D);
        Layout->Slots.push_back({Name, Next++, 64});
        *Xml += "  <reg name=\"" + Name + "\" bitsize=\"64\" type=\"ieee_double\"/>\n";
    }
    Layout->Slots.push_back({"fpscr", Next++, 32});
    *Xml += "  <reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n";
    *Xml += "</feature>\n";
}

void AddFeature(const Feature& F, RegisterLayout* Layout, std::string* Xml) {
    *Xml += std::string("<feature name=\"") + F.Name + "\">\n";
    uint32_t Next = 0;
    for (size_t I = 0; I < F.Count; ++I) {
        const FeatureReg& R = F.Regs[I];
        if (R.Regnum >= 0)
            Next = static_cast<uint32_t>(R.Regnum);
        Layout->Slots.push_back({R.Name, Next, R.Bits});
        *Xml += std::string("  <reg name=\"") + R.Name + "\" bitsize=\"" + std::to_string(R.Bits) + "\"";
        if (R.Regnum >= 0 && I > 0)
            *Xml += " regnum=\"" + std::to_string(R.Regnum) + "\"";
        if (R.Type)
            *Xml += std::string(" type=\"") + R.Type + "\"";
        *Xml += "/>\n";
        ++Next;
    }
    *Xml += "</feature>\n";
}

// The value of attribute Name in the element text Tag ("<reg name="r0" .../>"), or nullopt.
std::optional<std::string> Attribute(const std::string& Tag, const std::string& Name) {
    size_t At = 0;
    while ((At = Tag.find(Name + "=", At)) != std::string::npos) {
        bool Starts = At > 0 && std::isspace(static_cast<unsigned char>(Tag[At - 1]));
        size_t Quote = At + Name.size() + 1;
        if (Starts && Quote < Tag.size() && (Tag[Quote] == '"' || Tag[Quote] == '\'')) {
            size_t End = Tag.find(Tag[Quote], Quote + 1);
            if (End == std::string::npos)
                return std::nullopt;
            return Tag.substr(Quote + 1, End - Quote - 1);
        }
        At += Name.size();
    }
    return std::nullopt;
}

std::optional<uint32_t> Number(const std::optional<std::string>& Text) {
    if (!Text || Text->empty() || Text->size() > 6 ||
        !std::all_of(Text->begin(), Text->end(), [](char C) { return C >= '0' && C <= '9'; }))
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(*Text));
}

bool ParseDocument(const std::string& Annex, int Depth,
                   const std::function<std::optional<std::string>(const std::string&)>& Fetch,
                   RegisterLayout* Layout, uint32_t* Next) {
    if (Depth > MaxIncludeDepth || Layout->Documents.count(Annex))
        return Depth > 0; // a loop or a too deep nesting ends here; only target.xml must exist
    std::optional<std::string> Text = Fetch(Annex);
    if (!Text)
        return Depth > 0;
    Layout->Documents[Annex] = *Text;
    size_t At = 0;
    while ((At = Text->find('<', At)) != std::string::npos) {
        size_t End = Text->find('>', At);
        if (End == std::string::npos)
            break;
        std::string Tag = Text->substr(At, End - At + 1);
        At = End + 1;
        if (Tag.rfind("<xi:include", 0) == 0) {
            if (std::optional<std::string> Href = Attribute(Tag, "href"))
                ParseDocument(*Href, Depth + 1, Fetch, Layout, Next);
        } else if (Tag.rfind("<reg", 0) == 0 && Tag.size() > 4 &&
                   std::isspace(static_cast<unsigned char>(Tag[4]))) {
            std::optional<std::string> Name = Attribute(Tag, "name");
            std::optional<uint32_t> Bits = Number(Attribute(Tag, "bitsize"));
            // No register of these cores is wider than a quad-word; wider ones are no registers.
            if (!Name || !Bits || *Bits == 0 || *Bits > 128 || Layout->Slots.size() >= MaxSlots)
                continue;
            if (std::optional<uint32_t> Regnum = Number(Attribute(Tag, "regnum")))
                *Next = *Regnum;
            Layout->Slots.push_back({*Name, (*Next)++, *Bits});
        }
    }
    return true;
}

void PutWord(uint32_t Value, std::string* Out) {
    char Text[12];
    std::snprintf(Text, sizeof Text, "%02x%02x%02x%02x", Value & 0xFF, (Value >> 8) & 0xFF,
                  (Value >> 16) & 0xFF, Value >> 24);
    *Out += Text;
}

std::optional<uint32_t> Lookup(const RegisterValues& Values, const std::string& Name) {
    auto Found = Values.find(Name);
    if (Found == Values.end())
        return std::nullopt;
    return Found->second;
}

} // namespace

RegisterLayout BuiltInLayout(const std::string& Core) {
    RegisterLayout Layout;
    std::string Xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target "
                      "version=\"1.0\">\n<architecture>arm</architecture>\n";
    bool M = Core.find("Cortex-M") != std::string::npos;
    bool A = Core.find("Cortex-A") != std::string::npos;
    bool Arm = Core.find("ARM7") != std::string::npos || Core.find("ARM8") != std::string::npos ||
               Core.find("ARM9") != std::string::npos || Core.find("ARM10") != std::string::npos;
    if (M)
        AddFeature({"org.gnu.gdb.arm.m-profile", MProfile, std::size(MProfile)}, &Layout, &Xml);
    else if (A || Arm)
        AddFeature({"org.gnu.gdb.arm.core", ArmCore, std::size(ArmCore)}, &Layout, &Xml);
    else
        return {};
    if (Core.find("Cortex-M4") != std::string::npos || A)
        AddVfp(&Layout, &Xml);
    Xml += "</target>\n";
    Layout.Documents["target.xml"] = Xml;
    return Layout;
}

std::optional<RegisterLayout>
ParseTargetDescription(const std::function<std::optional<std::string>(const std::string&)>& Fetch) {
    RegisterLayout Layout;
    uint32_t Next = 0;
    if (!ParseDocument("target.xml", 0, Fetch, &Layout, &Next) || !Layout.Documents.count("target.xml"))
        return std::nullopt;
    std::stable_sort(Layout.Slots.begin(), Layout.Slots.end(),
                     [](const RegisterSlot& A, const RegisterSlot& B) { return A.Number < B.Number; });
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

std::string EncodeRegister(const RegisterSlot& Slot, const RegisterValues& Values) {
    std::string Out;
    const std::string Name = Upper(Slot.Name);
    if (Slot.Bits == 32) {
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
    } else if (Slot.Bits == 64 && Name.size() >= 2 && Name[0] == 'D') {
        std::optional<uint32_t> D = Number(Name.substr(1));
        if (D && *D < 16) {
            std::optional<uint32_t> Low = Lookup(Values, "S" + std::to_string(*D * 2));
            std::optional<uint32_t> High = Lookup(Values, "S" + std::to_string(*D * 2 + 1));
            if (Low && High) {
                PutWord(*Low, &Out);
                PutWord(*High, &Out);
                return Out;
            }
        }
    }
    return std::string((Slot.Bits + 7) / 8 * 2, 'x');
}

std::string EncodeAllRegisters(const RegisterLayout& Layout, const RegisterValues& Values) {
    std::string Out;
    for (const RegisterSlot& Slot : Layout.Slots)
        Out += EncodeRegister(Slot, Values);
    return Out;
}

const RegisterSlot* FindSlot(const RegisterLayout& Layout, uint32_t Number) {
    for (const RegisterSlot& Slot : Layout.Slots)
        if (Slot.Number == Number)
            return &Slot;
    return nullptr;
}

} // namespace taskview
