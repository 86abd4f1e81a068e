// The saved-context layouts of the supported cores, the choice among them and the reading of one
// task's saved context into a frame buffer.
#include "Registers/Registers.h"

#include "HostLink/HostLink.h"
#include "HostLink/TargetRead.h"

#include <string.h>

// Entry tables, highest address first; the rows below run from the top of the context down.
// Each list is written once and gives both the names and their packed lookup keys.
// clang-format off

// ARM_CM0 before V11.2 and ARM_CM3: R4-R11 pushed by the port below the core's frame.
#define FR_FRAME_CORTEX_M(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4")

// ARM_CM3 from V4.0.1 to V5.0.0: the task's critical nesting count (uxCriticalNesting) below
// R4-R11, in the word the port's PendSV handler keeps for it.
#define FR_FRAME_CORTEX_M3_NESTING(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") \
    X("uxCriticalNesting")

// ARM_CM4F without a floating-point context: EXC_RETURN saved between R4-R11 and the core's frame.
#define FR_FRAME_CORTEX_M4(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("EXC_RETURN") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4")

// ARM7 to ARM10 (ARM7_LPC2000 and the other ARM7 ports): ulCriticalNesting, the task's CPSR as
// the SPSR holds it, R0-R12, the task's R13 and R14, and the return address plus 4 (the IRQ entry
// leaves PC + 4 in LR and the yield handler adds 4 to the SWI's; restore is SUBS PC, LR, #4).
#define FR_FRAME_ARM7_PORT(X) \
    X("PC") X("LR") X("R13") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0") \
    X("CPSR") \
    X("ulCriticalNesting")

// Cortex-A: R0-R12, LR, PC and the status word, under three words that hold no register.
#define FR_FRAME_CORTEX_A(X) \
    X("NUL") X("NUL") X("NUL") \
    X("XPSR") X("PC") X("LR") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0")

// ARM_CM4F with a floating-point context: the core's extended frame (R0-R3, R12, LR, PC, xPSR,
// S0-S15, FPSCR, a reserved word) above the port's R4-R11, EXC_RETURN and S16-S31.
#define FR_FRAME_CORTEX_M4_FPU(X) \
    X("RESERVED") X("FPSCR") \
    X("S15") X("S14") X("S13") X("S12") X("S11") X("S10") X("S9") X("S8") \
    X("S7") X("S6") X("S5") X("S4") X("S3") X("S2") X("S1") X("S0") \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("S31") X("S30") X("S29") X("S28") X("S27") X("S26") X("S25") X("S24") \
    X("S23") X("S22") X("S21") X("S20") X("S19") X("S18") X("S17") X("S16") \
    X("EXC_RETURN") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4")

// ARM_CM0 from V11.2 on: EXC_RETURN at the top of stack, then R4-R7, R8-R11 and the core's frame.
#define FR_FRAME_CORTEX_M0_EXC_RETURN(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") \
    X("EXC_RETURN")

// ARM_CA9 (and the other ARMv7-A ports), a task without a floating-point context: the port's
// ulPortTaskHasFPUContext and ulCriticalNesting below R0-R12, LR, and the return PC and SPSR
// that SRS stacked.
#define FR_FRAME_CORTEX_A_PORT(X) \
    X("XPSR") X("PC") X("LR") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0") \
    X("ulCriticalNesting") \
    X("ulPortTaskHasFPUContext")

// The same with a floating-point context: D16-D31 (VSTMDB of D16-D31), D0-D15 (as S0-S31) and
// FPSCR between the two port words. The high half of D16-D31 has no name that answers a request.
#define FR_D_HIGH_LOW(X, Low) X("portFPU_D_HIGH") X(Low)
#define FR_FRAME_CORTEX_A_PORT_FPU(X) \
    X("XPSR") X("PC") X("LR") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0") \
    X("ulCriticalNesting") \
    X("FPSCR") \
    X("S31") X("S30") X("S29") X("S28") X("S27") X("S26") X("S25") X("S24") \
    X("S23") X("S22") X("S21") X("S20") X("S19") X("S18") X("S17") X("S16") \
    X("S15") X("S14") X("S13") X("S12") X("S11") X("S10") X("S9") X("S8") \
    X("S7") X("S6") X("S5") X("S4") X("S3") X("S2") X("S1") X("S0") \
    FR_D_HIGH_LOW(X, "D31") FR_D_HIGH_LOW(X, "D30") FR_D_HIGH_LOW(X, "D29") FR_D_HIGH_LOW(X, "D28") \
    FR_D_HIGH_LOW(X, "D27") FR_D_HIGH_LOW(X, "D26") FR_D_HIGH_LOW(X, "D25") FR_D_HIGH_LOW(X, "D24") \
    FR_D_HIGH_LOW(X, "D23") FR_D_HIGH_LOW(X, "D22") FR_D_HIGH_LOW(X, "D21") FR_D_HIGH_LOW(X, "D20") \
    FR_D_HIGH_LOW(X, "D19") FR_D_HIGH_LOW(X, "D18") FR_D_HIGH_LOW(X, "D17") FR_D_HIGH_LOW(X, "D16") \
    X("ulPortTaskHasFPUContext")

