#include "Host/Gdb/ReadCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace refhost {

ReadCache::ReadCache(MemorySource& B, size_t M) : Backing(B), MaxLines(M) {}

void ReadCache::FetchMissing(uint32_t First, uint32_t Last, bool ReadAhead) {
    uint32_t From = First, To = Last;
    while (From <= To && Lines.count(From))
        ++From;
    while (To > From && Lines.count(To))
        --To;
    if (From > To)
        return;
    if (ReadAhead)
        To = std::max(To, FetchEnd(From, To));
    // One backing read for the whole run from the first to the last missing line (lines cached in
    // between are fetched again, which costs bytes but no round trip), in pieces of whole lines
    // where one round trip cannot carry it all.
    const uint32_t Piece = BackingLimit == 0 ? To - From + 1 : std::max(1u, BackingLimit / LineBytes);
    for (uint32_t Start = From; Start <= To;) {
        const uint32_t End = std::min(To, Start + (Piece - 1));
        if (!FetchRun(Start, End))
            return;
        if (End == To)
            break;
        Start = End + 1;
    }
}

bool ReadCache::FetchRun(uint32_t From, uint32_t To) {
    uint32_t Span = (To - From + 1) * LineBytes;
    std::vector<uint8_t> Bytes(Span);
    uint32_t Got = Backing.Read(From * LineBytes, Span, Bytes.data());
    ++BackingCount;
    Got = std::min(Got, Span);
    for (uint32_t Index = From; Index <= To; ++Index) {
        uint32_t Offset = (Index - From) * LineBytes;
        // Lines after the one where the read stopped were not really tried: leave them missing.
        if (Index != From && Offset >= Got)
            return false;
        Line& L = Lines[Index];
        L.Valid = std::min(LineBytes, Got - Offset);
        std::memcpy(L.Bytes.data(), Bytes.data() + Offset, L.Valid);
        if (L.Valid < LineBytes)
            return false;
    }
    return true;
}

const std::pair<uint32_t, uint64_t>* ReadCache::RamHolding(uint32_t Addr, uint64_t End) const {
    auto After =
        std::upper_bound(Ram.begin(), Ram.end(), Addr,
                         [](uint32_t A, const std::pair<uint32_t, uint64_t>& R) { return A < R.first; });
    if (After == Ram.begin())
        return nullptr;
    const auto& R = *(After - 1);
    return End <= R.second ? &R : nullptr;
}

uint32_t ReadCache::FetchEnd(uint32_t First, uint32_t Last) const {
    const auto* R = RamHolding(First * LineBytes, (static_cast<uint64_t>(Last) + 1) * LineBytes);
    if (R == nullptr)
        return Last;
    const uint32_t Budget = std::max<uint32_t>(1, MaxFetch / LineBytes);
    const uint64_t RamEnd = R->second / LineBytes; // lines wholly inside the range
    uint32_t End = Last;
    while (End + 1 - First < Budget && End + 1 < RamEnd && !Lines.count(End + 1) &&
           Lines.size() + (End + 2 - First) <= MaxLines)
        ++End;
    return End;
}

void ReadCache::SetPlainRam(std::vector<std::pair<uint32_t, uint64_t>> Ranges, uint32_t MaxFetchBytes) {
    std::lock_guard<std::mutex> Guard(Lock);
    std::sort(Ranges.begin(), Ranges.end());
    // Overlapping or touching ranges become one, so that a read is inside one range or none.
    Ram.clear();
    for (const auto& R : Ranges) {
        if (R.second <= R.first)
            continue;
        if (!Ram.empty() && R.first <= Ram.back().second)
            Ram.back().second = std::max(Ram.back().second, R.second);
        else
            Ram.push_back(R);
    }
    MaxFetch = std::max(MaxFetchBytes, LineBytes);
}

void ReadCache::SetBackingLimit(uint32_t Bytes) {
    std::lock_guard<std::mutex> Guard(Lock);
    BackingLimit = Bytes;
}

bool ReadCache::IsPlainRam(uint32_t Addr, uint32_t Count) const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Count > 0 && RamHolding(Addr, static_cast<uint64_t>(Addr) + Count) != nullptr;
}

void ReadCache::Update(uint32_t Addr, const uint8_t* Bytes, uint32_t Count) {
    std::lock_guard<std::mutex> Guard(Lock);
    const uint64_t End = std::min<uint64_t>(static_cast<uint64_t>(Addr) + Count, 0x100000000ull);
    for (uint64_t At = Addr; At < End;) {
        uint32_t Index = static_cast<uint32_t>(At / LineBytes),
                 Offset = static_cast<uint32_t>(At % LineBytes);
        uint32_t Take = static_cast<uint32_t>(std::min<uint64_t>(LineBytes - Offset, End - At));
        auto Found = Lines.find(Index);
        // Only bytes the line holds: a write past its valid part says nothing of what reads give.
        if (Found != Lines.end() && Offset < Found->second.Valid)
            std::memcpy(Found->second.Bytes.data() + Offset, Bytes + (At - Addr),
                        std::min(Take, Found->second.Valid - Offset));
        At += Take;
    }
}

uint32_t ReadCache::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    std::lock_guard<std::mutex> Guard(Lock);
    return ReadLocked(Addr, Count, Buffer, true);
}

uint32_t ReadCache::ReadLines(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    std::lock_guard<std::mutex> Guard(Lock);
    return ReadLocked(Addr, Count, Buffer, false);
}

uint32_t ReadCache::ReadLocked(uint32_t Addr, uint32_t Count, uint8_t* Buffer, bool ReadAhead) {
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
    FetchMissing(First, Last, ReadAhead);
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
