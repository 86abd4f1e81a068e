// Soak: many refresh cycles on a kernel whose tasks are created, deleted and moved between lists
// before every refresh, with register reads in between. Every cycle checks the snapshot against
// the kernel; at regular points the kernel is put back into one fixed state and the allocator's
// figure of memory in use must come out the same each time.
//
// FR_SOAK_CYCLES sets the number of cycles (default 100000).
#include "ReliabilitySupport.h"

#include "FreeRtosPlugin.h"
#include "Host/ReferenceHost.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace reliability;

namespace {

constexpr int PoolSize = 16;
constexpr long DefaultCycles = 100000;
constexpr long SampleEvery = 1000; // cycles between two measurements of memory in use
constexpr long WarmUpCycles = 2000;
// Allowed drift of memory in use between two measurements of the same kernel state. One record
// lost per sample period would add up to far more over the run.
constexpr size_t HeapSlackBytes = 4096;

// A small deterministic generator, so that a failing cycle can be found again.
struct Random {
    uint32_t State = 0x12345678u;
    uint32_t Next() {
        State ^= State << 13;
        State ^= State >> 17;
        State ^= State << 5;
        return State;
    }
    uint32_t Below(uint32_t N) { return Next() % N; }
};

class SoakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Kernel.Attach(Host.Target());
        Host.SetLogging(false);
        PLUGIN_SetAPI(Host.Api());
        ASSERT_EQ(PluginTable.Reset(), 0);
        ASSERT_EQ(PluginTable.LoadSymbols(), 0);
    }
    void TearDown() override { PluginTable.Reset(); }

    // One change of the kernel, as a running target would make between two stops.
    void Change(uint32_t Generation) {
        size_t Index = Dice.Below(PoolSize);
        ChangingKernel::Slot& S = Kernel.Slots[Index];
        static const Place Places[] = {Place::Ready, Place::Delayed, Place::Overflow, Place::Suspended};
        switch (Dice.Below(4)) {
        case 0:
            if (S.Where == Place::Gone)
                Kernel.Create(Index, Places[Dice.Below(4)], Dice.Next(), Generation);
            else
                Kernel.Delete(Index);
            break;
        case 1:
            if (S.Where != Place::Gone)
                Kernel.Move(Index, Places[Dice.Below(4)]);
            break;
        case 2:
            Kernel.SetRunning(Index);
            break;
        default:
            if (S.Where == Place::Gone)
                Kernel.Create(Index, Places[Dice.Below(4)], Dice.Next(), Generation);
            break;
        }
        Kernel.Relink();
    }

    // The same kernel state every time: every task alive, in a fixed place, with its first name.
    void FixedState() {
        static const Place Places[] = {Place::Ready, Place::Delayed, Place::Overflow, Place::Suspended};
        for (size_t I = 0; I < PoolSize; I++)
            Kernel.Create(I, Places[I % 4], uint32_t(I), 0);
        Kernel.SetRunning(0);
        Kernel.Relink();
    }

    // The snapshot holds exactly the kernel's tasks in list order, the running one marked.
    void ExpectSnapshot(long Cycle) {
        std::vector<const ChangingKernel::Slot*> Order = Kernel.SnapshotOrder();
        ASSERT_EQ(PluginTable.GetNumThreads(), int32_t(Order.size())) << "cycle " << Cycle;
        for (size_t I = 0; I < Order.size(); I++) {
            ThreadInfo Info;
            ASSERT_EQ(PluginTable.GetThreadInfo(int32_t(I), &Info), 0);
            ASSERT_STREQ(Info.Name, Order[I]->Name.c_str()) << "cycle " << Cycle << " index " << I;
            ASSERT_EQ(Info.Id, Order[I]->Number) << "cycle " << Cycle;
            ASSERT_EQ(Info.IsRunning, Order[I]->Tcb == Kernel.Running ? 1u : 0u) << "cycle " << Cycle;
        }
    }

    // One task's saved registers, from the frame the kernel builder stacked for it.
    void ExpectRegisters(long Cycle) {
        std::vector<const ChangingKernel::Slot*> Order = Kernel.SnapshotOrder();
        if (Order.empty())
            return;
        const ChangingKernel::Slot& S = *Order[size_t(Cycle) % Order.size()];
        uint32_t Values[4] = {};
        uint8_t Validity[4] = {1, 1, 1, 1};
        ASSERT_EQ(PluginTable.GetThreadRegs(S.Number, "Cortex-M3", Values, Validity, "PC,LR,R0,SP", 4), 0);
        const refhost::BuiltTask& Built = BuiltTaskOf(S.Tcb);
        EXPECT_EQ(Values[0], refhost::FrameRegister(S.Seed, "PC")) << "cycle " << Cycle;
        EXPECT_EQ(Values[1], refhost::FrameRegister(S.Seed, "LR"));
        EXPECT_EQ(Values[2], refhost::FrameRegister(S.Seed, "R0"));
        EXPECT_EQ(Values[3], Built.TopOfStack + 64);
        EXPECT_EQ(std::count(Validity, Validity + 4, 0), 4);
    }

    const refhost::BuiltTask& BuiltTaskOf(uint32_t Tcb) {
        for (const refhost::BuiltTask& Built : Kernel.Kernel().Tasks())
            if (Built.Tcb == Tcb)
                return Built;
        return Kernel.Kernel().Tasks().front();
    }

    ChangingKernel Kernel{PoolSize};
    refhost::ReferenceHost Host{Kernel.Built()};
    Random Dice;
};

TEST_F(SoakTest, RefreshCyclesOnChangingTasksKeepMemoryFlat) {
    const long Cycles = EnvNumber("FR_SOAK_CYCLES", DefaultCycles);
    size_t Baseline = 0, Highest = 0, Lowest = SIZE_MAX;
    bool Measured = false;
    long Samples = 0, Changes = 0;
    for (long Cycle = 1; Cycle <= Cycles; Cycle++) {
        if (Cycle % SampleEvery == 0) {
            FixedState();
        } else {
            Change(uint32_t(Cycle));
            Changes++;
        }
        ASSERT_EQ(PluginTable.Update(0), 0);
        ASSERT_EQ(RefreshBusy.load(), 0u);
        ASSERT_NO_FATAL_FAILURE(ExpectSnapshot(Cycle));
        ASSERT_NO_FATAL_FAILURE(ExpectRegisters(Cycle));
        size_t InUse = 0;
        if (Cycle % SampleEvery == 0 && Cycle >= WarmUpCycles && HeapInUse(&InUse)) {
            if (!Measured)
                Baseline = InUse;
            Measured = true;
            Highest = std::max(Highest, InUse);
            Lowest = std::min(Lowest, InUse);
            Samples++;
            ASSERT_LE(InUse, Baseline + HeapSlackBytes) << "memory in use grew by cycle " << Cycle;
        }
    }
    ASSERT_EQ(PluginTable.Reset(), 0);
    EXPECT_EQ(PluginTable.GetNumThreads(), 0);
    std::string Figures = "cycles=" + std::to_string(Cycles) + " kernel changes=" + std::to_string(Changes) +
                          " register reads=" + std::to_string(Cycles);
    if (Measured)
        Figures += " heap samples=" + std::to_string(Samples) +
                   " heap in use min/max=" + std::to_string(Lowest) + "/" + std::to_string(Highest) +
                   " bytes (drift " + std::to_string(Highest - Lowest) + ")";
    else
        Figures += " heap: no allocator figure on this platform";
    Report("soak", Figures);
}

} // namespace