// ARMv8-M (the ARM_CM23, CM33, CM35P, CM55, CM85 ports, with or without TrustZone): PSPLIM and
// EXC_RETURN below R4-R11 and the core's frame.
#define FR_FRAME_V8M(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") \
    X("EXC_RETURN") X("PSPLIM")

// The same with a floating-point context: S16-S31 between R4-R11 and the core's extended frame
// (its last word is reserved, VPR on a core with MVE).
#define FR_FRAME_V8M_FPU(X) \
    X("RESERVED") X("FPSCR") \
    X("S15") X("S14") X("S13") X("S12") X("S11") X("S10") X("S9") X("S8") \
    X("S7") X("S6") X("S5") X("S4") X("S3") X("S2") X("S1") X("S0") \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("S31") X("S30") X("S29") X("S28") X("S27") X("S26") X("S25") X("S24") \
    X("S23") X("S22") X("S21") X("S20") X("S19") X("S18") X("S17") X("S16") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") \
    X("EXC_RETURN") X("PSPLIM")

// A TrustZone task stopped in secure code: its registers are on the secure stack, and this stack
// holds only xSecureContext (below the layout), PSPLIM and EXC_RETURN.
#define FR_FRAME_V8M_SECURE(X) X("EXC_RETURN") X("PSPLIM")

// clang-format on

namespace {

// The key of an entry name; names longer than a key holds have none and are compared as texts.
constexpr RegKey EntryKey(const char* Text) {
    int Packed = 0;
    RegKey Key = PackRegName(Text, RegKeyChars, false, &Packed);
    return Text[Packed] == '\0' ? Key : RegKey{0, 0};
}

} // namespace

#define FR_NAME(Text) Text,
#define FR_KEY(Text) EntryKey(Text),

const char* const FrameCortexM[FrameCortexMEntries] = {FR_FRAME_CORTEX_M(FR_NAME)};
const char* const FrameCortexM4[FrameCortexM4Entries] = {FR_FRAME_CORTEX_M4(FR_NAME)};
const char* const FrameArm7Port[FrameArm7PortEntries] = {FR_FRAME_ARM7_PORT(FR_NAME)};
const char* const FrameCortexA[FrameCortexAEntries] = {FR_FRAME_CORTEX_A(FR_NAME)};
const char* const FrameCortexM4Fpu[FrameCortexM4FpuEntries] = {FR_FRAME_CORTEX_M4_FPU(FR_NAME)};
const char* const FrameCortexM0ExcReturn[FrameCortexM0ExcReturnEntries] = {
    FR_FRAME_CORTEX_M0_EXC_RETURN(FR_NAME)};
const char* const FrameCortexAPort[FrameCortexAPortEntries] = {FR_FRAME_CORTEX_A_PORT(FR_NAME)};
const char* const FrameCortexAPortFpu[FrameCortexAPortFpuEntries] = {FR_FRAME_CORTEX_A_PORT_FPU(FR_NAME)};
const char* const FrameV8m[FrameV8mEntries] = {FR_FRAME_V8M(FR_NAME)};
const char* const FrameV8mFpu[FrameV8mFpuEntries] = {FR_FRAME_V8M_FPU(FR_NAME)};
const char* const FrameV8mSecure[FrameV8mSecureEntries] = {FR_FRAME_V8M_SECURE(FR_NAME)};
const char* const FrameCortexM3Nesting[FrameCortexM3NestingEntries] = {FR_FRAME_CORTEX_M3_NESTING(FR_NAME)};

