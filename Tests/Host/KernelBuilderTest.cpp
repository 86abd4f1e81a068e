/*
 * Checks that a FreeRTOS memory image made by the builder has the layout and links a debugger
 * would find in a real kernel. A test sets a configuration, adds event lists and tasks, marks the
 * running task, then calls Build and reads the image back at addresses worked out from the type
 * tables. The tests cover type layouts against saved kernels, the effect of single configuration
 * choices, list links, stack contents and the ready-made demo target. The expected numbers follow
 * from 32-bit pointers and the configuration's defaults, such as 7 priorities, so a changed
 * default shows up here.
 */
#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"

#include <gtest/gtest.h>

#include <set>

namespace refhost {
namespace {

// Compares the member names as whole sets first, so a failure prints both lists, and then offset
// and size member by member. The trace adds the type's name to each failure, as the same member
// names occur in several types.
void ExpectSameLayout(const TypeInfo& Built, const TypeInfo& Real, const std::string& Name) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(Built.Size, Real.Size);
    std::set<std::string> BuiltNames, RealNames;
    for (const auto& [M, I] : Built.Members)
        BuiltNames.insert(M);
    for (const auto& [M, I] : Real.Members)
        RealNames.insert(M);
    EXPECT_EQ(BuiltNames, RealNames);
    for (const auto& [M, I] : Real.Members) {
        auto It = Built.Members.find(M);
        // A member the builder lacks has already been reported by the set comparison; at() on it
        // would throw and hide the members after it.
        if (It == Built.Members.end())
            continue;
        EXPECT_EQ(It->second.Offset, I.Offset) << M;
        EXPECT_EQ(It->second.Size, I.Size) << M;
    }
}

// The builder, configured as a real kernel was built, lays out its types and list variables exactly
// as the compiler did.
TEST(KernelBuilder, LayoutsMatchRealKernels) {
    // Each configuration has to repeat what its fixture's kernel was built with; fields not set
    // here keep the builder's defaults.
    struct Case {
        const char* Fixture;
        KernelConfig Config;
    } Cases[2];
    Cases[0].Fixture = "cm3-v11-states";
    Cases[0].Config.Core = "Cortex-M3";
    Cases[1].Fixture = "cm3-v10-lean";
    Cases[1].Config.Core = "Cortex-M3";
    // Sets the length of pxReadyTasksLists, one list a priority: 5 lists of 20 bytes are 100
    // bytes, where the default 7 would give 140 and fail the size check below.
    Cases[1].Config.MaxPriorities = 5;
    Cases[1].Config.HasEndOfStack = Cases[1].Config.HasTcbNumber = false;
    Cases[1].Config.HasMutexesHeld = Cases[1].Config.HasRunTimeCounter = false;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Fixture);
        std::string Error;
        std::optional<TargetModel> Real = LoadSavedTarget(FixturePath(C.Fixture), &Error);
        ASSERT_TRUE(Real) << Error;
        KernelBuilder K(C.Config);
        TargetModel Built = K.Build();
        // Each structure is looked up under its struct tag and its typedef, since debug
        // information can name it either way and a reader may ask for either.
        for (const char* Type : {"tskTaskControlBlock", "TCB_t", "xLIST_ITEM", "ListItem_t",
                                 "xMINI_LIST_ITEM", "MiniListItem_t", "xLIST", "List_t"}) {
            // ASSERT rather than EXPECT, because the at() calls that follow would throw on a
            // missing type. It ends the whole test, the second fixture included.
            ASSERT_TRUE(Real->Types.count(Type)) << Type;
            ASSERT_TRUE(Built.Types.count(Type)) << Type;
            ExpectSameLayout(Built.Types.at(Type), Real->Types.at(Type), Type);
        }
        for (const char* Var :
             {"pxCurrentTCB", "pxReadyTasksLists", "pxDelayedTaskList", "pxOverflowDelayedTaskList",
              "xSuspendedTaskList", "xSchedulerRunning", "uxSchedulerSuspended", "xTickCount",
              "xDelayedTaskList1", "xDelayedTaskList2", "xPendingReadyList", "xTasksWaitingTermination",
              "uxCurrentNumberOfTasks"}) {
            // Only the sizes of variables are compared below; their addresses depend on where a
            // linker or the builder places them.
            ASSERT_TRUE(Built.Variables.count(Var)) << Var;
            EXPECT_EQ(Built.Variables.at(Var).Size, Real->Variables.at(Var).Size) << Var;
        }
    }
}

