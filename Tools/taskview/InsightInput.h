// What taskview's insight works from: target memory, through a read function, the target's
// variables, and the facts the kernel walk gave about one task; with the few bounded reads every
// part of the insight makes.
#pragma once

#include "Host/Target/Target.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace taskview {

// Reads target memory; returns the count of bytes delivered (a short count is a failed read).
using ReadMemoryFn = std::function<uint32_t(uint32_t Addr, uint32_t Count, uint8_t* Buffer)>;

// What the insight works from for one task: its record from the kernel walk.
struct TaskFacts {
    uint32_t Tcb = 0;
    uint32_t StackStart = 0, TopOfStack = 0; // pxStack, pxTopOfStack (saved at the last switch-out)
    std::optional<uint32_t> EndOfStack;      // pxEndOfStack, the stack's last word, where the kernel has it
    uint32_t EventList = 0;                  // the list holding the task's event list item, or 0
    std::optional<uint64_t> EventItemValue;  // that item's xItemValue
    bool Blocked = false;                    // in a delayed list or the suspended list
    std::optional<uint32_t> NotifyState;     // ucNotifyState[0] / eNotifyState
    // Some entry of ucNotifyState (each of the configTASK_NOTIFICATION_ARRAY_ENTRIES), or
    // eNotifyState, is taskWAITING_NOTIFICATION.
    bool WaitingNotification = false;
    std::optional<uint32_t> RunTimeCounter; // ulRunTimeCounter
};

// Bytes[0..Width) as a little-endian number (Width at most 8).
uint64_t LittleEndian(const uint8_t* Bytes, uint32_t Width);
// True when all Count bytes at Addr were delivered; a block past the address space's end is no read.
bool ReadExactly(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Count, uint8_t* Buffer);
std::optional<uint32_t> ReadWord(const ReadMemoryFn& Read, uint32_t Addr);
// A little-endian unsigned value of 1 to 8 bytes.
std::optional<uint64_t> ReadValue(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Size);
// Reads the bytes of the block starting at Addr that can be read, for a block that fails as a
// whole (it reaches past the end of readable memory): word by word, then byte by byte.
uint32_t ReadPrefix(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Count, uint8_t* Buffer);

// The first of the type names the target has.
const refhost::TypeInfo* FindType(const refhost::TargetModel& Model,
                                  std::initializer_list<const char*> Names);
// A kernel variable, when the target has it with a size.
std::optional<refhost::VariableInfo> FindVariable(const refhost::TargetModel& Model, const char* Name);

} // namespace taskview
