// A read cache in front of another memory source: each 256-byte line of target memory is fetched
// once per refresh, so that the many small reads of one refresh cost few round trips to a live
// target. The target may change whenever it runs: call Invalidate() before each refresh.
//
// Where memory is known to be plain RAM (SetPlainRam), a fetch reads ahead: the missing lines
// after the one asked for come with it, within the RAM range and up to the most one request may
// carry, so that neighbouring lines cost one round trip between them.
#pragma once

#include "Host/Target/Target.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace refhost {

class ReadCache : public MemorySource {
  public:
    static constexpr uint32_t LineBytes = 256;

    // MaxLines bounds the memory held (64 KiB of lines: 16 MiB); reads past it go straight through.
    explicit ReadCache(MemorySource& Backing, size_t MaxLines = 65536);

    // Serves the read from cached lines, fetching the missing lines it touches with one read of the
    // backing source. Bytes a line could not fetch are asked of the backing source directly, so the
    // cache never turns a good read into a failed one or a failed one into a good one.
    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;
    // The same, fetching only the lines the read touches (no read-ahead): for a client's reads
    // that come one at a time and mostly need one line.
    uint32_t ReadLines(uint32_t Addr, uint32_t Count, uint8_t* Buffer);
    void Invalidate();
    // The most bytes the backing source reads in one round trip (a GDB server's packet size): a
    // fetch of more goes in pieces of whole lines, so that no round trip fetches part of a line
    // that another one fetches too. 0 (the default): fetches are not cut.
    void SetBackingLimit(uint32_t Bytes);
    // Ranges [first, second) of plain RAM, and the most bytes one backing read should fetch.
    void SetPlainRam(std::vector<std::pair<uint32_t, uint64_t>> Ranges, uint32_t MaxFetchBytes);
    // Whether [Addr, Addr + Count) lies inside one plain-RAM range.
    bool IsPlainRam(uint32_t Addr, uint32_t Count) const;
    // A write that reached the target: the held lines take its bytes.
    void Update(uint32_t Addr, const uint8_t* Bytes, uint32_t Count);
    // The bytes fetched since the last Invalidate(), as disjoint regions in address order: what a
    // refresh read, enough to show the same view again from a saved target.
    std::vector<Region> Snapshot() const;
    // Copies the bytes only when every one of them is already held: reads that must not widen to
    // whole lines (device registers) can still be served from what a refresh fetched.
    bool Lookup(uint32_t Addr, uint32_t Count, uint8_t* Buffer);

    size_t BackingReads() const; // reads passed to the backing source (round trips for a live one)
    size_t Reads() const;        // reads served
    size_t LineCount() const;
    void ResetCounters();

  private:
    struct Line {
        uint32_t Valid = 0; // bytes from the line's start that the backing source delivered
        std::array<uint8_t, LineBytes> Bytes{};
    };
    uint32_t ReadLocked(uint32_t Addr, uint32_t Count, uint8_t* Buffer, bool ReadAhead);
    void FetchMissing(uint32_t First, uint32_t Last, bool ReadAhead);
    // One backing read of the lines First to Last; false when it delivered less than all of them.
    bool FetchRun(uint32_t First, uint32_t Last);
    // The last line a fetch that must reach Last may extend to (read-ahead in plain RAM).
    uint32_t FetchEnd(uint32_t First, uint32_t Last) const;
    const std::pair<uint32_t, uint64_t>* RamHolding(uint32_t Addr, uint64_t End) const;

    MemorySource& Backing;
    size_t MaxLines;
    std::unordered_map<uint32_t, Line> Lines; // by line index (address / LineBytes)
    size_t BackingCount = 0, ReadCount = 0;
    std::vector<std::pair<uint32_t, uint64_t>> Ram; // sorted by start
    uint32_t MaxFetch = LineBytes;
    uint32_t BackingLimit = 0;
    mutable std::mutex Lock;
};

} // namespace refhost