TEST(KernelBuilder, TickWidthAndOptionalMembersShapeTheTypes) {
    struct Case {
        // A list item is the tick value and four pointers: 4 + 16 = 20 bytes, also for a 2-byte
        // tick, which is padded to 4 before pxNext. An 8-byte tick gives 8 + 16 = 24. The end
        // marker has two pointers, so 12 or 16 bytes, and a list puts a count and an index, 8
        // bytes, before it: 20 or 24.
        uint32_t Tick, ItemSize, MiniSize, ListSize, ListEndOffset, NextOffset;
    } Cases[] = {
        {2, 20, 12, 20, 8, 4}, {4, 20, 12, 20, 8, 4}, {8, 24, 16, 24, 8, 8}, // 8-byte ticks align to 8
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Tick);
        KernelConfig Config;
        Config.TickSize = C.Tick;
        KernelBuilder K(Config);
        EXPECT_EQ(K.ListItemType().Size, C.ItemSize);
        EXPECT_EQ(K.ListItemType().Members.at("xItemValue").Size, C.Tick);
        EXPECT_EQ(K.ListItemType().Members.at("pxNext").Offset, C.NextOffset);
        EXPECT_EQ(K.MiniListItemType().Size, C.MiniSize);
        EXPECT_EQ(K.ListType().Size, C.ListSize);
        EXPECT_EQ(K.ListType().Members.at("xListEnd").Offset, C.ListEndOffset);
        EXPECT_EQ(K.TcbType().Members.at("xStateListItem").Size, C.ItemSize);
        EXPECT_EQ(K.TcbType().Members.at("xEventListItem").Offset % (C.Tick == 8 ? 8 : 4), 0u);
        TargetModel T = K.Build();
        EXPECT_EQ(T.Variables.at("pxReadyTasksLists").Size, 7 * C.ListSize);
        EXPECT_EQ(T.Variables.at("xTickCount").Size, C.Tick);
    }

    KernelConfig Config;
    // Three notification entries make arrays of three: 3 values of 4 bytes are 12, and 3 one-byte
    // states are 3. The structure's size is then rounded up to a multiple of 4.
    Config.NotifyEntries = 3;
    Config.GenericListItem = true;
    Config.TcbTypeNames = KernelConfig::TcbNames::Typedef;
    KernelBuilder K(Config);
    const TypeInfo& Tcb = K.TcbType();
    EXPECT_EQ(Tcb.Members.at("ulNotifiedValue").Size, 12u);
    EXPECT_EQ(Tcb.Members.at("ucNotifyState").Size, 3u);
    EXPECT_EQ(Tcb.Size, 108u);
    EXPECT_TRUE(Tcb.Members.count("xGenericListItem"));
    EXPECT_FALSE(Tcb.Members.count("xStateListItem"));
    TargetModel T = K.Build();
    EXPECT_TRUE(T.Types.count("TaskControlBlock_t"));
    EXPECT_FALSE(T.Types.count("tskTaskControlBlock"));

    // Starts again from the defaults, so the three entries and the old item name set above do not
    // carry over into the next builders.
    Config = {};
    Config.NotifyKind = KernelConfig::Notify::Enum;
    Config.TcbTypeNames = KernelConfig::TcbNames::Tag;
    KernelBuilder E(Config);
    EXPECT_TRUE(E.TcbType().Members.count("eNotifyState"));
    EXPECT_FALSE(E.TcbType().Members.count("ucNotifyState"));
    EXPECT_FALSE(E.Build().Types.count("TaskControlBlock_t"));
    Config.NotifyKind = KernelConfig::Notify::None;
    KernelBuilder N(Config);
    EXPECT_FALSE(N.TcbType().Members.count("ulNotifiedValue"));
}

