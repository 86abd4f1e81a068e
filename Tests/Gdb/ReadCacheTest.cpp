// The read cache: one backing read per missing run of lines, and exactly the answers of the
// source behind it, including reads at and across the edges of readable memory.
#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace refhost;

namespace {

// Answers from a model's regions (all or nothing within one region, like a debugger) and counts.
class ModelSource : public MemorySource {
  public:
    explicit ModelSource(const TargetModel& M) : Model(M) {}
    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override {
        ++Calls;
        return Model.Read(Addr, Count, Buffer);
    }
    const TargetModel& Model;
    size_t Calls = 0;
};

TargetModel EdgeTarget() {
    TargetModel Target;
    std::vector<uint8_t> A(0x1234), B(0x100), Top(0x80);
    for (size_t I = 0; I < A.size(); ++I)
        A[I] = static_cast<uint8_t>(I ^ 0x5A);
    for (size_t I = 0; I < B.size(); ++I)
        B[I] = static_cast<uint8_t>(I * 3);
    for (size_t I = 0; I < Top.size(); ++I)
        Top[I] = static_cast<uint8_t>(~I);
    Target.AddRegion(0x20000010, A);   // starts and ends inside lines
    Target.AddRegion(0x20002000, B);   // one whole line
    Target.AddRegion(0xFFFFFF80, Top); // the top of the address space
    return Target;
}

} // namespace

TEST(ReadCache, EachLineIsFetchedOncePerRefresh) {
    TargetModel Target = EdgeTarget();
    ModelSource Source(Target);
    ReadCache Cache(Source);
    uint8_t Buffer[64];
    ASSERT_EQ(Cache.Read(0x20000100, 4, Buffer), 4u);
    ASSERT_EQ(Cache.Read(0x20000110, 48, Buffer), 48u);
    ASSERT_EQ(Cache.Read(0x200001FC, 4, Buffer), 4u);
    EXPECT_EQ(Source.Calls, 1u);
    EXPECT_EQ(Cache.BackingReads(), 1u);
    // A read across two missing lines costs one backing read.
    ASSERT_EQ(Cache.Read(0x200003F0, 32, Buffer), 32u);
    EXPECT_EQ(Source.Calls, 2u);
    EXPECT_EQ(Cache.LineCount(), 3u);
    Cache.Invalidate();
    EXPECT_EQ(Cache.LineCount(), 0u);
    ASSERT_EQ(Cache.Read(0x20000100, 4, Buffer), 4u);
    EXPECT_EQ(Source.Calls, 3u);
    EXPECT_EQ(Cache.Reads(), 5u);
}

TEST(ReadCache, AnswersExactlyAsTheSourceBehindIt) {
    TargetModel Target = EdgeTarget();
    struct Case {
        uint32_t Addr, Count;
    } Edges[] = {
        {0x20000010, 4}, {0x2000000C, 8},     {0x20000000, 0x10}, {0x20001240, 4},
        {0x20001230, 8}, {0x20001200, 0x44},  {0x20001241, 1},    {0x20002000, 0x100},
        {0x20001FFC, 8}, {0x200020FC, 8},     {0xFFFFFF80, 0x80}, {0xFFFFFFFC, 4},
        {0xFFFFFFFC, 8}, {0xFFFFFF00, 0x100}, {0x30000000, 4},    {0x20000010, 0},
    };
    std::mt19937 Random(7);
    std::vector<Case> Cases(std::begin(Edges), std::end(Edges));
    for (int I = 0; I < 2000; ++I) {
        uint32_t Base = (Random() % 3 == 0) ? 0x20002000 : 0x20000000;
        Cases.push_back(
            {Base + static_cast<uint32_t>(Random() % 0x1400), static_cast<uint32_t>(1 + Random() % 600)});
    }
    ModelSource Direct(Target), Behind(Target);
    ReadCache Cache(Behind);
    for (const Case& C : Cases) {
        std::vector<uint8_t> Want(C.Count + 1, 0xEE), Got(C.Count + 1, 0xEE);
        uint32_t WantCount = Direct.Read(C.Addr, C.Count, Want.data());
        uint32_t GotCount = Cache.Read(C.Addr, C.Count, Got.data());
        ASSERT_EQ(Got[C.Count], 0xEE) << "wrote past the read";
        // A good read stays good with the same bytes; a failed one stays failed (a short count),
        // though it may deliver a readable prefix as a GDB server does.
        ASSERT_EQ(GotCount == C.Count, WantCount == C.Count) << std::hex << C.Addr << "," << C.Count;
        ASSERT_LE(GotCount, C.Count);
        for (uint32_t I = 0; I < GotCount; ++I) {
            ASSERT_TRUE(Target.FindRegion(C.Addr + I, 1)) << std::hex << C.Addr << "+" << I;
            ASSERT_EQ(Got[I], Target.Read8(C.Addr + I)) << std::hex << C.Addr << "+" << I;
        }
    }
}

