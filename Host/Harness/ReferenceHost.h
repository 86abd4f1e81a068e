// The reference host: stands in for the debugger that loads the plug-in, in tests and
// benchmarks. The plain host with a log of every call and injected faults.
#pragma once

#include "Host/Harness/PlainHost.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace refhost {

struct HarnessState;

// Serves the plug-in as the plain host does, logs every call, injects faults.
class ReferenceHost : public PlainHost {
  public:
    explicit ReferenceHost(TargetModel Target);
    ~ReferenceHost();

    // Call log (on by default; SetLogging(false) for benchmarks)
    std::vector<HostCall> Calls() const;
    void ClearCalls(); // also restarts the read counter used by faults
    size_t CountCalls(int Slot) const;
    void SetLogging(bool On);
    size_t ReadCount() const; // reads served since construction or ClearCalls (counted even with logging off)

    // Faults. Reads are counted from 1 since construction or ClearCalls.
    void FailRead(size_t K);  // the k-th ReadMemory returns 0
    void ShortRead(size_t K); // the k-th ReadMemory delivers Count-1 bytes (returns Count-1)
    void FailReadsIn(uint32_t Lo, uint32_t Hi); // every read touching [Lo, Hi) fails
    void ClearFaults();
    // Answer this lookup (name, member or "" for none) with the given status, value and size.
    void OverrideSymbol(const std::string& Name, const std::string& Member, int Status, uint32_t Value,
                        uint32_t Size);
    // Called before every ReadMemory is served (on the calling thread): latency, blocking hooks.
    void SetReadHook(std::function<void(uint32_t Addr, uint32_t Count)> Hook);

  private:
    std::unique_ptr<HarnessState> Harness;
};

} // namespace refhost