// Walks a list the way the kernel links it, checking every link, and returns the owners in order.
std::vector<uint32_t> WalkByHand(const TargetModel& T, const KernelBuilder& K, uint32_t List,
                                 const std::string& ItemMember) {
    // All offsets come from the builder's own types, so the walk follows the configured layout.
    // The end marker's value is read as 32 bits, which suits 4-byte ticks. ItemMember says which
    // of a task's two list items the list links: xStateListItem or xEventListItem.
    const TypeInfo& L = K.ListType();
    const TypeInfo& I = K.ListItemType();
    const TypeInfo& Mini = K.MiniListItemType();
    const uint32_t End = List + L.Members.at("xListEnd").Offset;
    const uint32_t Count = T.Read32(List + L.Members.at("uxNumberOfItems").Offset);
    EXPECT_EQ(T.Read32(List + L.Members.at("pxIndex").Offset), End);
    EXPECT_EQ(T.Read32(End + Mini.Members.at("xItemValue").Offset), 0xFFFFFFFFu)
        << "the end marker holds the max tick";
    std::vector<uint32_t> Owners;
    uint32_t Prev = End;
    uint32_t Item = T.Read32(End + Mini.Members.at("pxNext").Offset);
    // The list is circular and ends at its own end marker. The bound stops a wrongly linked list
    // after Count + 1 items, and the size check at the end then fails instead of the test hanging.
    while (Item != End && Owners.size() <= Count) {
        uint32_t Owner = T.Read32(Item + I.Members.at("pvOwner").Offset);
        // The owner is the start of the TCB, so the item has to lie at the member's offset inside
        // it. This catches a list that links the task's other item.
        EXPECT_EQ(Item, Owner + K.TcbType().Members.at(ItemMember).Offset);
        EXPECT_EQ(T.Read32(Item + I.Members.at("pvContainer").Offset), List);
        EXPECT_EQ(T.Read32(Item + I.Members.at("pxPrevious").Offset), Prev);
        Owners.push_back(Owner);
        Prev = Item;
        Item = T.Read32(Item + I.Members.at("pxNext").Offset);
    }
    // Closes the circle backwards. For an empty list Prev is still the marker, which then has to
    // point to itself both ways.
    EXPECT_EQ(T.Read32(End + Mini.Members.at("pxPrevious").Offset), Prev);
    EXPECT_EQ(Owners.size(), Count);
    return Owners;
}

