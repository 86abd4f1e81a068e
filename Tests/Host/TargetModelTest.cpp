/*
 * Checks two host-side building blocks: a target memory made of separate address regions, and a
 * table of type descriptions that are worked out on first use. The memory tests start from the
 * same pair of adjacent regions and probe the edges, where an access must succeed in full or
 * change nothing. The table tests plug in a source that counts its calls, so laziness and single
 * description show up as exact numbers. The last test repeats this with four threads reading one
 * shared table.
 */
#include "Host/Target/Target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace refhost {
namespace {

// Covers 0x1000 to 0x11FF without a gap. The fill bytes differ, so a value read back tells which
// region it came from.
TargetModel TwoRegions() {
    TargetModel T;
    EXPECT_TRUE(T.AddRegion(0x1000, std::vector<uint8_t>(0x100, 0x11)));
    EXPECT_TRUE(T.AddRegion(0x1100, std::vector<uint8_t>(0x100, 0x22))); // adjacent, not overlapping
    return T;
}

TEST(TargetModel, RegionsMayNotOverlapOrWrap) {
    TargetModel T = TwoRegions();
    // 0x10FF is the last byte of the first region, so even one byte there overlaps.
    EXPECT_FALSE(T.AddRegion(0x10FF, std::vector<uint8_t>(1)));
    // 0x0F00 + 0x101 = 0x1001, one byte into the first region.
    EXPECT_FALSE(T.AddRegion(0x0F00, std::vector<uint8_t>(0x101)));
    EXPECT_FALSE(T.AddRegion(0x1000, std::vector<uint8_t>(0x300)));
    EXPECT_FALSE(T.AddRegion(0x3000, {}));
    // 0x11 bytes from 0xFFFFFFF0 would end one byte past the 32-bit space; the 0x10 bytes added
    // next end exactly at its top and fit.
    EXPECT_FALSE(T.AddRegion(0xFFFFFFF0, std::vector<uint8_t>(0x11)));
    EXPECT_TRUE(T.AddRegion(0xFFFFFFF0, std::vector<uint8_t>(0x10)));
    EXPECT_TRUE(T.AddRegion(0x0, std::vector<uint8_t>(0x10)));
    // The two starting regions plus the two accepted ones; refused calls add nothing. The region
    // at 0x0 went in last, yet the order by address must hold.
    ASSERT_EQ(T.Regions.size(), 4u);
    for (size_t I = 1; I < T.Regions.size(); ++I)
        EXPECT_LT(T.Regions[I - 1].Addr, T.Regions[I].Addr);
}

TEST(TargetModel, ReadsAreAllOrNothingWithinOneRegion) {
    TargetModel T = TwoRegions();
    struct Case {
        uint32_t Addr, Count, Expected;
    } Cases[] = {
        {0x1000, 4, 4}, {0x10FC, 4, 4}, {0x10FE, 4, 0}, // straddles two regions
        {0x0FFF, 2, 0}, {0x11FF, 1, 1}, {0x11FF, 2, 0}, {0x2000, 4, 0}, {0xFFFFFFFF, 2, 0}, // would wrap
        {0x1000, 0, 0},
    };
    for (const Case& C : Cases) {
        // 0xEE matches neither region's fill, so any copied byte would be noticed.
        uint8_t Buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(T.Read(C.Addr, C.Count, Buffer), C.Expected) << std::hex << C.Addr;
        if (C.Expected == 0) {
            EXPECT_EQ(Buffer[0], 0xEE) << "a failed read leaves the buffer alone";
        }
    }
    EXPECT_EQ(T.Read(0x1000, 4, nullptr), 0u);
}

TEST(TargetModel, WordsAreLittleEndian) {
    TargetModel T = TwoRegions();
    ASSERT_TRUE(T.Write32(0x1010, 0x11223344));
    uint8_t B[4];
    ASSERT_EQ(T.Read(0x1010, 4, B), 4u);
    EXPECT_EQ(B[0], 0x44);
    EXPECT_EQ(B[3], 0x11);
    EXPECT_EQ(T.Read32(0x1010), 0x11223344u);
    // 0x11223344 is stored as 44 33 22 11, so the halfword two bytes in is 22 11, read as 0x1122.
    EXPECT_EQ(T.Read16(0x1012), 0x1122u);
    ASSERT_TRUE(T.Write64(0x1020, 0x0102030405060708ull));
    EXPECT_EQ(T.Read32(0x1024), 0x01020304u);
    EXPECT_FALSE(T.Write32(0x10FE, 1)) << "a write may not straddle regions";
    // This word includes 0x10FE and 0x10FF, so the old fill proves that the refused write stored
    // no first half.
    EXPECT_EQ(T.Read32(0x10FC), 0x11111111u);
    // An unmapped word reads as 0, so the value alone can't tell it from a stored zero.
    EXPECT_EQ(T.Read32(0x5000), 0u);
}

// A source that describes key K as a type of size K with one member, and counts its calls.
struct CountingSource : TypeSource {
    // Mutable because Describe is const, atomic because the threaded test calls it from several
    // threads.
    mutable std::atomic<int> Calls{0};
    TypeInfo Describe(uint64_t Key) const override {
        ++Calls;
        TypeInfo Info;
        Info.Size = uint32_t(Key);
        Info.Members["m"] = {uint32_t(Key), 1};
        return Info;
    }
};

TEST(TypeTable, NamesAddedLaterAreDescribedOnceWhenFirstWanted) {
    auto Source = std::make_shared<CountingSource>();
    TypeTable T;
    T.SetSource(Source);
    T["Here"] = TypeInfo{7, {}};
    T.AddLater("A", 1);
    T.AddLater("B", 2);
    T.AddLater("A", 3);    // the first stays
    T.AddLater("Here", 4); // a described name stays
    EXPECT_EQ(T.size(), 3u);
    EXPECT_EQ(T.count("A"), 1u);
    EXPECT_EQ(T.count("Z"), 0u);
    // Adding, size and count all work from names alone.
    EXPECT_EQ(Source->Calls, 0);

    EXPECT_EQ(T.find("A")->second.Size, 1u);
    EXPECT_EQ(T.at("A").Members.at("m").Offset, 1u);
    EXPECT_EQ(T.at("Here").Size, 7u);
    EXPECT_EQ(Source->Calls, 1);
    EXPECT_EQ(T.find("Z"), T.end());
    EXPECT_THROW(T.at("Z"), std::out_of_range);

    TypeTable Copy = T; // what is still to be described is described in the copy on its own
    EXPECT_EQ(T.erase("B"), 1u);
    EXPECT_EQ(T.size(), 2u);
    EXPECT_EQ(Copy.size(), 3u);
    std::vector<std::string> Walked;
    for (const auto& [Name, Info] : Copy)
        Walked.push_back(Name + ":" + std::to_string(Info.Size));
    EXPECT_EQ(Walked, (std::vector<std::string>{"A:1", "B:2", "Here:7"}));
    // Only B in the copy was still undescribed: A's description came along with the copy, and B
    // was erased from T before anyone asked for it.
    EXPECT_EQ(Source->Calls, 2);
    EXPECT_FALSE(Copy.emplace("B", TypeInfo{9, {}}).second);
    EXPECT_EQ(Copy.at("B").Size, 2u);
}

// Lookups of one table that nothing changes, from several threads at once, each name described once.
TEST(TypeTable, ConcurrentLookupsDescribeEachNameOnce) {
    auto Source = std::make_shared<CountingSource>();
    TypeTable Table;
    Table.SetSource(Source);
    for (uint64_t K = 1; K <= 200; ++K)
        Table.AddLater("T" + std::to_string(K), K);
    const TypeTable& Shared = Table;
    std::atomic<int> Wrong{0};
    std::vector<std::thread> Threads;
    for (int I = 0; I < 4; ++I)
        Threads.emplace_back([&Shared, &Wrong, I] {
            for (uint64_t K = 1; K <= 200; ++K) {
                // 7 shares no factor with 200, so each thread meets all 200 keys once, in an order
                // shifted by 50 per thread: at K = 1, thread 0 asks for key 8 and thread 1 for 58.
                uint64_t Key = (K * 7 + uint64_t(I) * 50) % 200 + 1;
                auto It = Shared.find("T" + std::to_string(Key));
                if (It == Shared.end() || It->second.Size != Key)
                    ++Wrong;
            }
        });
    for (std::thread& T : Threads)
        T.join();
    EXPECT_EQ(Wrong, 0);
    EXPECT_EQ(Source->Calls, 200);
}

} // namespace
} // namespace refhost
