// The register read of one task: GetThreadRegs (4-byte slots) and GetThreadRegs64 (8-byte slots).
#include "Registers/Registers.h"

#include "Kernel/Kernel.h"

#include <string.h>

namespace {

constexpr uint8_t SlotHasValue = 0;
constexpr uint8_t SlotHasNoValue = 0xFF;

// The saved top of stack of the task with this id, as the last refresh recorded it, and whether
// it lies in the task's own TCB (ports built with the MPU keep the context there, in a layout of
// their own). The record is used only inside the read bracket, and the bracket ends before any
// target read: a host read may take long, and a refresh waits for readers before it replaces
// the snapshot.
int FindTopOfStack(uint32_t TaskId, uint32_t* TopOfStack, bool* InTcb) {
    if (BeginSnapshotRead() != 0)
        return -1;
    int Result = -1;
    const TaskRecord* Record = GetTaskByIndex(FindTaskIndex(TaskId));
    if (Record != nullptr) {
        *TopOfStack = Record->TopOfStack;
        // pxStack follows the MPU settings in such a TCB; no stack of a task lies below it.
        uint32_t StackMember = Layout.Entries[LayoutStack].Offset;
        *InTcb = Record->TopOfStack - Record->TcbAddr < StackMember;
        Result = 0;
    }
    EndSnapshotRead();
    return Result;
}

// The value widened to 64 bits, little-endian, into a slot of Width bytes.
void StoreSlot(uint8_t* Slot, int Width, uint64_t Value) {
    int Bytes = Width < 8 ? Width : 8;
    for (int k = 0; k < Bytes; ++k)
        Slot[k] = (uint8_t)(Value >> (8 * k));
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
    bool InTcb = false;
    if (FindTopOfStack(TaskId, &TopOfStack, &InTcb) != 0)
        return -1;

    FrameLayout Frame;
    uint8_t Buffer[FrameBufferSize];
    if (SelectFrameLayout(CoreName, TopOfStack, &Frame) != 0)
        return -1;
    // A context in the TCB answers no register; the request itself is carried out.
    if (InTcb)
        return 0;
    ApplyContextSaveFrame(&Frame);
    if (ReadFrame(&Frame, Buffer, FrameBufferSize) < 0)
        return -1;
    RefineFrameLayout(&Frame, Buffer);

    // The list is read where it lies, as far as its first RegListBufferSize - 1 characters.
    uint8_t* Slots = (uint8_t*)Values;
    int Pos = 0, Start = 0;
    for (uint32_t Slot = 0; Slot < Count; ++Slot) {
        int Length = NextListName(RegList, RegListBufferSize - 1, &Pos, &Start);
        if (Length == 0)
            break;
        uint64_t Value = 0;
        if (!FrameRegisterValue(&Frame, Buffer, CanonicalRegKey(RegList + Start, Length), Width >= 8, &Value))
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
