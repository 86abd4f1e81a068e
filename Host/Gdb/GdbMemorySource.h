// Target memory read live through a GDB server: every read becomes m packets.
#pragma once

#include "Host/Gdb/GdbRemote.h"
#include "Host/Target/Target.h"

namespace refhost {

class GdbMemorySource : public MemorySource {
  public:
    explicit GdbMemorySource(GdbRemote& Remote) : Remote(Remote) {}
    // Fails (a short count) on an error reply, a broken connection or a running target.
    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;

  private:
    GdbRemote& Remote;
};

} // namespace refhost