TEST(ReadCache, StaysWithinItsLineBudget) {
    TargetModel Target = EdgeTarget();
    ModelSource Source(Target);
    ReadCache Cache(Source, 4);
    std::vector<uint8_t> Buffer(0x1000);
    ASSERT_EQ(Cache.Read(0x20000100, 0x300, Buffer.data()), 0x300u); // three lines
    ASSERT_EQ(Cache.Read(0x20000800, 0x400, Buffer.data()), 0x400u); // four more: straight through
    EXPECT_EQ(Cache.LineCount(), 3u);
    ASSERT_EQ(Cache.Read(0x20000800, 0x400, Buffer.data()), 0x400u);
    EXPECT_EQ(Source.Calls, 3u);
}

// A fetch larger than one round trip of the backing source carries goes in pieces of whole lines,
// so that no two round trips fetch parts of one line. A piece that stops short ends the fetch, and
// what came before it is delivered, as a GDB server's client delivers the packets it got.
TEST(ReadCache, AFetchBeyondTheBackingLimitGoesInWholeLines) {
    class Recording : public ModelSource {
      public:
        using ModelSource::ModelSource;
        uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override {
            Asked.emplace_back(Addr, Count);
            return ModelSource::Read(Addr, Count, Buffer);
        }
        std::vector<std::pair<uint32_t, uint32_t>> Asked;
    };
    using Asks = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* What;
        uint32_t Limit, Addr, Count;
        Asks Expected;      // the fetches, before the caller's own retry of what is missing
        uint32_t Delivered; // bytes read
    } Cases[] = {
        {"a GDB server's 0x7FC bytes: seven lines a trip",
         0x7FC,
         0x20000100,
         0xC80,
         {{0x20000100, 0x700}, {0x20000800, 0x600}},
         0xC80},
        {"no limit: one trip", 0, 0x20000100, 0xC80, {{0x20000100, 0xD00}}, 0xC80},
        {"a limit below a line: a line a trip",
         0x80,
         0x20000100,
         0x200,
         {{0x20000100, 0x100}, {0x20000200, 0x100}},
         0x200},
        {"the memory ends in the second piece: the first one delivered",
         0x200,
         0x20001000,
         0x600,
         {{0x20001000, 0x200}, {0x20001200, 0x200}},
         0x200},
    };
    TargetModel Target = EdgeTarget(); // readable to 0x20001244, all or nothing
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Recording Source(Target);
        ReadCache Cache(Source);
        Cache.SetBackingLimit(C.Limit);
        std::vector<uint8_t> Buffer(C.Count), Direct(C.Delivered);
        EXPECT_EQ(Cache.Read(C.Addr, C.Count, Buffer.data()), C.Delivered);
        Source.Asked.resize(std::min(Source.Asked.size(), C.Expected.size()));
        EXPECT_EQ(Source.Asked, C.Expected);
        ASSERT_EQ(Target.Read(C.Addr, C.Delivered, Direct.data()), C.Delivered);
        Buffer.resize(C.Delivered);
        EXPECT_EQ(Buffer, Direct);
    }
}

