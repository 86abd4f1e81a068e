// Multicore kernels (pxCurrentTCBs): discovery of the cores, every core's running task in the
// snapshot, the thread operations, and the bounds a damaged pointer array keeps.
#include "KernelTestSupport.h"

#include "Tests/FixtureScan.h"

#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kerneltest;
using refhost::KernelConfig;
using refhost::TaskList;

KernelConfig Multicore(uint32_t Cores, bool Affinity = true, uint32_t MaxPriorities = 7) {
    KernelConfig Config;
    Config.Cores = Cores;
    Config.CoreAffinity = Affinity;
    Config.MaxPriorities = MaxPriorities;
    Config.Core = "Cortex-M33";
    return Config;
}

class MulticoreTest : public KernelTest {
  protected:
    // The snapshot's records by name.
    static std::map<std::string, const TaskRecord*> ByName() {
        std::map<std::string, const TaskRecord*> Result;
        for (const TaskRecord* Record : Records())
            Result[Record->Name] = Record;
        return Result;
    }
};

// What LoadSymbols asks of a multicore kernel beyond a single-core one: pxCurrentTCBs (asked only
// because pxCurrentTCB is absent) and the two TCB members, and the cores its size gives.
TEST_F(MulticoreTest, DiscoveryFindsTheCoresFromPxCurrentTcbs) {
    struct Case {
        const char* Label;
        uint32_t Cores;
        bool Affinity;
        int32_t Expected; // CountCores
    };
    const Case Cases[] = {
        {"two cores", 2, true, 2},
        {"four cores", 4, true, 4},
        {"four cores without affinity", 4, false, 4},
        {"more cores than kept", 40, true, MaxCores},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        refhost::KernelBuilder Kernel(Multicore(C.Cores, C.Affinity));
        refhost::TargetModel Model = Kernel.Build();
        const refhost::TypeInfo Tcb = Kernel.TcbType();
        const uint32_t Tcbs = Model.Variables.at("pxCurrentTCBs").Addr;
        Serve(std::move(Model));
        EXPECT_EQ(Layout.Entries[LayoutCurrentTcb].Size, 0u);
        EXPECT_EQ(Layout.Cores[CoreCurrentTcbs].Addr, Tcbs);
        EXPECT_EQ(Layout.Cores[CoreCurrentTcbs].Size, 4 * C.Cores);
        EXPECT_EQ(Layout.Cores[CoreTaskRunState].Offset, Offset(Tcb, "xTaskRunState"));
        EXPECT_EQ(Layout.Cores[CoreTaskRunState].Size, 4u);
        EXPECT_EQ(Layout.Cores[CoreAffinityMask].Size, C.Affinity ? 4u : 0u);
        EXPECT_EQ(CountCores(Layout), C.Expected);
        EXPECT_EQ(CurrentTcbAddr(Layout), Tcbs);
    }
    // A single-core kernel has no core entries and one core.
    Serve(refhost::KernelBuilder().Build());
    for (const LayoutEntry& Entry : Layout.Cores)
        EXPECT_EQ(Entry.Size, 0u);
    EXPECT_EQ(CountCores(Layout), 1);
}

TEST(MulticoreDiscoveryCalls, TheLoadedLibraryAsksTheCoreLookupsAfterTheOthers) {
    std::string Error;
    auto Plugin = refhost::LoadedPlugin::Load(refhost::DefaultPluginPath(), &Error);
    ASSERT_NE(Plugin, nullptr) << Error;
    PluginApi Api{};
    ASSERT_EQ(Plugin->Exports().GetAPI(&Api, 11), 0);
    refhost::KernelBuilder Kernel(Multicore(2));
    refhost::ReferenceHost Host(Kernel.Build());
    Plugin->Exports().SetAPI(Host.Api());
    Api.Reset();
    Host.ClearCalls();
    EXPECT_EQ(Api.LoadSymbols(), 0);
    std::vector<std::string> Names;
    for (const refhost::HostCall& Call : Host.Calls())
        if (Call.Slot == refhost::SlotGetSymbolInfo)
            Names.push_back(Call.Name + (Call.MemberNull ? "" : "." + Call.Member));
    ASSERT_GE(Names.size(), 5u);
    const std::vector<std::string> Tail(Names.end() - 5, Names.end());
    EXPECT_EQ(Tail, (std::vector<std::string>{
                        "xLIST.uxNumberOfItems", "pxCurrentTCBs", "tskTaskControlBlock.xTaskRunState",
                        "tskTaskControlBlock.uxCoreAffinityMask", "vTaskSwitchContext"}));
    Api.Reset();
}

