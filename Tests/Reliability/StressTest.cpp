// Concurrency stress, run under ThreadSanitizer in CI (ctest -L concurrency): several host threads
// refresh back to back while others ask for the thread count, every task's info, the running task
// and every task's registers, all at once and with no forced interleaving. Every answer must be
// one that a whole snapshot could give: the empty one (a refresh is replacing it) or the full one,
// and a register answer must be the frame of the task asked for, never a torn record's.
//
// FR_STRESS_ROUNDS sets the refreshes per refreshing thread (default 40),
// FR_STRESS_REFRESHERS and FR_STRESS_READERS the number of threads of each kind (4 and 6). A slow
// machine stops the loops at a time limit instead of running on.
#include "ReliabilitySupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "HostLink/HostLink.h"
#include "Plugin/Plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace reliability;

namespace {

constexpr int TaskCount = 40;
constexpr long DefaultRefreshers = 4;
constexpr long DefaultReaders = 6;
constexpr long DefaultRounds = 40;

struct Expected {
    std::string Name;
    uint32_t Pc = 0, Lr = 0, Sp = 0;
};

class StressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        refhost::KernelConfig Config;
        Config.Core = "Cortex-M3";
        refhost::KernelBuilder Builder(Config);
        static const refhost::TaskList Lists[] = {refhost::TaskList::Ready, refhost::TaskList::Delayed,
                                                  refhost::TaskList::OverflowDelayed,
                                                  refhost::TaskList::Suspended};
        for (int I = 0; I < TaskCount; I++) {
            refhost::TaskSpec Spec;
            Spec.Name = "stress" + std::to_string(I);
            Spec.Priority = uint32_t(I % 7);
            Spec.List = Lists[I % 4];
            Spec.StateItemValue = Spec.List == refhost::TaskList::Ready ? 0 : 3000u + uint32_t(I);
            Builder.AddTask(Spec);
        }
        Builder.SetRunning(Builder.Tasks()[8].Tcb);
        for (const refhost::BuiltTask& Task : Builder.Tasks())
            Tasks[Task.TcbNumber] =
                Expected{"", refhost::FrameRegister(Task.TcbNumber, "PC"),
                         refhost::FrameRegister(Task.TcbNumber, "LR"), Task.TopOfStack + 64};
        for (int I = 0; I < TaskCount; I++)
            Tasks[Builder.Tasks()[size_t(I)].TcbNumber].Name = "stress" + std::to_string(I);
        RunningId = Builder.Tasks()[8].TcbNumber;
        Host = std::make_unique<refhost::ReferenceHost>(Builder.Build());
        Host->SetLogging(false);
        PLUGIN_SetAPI(Host->Api());
        ASSERT_EQ(PluginTable.Reset(), 0);
        ASSERT_EQ(PluginTable.LoadSymbols(), 0);
        ASSERT_EQ(PluginTable.Update(0), 0);
        ASSERT_EQ(PluginTable.GetNumThreads(), TaskCount);
    }
    void TearDown() override { PluginTable.Reset(); }

    // One reader's round: every operation a debugger's threads may call while a refresh runs.
    void ReadRound(std::atomic<long>& Bad, std::atomic<long>& RegAnswers) {
        int32_t Count = PluginTable.GetNumThreads();
        if (Count != 0 && Count != TaskCount)
            Bad++;
        if (PluginTable.GetCurrentThreadId() != RunningId)
            Bad++;
        uint32_t Switch[SWITCH_ADDR_LIST_WORDS];
        if (PluginTable.GetSwitchAddresses(Switch) != 0 || Switch[0] != 1)
            Bad++;
        for (int32_t Index = 0; Index <= TaskCount; Index++) {
            ThreadInfo Info;
            if (PluginTable.GetThreadInfo(Index, &Info) != 0)
                continue;
            auto It = Tasks.find(Info.Id);
            if (Index >= TaskCount || It == Tasks.end() || It->second.Name != Info.Name ||
                Info.IsRunning != (Info.Id == RunningId ? 1u : 0u)) {
                Bad++;
                continue;
            }
            uint32_t Values[3] = {};
            uint8_t Validity[3] = {};
            uint64_t Wide[3] = {};
            bool Narrow = Index % 2 == 0;
            int Result =
                Narrow ? PluginTable.GetThreadRegs(Info.Id, "Cortex-M3", Values, Validity, "PC,LR,SP", 3)
                       : PluginTable.GetThreadRegs64(Info.Id, "Cortex-M3", Wide, Validity, "PC,LR,SP", 3);
            if (Result == -1) {
                // The task left the snapshot between the two calls: nothing may be marked.
                if (Validity[0] != 0xFF || Validity[1] != 0xFF || Validity[2] != 0xFF)
                    Bad++;
                continue;
            }
            if (!Narrow)
                for (int I = 0; I < 3; I++)
                    Values[I] = Wide[I] >> 32 != 0 ? 0 : uint32_t(Wide[I]);
            if (Result != 0 || Validity[0] != 0 || Validity[1] != 0 || Validity[2] != 0 ||
                Values[0] != It->second.Pc || Values[1] != It->second.Lr || Values[2] != It->second.Sp)
                Bad++;
            RegAnswers++;
        }
    }

    std::map<uint32_t, Expected> Tasks;
    uint32_t RunningId = 0;
    std::unique_ptr<refhost::ReferenceHost> Host;
};

