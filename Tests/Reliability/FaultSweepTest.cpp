// Fault-injection sweeps over a kernel of a few dozen tasks.
//
// Reads: a clean refresh is logged; then, for every k from 1 to the number of reads it made, the
// k-th ReadMemory of a refresh fails (and, in a second sweep, delivers one byte short). The place
// of the k-th read in the clean log tells what the snapshot must be: empty after a scheduler
// variable, no running task after pxCurrentTCB, a list given up after its count, its first item
// or an item's link, one field of one task left as the read left it after a TCB member. After
// each faulty refresh a clean one must give the full snapshot again.
//
// Symbols: the same for every lookup of LoadSymbols, answered as unknown: the snapshot must be
// what a kernel without that variable or member gives. And every lookup answered with junk: no
// read beyond a record's field, no bound broken.
#include "ReliabilitySupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace reliability;
using refhost::HostCall;
using refhost::ReferenceHost;
using refhost::TaskList;

namespace {

// The lists the plug-in reads, as tags of the tasks found in them.
enum class ListTag { Ready, Delayed, Overflow, Suspended };

struct SweepKernel {
    refhost::TargetModel Model;
    std::map<uint32_t, ListTag> ListOfTcb;            // every task the plug-in can see
    std::map<uint32_t, ListTag> ListAddrs;            // list address -> tag (ready lists all Ready)
    std::map<uint32_t, std::vector<uint32_t>> InList; // list address -> TCBs in chain order
    refhost::TypeInfo Tcb, List, Item, Mini;
    uint32_t Running = 0;
};

// 32 tasks: ready at priorities 0 to 4, delayed, overflow delayed, suspended, and two in lists
// the plug-in does not read; a few wait on an event list.
SweepKernel BuildSweepKernel() {
    refhost::KernelConfig Config;
    Config.MaxPriorities = 5;
    refhost::KernelBuilder Builder(Config);
    uint32_t Queue = Builder.AddEventList("xQueueWaiters");
    SweepKernel K;
    std::vector<std::pair<uint32_t, TaskList>> Added;
    for (int I = 0; I < 32; I++) {
        refhost::TaskSpec Spec;
        Spec.Name = I == 7 ? "FifteenCharName" : "task" + std::to_string(I);
        Spec.Priority = uint32_t(I % 5);
        Spec.BasePriority = uint32_t(I % 3);
        Spec.MutexesHeld = uint32_t(I % 2);
        Spec.NotifiedValue = 0x1000u + uint32_t(I);
        Spec.NotifyState = uint32_t(I % 3);
        Spec.RunTimeCounter = 100u * uint32_t(I);
        static const TaskList Lists[] = {TaskList::Ready,     TaskList::Delayed, TaskList::Ready,
                                         TaskList::Suspended, TaskList::Ready,   TaskList::OverflowDelayed};
        Spec.List = I >= 30 ? TaskList::Pending : Lists[I % 6];
        if (Spec.List != TaskList::Ready)
            Spec.StateItemValue = 5000u + uint32_t(I);
        if (I % 4 == 1)
            Spec.EventList = Queue;
        uint32_t Tcb = Builder.AddTask(Spec);
        Added.push_back({Tcb, Spec.List});
        if (I == 4)
            K.Running = Tcb;
    }
    Builder.SetRunning(K.Running);
    K.Model = Builder.Build();
    K.Tcb = Builder.TcbType();
    K.List = Builder.ListType();
    K.Item = Builder.ListItemType();
    K.Mini = Builder.MiniListItemType();
    for (uint32_t P = 0; P < Config.MaxPriorities; P++)
        K.ListAddrs[Builder.ReadyListAddr(P)] = ListTag::Ready;
    K.ListAddrs[Builder.DelayedListAddr()] = ListTag::Delayed;
    K.ListAddrs[Builder.OverflowListAddr()] = ListTag::Overflow;
    K.ListAddrs[Builder.SuspendedListAddr()] = ListTag::Suspended;
    for (size_t I = 0; I < Added.size(); I++) {
        auto [Tcb, List] = Added[I];
        uint32_t Addr = 0;
        switch (List) {
        case TaskList::Ready:
            Addr = Builder.ReadyListAddr(uint32_t(I % 5));
            K.ListOfTcb[Tcb] = ListTag::Ready;
            break;
        case TaskList::Delayed:
            Addr = Builder.DelayedListAddr();
            K.ListOfTcb[Tcb] = ListTag::Delayed;
            break;
        case TaskList::OverflowDelayed:
            Addr = Builder.OverflowListAddr();
            K.ListOfTcb[Tcb] = ListTag::Overflow;
            break;
        case TaskList::Suspended:
            Addr = Builder.SuspendedListAddr();
            K.ListOfTcb[Tcb] = ListTag::Suspended;
            break;
        default:
            continue;
        }
        K.InList[Addr].push_back(Tcb);
    }
    return K;
}

std::vector<TaskRecord> Snapshot() {
    std::vector<TaskRecord> Records;
    for (int32_t I = 0; I < PluginTable.GetNumThreads(); I++)
        Records.push_back(*GetTaskByIndex(I));
    return Records;
}

std::string Describe(const TaskRecord& R) {
    char Text[400];
    std::snprintf(
        Text, sizeof Text,
        "{Id %u Tcb %08x Stack %08x Top %08x End %08x Event %08x State %d Item %u Prio %u/%u Mutex %u "
        "Notify %u/%u Run %u Name \"%.63s\"}",
        R.Id, R.TcbAddr, R.StackStart, R.TopOfStack, R.EndOfStack, R.EventList, int(R.State),
        R.StateItemValue, R.Priority, R.BasePriority, R.MutexesHeld, R.NotifiedValue, R.NotifyState,
        R.RunTimeCounter, R.Name);
    return Text;
}

void ExpectSameSnapshot(const std::vector<TaskRecord>& Expected, const std::vector<TaskRecord>& Actual,
                        const std::string& Where) {
    ASSERT_EQ(Actual.size(), Expected.size()) << Where;
    for (size_t I = 0; I < Expected.size(); I++)
        EXPECT_EQ(Describe(Actual[I]), Describe(Expected[I])) << Where << ", index " << I;
}

bool SameRows(const refhost::TaskTableModel& A, const refhost::TaskTableModel& B) {
    if (A.Rows.size() != B.Rows.size())
        return false;
    for (size_t I = 0; I < A.Rows.size(); I++)
        if (A.Rows[I].Name != B.Rows[I].Name || A.Rows[I].Cells != B.Rows[I].Cells)
            return false;
    return true;
}

class FaultSweepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PLUGIN_SetAPI(Host.Api());
        ASSERT_EQ(PluginTable.Reset(), 0);
        ASSERT_EQ(PluginTable.LoadSymbols(), 0);
        Host.ClearCalls();
        ASSERT_EQ(PluginTable.Update(0), 0);
        for (const HostCall& Call : Host.Calls())
            if (Call.Slot == refhost::SlotReadMemory)
                CleanReads.push_back(Call);
        Clean = Snapshot();
        CleanTable = Host.Table();
        ASSERT_EQ(Clean.size(), K.ListOfTcb.size());
        Host.SetLogging(false);
    }
    void TearDown() override { PluginTable.Reset(); }

    uint32_t TcbOff(const char* Member) const { return K.Tcb.Members.at(Member).Offset; }
    uint32_t StateItem(uint32_t Tcb) const { return Tcb + TcbOff("xStateListItem"); }

    // Removes the records of the tasks of one list.
    static void DropList(std::vector<TaskRecord>& Records, const std::vector<uint32_t>& Tcbs) {
        std::vector<TaskRecord> Kept;
        for (const TaskRecord& R : Records)
            if (std::find(Tcbs.begin(), Tcbs.end(), R.TcbAddr) == Tcbs.end())
                Kept.push_back(R);
        Records = Kept;
    }
    std::vector<uint32_t> TasksTagged(ListTag Tag) const {
        std::vector<uint32_t> Tcbs;
        for (const auto& [Tcb, List] : K.ListOfTcb)
            if (List == Tag)
                Tcbs.push_back(Tcb);
        return Tcbs;
    }
    static void NoneRunning(std::vector<TaskRecord>& Records, const SweepKernel& K) {
        for (TaskRecord& R : Records)
            if (R.State == StateExecuting) {
                static const TaskState States[] = {StateReady, StateDelayed, StateDelayed, StateSuspended};
                R.State = States[int(K.ListOfTcb.at(R.TcbAddr))];
            }
    }

    // The value a field keeps after a read of Count bytes that delivered Delivered of them.
    static uint32_t Partial(uint32_t Value, uint32_t Delivered) {
        return Delivered >= 4 ? Value : Value & ((1u << (8 * Delivered)) - 1);
    }

    // What the snapshot must be when the read Call delivered Delivered bytes (fewer than asked).
    std::vector<TaskRecord> ExpectedAfter(const HostCall& Call, uint32_t Delivered, std::string* Place) {
        std::vector<TaskRecord> Expected = Clean;
        const auto& Vars = K.Model.Variables;
        const uint32_t Addr = Call.Addr;
        if (Call.Count == 0) {
            // A member the kernel lacks is read as 0 bytes: nothing to fail.
            *Place = "empty read";
            return Expected;
        }
        if (Addr == Vars.at("xSchedulerRunning").Addr || Addr == Vars.at("uxSchedulerSuspended").Addr) {
            *Place = "scheduler variable";
            return {};
        }
        if (Addr == Vars.at("pxCurrentTCB").Addr) {
            *Place = "pxCurrentTCB";
            NoneRunning(Expected, K);
            return Expected;
        }
        if (Addr == Vars.at("pxDelayedTaskList").Addr) {
            *Place = "pxDelayedTaskList";
            DropList(Expected, TasksTagged(ListTag::Delayed));
            return Expected;
        }
        if (Addr == Vars.at("pxOverflowDelayedTaskList").Addr) {
            *Place = "pxOverflowDelayedTaskList";
            DropList(Expected, TasksTagged(ListTag::Overflow));
            return Expected;
        }
        for (const auto& [List, Tag] : K.ListAddrs) {
            const std::vector<uint32_t>& Tcbs =
                K.InList.count(List) ? K.InList.at(List) : std::vector<uint32_t>{};
            uint32_t End = List + K.List.Members.at("xListEnd").Offset;
            if (Addr == List + K.List.Members.at("uxNumberOfItems").Offset ||
                Addr == End + K.Mini.Members.at("pxNext").Offset) {
                *Place = "list header";
                DropList(Expected, Tcbs);
                return Expected;
            }
            for (uint32_t Tcb : Tcbs)
                if (Addr == StateItem(Tcb) + K.Item.Members.at("pvOwner").Offset ||
                    Addr == StateItem(Tcb) + K.Item.Members.at("pxNext").Offset) {
                    *Place = "list item link";
                    DropList(Expected, Tcbs);
                    return Expected;
                }
        }
        for (TaskRecord& R : Expected) {
            struct FieldAt {
                uint32_t Addr;
                uint32_t* Field;
                const char* Name;
            } Fields[] = {
                {R.TcbAddr + TcbOff("uxPriority"), &R.Priority, "uxPriority"},
                {R.TcbAddr + TcbOff("uxBasePriority"), &R.BasePriority, "uxBasePriority"},
                {R.TcbAddr + TcbOff("uxMutexesHeld"), &R.MutexesHeld, "uxMutexesHeld"},
                {R.TcbAddr + TcbOff("pxStack"), &R.StackStart, "pxStack"},
                {R.TcbAddr + TcbOff("pxTopOfStack"), &R.TopOfStack, "pxTopOfStack"},
                {R.TcbAddr + TcbOff("pxEndOfStack"), &R.EndOfStack, "pxEndOfStack"},
                {R.TcbAddr + TcbOff("ulRunTimeCounter"), &R.RunTimeCounter, "ulRunTimeCounter"},
                {R.TcbAddr + TcbOff("ulNotifiedValue"), &R.NotifiedValue, "ulNotifiedValue"},
                {R.TcbAddr + TcbOff("ucNotifyState"), &R.NotifyState, "ucNotifyState"},
                {StateItem(R.TcbAddr) + K.Item.Members.at("xItemValue").Offset, &R.StateItemValue,
                 "xItemValue"},
                {R.TcbAddr + TcbOff("xEventListItem") + K.Item.Members.at("pvContainer").Offset, &R.EventList,
                 "pvContainer"},
            };
            for (const FieldAt& F : Fields)
                if (Addr == F.Addr) {
                    *Place = std::string("TCB member ") + F.Name;
                    *F.Field = Partial(*F.Field, Delivered);
                    return Expected;
                }
            if (Addr == R.TcbAddr + TcbOff("uxTCBNumber")) {
                // A task whose number cannot be read is known by its TCB address, as
                // GetCurrentThreadId knows it.
                *Place = "TCB member uxTCBNumber";
                R.Id = R.TcbAddr;
                return Expected;
            }
            if (Addr == R.TcbAddr + TcbOff("pcTaskName")) {
                *Place = "TCB member pcTaskName";
                std::memset(R.Name + Delivered, 0, sizeof R.Name - Delivered);
                return Expected;
            }
        }
        *Place = "unknown";
        ADD_FAILURE() << "read " << std::hex << Addr << " (" << std::dec << Call.Count
                      << " bytes) is at no place a refresh should read";
        return Expected;
    }

    // Fails (or shortens) every read of the refresh in turn.
    void Sweep(bool Short, const char* Check) {
        std::map<std::string, int> Places;
        for (size_t Index = 0; Index < CleanReads.size(); Index++) {
            const HostCall& Call = CleanReads[Index];
            std::string Place;
            uint32_t Delivered = Short && Call.Count > 0 ? Call.Count - 1 : 0;
            std::vector<TaskRecord> Expected = ExpectedAfter(Call, Delivered, &Place);
            Places[Place]++;
            Host.ClearCalls();
            if (Short)
                Host.ShortRead(Index + 1);
            else
                Host.FailRead(Index + 1);
            ASSERT_EQ(PluginTable.Update(0), 0);
            Host.ClearFaults();
            std::string Where = std::string(Short ? "short" : "failed") + " read " +
                                std::to_string(Index + 1) + " (" + Place + ")";
            ASSERT_NO_FATAL_FAILURE(ExpectSameSnapshot(Expected, Snapshot(), Where));
            EXPECT_EQ(Host.Table().Rows.size(), Expected.size()) << Where;

            ASSERT_EQ(PluginTable.Update(0), 0);
            ASSERT_NO_FATAL_FAILURE(ExpectSameSnapshot(Clean, Snapshot(), Where + ", then a clean refresh"));
            ASSERT_TRUE(SameRows(Host.Table(), CleanTable)) << Where << ", then a clean refresh";
            if (HasFailure())
                return;
        }
        std::string Figures = "reads per refresh=" + std::to_string(CleanReads.size()) +
                              " faults injected=" + std::to_string(CleanReads.size()) + " places:";
        for (const auto& [Place, Count] : Places)
            Figures += " " + Place + "=" + std::to_string(Count);
        Report(Check, Figures);
    }

    SweepKernel K = BuildSweepKernel();
    ReferenceHost Host{K.Model};
    std::vector<HostCall> CleanReads;
    std::vector<TaskRecord> Clean;
    refhost::TaskTableModel CleanTable;
};

