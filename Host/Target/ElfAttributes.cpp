// The core a program was built for, from its ARM build attributes (.ARM.attributes).
#include "Host/Target/ElfTarget.h"

#include "Host/Target/ByteCursor.h"

#include "Src/Registers/Registers.h"

#include <cctype>
#include <cstring>

namespace refhost {

namespace {

// Attribute tags of the "aeabi" vendor subsection that decide the core, and the two string tags
// that must be skipped correctly on the way.
enum : uint32_t {
    TagFile = 1,
    TagCpuRawName = 4,
    TagCpuName = 5,
    TagCpuArch = 6,
    TagCpuArchProfile = 7,
    TagCompatibility = 32,
    TagAlsoCompatibleWith = 65,
    TagConformance = 67,
};

// A ULEB128 attribute tag or value; larger values than 32 bits stand as the largest.
uint32_t Uleb32(Cursor* C) {
    uint64_t V = C->Uleb();
    return V > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(V);
}

struct CpuAttributes {
    std::string Name;
    uint32_t Arch = 0, Profile = 0;
    bool HasArch = false;
};

// Tags up to 32 have fixed kinds; above, odd tags carry a string and even ones a number.
bool IsTextTag(uint32_t Tag) {
    if (Tag == TagCpuRawName || Tag == TagCpuName || Tag == TagAlsoCompatibleWith || Tag == TagConformance)
        return true;
    return Tag > TagCompatibility && (Tag & 1) != 0;
}

bool ReadFileAttributes(Cursor C, CpuAttributes* Out) {
    while (C.Left() > 0) {
        uint32_t Tag = Uleb32(&C);
        std::string_view Text;
        uint32_t Value = 0;
        if (Tag == TagCompatibility) {
            Value = Uleb32(&C);
            Text = C.Cstr();
        } else if (IsTextTag(Tag)) {
            Text = C.Cstr();
        } else {
            Value = Uleb32(&C);
        }
        if (!C.Ok())
            return false;
        if (Tag == TagCpuName)
            Out->Name = Text;
        else if (Tag == TagCpuArch)
            Out->Arch = Value, Out->HasArch = true;
        else if (Tag == TagCpuArchProfile)
            Out->Profile = Value;
    }
    return true;
}

// Walks the vendor sections; only the file-wide attributes of "aeabi" matter.
CpuAttributes ReadCpuAttributes(const uint8_t* Bytes, size_t Size) {
    CpuAttributes Cpu;
    if (Bytes == nullptr || Size < 1 || Bytes[0] != 'A')
        return Cpu;
    const std::span<const uint8_t> All(Bytes, Size);
    Cursor C(All, 1);
    while (C.Left() >= 4) {
        const uint64_t SectionStart = C.Position();
        uint32_t Length = C.U32();
        if (Length < 4 || Length > Size - SectionStart)
            break;
        const uint64_t SectionEnd = SectionStart + Length;
        Cursor Section(All.first(SectionEnd), C.Position());
        C = Cursor(All, SectionEnd);
        std::string_view Vendor = Section.Cstr();
        if (!Section.Ok() || Vendor != "aeabi")
            continue;
        while (Section.Left() >= 5) {
            const uint64_t SubStart = Section.Position();
            uint32_t SubTag = Uleb32(&Section), SubLength = Section.U32();
            if (!Section.Ok() || SubLength < Section.Position() - SubStart ||
                SubLength > SectionEnd - SubStart)
                break;
            Cursor Sub(All.first(SubStart + SubLength), Section.Position());
            Section = Cursor(All.first(SectionEnd), SubStart + SubLength);
            if (SubTag == TagFile)
                ReadFileAttributes(Sub, &Cpu);
        }
    }
    return Cpu;
}

// "cortex-m4" -> "Cortex-M4", "arm926ej-s" -> "ARM926EJ-S": the spelling debuggers use.
std::string DebuggerCoreName(const std::string& CpuName) {
    std::string Lower;
    for (char Ch : CpuName)
        Lower += char(std::tolower(static_cast<unsigned char>(Ch)));
    std::string Rest;
    std::string Prefix;
    if (Lower.rfind("cortex-", 0) == 0) {
        Prefix = "Cortex-";
        Rest = CpuName.substr(7);
    } else if (Lower.rfind("arm", 0) == 0) {
        Prefix = "ARM";
        Rest = CpuName.substr(3);
    } else {
        return "";
    }
    for (char& Ch : Rest)
        Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
    return Prefix + Rest;
}

// The core that the plug-in's table takes for an architecture, or empty.
std::string CoreFromArch(uint32_t Arch, uint32_t Profile) {
    const CoreRow* Row = CoreRowOfElfArch(Arch, Profile);
    return Row != nullptr ? Row->Text : "";
}

} // namespace

bool IsKnownCore(const std::string& Core) {
    const CoreRow* Row = FindCoreRow(Core.c_str());
    return Row != nullptr && Row->FirstLayout != nullptr;
}

std::string CoreFromArmAttributes(const uint8_t* Bytes, size_t Size) {
    CpuAttributes Cpu = ReadCpuAttributes(Bytes, Size);
    // Tag_CPU_name holds a core ("cortex-m4") or, for -march builds, an architecture ("7-M"). A
    // named core is taken as it is, known or not, rather than guessed from its architecture.
    std::string Named = DebuggerCoreName(Cpu.Name);
    if (!Named.empty())
        return Named;
    if (Cpu.HasArch)
        return CoreFromArch(Cpu.Arch, Cpu.Profile);
    return "";
}

} // namespace refhost
