// Kernel layout discovery: the lookups the host sees, the TCB type probe, the layout a built
// kernel gives, the number of ready lists and the context-switch address.
#include "KernelTestSupport.h"

#include "Host/Loader/Loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kerneltest;
using refhost::HostCall;
using refhost::KernelConfig;

// A lookup as the host's log shows it: name, member ("-" for none), and which out pointers
// were given.
std::string Describe(const HostCall& Call) {
    // A plain variable lookup reads "pxCurrentTCB - value size", the type probe
    // "tskTaskControlBlock - novalue size".
    return Call.Name + " " + (Call.MemberNull ? "-" : Call.Member) +
           (Call.ValueNull ? " novalue" : " value") + (Call.SizeNull ? " nosize" : " size");
}

// Keeps the order of the log but drops calls to other slots, so a caller that wants to rule those
// out must also compare the totals.
std::vector<std::string> Lookups(const std::vector<HostCall>& Calls) {
    std::vector<std::string> Result;
    for (const HostCall& Call : Calls)
        if (Call.Slot == refhost::SlotGetSymbolInfo)
            Result.push_back(Describe(Call));
    return Result;
}

// Builds the 28 lookups in the order they must arrive: 7 variables, 14 TCB members, then 7 members
// of the list types. The TCB type's name changes only the middle group.
std::vector<std::string> ExpectedLookups(const std::string& Tcb) {
    std::vector<std::string> Result;
    for (const char* Variable :
         {"pxCurrentTCB", "pxReadyTasksLists", "pxDelayedTaskList", "pxOverflowDelayedTaskList",
          "xSuspendedTaskList", "xSchedulerRunning", "uxSchedulerSuspended"})
        Result.push_back(std::string(Variable) + " - value size");
    // Both notify-state spellings are asked for whatever the kernel has, as a lookup that finds
    // nothing is logged too.
    for (const char* Member :
         {"uxTCBNumber", "uxPriority", "uxBasePriority", "uxMutexesHeld", "pcTaskName", "pxStack",
          "pxTopOfStack", "pxEndOfStack", "ulRunTimeCounter", "ulNotifiedValue", "ucNotifyState",
          "eNotifyState", "xStateListItem", "xEventListItem"})
        Result.push_back(Tcb + " " + Member + " value size");
    for (const char* Member : {"xItemValue", "pvContainer", "pvOwner", "pxNext"})
        Result.push_back(std::string("xLIST_ITEM ") + Member + " value size");
    Result.push_back("xMINI_LIST_ITEM pxNext value size");
    Result.push_back("xLIST xListEnd value size");
    Result.push_back("xLIST uxNumberOfItems value size");
    return Result;
}

// The whole conversation of LoadSymbols with the host, through the loaded library: the probe
// with no value pointer, the 28 lookups, then the context-switch function. Discovery reads no
// memory.
TEST(DiscoveryCalls, LoadedLibraryAsksExactlyThis) {
    struct Case {
        std::string Label;
        KernelConfig Config;
        std::vector<std::string> Probes, Extra; // before, and after the 28 lookups
        std::string Tcb;
    };
    // With both names or the tag alone, the first probe succeeds and the typedef is not tried.
    // With the typedef alone, the first probe fails and a second follows.
    KernelConfig Tag, Typedef, Generic;
    Tag.TcbTypeNames = KernelConfig::TcbNames::Tag;
    Typedef.TcbTypeNames = KernelConfig::TcbNames::Typedef;
    Generic.GenericListItem = true;
    const Case Cases[] = {
        {"both names", KernelConfig{}, {"tskTaskControlBlock - novalue size"}, {}, "tskTaskControlBlock"},
        {"tag only", Tag, {"tskTaskControlBlock - novalue size"}, {}, "tskTaskControlBlock"},
        {"typedef only",
         Typedef,
         {"tskTaskControlBlock - novalue size", "TaskControlBlock_t - novalue size"},
         {},
         "TaskControlBlock_t"},
        {"generic list item",
         Generic,
         {"tskTaskControlBlock - novalue size"},
         {"tskTaskControlBlock xGenericListItem value size"},
         "tskTaskControlBlock"},
    };
    std::string Error;
    auto Plugin = refhost::LoadedPlugin::Load(refhost::DefaultPluginPath(), &Error);
    ASSERT_NE(Plugin, nullptr) << Error;
    PluginApi Api{};
    // The function table must be filled before the loop calls through it.
    ASSERT_EQ(Plugin->Exports().GetAPI(&Api, 11), 0);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        refhost::KernelBuilder Kernel(C.Config);
        refhost::ReferenceHost Host(Kernel.Build());
        // The library stays loaded across the cases, so each one points it at its own host and
        // then resets it; otherwise entries found for the previous kernel could survive.
        Plugin->Exports().SetAPI(Host.Api());
        Api.Reset();
        // Empties the log last, so that it holds only what LoadSymbols asks.
        Host.ClearCalls();
        EXPECT_EQ(Api.LoadSymbols(), 0);
        // The full order is probes, the 28 lookups, the extra one for the generic list item, then
        // the switch function.
        std::vector<std::string> Expected = C.Probes;
        for (const std::string& Lookup : ExpectedLookups(C.Tcb))
            Expected.push_back(Lookup);
        for (const std::string& Lookup : C.Extra)
            Expected.push_back(Lookup);
        Expected.push_back("vTaskSwitchContext - value size");
        std::vector<HostCall> Calls = Host.Calls();
        EXPECT_EQ(Lookups(Calls), Expected);
        // Lookups() has filtered the log, so equal totals prove that nothing else was called. With
        // both names that is 1 + 28 + 1 = 30 calls.
        EXPECT_EQ(Calls.size(), Expected.size()) << "only lookups";
        // Word 0 is the count, and the addresses start at word 1.
        uint32_t Switch[17] = {};
        EXPECT_EQ(Api.GetSwitchAddresses(Switch), 0);
        EXPECT_EQ(Switch[0], 1u);
        EXPECT_EQ(Switch[1], Host.Target().Functions.at("vTaskSwitchContext"));
    }
}