// A kernel of four cores: one task running on each (one of them scheduled to yield, one in a
// critical section), per-core idle tasks, pinned tasks. Every running task is Executing with its
// core; the current thread is core 0's task.
TEST_F(MulticoreTest, EveryCoresRunningTaskIsExecutingWithItsCore) {
    refhost::KernelBuilder Kernel(Multicore(4));
    std::vector<uint32_t> Idle;
    for (int Core = 0; Core < 4; Core++) {
        refhost::TaskSpec Spec = Task("IDLE" + std::to_string(Core), TaskList::Ready, 0);
        Spec.Idle = true;
        Idle.push_back(Kernel.AddTask(Spec));
    }
    refhost::TaskSpec Pinned = Task("Pinned1", TaskList::Ready, 3);
    Pinned.CoreAffinity = 0x2;
    uint32_t PinnedTcb = Kernel.AddTask(Pinned);
    refhost::TaskSpec Both = Task("Cores02", TaskList::Delayed, 2);
    Both.CoreAffinity = 0x5;
    Both.StateItemValue = 1500;
    Kernel.AddTask(Both);
    uint32_t Waiting = Kernel.AddTask(Task("Waiting", TaskList::Suspended, 2));
    refhost::TaskSpec Yielding = Task("Yielding", TaskList::Ready, 3);
    Yielding.RunState = -2; // taskTASK_SCHEDULED_TO_YIELD: still pxCurrentTCBs[2]
    uint32_t YieldingTcb = Kernel.AddTask(Yielding);
    Kernel.SetRunningOnCore(0, Idle[0]);
    Kernel.SetRunningOnCore(1, PinnedTcb);
    Kernel.SetRunningOnCore(2, YieldingTcb);
    Kernel.SetRunningOnCore(3, Idle[3]);
    Kernel.SetYieldPending(2, 1);
    Kernel.SetCriticalNesting(1, 2);
    Serve(Kernel.Build());

    ASSERT_EQ(BuildSnapshot(), 0);
    EXPECT_EQ(CurrentTcb, Idle[0]);
    EXPECT_EQ(RunningTcbs.NumCores, 4);
    struct Expect {
        const char* Name;
        TaskState State;
        int32_t Core, RunState;
        uint32_t Affinity;
    };
    const Expect Table[] = {
        {"IDLE0", StateExecuting, 0, 0, 0xFFFFFFFF}, {"IDLE1", StateReady, -1, -1, 0xFFFFFFFF},
        {"IDLE2", StateReady, -1, -1, 0xFFFFFFFF},   {"IDLE3", StateExecuting, 3, 3, 0xFFFFFFFF},
        {"Pinned1", StateExecuting, 1, 1, 0x2},      {"Yielding", StateExecuting, 2, -2, 0xFFFFFFFF},
        {"Cores02", StateDelayed, -1, -1, 0x5},      {"Waiting", StateSuspended, -1, -1, 0xFFFFFFFF},
    };
    std::map<std::string, const TaskRecord*> Found = ByName();
    ASSERT_EQ(Found.size(), std::size(Table));
    for (const Expect& E : Table) {
        SCOPED_TRACE(E.Name);
        ASSERT_TRUE(Found.count(E.Name));
        const TaskRecord& R = *Found[E.Name];
        EXPECT_EQ(R.State, E.State);
        EXPECT_EQ(R.Core, E.Core);
        EXPECT_EQ(R.RunState, E.RunState);
        EXPECT_EQ(R.CoreAffinity, E.Affinity);
    }
    int Running = 0;
    for (int32_t Index = 0; Index < GetNumThreads(); Index++) {
        ThreadInfo Info;
        ASSERT_EQ(GetThreadInfo(Index, &Info), 0);
        Running += Info.IsRunning;
    }
    EXPECT_EQ(Running, 4);
    // The host cannot say which core stopped: core 0's task is the current thread.
    EXPECT_EQ(GetCurrentThreadId(), Found["IDLE0"]->Id);
    EXPECT_NE(Waiting, 0u);
}