namespace {

constexpr RegKey FrameCortexMKeys[FrameCortexMEntries] = {FR_FRAME_CORTEX_M(FR_KEY)};
constexpr RegKey FrameCortexM4Keys[FrameCortexM4Entries] = {FR_FRAME_CORTEX_M4(FR_KEY)};
constexpr RegKey FrameArm7PortKeys[FrameArm7PortEntries] = {FR_FRAME_ARM7_PORT(FR_KEY)};
constexpr RegKey FrameCortexAKeys[FrameCortexAEntries] = {FR_FRAME_CORTEX_A(FR_KEY)};
constexpr RegKey FrameCortexM4FpuKeys[FrameCortexM4FpuEntries] = {FR_FRAME_CORTEX_M4_FPU(FR_KEY)};
constexpr RegKey FrameCortexM0ExcReturnKeys[FrameCortexM0ExcReturnEntries] = {
    FR_FRAME_CORTEX_M0_EXC_RETURN(FR_KEY)};
constexpr RegKey FrameCortexAPortKeys[FrameCortexAPortEntries] = {FR_FRAME_CORTEX_A_PORT(FR_KEY)};
constexpr RegKey FrameCortexAPortFpuKeys[FrameCortexAPortFpuEntries] = {FR_FRAME_CORTEX_A_PORT_FPU(FR_KEY)};
constexpr RegKey FrameV8mKeys[FrameV8mEntries] = {FR_FRAME_V8M(FR_KEY)};
constexpr RegKey FrameV8mFpuKeys[FrameV8mFpuEntries] = {FR_FRAME_V8M_FPU(FR_KEY)};
constexpr RegKey FrameV8mSecureKeys[FrameV8mSecureEntries] = {FR_FRAME_V8M_SECURE(FR_KEY)};
constexpr RegKey FrameCortexM3NestingKeys[FrameCortexM3NestingEntries] = {FR_FRAME_CORTEX_M3_NESTING(FR_KEY)};

#undef FR_NAME
#undef FR_KEY

constexpr RegKey KeyOf(const char* Text) {
    return PackRegName(Text, RegKeyChars, false);
}

constexpr RegKey SpKey = KeyOf("SP");
constexpr RegKey PcKey = KeyOf("PC");
constexpr RegKey XpsrKey = KeyOf("XPSR");
constexpr RegKey CpsrKey = KeyOf("CPSR");
constexpr RegKey NoKey = {0, 0};

// Rules of a layout beyond its entries.
enum FrameRule : uint8_t {
    // Cortex-M: xPSR bit 9 set means the core pushed an alignment word above its frame.
    RuleAlignWord = 1,
    // ARM7 to ARM10: the "PC" entry holds the return address plus 4.
    RuleSavedPcPlus4 = 2,
};

} // namespace

// An entry table with its length and keys, its rules, and one name it answers for another
// entry's (the status word, which debuggers ask for as CPSR or XPSR).
struct FrameTable {
    const char* const* RegNames;
    uint16_t NumEntries;
    const RegKey* Keys;
    uint8_t Rules;
    RegKey AliasName;
    RegKey AliasOf;
};