class DiscoveryTest : public KernelTest {};

// Probe answers that must not select a name: status 0 with size 0, or a size with a status
// other than 0. Neither name selected: discovery fails and changes no entry.
TEST_F(DiscoveryTest, TcbProbeNeedsStatusZeroAndASize) {
    struct Case {
        int TagStatus;
        uint32_t TagSize;
        int TypedefStatus;
        uint32_t TypedefSize;
        const char* Expected;
    };
    // The size only has to be nonzero: 1 and 0xFFFFFFFF both select a name. The status has to be
    // exactly 0, so 1, 2 and -1 all reject a size of 96.
    const Case Cases[] = {
        {0, 96, 0, 96, "tskTaskControlBlock"},
        {0, 0, 0, 96, "TaskControlBlock_t"},
        {1, 96, 0, 96, "TaskControlBlock_t"},
        {-1, 96, 0, 1, "TaskControlBlock_t"},
        {0, 0, 0, 0, nullptr},
        {2, 96, -1, 96, nullptr},
        {0, 0xFFFFFFFF, 0, 0, "tskTaskControlBlock"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.TagStatus) + "/" + std::to_string(C.TagSize) + ", " +
                     std::to_string(C.TypedefStatus) + "/" + std::to_string(C.TypedefSize));
        refhost::ReferenceHost& Host = Serve(refhost::KernelBuilder().Build());
        // Both names are overridden in each case, so the sizes in the built kernel play no part in
        // the probes.
        Host.OverrideSymbol("tskTaskControlBlock", "", C.TagStatus, 0, C.TagSize);
        Host.OverrideSymbol("TaskControlBlock_t", "", C.TypedefStatus, 0, C.TypedefSize);
        const char* Found = FindTcbTypeName();
        // This comparison accepts null pointers and treats two of them as equal, which covers the
        // cases that select no name.
        EXPECT_STREQ(Found, C.Expected);

        // With a nonzero pattern in place, clearing an entry would show up as a change just as
        // filling one would.
        std::memset(&Layout, 0x5A, sizeof Layout);
        KernelLayout Before = Layout;
        // FindTcbTypeName has just logged probes of its own; they must go before the calls below
        // are counted.
        Host.ClearCalls();
        EXPECT_EQ(DiscoverKernelLayout(), C.Expected ? 0 : -1);
        if (C.Expected == nullptr) {
            EXPECT_EQ(std::memcmp(&Before, &Layout, sizeof Layout), 0) << "no entry changes";
            EXPECT_EQ(Host.Calls().size(), 2u) << "the two probes only";
        }
    }
}

