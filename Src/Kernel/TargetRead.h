// Reads of kernel values out of target memory, shared by the list walk and the snapshot. Private
// to the kernel subsystem.
#ifndef FR_KERNEL_TARGETREAD_H
#define FR_KERNEL_TARGETREAD_H

#include "FreeRtosPlugin.h"

#include <stdint.h>

// Width of a number or pointer field of the plug-in's records: target values are 32-bit.
constexpr uint32_t WordWidth = 4;

// Reads min(Size, Width) bytes at Addr (Width at most 4) through Host's table and takes them as a
// little-endian number, zero-extended. True when the host delivered exactly the bytes asked for. *Value gets
// whatever the read left (0 where nothing arrived); a read of 0 bytes leaves *Value as it was.
bool ReadTargetValue(const HostApi& Host, uint32_t Addr, uint32_t Size, uint32_t Width, uint32_t* Value);

// A number or pointer field: at most 4 bytes of the member.
inline bool ReadTargetWord(const HostApi& Host, uint32_t Addr, uint32_t Size, uint32_t* Value) {
    return ReadTargetValue(Host, Addr, Size, WordWidth, Value);
}

#endif
