// The saved-context layouts of the supported cores, the choice among them and the reading of one
// task's saved context into a frame buffer.
#include "Registers/Registers.h"

#include "HostLink/HostLink.h"

#include <string.h>

// Entry tables, highest address first; the rows below run from the top of the context down.
// Each list is written once and gives both the names and their packed lookup keys.
// clang-format off

// ARM_CM0 before V11.2 and ARM_CM3: R4-R11 pushed by the port below the core's frame.
#define FR_FRAME_CORTEX_M(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4")

// ARM_CM4F without a floating-point context: EXC_RETURN saved between R4-R11 and the core's frame.
#define FR_FRAME_CORTEX_M4(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("portINITIAL_EXEC_RET") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4")

// ARM7 to ARM10: CPSR at the top of stack, then R0-R12, the task's R13, LR and PC.
#define FR_FRAME_ARM(X) \
    X("PC") X("LR") X("R13") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0") \
    X("CPSR")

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
    X("portINITIAL_EXEC_RET") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4")

// ARM_CM0 from V11.2 on: EXC_RETURN at the top of stack, then R4-R7, R8-R11 and the core's frame.
#define FR_FRAME_CORTEX_M0_EXC_RETURN(X) \
    X("XPSR") X("PC") X("LR") X("R12") X("R3") X("R2") X("R1") X("R0") \
    X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") \
    X("portINITIAL_EXEC_RET")

// ARM_CA9 (and the other ARMv7-A ports), a task without a floating-point context: the port's
// ulPortTaskHasFPUContext and ulCriticalNesting below R0-R12, LR, and the return PC and SPSR
// that SRS stacked.
#define FR_FRAME_CORTEX_A_PORT(X) \
    X("XPSR") X("PC") X("LR") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0") \
    X("ulCriticalNesting") \
    X("ulPortTaskHasFPUContext")

// The same with a floating-point context: FPSCR, D16-D31 and D0-D15 (as S0-S31) between the two
// port words. D16-D31 have no 32-bit names and answer no request.
#define FR_D16_D31_PAIR(X) X("portFPU_D16_D31") X("portFPU_D16_D31")
#define FR_FRAME_CORTEX_A_PORT_FPU(X) \
    X("XPSR") X("PC") X("LR") \
    X("R12") X("R11") X("R10") X("R9") X("R8") X("R7") X("R6") X("R5") X("R4") X("R3") X("R2") X("R1") \
    X("R0") \
    X("ulCriticalNesting") \
    X("S31") X("S30") X("S29") X("S28") X("S27") X("S26") X("S25") X("S24") \
    X("S23") X("S22") X("S21") X("S20") X("S19") X("S18") X("S17") X("S16") \
    X("S15") X("S14") X("S13") X("S12") X("S11") X("S10") X("S9") X("S8") \
    X("S7") X("S6") X("S5") X("S4") X("S3") X("S2") X("S1") X("S0") \
    FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) \
    FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) \
    FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) \
    FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) FR_D16_D31_PAIR(X) \
    X("FPSCR") \
    X("ulPortTaskHasFPUContext")

// clang-format on

namespace {

// A name of 1 to 8 characters packed into one word, its first character lowest; longer names
// (which no canonical name is) and the empty name pack to 0.
constexpr uint64_t PackName(const char* Name) {
    uint64_t Key = 0;
    int Length = 0;
    for (; Name[Length] != '\0'; ++Length) {
        if (Length == 8)
            return 0;
        Key |= (uint64_t)(unsigned char)Name[Length] << (8 * Length);
    }
    return Key;
}

} // namespace

#define FR_NAME(Text) Text,
#define FR_KEY(Text) PackName(Text),

const char* const FrameCortexM[FrameCortexMEntries] = {FR_FRAME_CORTEX_M(FR_NAME)};
const char* const FrameCortexM4[FrameCortexM4Entries] = {FR_FRAME_CORTEX_M4(FR_NAME)};
const char* const FrameArm[FrameArmEntries] = {FR_FRAME_ARM(FR_NAME)};
const char* const FrameCortexA[FrameCortexAEntries] = {FR_FRAME_CORTEX_A(FR_NAME)};
const char* const FrameCortexM4Fpu[FrameCortexM4FpuEntries] = {FR_FRAME_CORTEX_M4_FPU(FR_NAME)};
const char* const FrameCortexM0ExcReturn[FrameCortexM0ExcReturnEntries] = {
    FR_FRAME_CORTEX_M0_EXC_RETURN(FR_NAME)};
const char* const FrameCortexAPort[FrameCortexAPortEntries] = {FR_FRAME_CORTEX_A_PORT(FR_NAME)};
const char* const FrameCortexAPortFpu[FrameCortexAPortFpuEntries] = {FR_FRAME_CORTEX_A_PORT_FPU(FR_NAME)};

