// The one table of the cores the plug-in knows, and the search of a core name in it.
#include "Registers/Registers.h"

namespace {

// Tag_CPU_arch values of the ARM build attributes.
enum : uint32_t {
    ArchV4 = 1,
    ArchV4T = 2,
    ArchV5T = 3,
    ArchV5TE = 4,
    ArchV5TEJ = 5,
    ArchV7 = 10,
    ArchV6M = 11,
    ArchV6SM = 12,
    ArchV7EM = 13,
    ArchV8MBaseline = 16,
    ArchV8MMainline = 17,
    ArchV81MMainline = 21,
};

constexpr uint32_t Arch(uint32_t Value) {
    return 1u << Value;
}

} // namespace

// One core of an architecture stands for all of it in the build attributes: the cores of one
// architecture save the same context (every ARMv7-A core the plug-in knows, every ARMv8-M
// mainline core, ...). A row without a first layout ("Cortex-A" for the other Cortex-A cores)
// gives GDB a description but no saved register.
// clang-format off
constexpr CoreRow CoreRows[] = {
    {"Cortex-M0", FrameCortexM, RefineV6mExcReturn, DescribedAsMProfile, false, false, "XPSR",
     Arch(ArchV6M) | Arch(ArchV6SM), 0},
    {"Cortex-M1", FrameCortexM, RefineV6mExcReturn, DescribedAsMProfile, false, false, "XPSR", 0, 0},
    {"Cortex-M23", FrameV8m, RefineV8mNoFpu, DescribedAsMProfile, false, true, "XPSR", Arch(ArchV8MBaseline), 0},
    {"Cortex-M33", FrameV8m, RefineV8m, DescribedAsMProfileFpu, true, true, "XPSR", Arch(ArchV8MMainline), 0},
    {"Cortex-M35P", FrameV8m, RefineV8m, DescribedAsMProfileFpu, true, true, "XPSR", 0, 0},
    {"Cortex-M52", FrameV8m, RefineV8m, DescribedAsMProfileFpu, true, true, "XPSR", 0, 0},
    {"Cortex-M55", FrameV8m, RefineV8m, DescribedAsMProfileFpu, true, true, "XPSR", Arch(ArchV81MMainline), 0},
    {"Cortex-M85", FrameV8m, RefineV8m, DescribedAsMProfileFpu, true, true, "XPSR", 0, 0},
    {"Cortex-M3", FrameCortexM, RefineV7mContextSave, DescribedAsMProfile, false, false, "XPSR", Arch(ArchV7), 'M'},
    {"Cortex-M4", FrameCortexM4, RefineV7mFpu, DescribedAsMProfileFpu, true, false, "XPSR", Arch(ArchV7EM), 0},
    {"Cortex-M7", FrameCortexM4, RefineV7mFpu, DescribedAsMProfileFpu, true, false, "XPSR", 0, 0},
    {"Cortex-A5", FrameCortexA, RefineCortexAPort, DescribedAsAProfile, true, false, "XPSR", 0, 0},
    {"Cortex-A7", FrameCortexA, RefineCortexAPort, DescribedAsAProfile, true, false, "XPSR", 0, 0},
    {"Cortex-A8", FrameCortexA, RefineCortexAPort, DescribedAsAProfile, true, false, "XPSR", 0, 0},
    {"Cortex-A9", FrameCortexA, RefineCortexAPort, DescribedAsAProfile, true, false, "XPSR", Arch(ArchV7), 'A'},
    {"Cortex-A", nullptr, RefineNothing, DescribedAsAProfile, false, false, "XPSR", 0, 0},
    {"ARM7", FrameArm7Port, RefineNothing, DescribedAsArm, false, false, "CPSR", Arch(ArchV4) | Arch(ArchV4T), 0},
    {"ARM8", FrameArm7Port, RefineNothing, DescribedAsArm, false, false, "CPSR", 0, 0},
    {"ARM9", FrameArm7Port, RefineNothing, DescribedAsArm, false, false, "CPSR",
     Arch(ArchV5T) | Arch(ArchV5TE) | Arch(ArchV5TEJ), 0},
    {"ARM10", FrameArm7Port, RefineNothing, DescribedAsArm, false, false, "CPSR", 0, 0},
};
// clang-format on
constexpr int CoreRowCount = sizeof(CoreRows) / sizeof(CoreRows[0]);

namespace {

// The rows by the text each begins with, so that a core name is scanned once: a row's text can
// only start where its group's text does.
struct CoreGroup {
    const char* Text;
    int Length;
    int FirstRow, EndRow;
};
constexpr CoreGroup CoreGroups[] = {{"Cortex-", 7, 0, 16}, {"ARM", 3, 16, CoreRowCount}};

constexpr bool StartsWith(const char* Text, const char* Start) {
    for (; *Start != '\0'; ++Text, ++Start)
        if (*Text != *Start)
            return false;
    return true;
}

constexpr bool Contains(const char* Text, const char* Part) {
    for (; *Text != '\0'; ++Text)
        if (StartsWith(Text, Part))
            return true;
    return false;
}

constexpr bool GroupsCoverTheRows() {
    int Next = 0;
    for (const CoreGroup& Group : CoreGroups) {
        if (Group.FirstRow != Next)
            return false;
        for (int i = Group.FirstRow; i < Group.EndRow; ++i)
            if (!StartsWith(CoreRows[i].Text, Group.Text))
                return false;
        Next = Group.EndRow;
    }
    return Next == CoreRowCount;
}
static_assert(GroupsCoverTheRows(), "every row lies in the group its text begins with");

// Each text comes before every later text it contains, or the later one could never be found.
constexpr bool LongerTextsFirst() {
    for (int i = 0; i < CoreRowCount; ++i)
        for (int j = i + 1; j < CoreRowCount; ++j)
            if (Contains(CoreRows[j].Text, CoreRows[i].Text))
                return false;
    return true;
}
static_assert(LongerTextsFirst(), "a core text comes before every text it contains");

} // namespace

const CoreRow* FindCoreRow(const char* CoreName) {
    if (CoreName == nullptr)
        return nullptr;
    int Best = CoreRowCount;
    for (const char* p = CoreName; *p != '\0'; ++p)
        for (const CoreGroup& Group : CoreGroups) {
            if (*p != Group.Text[0] || !StartsWith(p, Group.Text))
                continue;
            const char* Rest = p + Group.Length;
            for (int i = Group.FirstRow; i < Group.EndRow && i < Best; ++i)
                if (StartsWith(Rest, CoreRows[i].Text + Group.Length)) {
                    Best = i;
                    break;
                }
        }
    return Best < CoreRowCount ? &CoreRows[Best] : nullptr;
}

const CoreRow* CoreRowOfElfArch(uint32_t Value, uint32_t Profile) {
    if (Value >= 32)
        return nullptr;
    for (const CoreRow& Row : CoreRows)
        if ((Row.ElfArchs & Arch(Value)) != 0 && (Row.ElfProfile == 0 || (uint32_t)Row.ElfProfile == Profile))
            return &Row;
    return nullptr;
}
