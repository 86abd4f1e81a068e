// The 256-byte lines of target memory that a client's 'm' requests fetched, for the measurements
// of the read cache on the wire: which lines were read, and which of them more than once.
#pragma once

#include "CountingProxy.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace gdbtest {

constexpr uint64_t LineBytes = 256;

struct LineUse {
    std::set<uint64_t> Lines; // line numbers (address / LineBytes)
    std::set<uint64_t> Again; // lines a later request fetched again
};

// The lines of the reads (address, length) from the address From up.
inline LineUse LinesOf(const std::vector<std::pair<uint64_t, uint64_t>>& Reads, uint64_t From = 0) {
    LineUse Use;
    for (const auto& [Addr, Length] : Reads)
        if (Addr >= From)
            for (uint64_t Line = Addr / LineBytes; Length > 0 && Line <= (Addr + Length - 1) / LineBytes;
                 ++Line)
                if (!Use.Lines.insert(Line).second)
                    Use.Again.insert(Line);
    return Use;
}

// The 'm' requests among packet bodies, as (address, length).
inline std::vector<std::pair<uint64_t, uint64_t>> MemoryReads(const std::vector<std::string>& Packets) {
    std::vector<std::pair<uint64_t, uint64_t>> Reads;
    uint64_t Addr = 0, Length = 0;
    for (const std::string& Body : Packets)
        if (ParseMemoryRead(Body, &Addr, &Length))
            Reads.emplace_back(Addr, Length);
    return Reads;
}

} // namespace gdbtest
