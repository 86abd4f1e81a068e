// The plug-in library loaded as a debugger loads it (the DLL under wine in the Windows build),
// refreshing each saved target of the shared fixtures in a loop of a few thousand cycles with
// register reads: every cycle must give the same table and threads as the first.
//
// FR_DLL_CYCLES sets the cycles per fixture (default 3000).
#include "ReliabilitySupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Loader/Loader.h"
#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "Tests/FixtureScan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace reliability;

namespace {

constexpr long DefaultCycles = 3000;

struct Threads {
    std::vector<ThreadInfo> Infos;
    std::vector<uint32_t> Pcs;
};

// Takes one pass over the threads of the latest Update, so a caller refreshes first and then
// compares the result with SameThreads.
Threads ReadThreads(const PluginApi& Api, const std::string& Core) {
    Threads Out;
    int32_t Count = Api.GetNumThreads();
    for (int32_t I = 0; I < Count; I++) {
        ThreadInfo Info;
        // SameThreads compares whole structs with memcmp, so padding and any field the plug-in
        // leaves unwritten must hold the same bytes in every pass.
        std::memset(&Info, 0, sizeof Info);
        EXPECT_EQ(Api.GetThreadInfo(I, &Info), 0);
        Out.Infos.push_back(Info);
        uint32_t Pc = 0;
        // Starts as nonzero, so a register call that writes no validity counts as a failed read.
        uint8_t Valid = 0xFF;
        Api.GetThreadRegs(Info.Id, Core.c_str(), &Pc, &Valid, "PC", 1);
        // The marker stands in for a PC that could not be read, so a thread whose PC is readable
        // in one cycle and not in another makes the passes differ.
        Out.Pcs.push_back(Valid == 0 ? Pc : 0xFFFFFFFFu);
    }
    return Out;
}

bool SameThreads(const Threads& A, const Threads& B) {
    // Equal sizes must be settled first, as the loop below indexes B by A's count.
    if (A.Infos.size() != B.Infos.size() || A.Pcs != B.Pcs)
        return false;
    for (size_t I = 0; I < A.Infos.size(); I++)
        if (std::memcmp(&A.Infos[I], &B.Infos[I], sizeof(ThreadInfo)) != 0)
            return false;
    return true;
}

bool SameTable(const refhost::TaskTableModel& A, const refhost::TaskTableModel& B) {
    if (A.Columns != B.Columns || A.Rows.size() != B.Rows.size())
        return false;
    for (size_t I = 0; I < A.Rows.size(); I++)
        if (A.Rows[I].Name != B.Rows[I].Name || A.Rows[I].Cells != B.Rows[I].Cells)
            return false;
    return true;
}

TEST(DllLoopTest, FixturesRefreshInALoop) {
    std::string Error;
    // One loaded library serves all fixtures, so state left over from one target would meet the
    // next.
    std::unique_ptr<refhost::LoadedPlugin> Plugin =
        refhost::LoadedPlugin::Load(refhost::DefaultPluginPath(), &Error);
    ASSERT_NE(Plugin, nullptr) << Error;
    const long Cycles = EnvNumber("FR_DLL_CYCLES", DefaultCycles);
    long Total = 0;
    int Fixtures = 0;
    for (const std::filesystem::path& Dir : fixtures::ScanFixtures()) {
        const std::string Name = Dir.filename().string();
        std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Target.has_value()) << Name << ": " << Error;
        // Copied now because the next line moves the target into the host.
        const std::string Core = Target->Core;
        refhost::ReferenceHost Host(std::move(*Target));
        Host.SetLogging(false);
        Plugin->Exports().SetAPI(Host.Api());
        PluginApi Api;
        ASSERT_EQ(Plugin->Exports().GetAPI(&Api, PLUGIN_API_SLOT_COUNT), 0);
        ASSERT_EQ(Api.Reset(), 0);
        ASSERT_EQ(Api.LoadSymbols(), 0);
        ASSERT_EQ(Api.Update(0), 0);
        // A copy, so later refreshes cannot change the baseline.
        const refhost::TaskTableModel First = Host.Table();
        const Threads FirstThreads = ReadThreads(Api, Core);
        // Two empty lists would compare equal, so the loop proves something only if there are
        // threads to compare.
        ASSERT_GT(FirstThreads.Infos.size(), 3u) << Name;
        // Starts at 1 because the baseline refresh was the first cycle: 3000 cycles mean 2999
        // passes here.
        for (long Cycle = 1; Cycle < Cycles; Cycle++) {
            ASSERT_EQ(Api.Update(0), 0);
            ASSERT_TRUE(SameThreads(ReadThreads(Api, Core), FirstThreads)) << Name << " cycle " << Cycle;
            // Threads are compared in each pass, the table in every 16th: with 3000 cycles that is
            // 187 times, last at cycle 2992.
            if (Cycle % 16 == 0) {
                ASSERT_TRUE(SameTable(Host.Table(), First)) << Name << " cycle " << Cycle;
            }
        }
        ASSERT_EQ(Api.Reset(), 0);
        EXPECT_EQ(Api.GetNumThreads(), 0);
        Total += Cycles;
        Fixtures++;
    }
#ifdef _WIN32
    const char* Build = "Windows DLL";
#else
    const char* Build = "shared library";
#endif
    Report(std::string("library loop (") + Build + ")",
           "fixtures=" + std::to_string(Fixtures) + " cycles=" + std::to_string(Total));
}

} // namespace
