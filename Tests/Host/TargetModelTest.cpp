#include "Host/Target/Target.h"

#include <gtest/gtest.h>

namespace refhost {
namespace {

TargetModel TwoRegions() {
    TargetModel T;
    EXPECT_TRUE(T.AddRegion(0x1000, std::vector<uint8_t>(0x100, 0x11)));
    EXPECT_TRUE(T.AddRegion(0x1100, std::vector<uint8_t>(0x100, 0x22))); // adjacent, not overlapping
    return T;
}

TEST(TargetModel, RegionsMayNotOverlapOrWrap) {
    TargetModel T = TwoRegions();
    EXPECT_FALSE(T.AddRegion(0x10FF, std::vector<uint8_t>(1)));
    EXPECT_FALSE(T.AddRegion(0x0F00, std::vector<uint8_t>(0x101)));
    EXPECT_FALSE(T.AddRegion(0x1000, std::vector<uint8_t>(0x300)));
    EXPECT_FALSE(T.AddRegion(0x3000, {}));
    EXPECT_FALSE(T.AddRegion(0xFFFFFFF0, std::vector<uint8_t>(0x11)));
    EXPECT_TRUE(T.AddRegion(0xFFFFFFF0, std::vector<uint8_t>(0x10)));
    EXPECT_TRUE(T.AddRegion(0x0, std::vector<uint8_t>(0x10)));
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
    EXPECT_EQ(T.Read16(0x1012), 0x1122u);
    ASSERT_TRUE(T.Write64(0x1020, 0x0102030405060708ull));
    EXPECT_EQ(T.Read32(0x1024), 0x01020304u);
    EXPECT_FALSE(T.Write32(0x10FE, 1)) << "a write may not straddle regions";
    EXPECT_EQ(T.Read32(0x10FC), 0x11111111u);
    EXPECT_EQ(T.Read32(0x5000), 0u);
}

} // namespace
} // namespace refhost
