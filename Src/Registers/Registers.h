// Saved-context layouts of each core family and the register read of a task.
//
// A FreeRTOS port switches a task out by pushing its registers onto the task's own stack and
// recording the resulting address in pxTopOfStack. An entry table names those words, highest
// address first: in a table of N entries, entry i lies 4 * (N - 1 - i) bytes above the layout's
// first word (the saved top of stack, or above the words an ARMv8-M port saves below PSPLIM).
// One register request picks the first layout from the core's row, reads the saved context into
// a frame buffer (one read, and at most one more that the row's refinement step asks for) and
// answers every register of its list from that buffer.
#ifndef FR_REGISTERS_REGISTERS_H
#define FR_REGISTERS_REGISTERS_H

#include <stdint.h>

// A register name as the lookup compares it: up to RegKeyChars characters packed, the first
// character lowest in Low. The zero key stands for no name.
struct RegKey {
    uint64_t Low;
    uint32_t High;
};
constexpr int RegKeyChars = 12;

// Packs the first Limit characters of Name (at most RegKeyChars, fewer at its end); with Fold,
// ASCII lower-case letters are packed upper-cased. *Packed, when given, gets the count packed.
constexpr RegKey PackRegName(const char* Name, int Limit, bool Fold, int* Packed = nullptr) {
    RegKey Key{0, 0};
    if (Limit > RegKeyChars)
        Limit = RegKeyChars;
    int Length = 0;
    for (; Length < Limit && Name[Length] != '\0'; ++Length) {
        uint64_t C = (unsigned char)Name[Length];
        if (Fold && C >= 'a' && C <= 'z')
            C -= 'a' - 'A';
        if (Length < 8)
            Key.Low |= C << (8 * Length);
        else
            Key.High |= (uint32_t)C << (8 * (Length - 8));
    }
    if (Packed != nullptr)
        *Packed = Length;
    return Key;
}

constexpr bool SameKey(RegKey A, RegKey B) {
    return A.Low == B.Low && A.High == B.High;
}

// An entry table with its lookup keys and the rules of its layout (FrameLayouts.cpp).
struct FrameTable;

// The working record of one register request.
struct FrameLayout {
    uint32_t StackAddr;                // target address of the layout's first word
    uint16_t NumEntries;               // 32-bit words of the saved context
    const char* const* RegNames;       // entry names, highest address first; null: no register known
    uint16_t ValidBytes;               // bytes of the frame buffer, from its start, that the target delivered
    uint8_t Refinement = 0;            // the refinement step the core's row names (FrameRefinement)
    const FrameTable* Table = nullptr; // the table of RegNames; null: found from RegNames
};

// The step that refines a core's first layout from the words read, one per core row.
enum FrameRefinement : uint8_t {
    RefineNothing,      // the core has one layout (ARM7 to ARM10)
    RefineV6mExcReturn, // Cortex-M0/M1: the 17-word context with EXC_RETURN of newer kernels
    RefineV7mFpu,       // Cortex-M4/M7: the floating-point context, by the saved EXC_RETURN
    RefineCortexAPort,  // Cortex-A: the contexts the ARMv7-A ports push
    RefineV8m,          // ARMv8-M with FPU: TrustZone and PAC words, secure stacking, FP context
    RefineV8mNoFpu,     // ARMv8-M without FPU (Cortex-M23): the same without the FP context
    // Cortex-M3: the critical nesting count the old ports save below R4, told by the program's
    // PendSV handler; unlike the others this step comes before the read (it sets the length).
    RefineV7mContextSave,
};

constexpr int FrameBufferSize = 500;
constexpr int RegListBufferSize = 500;
// A canonical name keeps at most 10 characters: "EXC_RETURN" is the longest that answers.
constexpr int RegNameBufferSize = 11;
// Offsets at or above this hold no register: a 4-byte word must fit the frame buffer.
constexpr int FrameOffsetLimit = 496;

