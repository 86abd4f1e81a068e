// Fuzzes the counting proxy's reading of the protocol's byte stream (what GDB, taskview or a
// server may send through it): any bytes, fed whole and fed in pieces whose sizes the input's
// first byte picks, give the same items, each body within its bound, each end inside what was fed.
#include "CountingProxy.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

std::vector<std::pair<int, std::string>> Scan(const char* Bytes, size_t Count, size_t Piece) {
    gdbtest::FrameScanner Scanner;
    std::vector<std::pair<int, std::string>> Items;
    for (size_t At = 0; At < Count; At += Piece) {
        size_t Take = std::min(Piece, Count - At);
        Scanner.Feed(Bytes + At, Take,
                     [&](gdbtest::FrameScanner::Kind K, const std::string& Body, size_t End) {
                         Check(End >= 1 && End <= Take);
                         Check(Body.size() <= gdbtest::FrameScanner::MaxBody);
                         Items.emplace_back(K, Body);
                     });
    }
    uint64_t Addr = 0, Length = 0;
    for (const auto& Item : Items)
        gdbtest::ParseMemoryRead(Item.second, &Addr, &Length);
    return Items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0)
        return 0;
    size_t Piece = 1 + Data[0] % 16;
    const char* Bytes = reinterpret_cast<const char*>(Data + 1);
    Check(Scan(Bytes, Size - 1, Size) == Scan(Bytes, Size - 1, Piece));
    return 0;
}
