// The core a program was built for, from its ARM build attributes (.ARM.attributes).
#include "Host/Target/ElfTarget.h"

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

// A bounded reader over the section bytes; every read past the end fails instead of reading on.
struct Cursor {
    const uint8_t* At;
    const uint8_t* End;

    bool Uleb(uint32_t* Out) {
        uint64_t V = 0;
        for (int Shift = 0; At < End && Shift < 64; Shift += 7) {
            uint8_t B = *At++;
            V |= uint64_t(B & 0x7F) << Shift;
            if ((B & 0x80) == 0) {
                *Out = V > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(V);
                return true;
            }
        }
        return false;
    }
    bool Word(uint32_t* Out) {
        if (End - At < 4)
            return false;
        *Out = uint32_t(At[0]) | uint32_t(At[1]) << 8 | uint32_t(At[2]) << 16 | uint32_t(At[3]) << 24;
        At += 4;
        return true;
    }
    bool Text(std::string* Out) {
        const void* Zero = std::memchr(At, 0, size_t(End - At));
        if (Zero == nullptr)
            return false;
        Out->assign(reinterpret_cast<const char*>(At), static_cast<const uint8_t*>(Zero) - At);
        At = static_cast<const uint8_t*>(Zero) + 1;
        return true;
    }
};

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
    while (C.At < C.End) {
        uint32_t Tag = 0;
        if (!C.Uleb(&Tag))
            return false;
        std::string Text;
        uint32_t Value = 0;
        if (Tag == TagCompatibility) {
            if (!C.Uleb(&Value) || !C.Text(&Text))
                return false;
        } else if (IsTextTag(Tag)) {
            if (!C.Text(&Text))
                return false;
        } else if (!C.Uleb(&Value)) {
            return false;
        }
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
    Cursor C{Bytes + 1, Bytes + Size};
    while (C.End - C.At >= 4) {
        const uint8_t* SectionStart = C.At;
        uint32_t Length = 0;
        C.Word(&Length);
        if (Length < 4 || Length > size_t(C.End - SectionStart))
            break;
        Cursor Section{C.At, SectionStart + Length};
        C.At = SectionStart + Length;
        std::string Vendor;
        if (!Section.Text(&Vendor) || Vendor != "aeabi")
            continue;
        while (Section.End - Section.At >= 5) {
            const uint8_t* SubStart = Section.At;
            uint32_t SubTag = 0, SubLength = 0;
            if (!Section.Uleb(&SubTag) || !Section.Word(&SubLength))
                break;
            if (SubLength < uint32_t(Section.At - SubStart) || SubLength > size_t(Section.End - SubStart))
                break;
            Cursor Sub{Section.At, SubStart + SubLength};
            Section.At = SubStart + SubLength;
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