namespace {

enum FrameTableId : uint8_t {
    TableCortexM,
    TableCortexM4,
    TableArm7Port,
    TableCortexA,
    TableCortexM4Fpu,
    TableCortexM0ExcReturn,
    TableCortexAPort,
    TableCortexAPortFpu,
    TableV8m,
    TableV8mFpu,
    TableV8mSecure,
    TableCortexM3Nesting,
};

// In FrameTableId order.
const FrameTable FrameTables[] = {
    {FrameCortexM, FrameCortexMEntries, FrameCortexMKeys, RuleAlignWord, NoKey, NoKey},
    {FrameCortexM4, FrameCortexM4Entries, FrameCortexM4Keys, RuleAlignWord, NoKey, NoKey},
    {FrameArm7Port, FrameArm7PortEntries, FrameArm7PortKeys, RuleSavedPcPlus4, XpsrKey, CpsrKey},
    {FrameCortexA, FrameCortexAEntries, FrameCortexAKeys, 0, NoKey, NoKey},
    {FrameCortexM4Fpu, FrameCortexM4FpuEntries, FrameCortexM4FpuKeys, RuleAlignWord, NoKey, NoKey},
    {FrameCortexM0ExcReturn, FrameCortexM0ExcReturnEntries, FrameCortexM0ExcReturnKeys, RuleAlignWord, NoKey,
     NoKey},
    {FrameCortexAPort, FrameCortexAPortEntries, FrameCortexAPortKeys, 0, CpsrKey, XpsrKey},
    {FrameCortexAPortFpu, FrameCortexAPortFpuEntries, FrameCortexAPortFpuKeys, 0, CpsrKey, XpsrKey},
    {FrameV8m, FrameV8mEntries, FrameV8mKeys, RuleAlignWord, NoKey, NoKey},
    {FrameV8mFpu, FrameV8mFpuEntries, FrameV8mFpuKeys, RuleAlignWord, NoKey, NoKey},
    {FrameV8mSecure, FrameV8mSecureEntries, FrameV8mSecureKeys, 0, NoKey, NoKey},
    {FrameCortexM3Nesting, FrameCortexM3NestingEntries, FrameCortexM3NestingKeys, RuleAlignWord, NoKey,
     NoKey},
};

// The record's table: the one it carries when that is still the table of its names, else the
// plug-in's table of those names (a record filled by hand carries none); null for names that
// are none of the plug-in's tables, whose length nothing vouches for.
const FrameTable* TableOf(const FrameLayout* Frame) {
    if (Frame->Table != nullptr && Frame->Table->RegNames == Frame->RegNames)
        return Frame->Table;
    if (Frame->RegNames == nullptr)
        return nullptr;
    for (const FrameTable& Table : FrameTables)
        if (Table.RegNames == Frame->RegNames)
            return &Table;
    return nullptr;
}

// The table of these entry names, or -1 (for null names, or names that are none of the tables).
int TableIdOf(const char* const* RegNames) {
    for (int i = 0; RegNames != nullptr && i < (int)(sizeof(FrameTables) / sizeof(FrameTables[0])); ++i)
        if (FrameTables[i].RegNames == RegNames)
            return i;
    return -1;
}

void UseTable(FrameLayout* Frame, FrameTableId Id) {
    Frame->Table = &FrameTables[Id];
    Frame->RegNames = FrameTables[Id].RegNames;
    Frame->NumEntries = FrameTables[Id].NumEntries;
}

// The offset of the entry with this key, or -1. A record whose count exceeds its table is
// searched within the table only.
int KeyOffset(const FrameLayout* Frame, const FrameTable* Table, RegKey Key) {
    if (Frame->NumEntries < 1 || SameKey(Key, NoKey))
        return -1;
    if (SameKey(Key, Table->AliasName))
        Key = Table->AliasOf;
    int NumEntries = Frame->NumEntries;
    int Length = NumEntries < Table->NumEntries ? NumEntries : Table->NumEntries;
    for (int i = 0; i < Length; ++i)
        if (SameKey(Table->Keys[i], Key))
            return 4 * (NumEntries - 1 - i);
    return -1;
}

bool SameName(const char* A, const char* B) {
    while (*A != '\0' && *A == *B) {
        ++A;
        ++B;
    }
    return *A == *B;
}

} // namespace

int FindRegOffset(const FrameLayout* Frame, const char* Name) {
    if (Frame == nullptr || Name == nullptr || Frame->NumEntries < 1)
        return -1;
    const FrameTable* Table = TableOf(Frame);
    if (Table == nullptr)
        return -1;
    int Packed = 0;
    RegKey Key = PackRegName(Name, RegKeyChars, false, &Packed);
    if (Name[Packed] == '\0')
        return KeyOffset(Frame, Table, Key);
    // Longer than a key holds: only entries without a key can be equal.
    int NumEntries = Frame->NumEntries;
    int Length = NumEntries < Table->NumEntries ? NumEntries : Table->NumEntries;
    for (int i = 0; i < Length; ++i)
        if (SameKey(Table->Keys[i], NoKey) && SameName(Table->RegNames[i], Name))
            return 4 * (NumEntries - 1 - i);
    return -1;
}