TEST_F(StressTest, RefreshesThreadOperationsAndRegisterReadsAtOnce) {
    const long Rounds = EnvNumber("FR_STRESS_ROUNDS", DefaultRounds);
    const long Refreshers = EnvNumber("FR_STRESS_REFRESHERS", DefaultRefreshers);
    const long Readers = EnvNumber("FR_STRESS_READERS", DefaultReaders);
    std::atomic<long> RefreshersLeft{Refreshers};
    std::atomic<long> Bad{0}, RegAnswers{0}, ReaderRounds{0}, Updates{0};
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::thread> Threads;
    for (long T = 0; T < Refreshers; T++)
        Threads.emplace_back([&] {
            for (long Round = 0; Round < Rounds && std::chrono::steady_clock::now() < Deadline; Round++) {
                if (PluginTable.Update(0) != 0)
                    Bad++;
                Updates++;
                // Now and then a pause, so that readers also meet whole snapshots.
                if (Round % 3 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            RefreshersLeft--;
        });
    for (long T = 0; T < Readers; T++)
        Threads.emplace_back([&] {
            // At least a few rounds, then as long as a refresher runs; bounded either way.
            for (long Round = 0; Round < 1000000 && std::chrono::steady_clock::now() < Deadline; Round++) {
                if (Round >= 3 && RefreshersLeft.load() == 0)
                    break;
                ReadRound(Bad, RegAnswers);
                ReaderRounds++;
            }
        });
    for (std::thread& Thread : Threads)
        Thread.join();
    const bool CutShort = std::chrono::steady_clock::now() >= Deadline;
    EXPECT_GT(Updates.load(), 0);
    EXPECT_EQ(Bad.load(), 0);
    EXPECT_EQ(RefreshBusy.load(), 0u);
    EXPECT_EQ(AbortRequested.load(), 0u);

    // Whatever the last refreshes did to each other, one more alone gives the whole snapshot.
    ASSERT_EQ(PluginTable.Update(0), 0);
    EXPECT_EQ(PluginTable.GetNumThreads(), TaskCount);
    EXPECT_EQ(Host->Table().Rows.size(), size_t(TaskCount));
    Report("concurrency stress", "threads=" + std::to_string(Refreshers + Readers) +
                                     " refreshes=" + std::to_string(Updates.load()) +
                                     " reader rounds=" + std::to_string(ReaderRounds.load()) +
                                     " register answers=" + std::to_string(RegAnswers.load()) +
                                     (CutShort ? " (stopped at the time limit)" : ""));
}

} // namespace
