// A core's memory segments as the target's regions.
#include "Host/Core/CoreFile.h"

#include "Host/Text/Text.h"

#include <algorithm>
#include <cstring>

namespace refhost {

namespace {

std::string Range(uint64_t Begin, uint64_t End) {
    return Hex(Begin, 8) + ".." + Hex(End - 1, 8);
}

// One region's worth of segments: those that touch or overlap, in address order.
struct Span {
    uint64_t Begin = 0, End = 0;
    std::vector<const CoreSegment*> Parts;
};

// Folds the parts of a span into one block of bytes; false at the first byte two parts disagree on.
bool Fold(const CoreFile& Core, const Span& S, std::vector<uint8_t>* Bytes, std::string* Error) {
    Bytes->assign(size_t(S.End - S.Begin), 0);
    uint64_t Filled = S.Begin; // bytes below this come from an earlier part
    for (const CoreSegment* P : S.Parts) {
        const uint8_t* From = Core.Bytes.data() + P->Offset;
        uint8_t* To = Bytes->data() + (P->Addr - S.Begin);
        const uint64_t Shared = std::min<uint64_t>(P->Size, Filled > P->Addr ? Filled - P->Addr : 0);
        if (std::memcmp(To, From, size_t(Shared)) != 0) {
            *Error = "its memory segments at " + Range(P->Addr, P->Addr + P->Size) +
                     " and below overlap with different bytes";
            return false;
        }
        std::memcpy(To + Shared, From + Shared, size_t(P->Size - Shared));
        Filled = std::max<uint64_t>(Filled, uint64_t(P->Addr) + P->Size);
    }
    return true;
}

} // namespace

bool AddCoreMemory(TargetModel* Target, const CoreFile& Core, std::string* Error) {
    std::vector<const CoreSegment*> Sorted;
    for (const CoreSegment& S : Core.Segments)
        Sorted.push_back(&S);
    std::stable_sort(Sorted.begin(), Sorted.end(),
                     [](const CoreSegment* A, const CoreSegment* B) { return A->Addr < B->Addr; });
    std::vector<Span> Spans;
    for (const CoreSegment* S : Sorted) {
        const uint64_t End = uint64_t(S->Addr) + S->Size;
        if (Spans.empty() || S->Addr > Spans.back().End)
            Spans.push_back({S->Addr, End, {}});
        Spans.back().End = std::max(Spans.back().End, End);
        Spans.back().Parts.push_back(S);
    }
    for (const Span& S : Spans) {
        for (const Region& R : Target->Regions)
            if (S.Begin < R.Addr + uint64_t(R.Bytes.size()) && R.Addr < S.End) {
                *Error = "its memory at " + Range(S.Begin, S.End) + " overlaps the memory at " +
                         Range(R.Addr, R.Addr + uint64_t(R.Bytes.size()));
                return false;
            }
    }
    for (const Span& S : Spans) {
        std::vector<uint8_t> Bytes;
        if (!Fold(Core, S, &Bytes, Error))
            return false;
        Target->AddRegion(uint32_t(S.Begin), std::move(Bytes));
    }
    return true;
}

} // namespace refhost
