// Saved-context layouts of each core family and the register read of a task.
#ifndef FR_REGISTERS_REGISTERS_H
#define FR_REGISTERS_REGISTERS_H

#include <stdint.h>

struct FrameLayout {
    uint32_t StackAddr;       // target address of the saved context (the task's saved top of stack)
    uint16_t NumEntries;      // 32-bit words of the saved context
    const char* const* RegNames; // entry names, highest address first
};

constexpr int FrameBufferSize = 500;
constexpr int RegListBufferSize = 500;

int SelectFrameLayout(const char* CoreName, uint32_t TopOfStack, FrameLayout* Frame);
int ReadFrame(FrameLayout* Frame, uint8_t* Buffer, int BufferSize);
int ApplyFpuFrame(FrameLayout* Frame, const char* CoreName, uint8_t* Buffer);
const char* CanonicalRegName(const char* Name, char* Out, int OutSize);
int FindRegOffset(const FrameLayout* Frame, const char* Name);
int CompareNoCase(const char* A, const char* B);
void CopyStringBounded(char* Dest, const char* Source, int DestSize);

int ReadThreadRegs(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity, const char* RegList,
                   uint32_t Count, int Width);
int GetThreadRegs(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity, const char* RegList,
                  uint32_t Count);
int GetThreadRegs64(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity, const char* RegList,
                    uint32_t Count);

#endif