// A multicore kernel's running task whose priority is beyond the ready lists read is still in
// the snapshot, after the ready lists' tasks; a ready task there that does not run is not, and a
// single-core kernel keeps the bound for its running task too.
TEST_F(MulticoreTest, RunningTasksBeyondTheReadyListsReadAreInTheReadySet) {
    for (uint32_t Cores : {2u, 1u}) {
        SCOPED_TRACE(std::to_string(Cores) + " cores");
        refhost::KernelBuilder Kernel(Multicore(Cores, true, 12));
        Kernel.AddTask(Task("Low", TaskList::Ready, 1));
        uint32_t High0 = Kernel.AddTask(Task("High0", TaskList::Ready, 11));
        uint32_t High1 = Kernel.AddTask(Task("High1", TaskList::Ready, 10));
        Kernel.AddTask(Task("HighReady", TaskList::Ready, 11));
        Kernel.AddTask(Task("Delayed", TaskList::Delayed, 10));
        Kernel.SetRunningOnCore(0, High0);
        if (Cores > 1)
            Kernel.SetRunningOnCore(1, High1);
        Serve(Kernel.Build());
        ASSERT_EQ(NumPriorities, 10);
        ASSERT_EQ(BuildSnapshot(), 0);
        if (Cores > 1) {
            // By rising priority, as the ready lists are read: core 1's task first.
            EXPECT_EQ(Names(), (std::vector<std::string>{"Low", "High1", "High0", "Delayed"}));
            EXPECT_EQ(NumReady, 3);
            EXPECT_EQ(GetTaskByIndex(1)->Core, 1);
            EXPECT_EQ(GetTaskByIndex(2)->State, StateExecuting);
            EXPECT_EQ(GetTaskByIndex(2)->Core, 0);
        } else {
            EXPECT_EQ(Names(), (std::vector<std::string>{"Low", "Delayed"}));
        }
        FreeSnapshot();
    }
}