// The entry tables.
constexpr uint16_t FrameCortexMEntries = 16;
constexpr uint16_t FrameCortexM4Entries = 17;
constexpr uint16_t FrameArm7PortEntries = 18;
constexpr uint16_t FrameCortexAEntries = 19;
constexpr uint16_t FrameCortexM4FpuEntries = 51;
constexpr uint16_t FrameCortexM0ExcReturnEntries = 17;
constexpr uint16_t FrameCortexAPortEntries = 18;
constexpr uint16_t FrameCortexAPortFpuEntries = 83;
constexpr uint16_t FrameV8mEntries = 18;
constexpr uint16_t FrameV8mFpuEntries = 52;
constexpr uint16_t FrameV8mSecureEntries = 2;
constexpr uint16_t FrameCortexM3NestingEntries = 17;
extern const char* const FrameCortexM[FrameCortexMEntries];
extern const char* const FrameCortexM4[FrameCortexM4Entries];
extern const char* const FrameCortexA[FrameCortexAEntries];
extern const char* const FrameCortexM4Fpu[FrameCortexM4FpuEntries];
// The ARM7 to ARM10 ports (ARM7_LPC2000 and its kin): ulCriticalNesting, SPSR (as "CPSR"),
// R0-R12, R13, R14 and the return address plus 4 (the "PC" entry answers the word less 4).
extern const char* const FrameArm7Port[FrameArm7PortEntries];
// The ARMv6-M port of kernels from V11.2 on: EXC_RETURN below R4-R11 and the core's frame.
extern const char* const FrameCortexM0ExcReturn[FrameCortexM0ExcReturnEntries];
// The ARMv7-A ports (ARM_CA9): ulPortTaskHasFPUContext and ulCriticalNesting below the
// registers, and with a floating-point context D16-D31, D0-D15 (as S0-S31) and FPSCR between
// the two.
extern const char* const FrameCortexAPort[FrameCortexAPortEntries];
extern const char* const FrameCortexAPortFpu[FrameCortexAPortFpuEntries];
// The ARMv8-M ports: PSPLIM, EXC_RETURN, R4-R11, [S16-S31,] the core's frame [, S0-S15, FPSCR,
// a reserved word]. With TrustZone xSecureContext lies below PSPLIM, with PAC four key words
// below that; the layout then starts above them. FrameV8mSecure: a task stopped in secure code,
// whose registers are on the secure stack.
extern const char* const FrameV8m[FrameV8mEntries];
extern const char* const FrameV8mFpu[FrameV8mFpuEntries];
extern const char* const FrameV8mSecure[FrameV8mSecureEntries];
// ARM_CM3 from V4.0.1 to V5.0.0: the task's critical nesting count below R4-R11 and the core's
// frame.
extern const char* const FrameCortexM3Nesting[FrameCortexM3NestingEntries];

// The cores the plug-in knows, one row per core text (CoreTable.cpp), with what every reader of a
// core name needs of it: the register request's first layout and the step that refines it, the
// register family of a target description for GDB, whether the saved context can hold the
// floating-point registers and the ARMv8-M words, the status word's name, and which
// Tag_CPU_arch values of an ELF file's build attributes stand for it.
enum CoreDescription : uint8_t {
    DescribedByNone,        // no target description of its own
    DescribedAsMProfile,    // Cortex-M without floating point: r0-pc, xpsr
    DescribedAsMProfileFpu, // Cortex-M with floating point: as above, d0-d15, fpscr
    DescribedAsAProfile,    // Cortex-A: r0-pc, cpsr, d0-d31, fpscr
    DescribedAsArm,         // ARM7 to ARM10: r0-pc, cpsr
};

struct CoreRow {
    const char* Text;               // searched for in a core name ("Cortex-M33")
    const char* const* FirstLayout; // the entry table of its first layout; null: none known
    uint8_t Refinement;             // FrameRefinement
    uint8_t Description;            // CoreDescription
    bool Fpu;                       // its saved context can hold S0-S31 and FPSCR
    bool V8m;                       // ... and PSPLIM and EXC_RETURN
    const char* StatusName;         // "XPSR" or "CPSR", as its register request asks for the status word
    uint32_t ElfArchs;              // bit N set: Tag_CPU_arch N is taken for this core
    char ElfProfile;                // ... with this Tag_CPU_arch_profile ('M', 'A'); 0 for any
};

// In table order: a text comes before every text it contains ("Cortex-M33" before "Cortex-M3").
extern const CoreRow CoreRows[];
extern const int CoreRowCount;
// The first row in table order whose text the core name contains (case sensitive, so that
// "Cortex-A53" is a Cortex-A5 and "ARM7TDMI" an ARM7); null for a null name or none found.
const CoreRow* FindCoreRow(const char* CoreName);
// The row that build attributes of this Tag_CPU_arch and Tag_CPU_arch_profile stand for, or null.
const CoreRow* CoreRowOfElfArch(uint32_t Arch, uint32_t Profile);