TEST(KernelBuilder, TasksSitInTheListsAsTheKernelLinksThem) {
    KernelBuilder K;
    // The event list comes first because the waiting task's spec needs its address.
    uint32_t Queue = K.AddEventList("xQueueWaiters");
    auto Spec = [](const char* Name, uint32_t Priority, TaskList List) {
        TaskSpec T;
        T.Name = Name;
        T.Priority = Priority;
        T.List = List;
        return T;
    };
    uint32_t A = K.AddTask(Spec("A", 1, TaskList::Ready));
    uint32_t B = K.AddTask(Spec("B", 3, TaskList::Ready));
    uint32_t C = K.AddTask(Spec("C", 1, TaskList::Ready));
    // This task sits in two lists at once: its state item in the delayed list, its event item in
    // the queue's waiters.
    TaskSpec Waiter = Spec("Waiter", 2, TaskList::Delayed);
    Waiter.StateItemValue = 1500;
    Waiter.EventList = Queue;
    uint32_t D = K.AddTask(Waiter);
    uint32_t E = K.AddTask(Spec("Ovf", 2, TaskList::OverflowDelayed));
    uint32_t F = K.AddTask(Spec("Susp", 2, TaskList::Suspended));
    uint32_t G = K.AddTask(Spec("Pend", 2, TaskList::Pending));
    K.SetRunning(B);
    TargetModel T = K.Build();

    EXPECT_EQ(T.Read32(T.Variables.at("pxCurrentTCB").Addr), B);
    EXPECT_EQ(T.Read32(T.Variables.at("pxDelayedTaskList").Addr), K.DelayedListAddr());
    EXPECT_EQ(T.Read32(T.Variables.at("pxOverflowDelayedTaskList").Addr), K.OverflowListAddr());
    EXPECT_EQ(T.Read32(T.Variables.at("uxCurrentNumberOfTasks").Addr), 7u);
    EXPECT_EQ(T.Read32(T.Variables.at("xSchedulerRunning").Addr), 1u);

    // A and C share priority 1 and have to come out in the order they were added. B is running and
    // still stays in its ready list, as in the kernel.
    EXPECT_EQ(WalkByHand(T, K, K.ReadyListAddr(1), "xStateListItem"), (std::vector<uint32_t>{A, C}));
    EXPECT_EQ(WalkByHand(T, K, K.ReadyListAddr(3), "xStateListItem"), (std::vector<uint32_t>{B}));
    EXPECT_TRUE(WalkByHand(T, K, K.ReadyListAddr(0), "xStateListItem").empty());
    EXPECT_EQ(WalkByHand(T, K, K.DelayedListAddr(), "xStateListItem"), (std::vector<uint32_t>{D}));
    EXPECT_EQ(WalkByHand(T, K, K.OverflowListAddr(), "xStateListItem"), (std::vector<uint32_t>{E}));
    EXPECT_EQ(WalkByHand(T, K, K.SuspendedListAddr(), "xStateListItem"), (std::vector<uint32_t>{F}));
    EXPECT_EQ(WalkByHand(T, K, Queue, "xEventListItem"), (std::vector<uint32_t>{D}));
    // A pending task is linked through its event item, unlike in the other state lists.
    EXPECT_EQ(WalkByHand(T, K, K.PendingListAddr(), "xEventListItem"), (std::vector<uint32_t>{G}));

    const TypeInfo& Tcb = K.TcbType();
    auto Member = [&](uint32_t Task, const char* Name) {
        return T.Read32(Task + Tcb.Members.at(Name).Offset);
    };
    const uint32_t ItemValue = K.ListItemType().Members.at("xItemValue").Offset;
    EXPECT_EQ(T.Read32(D + Tcb.Members.at("xStateListItem").Offset + ItemValue), 1500u);
    // The kernel stores the number of priorities less the task's own, 7 - 2 = 5, so that a list
    // sorted upwards has the highest priority first.
    EXPECT_EQ(T.Read32(D + Tcb.Members.at("xEventListItem").Offset + ItemValue), 7u - 2u);
    // A waits for no event, so its event item belongs to no list and the container is null.
    EXPECT_EQ(T.Read32(A + Tcb.Members.at("xEventListItem").Offset +
                       K.ListItemType().Members.at("pvContainer").Offset),
              0u);
    EXPECT_EQ(Member(C, "uxPriority"), 1u);
    EXPECT_EQ(Member(C, "uxBasePriority"), 1u);
    // Tasks are numbered from 1 in the order they are added, and C is the third.
    EXPECT_EQ(Member(C, "uxTCBNumber"), 3u);
    char Name[16] = {};
    T.Read(D + Tcb.Members.at("pcTaskName").Offset, 16, reinterpret_cast<uint8_t*>(Name));
    EXPECT_STREQ(Name, "Waiter");
}