// A damaged or partly readable pointer array: the same TCB on two cores is one task, a core
// without a task marks none, and the plug-in never reads beyond the elements the kernel has.
TEST_F(MulticoreTest, DamagedCorePointersMarkEachTaskOnce) {
    refhost::KernelBuilder Kernel(Multicore(2, true, 12));
    uint32_t A = Kernel.AddTask(Task("A", TaskList::Ready, 11));
    uint32_t B = Kernel.AddTask(Task("B", TaskList::Ready, 2));
    Kernel.SetRunningOnCore(0, A);
    Kernel.SetRunningOnCore(1, A);
    refhost::TargetModel Model = Kernel.Build();
    const uint32_t Tcbs = Model.Variables.at("pxCurrentTCBs").Addr;
    refhost::ReferenceHost& Host = Serve(std::move(Model));
    ASSERT_EQ(BuildSnapshot(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(GetTaskByIndex(1)->Core, 0);

    Host.Target().Write32(Tcbs, 0);
    Host.Target().Write32(Tcbs + 4, B);
    ASSERT_EQ(BuildSnapshot(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(GetTaskByIndex(0)->Core, 1);
    EXPECT_EQ(CurrentTcb, 0u);
    EXPECT_EQ(GetCurrentThreadId(), 0u) << "no task on core 0";
    for (const refhost::HostCall& Call : Host.Calls()) {
        if (Call.Slot == refhost::SlotReadMemory && Call.Addr >= Tcbs && Call.Addr < Tcbs + 16) {
            EXPECT_LT(Call.Addr, Tcbs + 8) << "only the two elements are read";
        }
    }
}

// Saved multicore kernels against their own account: every task of the lists the plug-in reads,
// each core's running task whatever its priority, with its core, run state and affinity.
TEST_F(MulticoreTest, SavedMulticoreKernelsMatchTheirTruth) {
    const std::vector<std::filesystem::path> Dirs =
        fixtures::ScanFixtures({"truth.json"}, fixtures::MulticoreRoots());
    ASSERT_FALSE(Dirs.empty()) << "no multicore fixture";
    for (const std::filesystem::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        std::string Error;
        std::optional<refhost::TargetModel> Model = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Model.has_value()) << Error;
        std::ifstream TruthFile(Dir / "truth.json");
        const nlohmann::json Truth = nlohmann::json::parse(TruthFile);
        Serve(std::move(*Model));
        ASSERT_EQ(BuildSnapshot(), 0);
        const nlohmann::json& Current = Truth["current_tcbs"];
        ASSERT_EQ(RunningTcbs.NumCores, int32_t(Current.size()));
        ASSERT_EQ(RunningTcbs.NumCores, Truth["number_of_cores"].get<int32_t>());
        for (size_t Core = 0; Core < Current.size(); Core++)
            EXPECT_EQ(RunningTcbs.Tcbs[Core], Current[Core].get<uint32_t>());
        EXPECT_EQ(CurrentTcb, Truth["current_tcb"].get<uint32_t>());

        std::map<uint32_t, const TaskRecord*> ByTcb;
        for (const TaskRecord* Record : Records())
            EXPECT_TRUE(ByTcb.emplace(Record->TcbAddr, Record).second) << "each task once: " << Record->Name;
        size_t Expected = 0;
        for (const nlohmann::json& Task : Truth["tasks"]) {
            const std::string Name = Task["name"];
            SCOPED_TRACE(Name);
            const std::string List = Task["list"];
            const int32_t RunState = Task["run_state"];
            bool Read = List == "ready" || List == "delayed" || List == "overflow" || List == "suspended";
            bool Visible = Read && (Task["priority"].get<uint32_t>() < 10 || RunState >= 0);
            auto Found = ByTcb.find(Task["tcb"].get<uint32_t>());
            if (!Visible) {
                EXPECT_EQ(Found, ByTcb.end());
                continue;
            }
            Expected++;
            ASSERT_NE(Found, ByTcb.end());
            const TaskRecord& R = *Found->second;
            EXPECT_EQ(std::string(R.Name), Name);
            EXPECT_EQ(R.RunState, RunState);
            EXPECT_EQ(R.Core, RunState >= 0 ? RunState : -1);
            EXPECT_EQ(R.State == StateExecuting, Task["state"] == "Running");
            EXPECT_EQ(R.CoreAffinity, Task["core_affinity"].get<uint32_t>());
            EXPECT_EQ(R.Priority, Task["priority"].get<uint32_t>());
            EXPECT_EQ(R.TopOfStack, Task["top_of_stack"].get<uint32_t>());
            EXPECT_EQ(R.StateItemValue, Task["state_item_value"].get<uint32_t>());
            EXPECT_EQ(R.EventList, Task["event_container"].get<uint32_t>());
        }
        EXPECT_EQ(ByTcb.size(), Expected);
        const int32_t Index = FindTaskIndex(GetCurrentThreadId());
        ASSERT_GE(Index, 0) << "core 0's task is the current thread";
        EXPECT_EQ(GetTaskByIndex(Index)->TcbAddr, Truth["current_tcb"].get<uint32_t>());
        FreeSnapshot();
    }
}

} // namespace
