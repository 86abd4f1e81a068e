// The four exports and the operations table, each case through the loaded library and through
// the linked core.
#include "PluginTestSupport.h"

#include "Host/Harness/Harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace plugintest;

// Fixture for the TEST_P cases: googletest builds a fresh one for each test and each Linkage
// value, so every such case runs twice and must hold for both ways of reaching the exports.
class ExportsTest : public ::testing::TestWithParam<Linkage> {
  protected:
    ExportsUnderTest Exports{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Both, ExportsTest, ::testing::Values(Linkage::Loaded, Linkage::Linked), LinkageName);

constexpr size_t TableBytes = sizeof(PluginApi);
// Neither zero nor a value the zeroing could leave, so an untouched byte can be told from a
// cleared one.
constexpr uint8_t Fill = 0xCC;

// With 4-byte pointers, a count and 11 operations make 12 * 4 = 48 bytes, and the host's count and
// 17 slots make 18 * 4 = 72. ThreadInfo is checked outside the condition because its size must be
// the same for every pointer width.
TEST(PluginApiTable, IsTwelveWordsOf32BitsIn32BitBuilds) {
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(PluginApi), 48u);
        EXPECT_EQ(sizeof(HostApi), 72u);
    }
    EXPECT_EQ(sizeof(ThreadInfo), 264u);
}

// What PLUGIN_GetAPI writes: the table always whole, and for a count other than 11 first that
// many zero bytes, even past the table.
TEST_P(ExportsTest, GetApiBytePatterns) {
    PluginApi Reference = Exports.TakeApi();
    struct Case {
        uint32_t N;
        int Result;
        size_t Zeroed; // bytes zeroed beyond the table
    };
    const Case Cases[] = {{11, 0, 0}, {64, 1, 0}, {4, 1, 0}, {1, 1, 0}, {12, 1, 0}, {48, 1, 0}, {200, 1, 0}};
    for (const Case& C : Cases) {
        SCOPED_TRACE("n = " + std::to_string(C.N));
        // Larger than the biggest count tried, 200, so zeroing past the table stays inside the
        // buffer and the bytes after it can still be checked.
        std::vector<uint8_t> Buffer(256, Fill);
        EXPECT_EQ(Exports->GetAPI(Buffer.data(), C.N), C.Result);
        EXPECT_EQ(std::memcmp(Buffer.data(), &Reference, TableBytes), 0);
        // With a 48-byte table, n = 200 gives 200: bytes 48 to 199 must be zero and 200 to 255
        // still Fill. For n = 4 the table is the larger, so nothing beyond it may change.
        size_t ZeroEnd = C.N == 11 ? TableBytes : std::max<size_t>(TableBytes, C.N);
        for (size_t I = TableBytes; I < Buffer.size(); I++)
            EXPECT_EQ(Buffer[I], I < ZeroEnd ? 0 : Fill) << "byte " << I;
    }
}

TEST_P(ExportsTest, GetApiRefusesNullBufferAndZeroCount) {
    std::vector<uint8_t> Buffer(64, Fill);
    EXPECT_EQ(Exports->GetAPI(nullptr, 11), -1);
    EXPECT_EQ(Exports->GetAPI(nullptr, 64), -1);
    EXPECT_EQ(Exports->GetAPI(Buffer.data(), 0), -1);
    for (uint8_t B : Buffer)
        EXPECT_EQ(B, Fill);
}

