// Reads of target values through a host table.
#include "HostLink/TargetRead.h"

#include "HostLink/HostLink.h"

bool ReadTargetValue(const HostApi& Host, uint32_t Addr, uint32_t Size, uint32_t Width, uint32_t* Value) {
    if (Width > WordWidth)
        Width = WordWidth;
    uint32_t Count = Size < Width ? Size : Width;
    // Zeros widen a narrower value: bytes 34 12 give 0x1234.
    uint8_t Bytes[WordWidth] = {0, 0, 0, 0};
    int32_t Got = HostReadMemory(Host, Addr, Count, Bytes);
    // A zero Size or Width leaves *Value untouched.
    if (Count > 0)
        *Value = LittleEndianWord(Bytes);
    // A short read gives false, though *Value is already overwritten.
    return Got >= 0 && (uint32_t)Got == Count;
}