TEST(KernelBuilder, StacksAreFilledAndHoldTheSavedContext) {
    KernelConfig Config;
    Config.Core = "Cortex-M3";
    KernelBuilder K(Config);
    TaskSpec Fresh;
    Fresh.Name = "Fresh";
    uint32_t Tcb = K.AddTask(Fresh);
    TaskSpec Busy;
    Busy.Name = "Busy";
    // Less than the 204 bytes the floating-point context needs, to show that the context wins.
    Busy.UsedBytes = 200;
    Busy.Frame = FrameKind::CortexM4Fpu;
    K.AddTask(Busy);
    TargetModel T = K.Build();
    // Tasks() keeps the order of adding: Fresh is 0 and Busy is 1, while the frame values below
    // count them as 1 and 2.
    const BuiltTask& F = K.Tasks()[0];
    const BuiltTask& B = K.Tasks()[1];
    const TypeInfo& Layout = K.TcbType();

    // As the real kernel places a 512-byte stack and its TCB (heap blocks of an 8-byte header).
    EXPECT_EQ(F.Tcb, Tcb);
    // The last word of the 512 bytes is at 508, which aligned down to 8 gives 504. The 16-word
    // context takes 64 bytes below that, and the TCB follows the stack after one block header: 512
    // + 8 = 520.
    EXPECT_EQ(F.EndOfStack - F.Stack, 504u);
    EXPECT_EQ(F.TopOfStack, F.EndOfStack - 64);
    EXPECT_EQ(F.Tcb, F.Stack + 520);
    EXPECT_EQ(T.Read32(Tcb + Layout.Members.at("pxTopOfStack").Offset), F.TopOfStack);
    EXPECT_EQ(T.Read32(Tcb + Layout.Members.at("pxStack").Offset), F.Stack);
    EXPECT_EQ(T.Read32(Tcb + Layout.Members.at("pxEndOfStack").Offset), F.EndOfStack);
    // Everything below the saved context still holds the fill pattern that stack high-water checks
    // count. ASSERT stops at the first wrong word instead of reporting each one.
    for (uint32_t A = F.Stack; A < F.TopOfStack; A += 4)
        ASSERT_EQ(T.Read32(A), 0xA5A5A5A5u) << std::hex << A;
    std::vector<uint32_t> Frame = MakeFrame(FrameKind::CortexM, 1);
    ASSERT_EQ(Frame.size(), 16u);
    for (size_t I = 0; I < Frame.size(); ++I)
        EXPECT_EQ(T.Read32(F.TopOfStack + uint32_t(4 * I)), Frame[I]) << I;
    EXPECT_EQ(T.Read32(F.TopOfStack + 60), 0x01000000u) << "xPSR with the Thumb bit";
    // R4 to R11 come first, 8 words, so the part the CPU stacks itself starts at 32 with R0 and
    // ends at 60 with xPSR.
    EXPECT_EQ(T.Read32(F.TopOfStack + 32), FrameRegister(1, "R0"));

    EXPECT_EQ(B.TopOfStack, B.EndOfStack - 204) << "the context is larger than the used bytes asked for";
    // After R4 to R11 comes the exception return value at 32, then S16 to S31 from 36 to 99. The
    // CPU's own part starts at 100, which puts PC at 124, S0 at 132 and FPSCR at 196; a reserved
    // word makes it 204.
    EXPECT_EQ(T.Read32(B.TopOfStack + 32), 0xFFFFFFEDu);
    EXPECT_EQ(T.Read32(B.TopOfStack + 36), FrameRegister(2, "S16"));
    EXPECT_EQ(T.Read32(B.TopOfStack + 124), FrameRegister(2, "PC"));
    EXPECT_EQ(T.Read32(B.TopOfStack + 132), FrameRegister(2, "S0"));
    EXPECT_EQ(T.Read32(B.TopOfStack + 196), FrameRegister(2, "FPSCR"));
}