TEST_F(FaultSweepTest, EveryFailedReadOfARefresh) {
    Sweep(false, "fault sweep, failed reads");
}

TEST_F(FaultSweepTest, EveryShortReadOfARefresh) {
    Sweep(true, "fault sweep, short reads");
}

// What a kernel without the looked-up variable or member gives, from the clean snapshot.
using Effect = std::function<void(std::vector<TaskRecord>&, const SweepKernel&)>;

struct LookupCase {
    const char* Name;
    const char* Member;
    Effect Expect; // null: no exact expectation, only the bounds
};

void Keep(std::vector<TaskRecord>&, const SweepKernel&) {}
void NoTasks(std::vector<TaskRecord>& R, const SweepKernel&) {
    R.clear();
}
Effect DropTagged(std::vector<ListTag> Tags) {
    return [Tags](std::vector<TaskRecord>& R, const SweepKernel& K) {
        std::vector<TaskRecord> Kept;
        for (const TaskRecord& T : R)
            if (std::find(Tags.begin(), Tags.end(), K.ListOfTcb.at(T.TcbAddr)) == Tags.end())
                Kept.push_back(T);
        R = Kept;
    };
}
Effect ZeroField(uint32_t TaskRecord::*Field) {
    return [Field](std::vector<TaskRecord>& R, const SweepKernel&) {
        for (TaskRecord& T : R)
            T.*Field = 0;
    };
}

