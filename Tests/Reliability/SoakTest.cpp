// Soak: many refresh cycles on a kernel whose tasks are created, deleted and moved between lists
// before every refresh, with register reads in between. Every cycle checks the snapshot against
// the kernel; at regular points the kernel is put back into one fixed state and the allocator's
// figure of memory in use must come out the same each time.
//
// The host is a lean one of this test's own (memory straight from the target model, a task table
// that only counts and checks), so that the cycles measure the plug-in and not the host.
//
// FR_SOAK_CYCLES sets the number of cycles (default 100000).
#include "ReliabilitySupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Target/Target.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace reliability;

namespace {

constexpr int PoolSize = 16;
constexpr long DefaultCycles = 100000;
constexpr long SampleEvery = 1000; // cycles between two measurements of memory in use
constexpr long WarmUpCycles = 2000;
// Allowed drift of memory in use between two measurements of the same kernel state. One record
// lost per sample period would add up to far more over the run.
constexpr size_t HeapSlackBytes = 4096;

// The lean host: C function pointers carry no context, so its state is this file's own.
namespace soakhost {

const refhost::TargetModel* Model = nullptr;
int32_t Rows = 0, Columns = 0;
long Cells = 0, BadCalls = 0;

int GetSymbolInfo(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size) {
    if (Name == nullptr)
        return -1;
    uint32_t V = 0, S = 0;
    if (Member != nullptr) {
        auto Type = Model->Types.find(Name);
        if (Type == Model->Types.end())
            return -1;
        auto M = Type->second.Members.find(Member);
        if (M == Type->second.Members.end())
            return -1;
        V = M->second.Offset;
        S = M->second.Size;
    } else if (auto Var = Model->Variables.find(Name); Var != Model->Variables.end()) {
        V = Var->second.Addr;
        S = Var->second.Size;
    } else if (auto Fn = Model->Functions.find(Name); Fn != Model->Functions.end()) {
        V = Fn->second;
        S = 2;
    } else if (auto Type = Model->Types.find(Name); Type != Model->Types.end()) {
        S = Type->second.Size;
    } else {
        return -1;
    }
    if (Value != nullptr)
        *Value = V;
    if (Size != nullptr)
        *Size = S;
    return 0;
}
int32_t ReadMemory(uint32_t Addr, uint32_t Count, void* Buffer) {
    return int32_t(Model->Read(Addr, Count, static_cast<uint8_t*>(Buffer)));
}
TableHandle GetTable(uint32_t) {
    return &Rows;
}
int AddColumn(TableHandle, const char*) {
    Columns++;
    return 0;
}
int AddRow(TableHandle, const char* Name) {
    if (Name == nullptr || std::strlen(Name) >= 10)
        BadCalls++;
    Rows++;
    return 0;
}
int RemoveAllRows(TableHandle) {
    Rows = 0;
    return 0;
}
int RemoveRow(TableHandle, int32_t Row) {
    if (Row >= 0 && Row < Rows)
        Rows--;
    return 0;
}
int32_t GetRowCount(TableHandle) {
    return Rows;
}
int SetCellText(TableHandle, int32_t Row, int32_t Column, const char* Text) {
    if (Row < 0 || Row >= Rows || Column < 0 || Column >= Columns || Text == nullptr ||
        std::strlen(Text) >= 50)
        BadCalls++;
    Cells++;
    return 0;
}
void Reserved() {
    BadCalls++;
}

HostApi Table(const refhost::TargetModel& Target) {
    Model = &Target;
    HostApi Api{};
    Api.Count = HOST_API_SLOT_COUNT;
    Api.GetSymbolInfo = GetSymbolInfo;
    Api.ReadMemory = ReadMemory;
    Api.GetTable = GetTable;
    Api.AddColumn = AddColumn;
    Api.AddRow = AddRow;
    Api.RemoveAllRows = RemoveAllRows;
    Api.RemoveRow = RemoveRow;
    Api.GetRowCount = GetRowCount;
    Api.SetCellText = SetCellText;
    Api.Reserved3 = Api.Reserved7 = Api.Reserved9 = Api.Reserved10 = Api.Reserved11 = Api.Reserved14 =
        Api.Reserved15 = Api.Reserved16 = Reserved;
    return Api;
}

} // namespace soakhost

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
        Kernel.Attach(Target);
        Api = soakhost::Table(Target);
        soakhost::Columns = soakhost::Rows = 0;
        soakhost::Cells = soakhost::BadCalls = 0;
        PLUGIN_SetAPI(&Api);
        ASSERT_EQ(PluginTable.Reset(), 0);
        ASSERT_EQ(PluginTable.LoadSymbols(), 0);
    }
    void TearDown() override {
        PluginTable.Reset();
        EXPECT_EQ(soakhost::BadCalls, 0);
    }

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
    void ExpectSnapshot(long Cycle, const std::vector<const ChangingKernel::Slot*>& Order) {
        ASSERT_EQ(PluginTable.GetNumThreads(), int32_t(Order.size())) << "cycle " << Cycle;
        ASSERT_EQ(soakhost::Rows, int32_t(Order.size())) << "cycle " << Cycle;
        for (size_t I = 0; I < Order.size(); I++) {
            ThreadInfo Info;
            ASSERT_EQ(PluginTable.GetThreadInfo(int32_t(I), &Info), 0);
            ASSERT_STREQ(Info.Name, Order[I]->Name.c_str()) << "cycle " << Cycle << " index " << I;
            ASSERT_EQ(Info.Id, Order[I]->Number) << "cycle " << Cycle;
            ASSERT_EQ(Info.IsRunning, Order[I]->Tcb == Kernel.Running ? 1u : 0u) << "cycle " << Cycle;
        }
    }

    // One task's saved registers, from the frame the kernel builder stacked for it.
    void ExpectRegisters(long Cycle, const std::vector<const ChangingKernel::Slot*>& Order) {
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
    refhost::TargetModel Target = Kernel.Built();
    HostApi Api{};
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
        const std::vector<const ChangingKernel::Slot*> Order = Kernel.SnapshotOrder();
        ASSERT_NO_FATAL_FAILURE(ExpectSnapshot(Cycle, Order));
        ASSERT_NO_FATAL_FAILURE(ExpectRegisters(Cycle, Order));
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
                          " register reads=" + std::to_string(Cycles) +
                          " cells written=" + std::to_string(soakhost::Cells);
    if (Measured)
        Figures += " heap samples=" + std::to_string(Samples) +
                   " heap in use min/max=" + std::to_string(Lowest) + "/" + std::to_string(Highest) +
                   " bytes (drift " + std::to_string(Highest - Lowest) + ")";
    else
        Figures += " heap: no allocator figure on this platform";
    Report("soak", Figures);
}

} // namespace
