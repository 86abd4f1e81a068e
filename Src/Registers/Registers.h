// Saved-context layouts of each core family and the register read of a task.
//
// A FreeRTOS port switches a task out by pushing its registers onto the task's own stack and
// recording the resulting address in pxTopOfStack. An entry table names those words, highest
// address first: in a table of N entries, entry i lies 4 * (N - 1 - i) bytes above the saved top
// of stack. One register request picks a table for the core, reads the saved context once into a
// frame buffer and answers every register of its list from that buffer.
#ifndef FR_REGISTERS_REGISTERS_H
#define FR_REGISTERS_REGISTERS_H

#include <stdint.h>

// The working record of one register request.
struct FrameLayout {
    uint32_t StackAddr;          // target address of the saved context (the task's saved top of stack)
    uint16_t NumEntries;         // 32-bit words of the saved context
    const char* const* RegNames; // entry names, highest address first
    uint16_t ValidBytes;         // bytes of the frame buffer, from its start, that the target delivered
};

constexpr int FrameBufferSize = 500;
constexpr int RegListBufferSize = 500;
constexpr int RegNameBufferSize = 10; // a canonical name keeps at most 9 characters
// Offsets at or above this hold no register: a 4-byte word must fit the frame buffer.
constexpr int FrameOffsetLimit = 496;

// The entry tables.
constexpr uint16_t FrameCortexMEntries = 16;
constexpr uint16_t FrameCortexM4Entries = 17;
constexpr uint16_t FrameArmEntries = 17;
constexpr uint16_t FrameCortexAEntries = 19;
constexpr uint16_t FrameCortexM4FpuEntries = 51;
constexpr uint16_t FrameCortexM0ExcReturnEntries = 17;
constexpr uint16_t FrameCortexAPortEntries = 18;
constexpr uint16_t FrameCortexAPortFpuEntries = 83;
extern const char* const FrameCortexM[FrameCortexMEntries];
extern const char* const FrameCortexM4[FrameCortexM4Entries];
extern const char* const FrameArm[FrameArmEntries];
extern const char* const FrameCortexA[FrameCortexAEntries];
extern const char* const FrameCortexM4Fpu[FrameCortexM4FpuEntries];
// The ARMv6-M port of kernels from V11.2 on: EXC_RETURN below R4-R11 and the core's frame.
extern const char* const FrameCortexM0ExcReturn[FrameCortexM0ExcReturnEntries];
// The ARMv7-A ports (ARM_CA9): ulPortTaskHasFPUContext and ulCriticalNesting below the
// registers, and with a floating-point context FPSCR, D16-D31 and D0-D15 between the two.
extern const char* const FrameCortexAPort[FrameCortexAPortEntries];
extern const char* const FrameCortexAPortFpu[FrameCortexAPortFpuEntries];

// The table for the core name (the first of the known core texts that the name contains, case
// sensitive), with StackAddr at the saved top of stack. 0, or -1 when no core text is found.
int SelectFrameLayout(const char* CoreName, uint32_t TopOfStack, FrameLayout* Frame);
// Zero-fills the buffer and reads the whole saved context into its start with one ReadMemory.
// Returns the byte count read, or -1 when the target delivered less.
int ReadFrame(FrameLayout* Frame, uint8_t* Buffer, int BufferSize);
// Cortex-M0/M1: switches to FrameCortexM0ExcReturn when the context is the 17-word one (one more
// ReadMemory of 4 bytes). Returns 1 when it switched, else 0. Buffer holds FrameBufferSize bytes.
int ApplyExcReturnFrame(FrameLayout* Frame, const char* CoreName, uint8_t* Buffer);
// Cortex-A: switches to FrameCortexAPort or FrameCortexAPortFpu when the context is one that the
// ARMv7-A ports push (with a floating-point context: one more ReadMemory of 256 bytes). Returns 1
// when it switched, else 0. Buffer holds FrameBufferSize bytes.
int ApplyCortexAPortFrame(FrameLayout* Frame, uint8_t* Buffer);
// Cortex-M4: switches to FrameCortexM4Fpu when the task's saved EXC_RETURN marks a floating-point
// context, reading its 136 further bytes. Returns 1 when it switched, else 0. Buffer holds
// FrameBufferSize bytes.
int ApplyFpuFrame(FrameLayout* Frame, const char* CoreName, uint8_t* Buffer);
// The stack pointer the task had before its context was pushed (the value reported for "SP").
uint32_t FrameStackPointer(const FrameLayout* Frame, const uint8_t* Buffer);

// The canonical form of a register name: the aliases R13, R14, R15 (and LR) in any letter case
// give "SP", "LR", "PC" (constant texts); any other name is copied into Out, cut to
// min(OutSize, RegNameBufferSize) - 1 characters and upper-cased, and Out is returned. Null for a
// null name, or for a name that needs Out when Out is null or OutSize below 1.
const char* CanonicalRegName(const char* Name, char* Out, int OutSize);
// The byte offset of the entry named exactly Name, or -1.
int FindRegOffset(const FrameLayout* Frame, const char* Name);
// Compares two texts, folding ASCII upper-case letters to lower case: 0 when equal.
int CompareNoCase(const char* A, const char* B);
// Copies at most DestSize - 1 bytes of Source and terminates the copy; nothing for a null
// argument or a DestSize below 1.
void CopyStringBounded(char* Dest, const char* Source, int DestSize);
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