namespace {

// Where the floating-point decision finds the saved EXC_RETURN of a Cortex-M4/M7 task, and
// where the core's extended frame continues above the 17 words read first.
constexpr int M4ExcReturnOffset = 32;
constexpr int M4FpuExtensionOffset = 68;
constexpr int M4FpuExtensionBytes = 136;

// The ARMv6-M 17-word context: EXC_RETURN at its start, the stacked xPSR in its 17th word.
constexpr int M0ExcReturnOffset = 0;
constexpr int M0XpsrOffset = 64;
constexpr uint32_t ThumbBit = 1u << 24;
// Set in the stacked xPSR when the core pushed a padding word to align the stack to 8 bytes.
constexpr uint32_t StackAlignBit = 1u << 9;

// The ARMv7-A port contexts: the flag word at the top of stack, and where the stacked SPSR lies
// without and with a floating-point context.
constexpr int CortexAFpuFlagOffset = 0;
constexpr int CortexASpsrOffset = 4 * (FrameCortexAPortEntries - 1);
constexpr int CortexAFpuSpsrOffset = 4 * (FrameCortexAPortFpuEntries - 1);

// ARMv8-M EXC_RETURN bits: 4 clear, the core stacked floating-point state; 6 set, the registers
// went to the secure stack.
constexpr uint32_t ExcReturnNoFpBit = 1u << 4;
constexpr uint32_t ExcReturnSecureStackBit = 1u << 6;

uint32_t LoadWord(const uint8_t* Buffer, int Offset) {
    return LittleEndianWord(Buffer + Offset);
}

// An ARMv6-M exception return to thread mode (main or process stack).
bool IsV6mThreadExcReturn(uint32_t Word) {
    return Word == 0xFFFFFFF9u || Word == 0xFFFFFFFDu;
}

// A status word of a task's own mode: System (the ARMv7-A ports run tasks there) or User.
bool IsTaskModeSpsr(uint32_t Word) {
    uint32_t Mode = Word & 0x1Fu;
    return Mode == 0x1Fu || Mode == 0x10u;
}

// An ARMv7-M EXC_RETURN (bits 31-8 all ones, bit 1 clear) whose bit 4 is clear: the core stacked
// the extended frame with floating-point state.
bool MarksFpuContext(uint32_t Word) {
    return (Word & 0xFFFFFF00u) == 0xFFFFFF00u && (Word & 0x2u) == 0 && (Word & 0x10u) == 0;
}

// An ARMv8-M EXC_RETURN: its top 25 bits are all ones, which no stack limit, register pattern
// or secure context handle of a task has in practice.
bool IsV8mExcReturn(uint32_t Word) {
    return (Word & 0xFFFFFF80u) == 0xFFFFFF80u;
}

// Reads Count more bytes at Offset of the context into the buffer (zeroed before) and counts
// what was delivered as valid; a failed or overlong answer delivers nothing.
void ReadExtension(FrameLayout* Frame, uint8_t* Buffer, int Offset, int Count) {
    uint8_t* Extension = Buffer + Offset;
    memset(Extension, 0, (size_t)(FrameBufferSize - Offset));
    int32_t Delivered = HostReadMemory(Frame->StackAddr + (uint32_t)Offset, (uint32_t)Count, Extension);
    if (Delivered < 0 || Delivered > Count)
        Delivered = 0;
    if (Delivered < Count)
        memset(Extension + Delivered, 0, (size_t)(Count - Delivered));
    Frame->ValidBytes = (uint16_t)(Offset + Delivered);
}

} // namespace

int SelectFrameLayout(const char* CoreName, uint32_t TopOfStack, FrameLayout* Frame) {
    if (CoreName == nullptr || Frame == nullptr)
        return -1;
    const CoreRow* Row = FindCoreRow(CoreName);
    int Id = Row != nullptr ? TableIdOf(Row->FirstLayout) : -1;
    if (Id < 0)
        return -1;
    Frame->StackAddr = TopOfStack;
    UseTable(Frame, (FrameTableId)Id);
    Frame->ValidBytes = 0;
    Frame->Refinement = Row->Refinement;
    return 0;
}

