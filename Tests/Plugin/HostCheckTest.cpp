// The test of the host's table: which tables fail it, that each failed test prints the warning
// exactly once and without a line end, and that a failing table is never called through. Through
// the loaded library and the linked core.
#include "PluginTestSupport.h"

#include "Host/Harness/Harness.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace plugintest;

// A host table that fails the test, and whether its GetSymbolInfo and ReadMemory slots remain.
struct BadTable {
    std::string Label;
    uint32_t Count;
    int NullSlot; // -1: none
};

std::vector<BadTable> BadTables() {
    std::vector<BadTable> Tables = {{"count 0", 0, -1}, {"count 16", 16, -1}, {"count 18", 18, -1}};
    for (int Slot = 0; Slot < 17; Slot++)
        Tables.push_back({"slot " + std::to_string(Slot) + " null", 17, Slot});
    return Tables;
}

HostApi MakeBadTable(refhost::ReferenceHost& Host, const BadTable& Bad) {
    HostApi Api = Host.MakeApiCopy();
    Api.Count = Bad.Count;
    if (Bad.NullSlot >= 0) {
        // Slots are pointer-sized and follow one another from GetSymbolInfo on.
        unsigned char* Slot = reinterpret_cast<unsigned char*>(&Api) + offsetof(HostApi, GetSymbolInfo) +
                              size_t(Bad.NullSlot) * sizeof(void*);
        std::memset(Slot, 0, sizeof(void*));
    }
    return Api;
}

class HostCheckTest : public ::testing::TestWithParam<Linkage> {
  protected:
    ExportsUnderTest Exports{GetParam()};
    refhost::KernelBuilder Kernel;
    refhost::ReferenceHost Host{Kernel.Build()};
};

INSTANTIATE_TEST_SUITE_P(Both, HostCheckTest, ::testing::Values(Linkage::Loaded, Linkage::Linked),
                         LinkageName);

TEST_P(HostCheckTest, EveryFailedTestPrintsTheWarningOnceAndCallsNothingBehindIt) {
    PluginApi Api = Exports.TakeApi();
    for (const BadTable& Bad : BadTables()) {
        SCOPED_TRACE(Bad.Label);
        HostApi Table = MakeBadTable(Host, Bad);
        Exports->SetAPI(&Table);
        Host.ClearCalls();

        EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(Api.Reset(), 0); }), Warning);
        EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(Api.Update(0), 0); }), Warning);
        EXPECT_EQ(Host.Calls().size(), 0u) << "Reset and Update call no slot of a failing table";

        // LoadSymbols still asks for the context-switch function when that one slot is there.
        EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(Api.LoadSymbols(), 0); }), Warning);
        std::vector<refhost::HostCall> Calls = Host.Calls();
        if (Bad.NullSlot == 0) {
            EXPECT_EQ(Calls.size(), 0u);
        } else {
            ASSERT_EQ(Calls.size(), 1u);
            EXPECT_EQ(Calls[0].Slot, refhost::SlotGetSymbolInfo);
            EXPECT_EQ(Calls[0].Name, "vTaskSwitchContext");
        }
        uint32_t Switch[17] = {};
        ASSERT_EQ(Api.GetSwitchAddresses(Switch), 0);
        EXPECT_EQ(Switch[0], Bad.NullSlot == 0 ? 0u : 1u);

        // No test here: reads go straight to the slot, or fail quietly without it.
        Host.ClearCalls();
        std::string Output = CaptureOutput([&] { Api.GetCurrentThreadId(); });
        EXPECT_EQ(Output, "");
        EXPECT_EQ(Host.CountCalls(refhost::SlotReadMemory) == 0, Bad.NullSlot == 1);
        EXPECT_EQ(Api.GetNumThreads(), 0);
    }
}

// The warning repeats with every failed test and never carries a line end.
TEST_P(HostCheckTest, WarningRepeatsWithoutLineEnds) {
    PluginApi Api = Exports.TakeApi();
    HostApi Table = MakeBadTable(Host, {"count 16", 16, -1});
    Exports->SetAPI(&Table);
    std::string Output = CaptureOutput([&] {
        Api.Reset();
        Api.Reset();
        Api.Update(0);
    });
    EXPECT_EQ(Output, Repeat(Warning, 3));
    EXPECT_EQ(Output.find('\n'), std::string::npos);
}

// A later good table replaces a failing one; nothing is printed from then on.
TEST_P(HostCheckTest, GoodTableAfterBadOnePasses) {
    PluginApi Api = Exports.TakeApi();
    HostApi Table = MakeBadTable(Host, {"slot 13 null", 17, 13});
    Exports->SetAPI(&Table);
    EXPECT_EQ(CaptureOutput([&] { Api.Reset(); }), Warning);
    Exports->SetAPI(Host.Api());
    std::string Output = CaptureOutput([&] {
        Api.Reset();
        Api.LoadSymbols();
        Api.Update(0);
    });
    EXPECT_EQ(Output, "");
    EXPECT_EQ(Host.Table().Columns.size(), 10u);
    EXPECT_GT(Api.GetNumThreads(), -1);
    Api.Reset();
}

} // namespace