const LookupCase LookupCases[] = {
    {"tskTaskControlBlock", "", Keep}, // the typedef name answers instead
    {"pxCurrentTCB", "",
     [](std::vector<TaskRecord>& R, const SweepKernel& K) {
         for (TaskRecord& T : R)
             if (T.State == StateExecuting)
                 T.State = K.ListOfTcb.at(T.TcbAddr) == ListTag::Ready ? StateReady : StateDelayed;
     }},
    {"pxReadyTasksLists", "", DropTagged({ListTag::Ready})},
    {"pxDelayedTaskList", "", DropTagged({ListTag::Delayed})},
    {"pxOverflowDelayedTaskList", "", DropTagged({ListTag::Overflow})},
    // The size of one list is unknown, and so is the number of ready lists.
    {"xSuspendedTaskList", "", DropTagged({ListTag::Ready, ListTag::Suspended})},
    {"xSchedulerRunning", "", Keep},
    {"uxSchedulerSuspended", "", Keep},
    {"tskTaskControlBlock", "uxTCBNumber",
     [](std::vector<TaskRecord>& R, const SweepKernel&) {
         for (TaskRecord& T : R)
             T.Id = T.TcbAddr;
     }},
    {"tskTaskControlBlock", "uxPriority", ZeroField(&TaskRecord::Priority)},
    {"tskTaskControlBlock", "uxBasePriority", ZeroField(&TaskRecord::BasePriority)},
    {"tskTaskControlBlock", "uxMutexesHeld", ZeroField(&TaskRecord::MutexesHeld)},
    {"tskTaskControlBlock", "pcTaskName",
     [](std::vector<TaskRecord>& R, const SweepKernel&) {
         for (TaskRecord& T : R)
             std::memset(T.Name, 0, sizeof T.Name);
     }},
    {"tskTaskControlBlock", "pxStack", ZeroField(&TaskRecord::StackStart)},
    {"tskTaskControlBlock", "pxTopOfStack", ZeroField(&TaskRecord::TopOfStack)},
    {"tskTaskControlBlock", "pxEndOfStack", ZeroField(&TaskRecord::EndOfStack)},
    {"tskTaskControlBlock", "ulRunTimeCounter", ZeroField(&TaskRecord::RunTimeCounter)},
    {"tskTaskControlBlock", "ulNotifiedValue", ZeroField(&TaskRecord::NotifiedValue)},
    {"tskTaskControlBlock", "ucNotifyState", ZeroField(&TaskRecord::NotifyState)},
    {"tskTaskControlBlock", "eNotifyState", Keep}, // this kernel has none anyway
    // Neither xStateListItem nor xGenericListItem: no item value can be found in the TCB.
    {"tskTaskControlBlock", "xStateListItem", ZeroField(&TaskRecord::StateItemValue)},
    {"tskTaskControlBlock", "xGenericListItem", Keep},
    {"tskTaskControlBlock", "xEventListItem", ZeroField(&TaskRecord::EventList)},
    {"xLIST_ITEM", "xItemValue", ZeroField(&TaskRecord::StateItemValue)},
    {"xLIST_ITEM", "pvContainer", ZeroField(&TaskRecord::EventList)},
    {"xLIST_ITEM", "pvOwner", NoTasks}, // no item names its task
    {"xLIST_ITEM", "pxNext",            // every list ends after its first item
     [](std::vector<TaskRecord>& R, const SweepKernel& K) {
         std::vector<TaskRecord> Kept;
         for (const TaskRecord& T : R)
             for (const auto& [List, Tcbs] : K.InList)
                 if (!Tcbs.empty() && Tcbs.front() == T.TcbAddr)
                     Kept.push_back(T);
         R = Kept;
     }},
    {"xMINI_LIST_ITEM", "pxNext", NoTasks}, // no list has a first item
    {"xLIST", "xListEnd", nullptr},         // the end marker is taken at the list's start
    {"xLIST", "uxNumberOfItems", NoTasks},  // every list counts 0 items
    {"vTaskSwitchContext", "", Keep},
};

