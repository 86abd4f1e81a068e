/*
 * Forwards each non-empty read to the GDB connection and returns its byte count.
 */
#include "Host/Gdb/GdbMemorySource.h"

namespace refhost {

uint32_t GdbMemorySource::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    if (Count == 0 || Buffer == nullptr)
        return 0;
    return Remote.ReadMemory(Addr, Count, Buffer);
}

} // namespace refhost
