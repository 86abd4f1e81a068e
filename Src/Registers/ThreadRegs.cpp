// The register read of one task: GetThreadRegs (4-byte slots) and GetThreadRegs64 (8-byte slots).
#include "Registers/Registers.h"

#include "HostLink/TargetRead.h"
#include "Kernel/Kernel.h"

#include <string.h>

namespace {

constexpr uint8_t SlotHasValue = 0;
constexpr uint8_t SlotHasNoValue = 0xFF;

// The saved top of stack of the task with this id, as the last refresh recorded it. The record
// is used only inside the read bracket, and the bracket ends before any target read: a host read
// may take long, and a refresh waits for readers before it replaces the snapshot.
int FindTopOfStack(uint32_t TaskId, uint32_t* TopOfStack) {
    if (BeginSnapshotRead() != 0)
        return -1;
    int Result = -1;
    const TaskRecord* Record = GetTaskByIndex(FindTaskIndex(TaskId));
    if (Record != nullptr) {
        *TopOfStack = Record->TopOfStack;
        Result = 0;
    }
    EndSnapshotRead();
    return Result;
}

// The value of one canonical register name, or false when the layout has none for it.
bool RegisterValue(const FrameLayout* Frame, const uint8_t* Buffer, const char* Name, uint32_t* Value) {
    if (CompareNoCase(Name, "SP") == 0) {
        *Value = FrameStackPointer(Frame, Buffer);
        return true;
    }
    int Offset = FindRegOffset(Frame, Name);
    // The offset is checked against the buffer and against what the target delivered, whatever
    // the table holds.
    if (Offset < 0 || Offset >= FrameOffsetLimit || Offset + 4 > Frame->ValidBytes)
        return false;
    *Value = LittleEndianWord(Buffer + Offset);
    return true;
}

// The value widened to 64 bits, little-endian, into a slot of Width bytes.
void StoreSlot(uint8_t* Slot, int Width, uint32_t Value) {
    int Bytes = Width < 8 ? Width : 8;
    for (int k = 0; k < Bytes; ++k)
        Slot[k] = k < 4 ? (uint8_t)(Value >> (8 * k)) : 0;
    if (Width > 8)
        memset(Slot + 8, 0, (size_t)(Width - 8));
}

} // namespace

int ReadThreadRegs(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity,
                   const char* RegList, uint32_t Count, int Width) {
    // Every failure leaves all validity bytes at "no value".
    if (Validity != nullptr)
        memset(Validity, SlotHasNoValue, Count);
    if (Values == nullptr || Validity == nullptr || RegList == nullptr || Count == 0 || Width < 1)
        return -1;
    uint32_t TopOfStack = 0;
    if (FindTopOfStack(TaskId, &TopOfStack) != 0)
        return -1;

    FrameLayout Frame;
    uint8_t Buffer[FrameBufferSize];
    if (SelectFrameLayout(CoreName, TopOfStack, &Frame) != 0)
        return -1;
    if (ReadFrame(&Frame, Buffer, FrameBufferSize) < 0)
        return -1;
    ApplyExcReturnFrame(&Frame, CoreName, Buffer);
    ApplyCortexAPortFrame(&Frame, Buffer);
    ApplyFpuFrame(&Frame, CoreName, Buffer);

    char List[RegListBufferSize];
    CopyStringBounded(List, RegList, RegListBufferSize);
    char* Cursor = List;
    uint8_t* Slots = (uint8_t*)Values;
    uint32_t Slot = 0;
    for (char* Name = NextRegName(&Cursor); Name != nullptr && Slot < Count;
         Name = NextRegName(&Cursor), ++Slot) {
        char CanonicalBuffer[RegNameBufferSize];
        const char* Canonical = CanonicalRegName(Name, CanonicalBuffer, RegNameBufferSize);
        uint32_t Value = 0;
        if (Canonical == nullptr || !RegisterValue(&Frame, Buffer, Canonical, &Value))
            continue;
        // Slot stays small: a 499-character list holds at most 250 names.
        StoreSlot(Slots + (size_t)Slot * (size_t)Width, Width, Value);
        Validity[Slot] = SlotHasValue;
    }
    return 0;
}

int GetThreadRegs(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity, const char* RegList,
                  uint32_t Count) {
    return ReadThreadRegs(TaskId, CoreName, Values, Validity, RegList, Count, 4);
}

int GetThreadRegs64(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity,
                    const char* RegList, uint32_t Count) {
    return ReadThreadRegs(TaskId, CoreName, Values, Validity, RegList, Count, 8);
}
