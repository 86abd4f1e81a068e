// The loaded library before anything was handed to it: no host table, an empty snapshot, no
// switch address, and four ready lists until the first LoadSymbols.
#include "PluginTestSupport.h"

#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"

#include <gtest/gtest.h>

namespace {

using namespace plugintest;

TEST(LoadState, BeforeAnyHostTable) {
    ExportsUnderTest Exports{Linkage::Loaded};
    PluginApi Api = Exports.TakeApi();
    uint32_t Switch[18];
    std::memset(Switch, 0xCC, sizeof Switch);
    EXPECT_EQ(Api.GetSwitchAddresses(Switch), 0);
    for (int Word = 0; Word < 17; Word++)
        EXPECT_EQ(Switch[Word], 0u) << "word " << Word;
    EXPECT_EQ(Switch[17], 0xCCCCCCCCu);
    EXPECT_EQ(Api.GetSwitchAddresses(nullptr), -1);

    std::string Output = CaptureOutput([&] {
        EXPECT_EQ(Api.GetNumThreads(), 0);
        ThreadInfo Info{};
        EXPECT_EQ(Api.GetThreadInfo(0, &Info), -1);
        EXPECT_EQ(Api.GetCurrentThreadId(), 0u);
        EXPECT_EQ(Api.IsZero(0), 1);
    });
    EXPECT_EQ(Output, "") << "operations that do not test the table print nothing";

    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(Api.Reset(), 0); }), Warning);
    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(Api.Update(0), 0); }), Warning);
    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(Api.LoadSymbols(), 0); }), Warning);
}

// Four ready lists are read until the first LoadSymbols counts the kernel's priorities. Only the
// linked core can fill the layout without LoadSymbols, so this case runs there; nothing before it
// in this program touches the linked core's state.
TEST(LoadState, FourReadyListsUntilLoadSymbols) {
    EXPECT_EQ(NumPriorities, 4);
    refhost::KernelBuilder Kernel;
    for (uint32_t Priority = 0; Priority < 7; Priority++) {
        refhost::TaskSpec Spec;
        Spec.Name = "P" + std::to_string(Priority);
        Spec.Priority = Priority;
        Kernel.AddTask(Spec);
    }
    refhost::ReferenceHost Host{Kernel.Build()};
    PLUGIN_SetAPI(Host.Api());
    ASSERT_EQ(DiscoverKernelLayout(), 0);
    BuildSnapshot();
    EXPECT_EQ(NumReady, 4);
    LoadSymbols();
    EXPECT_EQ(NumPriorities, 7);
    BuildSnapshot();
    EXPECT_EQ(NumReady, 7);
    FreeSnapshot();
}

} // namespace
