#include "Host/Gdb/ReadCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace refhost {

ReadCache::ReadCache(MemorySource& B, size_t M) : Backing(B), MaxLines(M) {}

void ReadCache::FetchMissing(uint32_t First, uint32_t Last) {
    uint32_t From = First, To = Last;
    while (From <= To && Lines.count(From))
        ++From;
    while (To > From && Lines.count(To))
        --To;
    if (From > To)
        return;
    // One backing read for the whole run from the first to the last missing line; lines cached in
    // between are fetched again, which costs bytes but no round trip.
    uint32_t Span = (To - From + 1) * LineBytes;
    std::vector<uint8_t> Bytes(Span);
    uint32_t Got = Backing.Read(From * LineBytes, Span, Bytes.data());
    ++BackingCount;
    Got = std::min(Got, Span);
    for (uint32_t Index = From; Index <= To; ++Index) {
        uint32_t Offset = (Index - From) * LineBytes;
        // Lines after the one where the read stopped were not really tried: leave them missing.
        if (Index != From && Offset >= Got)
            break;
        Line& L = Lines[Index];
        L.Valid = std::min(LineBytes, Got - Offset);
        std::memcpy(L.Bytes.data(), Bytes.data() + Offset, L.Valid);
        if (L.Valid < LineBytes)
            break;
    }
}

uint32_t ReadCache::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    std::lock_guard<std::mutex> Guard(Lock);
    ++ReadCount;
    if (Count == 0)
        return 0;
    // Nothing lies past the 32-bit address space: such a read delivers at most up to its end.
    uint64_t End = std::min<uint64_t>(static_cast<uint64_t>(Addr) + Count, 0x100000000ull);
    uint32_t First = Addr / LineBytes, Last = static_cast<uint32_t>((End - 1) / LineBytes);
    if (Lines.size() + (Last - First + 1) > MaxLines) {
        ++BackingCount;
        return Backing.Read(Addr, static_cast<uint32_t>(End - Addr), Buffer);
    }
    FetchMissing(First, Last);
    uint64_t At = Addr;
    while (At < End) {
        uint32_t Index = static_cast<uint32_t>(At / LineBytes),
                 Offset = static_cast<uint32_t>(At % LineBytes);
        uint32_t Take = static_cast<uint32_t>(std::min<uint64_t>(LineBytes - Offset, End - At));
        auto Found = Lines.find(Index);
        if (Found == Lines.end() || Offset + Take > Found->second.Valid) {
            // The line stops short of these bytes (an unreadable area, an error reply): the backing
            // source has the last word on whether the rest can be read.
            ++BackingCount;
            uint32_t Done = static_cast<uint32_t>(At - Addr);
            return Done +
                   Backing.Read(static_cast<uint32_t>(At), static_cast<uint32_t>(End - At), Buffer + Done);
        }
        std::memcpy(Buffer + (At - Addr), Found->second.Bytes.data() + Offset, Take);
        At += Take;
    }
    return static_cast<uint32_t>(End - Addr);
}

bool ReadCache::Lookup(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    std::lock_guard<std::mutex> Guard(Lock);
    uint64_t End = static_cast<uint64_t>(Addr) + Count;
    if (Count == 0 || End > 0x100000000ull)
        return false;
    for (uint64_t At = Addr; At < End;) {
        uint32_t Index = static_cast<uint32_t>(At / LineBytes),
                 Offset = static_cast<uint32_t>(At % LineBytes);
        uint32_t Take = static_cast<uint32_t>(std::min<uint64_t>(LineBytes - Offset, End - At));
        auto Found = Lines.find(Index);
        if (Found == Lines.end() || Offset + Take > Found->second.Valid)
            return false;
        At += Take;
    }
    for (uint64_t At = Addr; At < End;) {
        uint32_t Index = static_cast<uint32_t>(At / LineBytes),
                 Offset = static_cast<uint32_t>(At % LineBytes);
        uint32_t Take = static_cast<uint32_t>(std::min<uint64_t>(LineBytes - Offset, End - At));
        std::memcpy(Buffer + (At - Addr), Lines[Index].Bytes.data() + Offset, Take);
        At += Take;
    }
    ++ReadCount;
    return true;
}

void ReadCache::Invalidate() {
    std::lock_guard<std::mutex> Guard(Lock);
    Lines.clear();
}

size_t ReadCache::BackingReads() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return BackingCount;
}

size_t ReadCache::Reads() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return ReadCount;
}

size_t ReadCache::LineCount() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Lines.size();
}

void ReadCache::ResetCounters() {
    std::lock_guard<std::mutex> Guard(Lock);
    BackingCount = ReadCount = 0;
}

std::vector<Region> ReadCache::Snapshot() const {
    std::lock_guard<std::mutex> Guard(Lock);
    std::vector<uint32_t> Indexes;
    for (const auto& [Index, L] : Lines)
        if (L.Valid > 0)
            Indexes.push_back(Index);
    std::sort(Indexes.begin(), Indexes.end());
    std::vector<Region> Regions;
    uint64_t End = 0; // one past the last byte of the last region
    for (uint32_t Index : Indexes) {
        const Line& L = Lines.at(Index);
        uint64_t Start = static_cast<uint64_t>(Index) * LineBytes;
        if (Regions.empty() || Start != End)
            Regions.push_back({static_cast<uint32_t>(Start), {}});
        Regions.back().Bytes.insert(Regions.back().Bytes.end(), L.Bytes.begin(), L.Bytes.begin() + L.Valid);
        // A short line ends its region: the bytes after it could not be read.
        End = L.Valid == LineBytes ? Start + LineBytes : 0;
    }
    return Regions;
}

} // namespace refhost