const LookupCase* FindCase(const HostCall& Call) {
    for (const LookupCase& Case : LookupCases)
        if (Call.Name == Case.Name && Call.Member == Case.Member)
            return &Case;
    return nullptr;
}

class SymbolSweepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ReferenceHost Host(K.Model);
        PLUGIN_SetAPI(Host.Api());
        PluginTable.Reset();
        Host.ClearCalls();
        PluginTable.LoadSymbols();
        for (const HostCall& Call : Host.Calls())
            if (Call.Slot == refhost::SlotGetSymbolInfo)
                Lookups.push_back(Call);
        PluginTable.Update(0);
        Clean = Snapshot();
        ASSERT_EQ(Clean.size(), K.ListOfTcb.size());
        PluginTable.Reset();
    }
    void TearDown() override { PluginTable.Reset(); }

    // A session in which one lookup gets the given answer; the reads of its refresh are checked.
    std::vector<TaskRecord> SessionWith(const HostCall& Lookup, int Status, uint32_t Value, uint32_t Size,
                                        uint32_t ReadLimit, uint32_t* SwitchCount) {
        ReferenceHost Host(K.Model);
        Host.SetLogging(false);
        Host.OverrideSymbol(Lookup.Name, Lookup.Member, Status, Value, Size);
        Host.SetReadHook([ReadLimit, &Lookup](uint32_t Addr, uint32_t Count) {
            EXPECT_LE(Count, ReadLimit)
                << "read at " << Addr << " after answering " << Lookup.Name << "." << Lookup.Member;
        });
        PLUGIN_SetAPI(Host.Api());
        PluginTable.Reset();
        PluginTable.LoadSymbols();
        EXPECT_GE(NumPriorities, 0);
        EXPECT_LE(NumPriorities, 10);
        PluginTable.Update(0);
        std::vector<TaskRecord> Records = Snapshot();
        uint32_t Switch[SWITCH_ADDR_LIST_WORDS] = {};
        PluginTable.GetSwitchAddresses(Switch);
        *SwitchCount = Switch[0];
        for (int32_t I = 0; I < PluginTable.GetNumThreads(); I++) {
            uint32_t Values[4];
            uint8_t Validity[4];
            ThreadInfo Info;
            EXPECT_EQ(PluginTable.GetThreadInfo(I, &Info), 0);
            PluginTable.GetThreadRegs(Info.Id, "Cortex-M4", Values, Validity, "PC,SP,R0,LR", 4);
        }
        PluginTable.Reset();
        Host.SetReadHook(nullptr);
        return Records;
    }

    // A clean session after the faulty one gives the full snapshot again.
    void ExpectCleanSession(const std::string& Where) {
        ReferenceHost Host(K.Model);
        Host.SetLogging(false);
        PLUGIN_SetAPI(Host.Api());
        PluginTable.Reset();
        PluginTable.LoadSymbols();
        PluginTable.Update(0);
        ExpectSameSnapshot(Clean, Snapshot(), Where + ", then a clean session");
        PluginTable.Reset();
    }

    SweepKernel K = BuildSweepKernel();
    std::vector<HostCall> Lookups;
    std::vector<TaskRecord> Clean;
};