int ReadFrame(FrameLayout* Frame, uint8_t* Buffer, int BufferSize) {
    if (Frame == nullptr || Buffer == nullptr || BufferSize < 0)
        return -1;
    memset(Buffer, 0, (size_t)BufferSize);
    Frame->ValidBytes = 0;
    int Wanted = 4 * (int)Frame->NumEntries;
    if (Wanted > BufferSize)
        Wanted = BufferSize;
    if (HostReadMemory(Frame->StackAddr, (uint32_t)Wanted, Buffer) != Wanted)
        return -1;
    Frame->ValidBytes = (uint16_t)(Wanted < 0xFFFF ? Wanted : 0xFFFF);
    return Wanted;
}

int RefineFrameLayout(FrameLayout* Frame, uint8_t* Buffer) {
    if (Frame == nullptr)
        return 0;
    switch (Frame->Refinement) {
    case RefineV6mExcReturn:
        return ApplyExcReturnFrame(Frame, Buffer);
    case RefineV7mFpu:
        return ApplyFpuFrame(Frame, Buffer);
    case RefineCortexAPort:
        return ApplyCortexAPortFrame(Frame, Buffer);
    case RefineV8m:
    case RefineV8mNoFpu:
        return ApplyV8mFrame(Frame, Buffer);
    default:
        return 0;
    }
}

int ApplyContextSaveFrame(FrameLayout* Frame) {
    if (Frame == nullptr || Frame->Refinement != RefineV7mContextSave || Frame->RegNames != FrameCortexM)
        return 0;
    if (ProgramContextSave() != SaveNestingBelowR4)
        return 0;
    UseTable(Frame, TableCortexM3Nesting);
    return 1;
}

int ApplyExcReturnFrame(FrameLayout* Frame, uint8_t* Buffer) {
    if (Frame == nullptr || Buffer == nullptr || Frame->Refinement != RefineV6mExcReturn)
        return 0;
    if (Frame->RegNames != FrameCortexM || Frame->ValidBytes < M0XpsrOffset)
        return 0;
    if (!IsV6mThreadExcReturn(LoadWord(Buffer, M0ExcReturnOffset)))
        return 0;
    // The word above the 16 read is the stacked xPSR of a 17-word context; of the older 16-word
    // one it is whatever lay above the frame. Only a word with the Thumb bit, which every
    // ARMv6-M xPSR carries, confirms the newer layout.
    uint8_t* Probe = Buffer + M0XpsrOffset;
    if (HostReadMemory(Frame->StackAddr + M0XpsrOffset, 4, Probe) != 4 ||
        (LoadWord(Buffer, M0XpsrOffset) & ThumbBit) == 0) {
        memset(Probe, 0, 4);
        return 0;
    }
    UseTable(Frame, TableCortexM0ExcReturn);
    Frame->ValidBytes = 4 * FrameCortexM0ExcReturnEntries;
    return 1;
}

int ApplyCortexAPortFrame(FrameLayout* Frame, uint8_t* Buffer) {
    if (Frame == nullptr || Buffer == nullptr || Frame->Refinement != RefineCortexAPort)
        return 0;
    if (Frame->RegNames != FrameCortexA || Frame->ValidBytes < 4 * FrameCortexAEntries)
        return 0;
    // A context laid out as FrameCortexA has the zero words of its top there; the port's contexts
    // have the task's SPSR, whose mode field is never 0.
    uint32_t HasFpuContext = LoadWord(Buffer, CortexAFpuFlagOffset);
    if (HasFpuContext == 0) {
        if (!IsTaskModeSpsr(LoadWord(Buffer, CortexASpsrOffset)))
            return 0;
        memset(Buffer + 4 * FrameCortexAPortEntries, 0, 4 * (FrameCortexAEntries - FrameCortexAPortEntries));
        UseTable(Frame, TableCortexAPort);
        Frame->ValidBytes = 4 * FrameCortexAPortEntries;
        return 1;
    }
    if (HasFpuContext != 1)
        return 0;
    constexpr int Read = 4 * FrameCortexAEntries;
    constexpr int Rest = 4 * FrameCortexAPortFpuEntries - Read;
    if (HostReadMemory(Frame->StackAddr + Read, Rest, Buffer + Read) != Rest ||
        !IsTaskModeSpsr(LoadWord(Buffer, CortexAFpuSpsrOffset))) {
        memset(Buffer + Read, 0, FrameBufferSize - Read);
        return 0;
    }
    UseTable(Frame, TableCortexAPortFpu);
    Frame->ValidBytes = 4 * FrameCortexAPortFpuEntries;
    return 1;
}