// The layout of built kernels of several configurations matches their types and variables.
TEST_F(DiscoveryTest, LayoutOfBuiltKernels) {
    KernelConfig Generic, Enum, Lean, WideTicks;
    Generic.GenericListItem = true;
    Enum.NotifyKind = KernelConfig::Notify::Enum;
    // The lean kernel lacks these members, which exercises the entries that must come out as zero.
    Lean.HasTcbNumber = Lean.HasMutexesHeld = Lean.HasRunTimeCounter = Lean.HasEndOfStack = false;
    Lean.NotifyKind = KernelConfig::Notify::None;
    Lean.TcbTypeNames = KernelConfig::TcbNames::Typedef;
    WideTicks.TickSize = 8;
    WideTicks.NotifyEntries = 3;
    const std::pair<const char*, KernelConfig> Configs[] = {{"default", KernelConfig{}},
                                                            {"generic", Generic},
                                                            {"enum", Enum},
                                                            {"lean", Lean},
                                                            {"wide", WideTicks}};
    const char* const Variables[] = {
        "pxCurrentTCB",       "pxReadyTasksLists", "pxDelayedTaskList",   "pxOverflowDelayedTaskList",
        "xSuspendedTaskList", "xSchedulerRunning", "uxSchedulerSuspended"};
    const char* const TcbMembers[] = {
        "uxTCBNumber",   "uxPriority",   "uxBasePriority", "uxMutexesHeld",    "pcTaskName",
        "pxStack",       "pxTopOfStack", "pxEndOfStack",   "ulRunTimeCounter", "ulNotifiedValue",
        "ucNotifyState", "eNotifyState", "xStateListItem", "xEventListItem"};
    for (const auto& [Label, Config] : Configs) {
        SCOPED_TRACE(Label);
        refhost::KernelBuilder Kernel(Config);
        refhost::TargetModel Model = Kernel.Build();
        // Passed without a move because the model's variables are read below. The layout is
        // already filled when Serve returns.
        Serve(Model);
        // The first seven entries follow the order of Variables. A variable is held as an address
        // with offset 0, a member as an offset with address 0.
        for (int I = 0; I < 7; I++) {
            auto Known = Model.Variables.at(Variables[I]);
            EXPECT_EQ(Layout.Entries[I].Addr, Known.Addr) << Variables[I];
            EXPECT_EQ(Layout.Entries[I].Offset, 0u) << Variables[I];
            EXPECT_EQ(Layout.Entries[I].Size, Known.Size) << Variables[I];
        }
        const refhost::TypeInfo& Tcb = Kernel.TcbType();
        for (int I = 0; I < 14; I++) {
            // The generic kernel names this member differently, but it fills the same entry, so
            // users of the layout needn't know which kernel they have.
            std::string Member = TcbMembers[I];
            if (Member == "xStateListItem" && Config.GenericListItem)
                Member = "xGenericListItem";
            auto Found = Tcb.Members.find(Member);
            const LayoutEntry& Entry = Layout.Entries[LayoutTcbNumber + I];
            EXPECT_EQ(Entry.Addr, 0u) << Member;
            // A missing member leaves offset and size at 0. Only the size tells it apart, since a
            // member at the start of a type has offset 0 as well.
            EXPECT_EQ(Entry.Offset, Found == Tcb.Members.end() ? 0u : Found->second.Offset) << Member;
            EXPECT_EQ(Entry.Size, Found == Tcb.Members.end() ? 0u : Found->second.Size) << Member;
        }
        // The order must match the entries from LayoutItemValue on, as the loop pairs them by
        // index.
        const std::pair<const refhost::TypeInfo*, const char*> Others[] = {
            {&Kernel.ListItemType(), "xItemValue"}, {&Kernel.ListItemType(), "pvContainer"},
            {&Kernel.ListItemType(), "pvOwner"},    {&Kernel.ListItemType(), "pxNext"},
            {&Kernel.MiniListItemType(), "pxNext"}, {&Kernel.ListType(), "xListEnd"},
            {&Kernel.ListType(), "uxNumberOfItems"}};
        for (int I = 0; I < 7; I++) {
            const refhost::MemberInfo& Member = Others[I].first->Members.at(Others[I].second);
            EXPECT_EQ(Layout.Entries[LayoutItemValue + I].Offset, Member.Offset) << Others[I].second;
            EXPECT_EQ(Layout.Entries[LayoutItemValue + I].Size, Member.Size) << Others[I].second;
        }
        EXPECT_EQ(NumPriorities, int32_t(Config.MaxPriorities));
    }
}