TEST_F(SymbolSweepTest, EveryLookupUnknown) {
    for (const HostCall& Lookup : Lookups) {
        const LookupCase* Case = FindCase(Lookup);
        ASSERT_NE(Case, nullptr) << "no expectation for the lookup " << Lookup.Name << "." << Lookup.Member;
        std::string Where = "unknown " + Lookup.Name + (Lookup.Member.empty() ? "" : "." + Lookup.Member);
        uint32_t SwitchCount = 0;
        std::vector<TaskRecord> Actual = SessionWith(Lookup, -1, 0, 0, 500, &SwitchCount);
        if (Case->Expect) {
            std::vector<TaskRecord> Expected = Clean;
            Case->Expect(Expected, K);
            ExpectSameSnapshot(Expected, Actual, Where);
        } else {
            EXPECT_LE(Actual.size(), 299u) << Where;
        }
        EXPECT_EQ(SwitchCount, Lookup.Name == "vTaskSwitchContext" ? 0u : 1u) << Where;
        ExpectCleanSession(Where);
        if (HasFailure())
            return;
    }
    Report("symbol sweep, unknown answers", "lookups=" + std::to_string(Lookups.size()) +
                                                " faults injected=" + std::to_string(Lookups.size()));
}

// Junk answers: a found status with a huge size and an offset near the end of the address space.
// No read may be larger than the record's widest field, whatever the sizes say; the bounds hold.
TEST_F(SymbolSweepTest, EveryLookupJunk) {
    const uint32_t Junk[][2] = {{0xFFFFFFF0u, 0xFFFFFFFFu}, {0x7FFFFFFFu, 0x80000000u}, {4, 1000}};
    int Faults = 0;
    for (const HostCall& Lookup : Lookups) {
        for (const auto& Answer : Junk) {
            std::string Where = "junk " + Lookup.Name + "." + Lookup.Member;
            uint32_t SwitchCount = 0;
            std::vector<TaskRecord> Actual = SessionWith(Lookup, 0, Answer[0], Answer[1], 500, &SwitchCount);
            EXPECT_LE(Actual.size(), 299u) << Where;
            for (const TaskRecord& R : Actual)
                EXPECT_NE(std::memchr(R.Name, 0, sizeof R.Name), nullptr) << Where;
            ExpectCleanSession(Where);
            Faults++;
            if (HasFailure())
                return;
        }
    }
    Report("symbol sweep, junk answers",
           "lookups=" + std::to_string(Lookups.size()) + " faults injected=" + std::to_string(Faults));
}

} // namespace