TEST(ReadCache, SnapshotHoldsWhatTheRefreshFetchedAsRegions) {
    TargetModel Model = EdgeTarget();
    ModelSource Source(Model);
    ReadCache Cache(Source);
    uint8_t Buffer[0x400];
    // Three lines in a row, one apart, region B's whole line, and the top line, which begins
    // outside readable memory (so no line holds it: it is read around the cache).
    const std::pair<uint32_t, uint32_t> Reads[] = {
        {0x20000100, 0x300}, {0x20000510, 4}, {0x20002000, 0x100}, {0xFFFFFF80, 0x80}};
    for (const auto& [Addr, Count] : Reads)
        ASSERT_EQ(Cache.Read(Addr, Count, Buffer), Count);
    std::vector<Region> Regions = Cache.Snapshot();
    ASSERT_EQ(Regions.size(), 3u);
    const std::pair<uint32_t, size_t> Want[] = {
        {0x20000100, 0x300}, {0x20000500, 0x100}, {0x20002000, 0x100}};
    for (size_t I = 0; I < Regions.size(); ++I) {
        EXPECT_EQ(Regions[I].Addr, Want[I].first) << I;
        ASSERT_EQ(Regions[I].Bytes.size(), Want[I].second) << I;
        std::vector<uint8_t> Truth(Regions[I].Bytes.size());
        ASSERT_EQ(Model.Read(Regions[I].Addr, uint32_t(Truth.size()), Truth.data()), Truth.size());
        EXPECT_EQ(Regions[I].Bytes, Truth) << I;
    }
    // A saved target made of them answers the refresh's reads the same way.
    TargetModel Saved;
    for (Region& R : Regions)
        ASSERT_TRUE(Saved.AddRegion(R.Addr, R.Bytes));
    uint8_t Again[0x400];
    for (const auto& [Addr, Count] : Reads) {
        if (Addr == 0xFFFFFF80)
            continue;
        ASSERT_EQ(Cache.Read(Addr, Count, Buffer), Count);
        ASSERT_EQ(Saved.Read(Addr, Count, Again), Count);
        EXPECT_EQ(std::memcmp(Buffer, Again, Count), 0);
    }
    Cache.Invalidate();
    EXPECT_TRUE(Cache.Snapshot().empty());
}

TEST(ReadCache, ReadsAheadOnlyInsidePlainRam) {
    TargetModel Target = EdgeTarget();
    ModelSource Source(Target);
    ReadCache Cache(Source);
    // RAM from 0x20000200 to 0x20000A00; a fetch carries at most four lines.
    Cache.SetPlainRam({{0x20000200, 0x20000A00}}, 4 * ReadCache::LineBytes);
    uint8_t Buffer[16];
    struct Step {
        uint32_t Addr;
        size_t Calls; // backing reads after the step
        size_t Lines; // lines held after it
    } Steps[] = {
        {0x20000204, 1, 4},  // lines 2-5 in one read
        {0x20000500, 1, 4},  // held
        {0x20000600, 2, 8},  // lines 6-9
        {0x20000A10, 3, 9},  // past the RAM: its line alone
        {0x20000120, 4, 10}, // before the RAM: its line alone
        {0x20000900, 4, 10}, // held since the second fetch
    };
    for (const Step& S : Steps) {
        ASSERT_EQ(Cache.Read(S.Addr, 4, Buffer), 4u) << std::hex << S.Addr;
        EXPECT_EQ(Buffer[0], Target.Read8(S.Addr)) << std::hex << S.Addr;
        EXPECT_EQ(Source.Calls, S.Calls) << std::hex << S.Addr;
        EXPECT_EQ(Cache.LineCount(), S.Lines) << std::hex << S.Addr;
    }
    // A client's single reads fetch their line alone.
    Cache.Invalidate();
    ASSERT_EQ(Cache.ReadLines(0x20000204, 4, Buffer), 4u);
    EXPECT_EQ(Cache.LineCount(), 1u);
    EXPECT_TRUE(Cache.IsPlainRam(0x20000200, 0x800));
    EXPECT_FALSE(Cache.IsPlainRam(0x200009FC, 8));
    EXPECT_FALSE(Cache.IsPlainRam(0x20000200, 0));
}

TEST(ReadCache, AWriteUpdatesTheLinesItTouches) {
    TargetModel Target = EdgeTarget();
    ModelSource Source(Target);
    ReadCache Cache(Source);
    uint8_t Buffer[0x200];
    ASSERT_EQ(Cache.Read(0x20000100, 0x100, Buffer), 0x100u);
    // Across the held line into one that is not held: only the held bytes change, and the next
    // read of the other line comes from the source.
    const uint8_t Written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(Target.Write(0x200001FC, Written, 8));
    Cache.Update(0x200001FC, Written, 8);
    ASSERT_EQ(Cache.Read(0x200001F8, 16, Buffer), 16u);
    for (uint32_t I = 0; I < 16; ++I)
        EXPECT_EQ(Buffer[I], Target.Read8(0x200001F8 + I)) << I;
    EXPECT_EQ(Source.Calls, 2u);
    // A write where nothing is held, and one past the top of the address space, change nothing.
    Cache.Update(0x30000000, Written, 8);
    Cache.Update(0xFFFFFFFC, Written, 8);
    EXPECT_EQ(Cache.LineCount(), 2u);
}