int ApplyFpuFrame(FrameLayout* Frame, uint8_t* Buffer) {
    if (Frame == nullptr || Buffer == nullptr || Frame->Refinement != RefineV7mFpu)
        return 0;
    // Only a context read as FrameCortexM4 has its EXC_RETURN at offset 32.
    if (Frame->RegNames != FrameCortexM4 || Frame->ValidBytes < M4FpuExtensionOffset)
        return 0;
    if (!MarksFpuContext(LoadWord(Buffer, M4ExcReturnOffset)))
        return 0;
    // The layout changes whatever the read gives; only the bytes delivered answer registers.
    UseTable(Frame, TableCortexM4Fpu);
    ReadExtension(Frame, Buffer, M4FpuExtensionOffset, M4FpuExtensionBytes);
    return 1;
}

namespace {

// Where an ARMv8-M context can hold its EXC_RETURN, tried in this order: the word after PSPLIM
// without TrustZone; after xSecureContext and PSPLIM with it; and the same above the four PAC
// key words. A port's own PSPLIM (a stack address or 0) and xSecureContext (an address in secure
// RAM, or 0) never look like an EXC_RETURN, so the first word that does tells the layout; a PAC
// key word that happens to (one in 2^25) would be taken for one.
struct V8mPlace {
    uint8_t ExcReturnWord;
    bool TrustZone;
};
constexpr V8mPlace V8mPlaces[] = {{1, false}, {2, true}, {5, false}, {6, true}};

} // namespace

int ApplyV8mFrame(FrameLayout* Frame, uint8_t* Buffer) {
    if (Frame == nullptr || Buffer == nullptr ||
        (Frame->Refinement != RefineV8m && Frame->Refinement != RefineV8mNoFpu))
        return 0;
    if (Frame->RegNames != FrameV8m || Frame->ValidBytes < 4 * FrameV8mEntries)
        return 0;
    const V8mPlace* Place = nullptr;
    for (const V8mPlace& Candidate : V8mPlaces)
        if (IsV8mExcReturn(LoadWord(Buffer, 4 * Candidate.ExcReturnWord))) {
            Place = &Candidate;
            break;
        }
    uint32_t ExcReturn = Place != nullptr ? LoadWord(Buffer, 4 * Place->ExcReturnWord) : 0;
    // No EXC_RETURN where a port saves one (the MPU ports keep the context in the TCB), or one
    // with floating-point state on a core without FPU: no word here is known to be a register.
    if (Place == nullptr || (Frame->Refinement == RefineV8mNoFpu && (ExcReturn & ExcReturnNoFpBit) == 0)) {
        memset(Buffer, 0, FrameBufferSize);
        Frame->RegNames = nullptr;
        Frame->Table = nullptr;
        Frame->NumEntries = 0;
        Frame->ValidBytes = 0;
        return 1;
    }
    // The layout starts at PSPLIM: the words below it move out of the buffer, whose bytes past
    // those read are zero already.
    int Below = 4 * (Place->ExcReturnWord - 1);
    int Kept = Frame->ValidBytes - Below;
    if (Below > 0) {
        memmove(Buffer, Buffer + Below, (size_t)Kept);
        memset(Buffer + Kept, 0, (size_t)Below);
        Frame->StackAddr += (uint32_t)Below;
    }
    if (Place->TrustZone && (ExcReturn & ExcReturnSecureStackBit) != 0)
        UseTable(Frame, TableV8mSecure);
    else if ((ExcReturn & ExcReturnNoFpBit) == 0)
        UseTable(Frame, TableV8mFpu);
    // else the integer layout stays.
    int Needed = 4 * Frame->NumEntries;
    if (Needed <= Kept) {
        memset(Buffer + Needed, 0, (size_t)(Kept - Needed));
        Frame->ValidBytes = (uint16_t)Needed;
    } else {
        ReadExtension(Frame, Buffer, Kept, Needed - Kept);
    }
    return Below != 0 || Frame->RegNames != FrameV8m ? 1 : 0;
}