namespace {

constexpr uint64_t FrameCortexMKeys[FrameCortexMEntries] = {FR_FRAME_CORTEX_M(FR_KEY)};
constexpr uint64_t FrameCortexM4Keys[FrameCortexM4Entries] = {FR_FRAME_CORTEX_M4(FR_KEY)};
constexpr uint64_t FrameArmKeys[FrameArmEntries] = {FR_FRAME_ARM(FR_KEY)};
constexpr uint64_t FrameCortexAKeys[FrameCortexAEntries] = {FR_FRAME_CORTEX_A(FR_KEY)};
constexpr uint64_t FrameCortexM4FpuKeys[FrameCortexM4FpuEntries] = {FR_FRAME_CORTEX_M4_FPU(FR_KEY)};
constexpr uint64_t FrameCortexM0ExcReturnKeys[FrameCortexM0ExcReturnEntries] = {
    FR_FRAME_CORTEX_M0_EXC_RETURN(FR_KEY)};
constexpr uint64_t FrameCortexAPortKeys[FrameCortexAPortEntries] = {FR_FRAME_CORTEX_A_PORT(FR_KEY)};
constexpr uint64_t FrameCortexAPortFpuKeys[FrameCortexAPortFpuEntries] = {FR_FRAME_CORTEX_A_PORT_FPU(FR_KEY)};

#undef FR_NAME
#undef FR_KEY

// Every entry table with its length and keys: FindRegOffset searches only these, whose length
// is known.
struct FrameTable {
    const char* const* RegNames;
    uint16_t NumEntries;
    const uint64_t* Keys;
};

const FrameTable FrameTables[] = {
    {FrameCortexM, FrameCortexMEntries, FrameCortexMKeys},
    {FrameCortexM4, FrameCortexM4Entries, FrameCortexM4Keys},
    {FrameArm, FrameArmEntries, FrameArmKeys},
    {FrameCortexA, FrameCortexAEntries, FrameCortexAKeys},
    {FrameCortexM4Fpu, FrameCortexM4FpuEntries, FrameCortexM4FpuKeys},
    {FrameCortexM0ExcReturn, FrameCortexM0ExcReturnEntries, FrameCortexM0ExcReturnKeys},
    {FrameCortexAPort, FrameCortexAPortEntries, FrameCortexAPortKeys},
    {FrameCortexAPortFpu, FrameCortexAPortFpuEntries, FrameCortexAPortFpuKeys},
};

const FrameTable* FindFrameTable(const char* const* RegNames) {
    for (const FrameTable& Table : FrameTables)
        if (Table.RegNames == RegNames)
            return &Table;
    return nullptr;
}

// The key of a name to look up; false for the empty name and for names of more than 8
// characters, which have none.
bool PackLookupName(const char* Name, uint64_t* Key) {
    uint64_t Packed = 0;
    int Length = 0;
    for (; Name[Length] != '\0'; ++Length) {
        if (Length == 8)
            return false;
        Packed |= (uint64_t)(unsigned char)Name[Length] << (8 * Length);
    }
    *Key = Packed;
    return Length > 0;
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
    const FrameTable* Table = FindFrameTable(Frame->RegNames);
    if (Table == nullptr)
        return -1;
    int NumEntries = Frame->NumEntries;
    // A record whose count exceeds its table is searched within the table only.
    int Length = NumEntries < Table->NumEntries ? NumEntries : Table->NumEntries;
    uint64_t Key = 0;
    if (PackLookupName(Name, &Key)) {
        for (int i = 0; i < Length; ++i)
            if (Table->Keys[i] == Key)
                return 4 * (NumEntries - 1 - i);
        return -1;
    }
    if (Name[0] == '\0')
        return -1;
    // Longer than 8 characters: only entries without a key can be equal.
    for (int i = 0; i < Length; ++i)
        if (Table->Keys[i] == 0 && SameName(Table->RegNames[i], Name))
            return 4 * (NumEntries - 1 - i);
    return -1;
}

namespace {

struct CoreText {
    const char* Text; // searched for in the host's core name
    const char* const* RegNames;
    uint16_t NumEntries;
};

// Tried in this order; the first text the core name contains decides (so "Cortex-A53" is a
// Cortex-A5 and "ARM7TDMI" an ARM7).
const CoreText CoreTexts[] = {
    {"Cortex-M0", FrameCortexM, FrameCortexMEntries},
    {"Cortex-M1", FrameCortexM, FrameCortexMEntries},
    {"Cortex-M3", FrameCortexM, FrameCortexMEntries},
    {"Cortex-M4", FrameCortexM4, FrameCortexM4Entries},
    {"Cortex-A5", FrameCortexA, FrameCortexAEntries},
    {"Cortex-A7", FrameCortexA, FrameCortexAEntries},
    {"Cortex-A8", FrameCortexA, FrameCortexAEntries},
    {"Cortex-A9", FrameCortexA, FrameCortexAEntries},
    {"ARM7", FrameArm, FrameArmEntries},
    {"ARM8", FrameArm, FrameArmEntries},
    {"ARM9", FrameArm, FrameArmEntries},
    {"ARM10", FrameArm, FrameArmEntries},
};
constexpr int CoreTextCount = sizeof(CoreTexts) / sizeof(CoreTexts[0]);
constexpr int CoreTextCortexM0 = 0;
constexpr int CoreTextCortexM1 = 1;

// Where the floating-point decision finds the saved EXC_RETURN of a Cortex-M4 task, and where
// the core's extended frame continues above the 17 words read first.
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

int FindCoreText(const char* CoreName) {
    for (int i = 0; i < CoreTextCount; ++i)
        if (strstr(CoreName, CoreTexts[i].Text) != nullptr)
            return i;
    return -1;
}

uint32_t LoadWord(const uint8_t* Buffer, int Offset) {
    const uint8_t* p = Buffer + Offset;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool IsCortexMTable(const char* const* RegNames) {
    return RegNames == FrameCortexM || RegNames == FrameCortexM4 || RegNames == FrameCortexM4Fpu ||
           RegNames == FrameCortexM0ExcReturn;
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

} // namespace

int SelectFrameLayout(const char* CoreName, uint32_t TopOfStack, FrameLayout* Frame) {
    if (CoreName == nullptr || Frame == nullptr)
        return -1;
    int Core = FindCoreText(CoreName);
    if (Core < 0)
        return -1;
    Frame->StackAddr = TopOfStack;
    Frame->NumEntries = CoreTexts[Core].NumEntries;
    Frame->RegNames = CoreTexts[Core].RegNames;
    Frame->ValidBytes = 0;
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

int ApplyExcReturnFrame(FrameLayout* Frame, const char* CoreName, uint8_t* Buffer) {
    if (Frame == nullptr || CoreName == nullptr || Buffer == nullptr)
        return 0;
    // The cheap tests first: most contexts fail them, and the core name is searched only then.
    if (Frame->RegNames != FrameCortexM || Frame->ValidBytes < M0XpsrOffset)
        return 0;
    if (!IsV6mThreadExcReturn(LoadWord(Buffer, M0ExcReturnOffset)))
        return 0;
    int Core = FindCoreText(CoreName);
    if (Core != CoreTextCortexM0 && Core != CoreTextCortexM1)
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
    Frame->NumEntries = FrameCortexM0ExcReturnEntries;
    Frame->RegNames = FrameCortexM0ExcReturn;
    Frame->ValidBytes = 4 * FrameCortexM0ExcReturnEntries;
    return 1;
}

int ApplyCortexAPortFrame(FrameLayout* Frame, uint8_t* Buffer) {
    if (Frame == nullptr || Buffer == nullptr)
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
        Frame->NumEntries = FrameCortexAPortEntries;
        Frame->RegNames = FrameCortexAPort;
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
    Frame->NumEntries = FrameCortexAPortFpuEntries;
    Frame->RegNames = FrameCortexAPortFpu;
    Frame->ValidBytes = 4 * FrameCortexAPortFpuEntries;
    return 1;
}

int ApplyFpuFrame(FrameLayout* Frame, const char* CoreName, uint8_t* Buffer) {
    if (Frame == nullptr || CoreName == nullptr || Buffer == nullptr)
        return 0;
    // Only a context read as FrameCortexM4 has its EXC_RETURN at offset 32; a core name that
    // also contains an earlier core text was given another table.
    if (Frame->RegNames != FrameCortexM4 || Frame->ValidBytes < M4FpuExtensionOffset)
        return 0;
    if (strstr(CoreName, "Cortex-M4") == nullptr)
        return 0;
    if (!MarksFpuContext(LoadWord(Buffer, M4ExcReturnOffset)))
        return 0;

    uint8_t* Extension = Buffer + M4FpuExtensionOffset;
    memset(Extension, 0, FrameBufferSize - M4FpuExtensionOffset);
    int32_t Delivered =
        HostReadMemory(Frame->StackAddr + M4FpuExtensionOffset, M4FpuExtensionBytes, Extension);
    // The layout changes whatever the read gave; only the bytes delivered answer registers.
    if (Delivered < 0 || Delivered > M4FpuExtensionBytes)
        Delivered = 0;
    if (Delivered < M4FpuExtensionBytes)
        memset(Extension + Delivered, 0, (size_t)(M4FpuExtensionBytes - Delivered));
    Frame->NumEntries = FrameCortexM4FpuEntries;
    Frame->RegNames = FrameCortexM4Fpu;
    Frame->ValidBytes = (uint16_t)(M4FpuExtensionOffset + Delivered);
    return 1;
}

uint32_t FrameStackPointer(const FrameLayout* Frame, const uint8_t* Buffer) {
    if (Frame == nullptr)
        return 0;
    uint32_t StackPointer = Frame->StackAddr + 4u * Frame->NumEntries;
    if (Buffer == nullptr || !IsCortexMTable(Frame->RegNames))
        return StackPointer;
    // The core's padding word lies above the frame it stacked, so the task's own stack pointer
    // was 4 bytes higher still.
    int XpsrOffset = FindRegOffset(Frame, "XPSR");
    if (XpsrOffset >= 0 && XpsrOffset < FrameOffsetLimit && XpsrOffset + 4 <= Frame->ValidBytes &&
        (LoadWord(Buffer, XpsrOffset) & StackAlignBit) != 0)
        StackPointer += 4;
    return StackPointer;
}