// The first layout of the core name's row (FindCoreRow), with StackAddr at the saved top of stack
// and the row's refinement. 0, or -1 when no row is found or the row has no layout.
int SelectFrameLayout(const char* CoreName, uint32_t TopOfStack, FrameLayout* Frame);
// Zero-fills the buffer and reads the whole saved context into its start with one ReadMemory.
// Returns the byte count read, or -1 when the target delivered less.
int ReadFrame(FrameLayout* Frame, uint8_t* Buffer, int BufferSize);
// Applies the refinement step the record names. Returns 1 when the layout changed, else 0.
// Buffer holds FrameBufferSize bytes, as ReadFrame left them.
int RefineFrameLayout(FrameLayout* Frame, uint8_t* Buffer);
// The refinement steps; each changes only a record that names it and holds its first layout.
// Cortex-M0/M1: FrameCortexM0ExcReturn when the context is the 17-word one (one more ReadMemory
// of 4 bytes).
int ApplyExcReturnFrame(FrameLayout* Frame, uint8_t* Buffer);
// Cortex-A: FrameCortexAPort or FrameCortexAPortFpu when the context is one that the ARMv7-A
// ports push (with a floating-point context: one more ReadMemory of 256 bytes).
int ApplyCortexAPortFrame(FrameLayout* Frame, uint8_t* Buffer);
// Cortex-M4/M7: FrameCortexM4Fpu when the task's saved EXC_RETURN marks a floating-point
// context, reading its 136 further bytes.
int ApplyFpuFrame(FrameLayout* Frame, uint8_t* Buffer);
// ARMv8-M: finds the saved EXC_RETURN (the word that looks like one among the places it can
// have), moves the layout above the words below PSPLIM and reads what the first read lacked in
// one more ReadMemory. No EXC_RETURN found: no register at all (RegNames null).
int ApplyV8mFrame(FrameLayout* Frame, uint8_t* Buffer);
// Cortex-M3: FrameCortexM3Nesting when the program's PendSV handler saves the critical nesting
// count (ProgramContextSave); called after SelectFrameLayout and before ReadFrame.
int ApplyContextSaveFrame(FrameLayout* Frame);
// The stack pointer the task had before its context was pushed (the value reported for "SP").
uint32_t FrameStackPointer(const FrameLayout* Frame, const uint8_t* Buffer);
// The value of one register of the read context: Key is a canonical name's key (see
// CanonicalRegKey); a "D" register answers only with Wide (its 64 bits). False when the layout
// holds no such register or its bytes were not delivered.
bool FrameRegisterValue(const FrameLayout* Frame, const uint8_t* Buffer, RegKey Key, bool Wide,
                        uint64_t* Value);

// How a Cortex-M3 program's PendSV handler saves a task's context, as far as the layout depends
// on it (ContextSave.cpp).
enum ContextSave : uint8_t {
    SaveR4ToR11,        // R4-R11 only: the ports from V5.1.2 on, and any code not recognised
    SaveNestingBelowR4, // the critical nesting count below R4: ARM_CM3 from V4.0.1 to V5.0.0
};
// Decodes Length bytes of Thumb-2 code from a PendSV handler's start up to its first call, return
// or branch away, and tells the old saves apart: "stm r0, {r4-r11}" or "stmdb r0!, {r4-r11}"
// followed by "sub r0, #4" (any encoding), or "stmdb r0!, {r1, r4-r11}". Reads nothing beyond
// Length bytes; an instruction cut by the end is not decoded.
ContextSave DecodeContextSave(const uint8_t* Code, int Length);
// The program's save: xPortPendSVHandler (else PendSV_Handler) looked up through the host, the
// first 64 bytes of its code read (32 when that read fails) and decoded. Found at the first call
// after LoadSymbols or Reset and kept until the next of them; SaveR4ToR11 for a missing symbol or
// unreadable code.
ContextSave ProgramContextSave();

// The canonical form of a register name: the aliases R13, R14, R15 (and LR) in any letter case
// give "SP", "LR", "PC" (constant texts); any other name is copied into Out, cut to
// min(OutSize, RegNameBufferSize) - 1 characters and upper-cased, and Out is returned. Null for a
// null name, or for a name that needs Out when Out is null or OutSize below 1.
const char* CanonicalRegName(const char* Name, char* Out, int OutSize);
// The key of the canonical form of the name of Length characters at Name (cut to
// RegNameBufferSize - 1 characters, and never read beyond its end); the zero key for a null or
// empty name.
RegKey CanonicalRegKey(const char* Name, int Length);
// The byte offset of the entry named exactly Name, or -1.
int FindRegOffset(const FrameLayout* Frame, const char* Name);
// Compares two texts, folding ASCII upper-case letters to lower case: 0 when equal.
int CompareNoCase(const char* A, const char* B);
// Copies at most DestSize - 1 bytes of Source and terminates the copy; nothing for a null
// argument or a DestSize below 1.
void CopyStringBounded(char* Dest, const char* Source, int DestSize);
// The next name of a list of names separated by runs of commas, the list ending at its zero or
// after Limit characters: the name's length (0 when none is left), its start in *Start. *Pos is
// the position in the list (start it at 0); it moves past the name.
int NextListName(const char* List, int Limit, int* Pos, int* Start);
// Splits a list of names in place at runs of commas: the next name, or null when none is left.
// *Cursor is the position in the list; start it at the list.
char* NextRegName(char** Cursor);

// One register request: Count slots of Width bytes in Values and Count validity bytes (0: the
// slot holds a value; 0xFF: it does not). 0 when carried out, -1 when it failed.
int ReadThreadRegs(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity,
                   const char* RegList, uint32_t Count, int Width);
int GetThreadRegs(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity, const char* RegList,
                  uint32_t Count);
int GetThreadRegs64(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity,
                    const char* RegList, uint32_t Count);

#endif