uint32_t FrameStackPointer(const FrameLayout* Frame, const uint8_t* Buffer) {
    if (Frame == nullptr)
        return 0;
    uint32_t StackPointer = Frame->StackAddr + 4u * Frame->NumEntries;
    const FrameTable* Table = TableOf(Frame);
    if (Buffer == nullptr || Table == nullptr || (Table->Rules & RuleAlignWord) == 0)
        return StackPointer;
    // The core's padding word lies above the frame it stacked, so the task's own stack pointer
    // was 4 bytes higher still.
    int XpsrOffset = KeyOffset(Frame, Table, XpsrKey);
    if (XpsrOffset >= 0 && XpsrOffset < FrameOffsetLimit && XpsrOffset + 4 <= Frame->ValidBytes &&
        (LoadWord(Buffer, XpsrOffset) & StackAlignBit) != 0)
        StackPointer += 4;
    return StackPointer;
}

namespace {

// The number of a canonical "D0" to "D31", or -1 for any other name.
int DoubleRegNumber(RegKey Key) {
    uint32_t First = (uint32_t)(Key.Low & 0xFF);
    uint32_t Tens = (uint32_t)(Key.Low >> 8 & 0xFF);
    uint32_t Ones = (uint32_t)(Key.Low >> 16 & 0xFF);
    if (First != 'D' || Key.High != 0 || (Key.Low >> 24) != 0 || Tens < '0' || Tens > '9')
        return -1;
    if (Ones == 0)
        return (int)(Tens - '0');
    if (Tens == '0' || Ones < '0' || Ones > '9')
        return -1;
    int Number = (int)(Tens - '0') * 10 + (int)(Ones - '0');
    return Number <= 31 ? Number : -1;
}

// The key of "S<Number>".
RegKey SingleRegKey(int Number) {
    char Text[4] = {'S', 0, 0, 0};
    if (Number < 10) {
        Text[1] = (char)('0' + Number);
    } else {
        Text[1] = (char)('0' + Number / 10);
        Text[2] = (char)('0' + Number % 10);
    }
    return KeyOf(Text);
}

// The word at Offset, when the offset lies in the buffer and the target delivered its bytes.
bool DeliveredWord(const FrameLayout* Frame, const uint8_t* Buffer, int Offset, uint32_t* Word) {
    if (Offset < 0 || Offset >= FrameOffsetLimit || Offset + 4 > Frame->ValidBytes)
        return false;
    *Word = LoadWord(Buffer, Offset);
    return true;
}

// Dk is whole in the layout: D16-D31 as entries of their own (their low word), D0-D15 as the
// pair S(2k), S(2k+1), whose high word lies just above the low one in every layout.
bool DoubleRegValue(const FrameLayout* Frame, const FrameTable* Table, const uint8_t* Buffer, int Number,
                    uint64_t* Value) {
    char Text[4] = {'D', (char)('0' + (Number < 10 ? Number : Number / 10)),
                    (char)(Number < 10 ? 0 : '0' + Number % 10), 0};
    int Offset = KeyOffset(Frame, Table, KeyOf(Text));
    if (Offset < 0 && Number < 16)
        Offset = KeyOffset(Frame, Table, SingleRegKey(2 * Number));
    uint32_t Low = 0, High = 0;
    if (Offset < 0 || !DeliveredWord(Frame, Buffer, Offset, &Low) ||
        !DeliveredWord(Frame, Buffer, Offset + 4, &High))
        return false;
    *Value = (uint64_t)High << 32 | Low;
    return true;
}

} // namespace

bool FrameRegisterValue(const FrameLayout* Frame, const uint8_t* Buffer, RegKey Key, bool Wide,
                        uint64_t* Value) {
    if (Frame == nullptr || Buffer == nullptr || Value == nullptr)
        return false;
    const FrameTable* Table = TableOf(Frame);
    if (Table == nullptr)
        return false;
    if (SameKey(Key, SpKey)) {
        *Value = FrameStackPointer(Frame, Buffer);
        return true;
    }
    int Double = DoubleRegNumber(Key);
    if (Double >= 0)
        return Wide && DoubleRegValue(Frame, Table, Buffer, Double, Value);
    uint32_t Word = 0;
    // The offset is checked against the buffer and against what the target delivered, whatever
    // the table holds.
    if (!DeliveredWord(Frame, Buffer, KeyOffset(Frame, Table, Key), &Word))
        return false;
    if ((Table->Rules & RuleSavedPcPlus4) != 0 && SameKey(Key, PcKey))
        Word -= 4;
    *Value = Word;
    return true;
}