// The number of ready lists from the sizes of the ready-list array and of one list.
TEST_F(DiscoveryTest, NumPrioritiesFromSizes) {
    struct Case {
        uint32_t ReadySize, ListSize;
        int32_t Expected;
    };
    // The quotient is rounded down and capped at 10: 150 / 20 gives 7, 19 / 20 gives 0, and 640 /
    // 20 = 32 becomes 10. A list size of 0 gives 0 instead of a division by zero. The sizes count
    // as unsigned, so 0xFFFFFFFF / 1 hits the cap and doesn't turn into -1.
    const Case Cases[] = {
        {140, 20, 7}, {640, 20, 10}, {150, 20, 7},  {140, 0, 0},           {0, 20, 0},
        {19, 20, 0},  {200, 20, 10}, {220, 20, 10}, {140, 0x80000000u, 0}, {0xFFFFFFFFu, 1, 10}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.ReadySize) + " / " + std::to_string(C.ListSize));
        refhost::KernelBuilder Kernel;
        refhost::TargetModel Model = Kernel.Build();
        refhost::ReferenceHost& Host = Serve(Model);
        // Only the sizes are changed; the addresses stay those of the built kernel. The size of
        // one list is taken from the suspended list, which is a single list.
        Host.OverrideSymbol("pxReadyTasksLists", "", 0, Model.Variables.at("pxReadyTasksLists").Addr,
                            C.ReadySize);
        Host.OverrideSymbol("xSuspendedTaskList", "", 0, Model.Variables.at("xSuspendedTaskList").Addr,
                            C.ListSize);
        // No case expects 4, so a stale value can't pass for a result, least of all where 0 is
        // expected.
        NumPriorities = 4;
        EXPECT_EQ(LoadSymbols(), 0);
        EXPECT_EQ(NumPriorities, C.Expected);
    }
}

// A lookup the host no longer answers keeps what the previous LoadSymbols found: entries are
// not cleared between two LoadSymbols, only by Reset.
TEST_F(DiscoveryTest, SecondLoadSymbolsAsksIntoTheSameEntries) {
    refhost::KernelBuilder Kernel;
    refhost::ReferenceHost& Host = Serve(Kernel.Build());
    // A copy, since the entry itself is what the next LoadSymbols might change.
    LayoutEntry Priority = Layout.Entries[LayoutPriority];
    ASSERT_GT(Priority.Size, 0u);
    // From here on the host finds no such member, while the TCB type itself still answers the
    // probe.
    Host.Target().Types.at("tskTaskControlBlock").Members.erase("uxPriority");
    EXPECT_EQ(LoadSymbols(), 0);
    EXPECT_EQ(Layout.Entries[LayoutPriority].Offset, Priority.Offset);
    EXPECT_EQ(Layout.Entries[LayoutPriority].Size, Priority.Size);
    // With the entry cleared first, the same failed lookup leaves its size at 0, so the value kept
    // above came from the earlier load.
    ClearKernelLayout();
    EXPECT_EQ(LoadSymbols(), 0);
    EXPECT_EQ(Layout.Entries[LayoutPriority].Size, 0u);
}

// The switch-address list: 17 words copied whole, the count telling whether slot 0 holds.
TEST_F(DiscoveryTest, SwitchAddresses) {
    refhost::ReferenceHost& Host = Serve(refhost::KernelBuilder().Build());
    uint32_t Address = Host.Target().Functions.at("vTaskSwitchContext");
    // Three words more than the list holds, filled with a pattern, so that a copy running past
    // word 16 is caught.
    uint32_t Words[20];
    std::memset(Words, 0xCC, sizeof Words);
    EXPECT_EQ(GetSwitchAddresses(nullptr), -1);
    EXPECT_EQ(GetSwitchAddresses(Words), 0);
    EXPECT_EQ(Words[0], 1u);
    EXPECT_EQ(Words[1], Address);
    // The pattern is gone from the unused slots too, so the caller's buffer needs no clearing
    // beforehand.
    for (int I = 2; I < 17; I++)
        EXPECT_EQ(Words[I], 0u) << "word " << I;
    for (int I = 17; I < 20; I++)
        EXPECT_EQ(Words[I], 0xCCCCCCCCu) << "word " << I;

    // Not found the next time: count 0, the old address left in its slot.
    Host.Target().Functions.erase("vTaskSwitchContext");
    // A missing switch function is no error for LoadSymbols; it shows only in the count.
    EXPECT_EQ(LoadSymbols(), 0);
    EXPECT_EQ(GetSwitchAddresses(Words), 0);
    EXPECT_EQ(Words[0], 0u);
    // A caller therefore has to go by the count: a nonzero address in the slot may be left over
    // from an earlier load.
    EXPECT_EQ(Words[1], Address);

    // Discovery that fails (no TCB type) still records the switch address.
    Host.Target().Functions["vTaskSwitchContext"] = 0x1234;
    // Both names have to go, because the probe falls back from the first to the second.
    Host.Target().Types.erase("tskTaskControlBlock");
    Host.Target().Types.erase("TaskControlBlock_t");
    // DiscoverKernelLayout gives -1 when neither name answers, but LoadSymbols still returns 0, so
    // its result doesn't tell whether a layout was found.
    EXPECT_EQ(LoadSymbols(), 0);
    EXPECT_EQ(GetSwitchAddresses(Words), 0);
    EXPECT_EQ(Words[0], 1u);
    EXPECT_EQ(Words[1], 0x1234u);
}

} // namespace