TEST(KernelBuilder, DemoTargetShowsEveryTaskState) {
    TargetModel T = BuildDemoTarget();
    EXPECT_NE(T.Core.find("Cortex-M4"), std::string::npos);
    EXPECT_GE(T.Read32(T.Variables.at("uxCurrentNumberOfTasks").Addr), 12u);
    const uint32_t Current = T.Read32(T.Variables.at("pxCurrentTCB").Addr);
    EXPECT_NE(Current, 0u);
    const TypeInfo& Tcb = T.Types.at("tskTaskControlBlock");
    const TypeInfo& List = T.Types.at("xLIST");
    const TypeInfo& Item = T.Types.at("xLIST_ITEM");
    auto Count = [&](uint32_t L) { return T.Read32(L + List.Members.at("uxNumberOfItems").Offset); };
    // For variables that hold a pointer to a list. The ready and suspended lists are variables
    // themselves, so their addresses are used directly.
    auto Pointed = [&](const char* Var) { return T.Read32(T.Variables.at(Var).Addr); };

    uint32_t ReadyPriorities = 0;
    // Adds 1 for each priority whose list has a task, however many tasks it holds.
    for (uint32_t P = 0; P < 7; ++P)
        ReadyPriorities += Count(T.Variables.at("pxReadyTasksLists").Addr + P * List.Size) > 0;
    EXPECT_GE(ReadyPriorities, 3u);
    EXPECT_GE(Count(Pointed("pxDelayedTaskList")), 4u);
    EXPECT_GE(Count(Pointed("pxOverflowDelayedTaskList")), 1u);
    EXPECT_GE(Count(T.Variables.at("xSuspendedTaskList").Addr), 1u);

    // The delayed list holds each kind of block: on an event, on a delay, without a timeout.
    bool OnEvent = false, OnDelay = false, NoTimeout = false, FpuFrame = false, PlainFrame = false,
         Mutex = false;
    const uint32_t Delayed = Pointed("pxDelayedTaskList");
    const uint32_t End = Delayed + List.Members.at("xListEnd").Offset;
    uint32_t It = T.Read32(End + T.Types.at("xMINI_LIST_ITEM").Members.at("pxNext").Offset);
    // The guard ends the walk after 100 items should the links never return to the end marker.
    for (int Guard = 0; It != End && Guard < 100; ++Guard) {
        uint32_t Task = T.Read32(It + Item.Members.at("pvOwner").Offset);
        uint32_t Container =
            T.Read32(Task + Tcb.Members.at("xEventListItem").Offset + Item.Members.at("pvContainer").Offset);
        uint32_t Wake = T.Read32(It + Item.Members.at("xItemValue").Offset);
        OnEvent |= Container != 0;
        OnDelay |= Container == 0 && Wake != 0;
        NoTimeout |= Container == 0 && Wake == 0;
        // A priority above the base priority while holding one mutex is the mark of priority
        // inheritance.
        Mutex |= T.Read32(Task + Tcb.Members.at("uxMutexesHeld").Offset) == 1 &&
                 T.Read32(Task + Tcb.Members.at("uxBasePriority").Offset) <
                     T.Read32(Task + Tcb.Members.at("uxPriority").Offset);
        uint32_t Top = T.Read32(Task + Tcb.Members.at("pxTopOfStack").Offset);
        // Word 8 of the context is the exception return value. Its bit 4 is clear in 0xFFFFFFED,
        // for a frame with floating-point registers, and set in 0xFFFFFFFD, for one without.
        FpuFrame |= T.Read32(Top + 32) == 0xFFFFFFED;
        PlainFrame |= T.Read32(Top + 32) == 0xFFFFFFFD;
        It = T.Read32(It + Item.Members.at("pxNext").Offset);
    }
    EXPECT_TRUE(OnEvent && OnDelay && NoTimeout && Mutex && FpuFrame && PlainFrame);
}

} // namespace
} // namespace refhost