TEST_P(ExportsTest, TableHasElevenOperationsAndTrivialOnesWork) {
    PluginApi Api = Exports.TakeApi();
    EXPECT_EQ(Api.Count, 11u);
    const std::array<bool, 11> Present = {Api.IsZero != nullptr,         Api.GetNumThreads != nullptr,
                                          Api.GetThreadInfo != nullptr,  Api.GetCurrentThreadId != nullptr,
                                          Api.GetThreadRegs != nullptr,  Api.Reset != nullptr,
                                          Api.LoadSymbols != nullptr,    Api.NoOperation != nullptr,
                                          Api.Update != nullptr,         Api.GetSwitchAddresses != nullptr,
                                          Api.GetThreadRegs64 != nullptr};
    for (size_t Slot = 0; Slot < Present.size(); Slot++)
        EXPECT_TRUE(Present[Slot]) << "slot " << Slot;
    // The checks above only record a failure and go on; this one ends the test before a call
    // through a null pointer.
    ASSERT_NE(Api.IsZero, nullptr);
    EXPECT_EQ(Api.IsZero(0), 1);
    EXPECT_EQ(Api.IsZero(7), 0);
    EXPECT_EQ(Api.IsZero(4294967295u), 0);
    ASSERT_NE(Api.NoOperation, nullptr);
    EXPECT_EQ(Api.NoOperation(), 0);
}

// A null pointer still yields 0 here, unlike GetAPI and GetName, which return -1 for one.
TEST_P(ExportsTest, GetVersion) {
    EXPECT_EQ(Exports->GetVersion(nullptr), 0);
    uint32_t Version = 0;
    EXPECT_EQ(Exports->GetVersion(&Version), 0);
    EXPECT_EQ(Version, 1u);
}

TEST_P(ExportsTest, GetNameSizes) {
    struct Case {
        uint32_t Size;
        int Result;
        const char* Text; // null: nothing written
    };
    // Size counts the terminating zero: 4 leaves room for "Fre", 8 loses the last letter and 9 is
    // the first to fit the whole name. From 0x80000000 up the call reports 0 yet writes nothing,
    // while 0x7FFFFFFF, one below, still copies the name.
    const Case Cases[] = {
        {4, 0, "Fre"},
        {1, 0, ""},
        {8, 0, "FreeRTO"},
        {9, 0, "FreeRTOS"},
        {100, 0, "FreeRTOS"},
        {0, -1, nullptr},
        {0x80000000u, 0, nullptr},
        {0xFFFFFFFFu, 0, nullptr},
        {0x7FFFFFFF, 0, "FreeRTOS"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE("size = " + std::to_string(C.Size));
        // Far smaller than some sizes passed in, which works only because GetName writes no
        // padding after the name.
        std::vector<char> Buffer(128, 'x');
        EXPECT_EQ(Exports->GetName(Buffer.data(), C.Size), C.Result);
        if (C.Text == nullptr) {
            // Compared by explicit length, since an untouched buffer holds no terminating zero.
            EXPECT_EQ(std::string(Buffer.data(), Buffer.size()), std::string(Buffer.size(), 'x'));
            continue;
        }
        size_t Length = std::strlen(C.Text);
        EXPECT_EQ(std::string(Buffer.data()), C.Text);
        // Nothing past the terminating zero.
        for (size_t I = Length + 1; I < Buffer.size(); I++)
            EXPECT_EQ(Buffer[I], 'x') << "byte " << I;
    }
    EXPECT_EQ(Exports->GetName(nullptr, 16), -1);
}

// The table is copied as it is when handed over: changing the host's copy later has no effect,
// and a null pointer keeps the stored table.
TEST_P(ExportsTest, SetApiCopiesTheTableAndIgnoresNull) {
    refhost::ReferenceHost Host{refhost::KernelBuilder().Build()};
    HostApi Copy = Host.MakeApiCopy();
    Exports->SetAPI(&Copy);
    // Had only the pointer been kept, Reset would now find a count of 0 and print the warning; the
    // empty output and the ten columns show that it worked through the stored copy.
    std::memset(&Copy, 0, sizeof Copy);
    Exports->SetAPI(nullptr);
    PluginApi Api = Exports.TakeApi();
    std::string Output = CaptureOutput([&] { EXPECT_EQ(Api.Reset(), 0); });
    EXPECT_EQ(Output, "");
    EXPECT_EQ(Host.Table().Columns.size(), 10u);
}

} // namespace
