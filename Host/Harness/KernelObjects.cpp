/*
 * Writes FreeRTOS kernel objects into a target model's memory by hand, at the byte offsets of a
 * 32-bit build. The offsets in the writing code repeat those in the type table of AddObjectTypes,
 * so a change of layout has to be made in both. BuildObjectsKernel first gets tasks and their
 * lists from a KernelBuilder, then adds a zeroed region, which one Arena hands out to the queues,
 * timers, groups, streams and heap in turn. WriteList links every list built here, including those
 * that run through event items inside the builder's TCBs.
 */
#include "Host/Harness/KernelBuilder.h"

#include <initializer_list>
#include <string>

namespace refhost {

namespace {

TypeInfo Type(uint32_t Size, std::initializer_list<std::pair<const char*, MemberInfo>> Members) {
    TypeInfo T;
    T.Size = Size;
    for (const auto& [Name, M] : Members)
        T.Members[Name] = M;
    return T;
}

// Leaves a type the target already has untouched, so the list types that came with a built kernel
// win over the fixed ones given here.
void AddTypeOnce(TargetModel* Target, const std::string& Name, TypeInfo Type) {
    if (!Target->Types.count(Name))
        Target->AddType(Name, std::move(Type));
}

} // namespace

void AddObjectTypes(TargetModel* Target, bool V9Queue) {
    AddTypeOnce(Target, "List_t",
                Type(20, {{"uxNumberOfItems", {0, 4}}, {"pxIndex", {4, 4}}, {"xListEnd", {8, 12}}}));
    AddTypeOnce(Target, "ListItem_t",
                Type(20, {{"xItemValue", {0, 4}},
                          {"pxNext", {4, 4}},
                          {"pxPrevious", {8, 4}},
                          {"pvOwner", {12, 4}},
                          {"pvContainer", {16, 4}}}));
    AddTypeOnce(Target, "MiniListItem_t",
                Type(12, {{"xItemValue", {0, 4}}, {"pxNext", {4, 4}}, {"pxPrevious", {8, 4}}}));
    // The two list members sit at 16 and 36 in both layouts. V9's pcTail before pcWriteTo moves u
    // from 8 to 12 and leaves it 4 bytes instead of 8.
    if (V9Queue)
        Target->AddType("Queue_t", Type(72, {{"pcHead", {0, 4}},
                                             {"pcTail", {4, 4}},
                                             {"pcWriteTo", {8, 4}},
                                             {"u", {12, 4}},
                                             {"xTasksWaitingToSend", {16, 20}},
                                             {"xTasksWaitingToReceive", {36, 20}},
                                             {"uxMessagesWaiting", {56, 4}},
                                             {"uxLength", {60, 4}},
                                             {"uxItemSize", {64, 4}}}));
    else
        Target->AddType("Queue_t", Type(84, {{"pcHead", {0, 4}},
                                             {"pcWriteTo", {4, 4}},
                                             {"u", {8, 8}},
                                             {"xTasksWaitingToSend", {16, 20}},
                                             {"xTasksWaitingToReceive", {36, 20}},
                                             {"uxMessagesWaiting", {56, 4}},
                                             {"uxLength", {60, 4}},
                                             {"uxItemSize", {64, 4}},
                                             {"pxQueueSetContainer", {72, 4}},
                                             {"uxQueueNumber", {76, 4}},
                                             {"ucQueueType", {80, 1}}}));
    // The two views of the 8 bytes of u. Their offsets count from u, so in the 84-byte Queue_t
    // pcTail is at 8 and pcReadFrom at 12.
    Target->AddType("QueuePointers", Type(8, {{"pcTail", {0, 4}}, {"pcReadFrom", {4, 4}}}));
    Target->AddType("SemaphoreData", Type(8, {{"xMutexHolder", {0, 4}}, {"uxRecursiveCallCount", {4, 4}}}));
    Target->AddType("QueueRegistryItem_t", Type(8, {{"pcQueueName", {0, 4}}, {"xHandle", {4, 4}}}));
    Target->AddType("Timer_t", Type(44, {{"pcTimerName", {0, 4}},
                                         {"xTimerListItem", {4, 20}},
                                         {"xTimerPeriodInTicks", {24, 4}},
                                         {"pvTimerID", {28, 4}},
                                         {"pxCallbackFunction", {32, 4}},
                                         {"uxTimerNumber", {36, 4}},
                                         {"ucStatus", {40, 1}}}));
    Target->AddType("EventGroup_t", Type(28, {{"uxEventBits", {0, 4}},
                                              {"xTasksWaitingForBits", {4, 20}},
                                              {"uxEventGroupNumber", {24, 4}}}));
    Target->AddType("StreamBuffer_t", Type(40, {{"xTail", {0, 4}},
                                                {"xHead", {4, 4}},
                                                {"xLength", {8, 4}},
                                                {"xTriggerLevelBytes", {12, 4}},
                                                {"xTaskWaitingToReceive", {16, 4}},
                                                {"xTaskWaitingToSend", {20, 4}},
                                                {"pucBuffer", {24, 4}},
                                                {"ucFlags", {28, 1}},
                                                {"uxStreamBufferNumber", {32, 4}}}));
    Target->AddType("BlockLink_t", Type(8, {{"pxNextFreeBlock", {0, 4}}, {"xBlockSize", {4, 4}}}));
    Target->AddType("HeapRegion_t", Type(8, {{"pucStartAddress", {0, 4}}, {"xSizeInBytes", {4, 4}}}));
}

// Needs 20-byte items with a 4-byte xItemValue. It never writes an item's xItemValue, so the
// caller sets that, and gives the items already in the order wanted. After a failed write the
// later ones are skipped, but those already made stay.
bool WriteList(TargetModel* Target, uint32_t Addr, const std::vector<std::pair<uint32_t, uint32_t>>& Items) {
    // The end marker lies inside the List_t and is linked like an item: its pxNext is at Addr + 12
    // and its pxPrevious at Addr + 16.
    const uint32_t End = Addr + 8;
    bool Ok = Target->Write32(Addr, uint32_t(Items.size())) && Target->Write32(Addr + 4, End) &&
              Target->Write32(End, 0xFFFFFFFF);
    // Starting at the marker lets the first item be linked like the others. With no items Previous
    // stays End, and the last line makes the marker point to itself both ways, which is how an
    // empty list looks.
    uint32_t Previous = End;
    for (const auto& [Item, Owner] : Items) {
        Ok = Ok && Target->Write32(Previous + 4, Item) && Target->Write32(Item + 8, Previous) &&
             Target->Write32(Item + 12, Owner) && Target->Write32(Item + 16, Addr);
        Previous = Item;
    }
    // Closes the ring: for items A and B the pxNext chain is End, A, B, End, and the marker's
    // pxPrevious is B.
    return Ok && Target->Write32(Previous + 4, End) && Target->Write32(End + 8, Previous);
}

namespace {

// Memory of the objects region handed out in order, 8-byte aligned.
struct Arena {
    TargetModel* T;
    uint32_t Next = ObjectsKernel::ObjectsAddr;
    uint32_t Take(uint32_t Bytes) {
        const uint32_t At = Next;
        // Rounds up to a multiple of 8, so 84 bytes take 88 and 65 take 72. Nothing here compares
        // Next with the region's end: the present counts use 120,664 of its 524,288 bytes, a sum
        // to redo when they grow.
        Next += (Bytes + 7) & ~7u;
        return At;
    }
    void W(uint32_t Addr, uint32_t V) { T->Write32(Addr, V); }
    void List(uint32_t Addr, const std::vector<std::pair<uint32_t, uint32_t>>& Items) {
        WriteList(T, Addr, Items);
    }
};

void AddQueues(Arena* A, const std::vector<uint32_t>& Tcbs, uint32_t EventItem) {
    constexpr int Queues = ObjectsKernel::Queues;
    // A name slot has 16 bytes; the longest name, "Queue399", needs 9 with its terminator.
    const uint32_t Registry = A->Take(8 * Queues), Names = A->Take(16 * Queues);
    A->T->AddVariable("xQueueRegistry", Registry, 8 * Queues);
    for (int I = 0; I < Queues; ++I) {
        // The storage is uxLength times uxItemSize, 4 * 4 bytes. pcTail points just past it and
        // pcReadFrom to its last slot, because the kernel advances pcReadFrom before it copies, so
        // the first read wraps to pcHead.
        const uint32_t Q = A->Take(84), Storage = A->Take(4 * 4);
        A->W(Q, Storage);           // pcHead
        A->W(Q + 8, Storage + 16);  // pcTail
        A->W(Q + 12, Storage + 12); // pcReadFrom
        A->List(Q + 16, {});
        std::vector<std::pair<uint32_t, uint32_t>> Waiting;
        // Skips task 0, the running one: queue 0 gets task 1, queue 298 gets task 299, and queues
        // from 299 on have no waiter. A task appears in one queue only, since its single event
        // item can be in just one list.
        if (I + 1 < int(Tcbs.size()))
            Waiting.push_back({Tcbs[size_t(I) + 1] + EventItem, Tcbs[size_t(I) + 1]});
        A->List(Q + 36, Waiting);
        A->W(Q + 60, 4); // uxLength
        A->W(Q + 64, 4); // uxItemSize
        A->W(Registry + 8 * I, Names + 16 * I);
        A->W(Registry + 8 * I + 4, Q);
        const std::string Name = "Queue" + std::to_string(I);
        A->T->Write(Names + 16 * I, Name.c_str(), uint32_t(Name.size() + 1));
    }
}

void AddTimers(Arena* A) {
    const uint32_t List1 = A->Take(20), List2 = A->Take(20), Current = A->Take(4), Overflow = A->Take(4);
    A->T->AddVariable("xActiveTimerList1", List1, 20);
    A->T->AddVariable("xActiveTimerList2", List2, 20);
    A->T->AddVariable("pxCurrentTimerList", Current, 4);
    A->T->AddVariable("pxOverflowTimerList", Overflow, 4);
    A->W(Current, List1);
    A->W(Overflow, List2);
    std::vector<std::pair<uint32_t, uint32_t>> InCurrent, InOverflow;
    for (int I = 0; I < ObjectsKernel::Timers; ++I) {
        const uint32_t Timer = A->Take(44);
        // The xItemValue of the timer's list item, which WriteList leaves alone. It rises with I,
        // so both lists come out sorted by expiry: 2000, 2002, ... and 2001, 2003, ...
        A->W(Timer + 4, 2000 + uint32_t(I)); // its expiry
        A->W(Timer + 24, 100);               // its period
        A->T->Write8(Timer + 40, 0x05);      // ucStatus: active, auto-reload
        (I % 2 ? InOverflow : InCurrent).push_back({Timer + 4, Timer});
    }
    A->List(List1, InCurrent);
    A->List(List2, InOverflow);
}

void AddGroupsAndStreams(Arena* A) {
    constexpr int Groups = ObjectsKernel::Groups, Streams = ObjectsKernel::Streams;
    const uint32_t GroupHandles = A->Take(4 * Groups), StreamHandles = A->Take(4 * Streams);
    A->T->AddVariable("xGroups", GroupHandles, 4 * Groups);
    // The type recorded is that of a single handle; the variable's size of 40 bytes is what covers
    // all ten.
    A->T->VariableTypes["xGroups"] = "EventGroupDef_t*";
    A->T->AddVariable("xStreams", StreamHandles, 4 * Streams);
    A->T->VariableTypes["xStreams"] = "StreamBufferDef_t*";
    for (int I = 0; I < Groups; ++I) {
        const uint32_t G = A->Take(28);
        A->W(G, uint32_t(I));
        A->List(G + 4, {});
        A->W(GroupHandles + 4 * I, G);
    }
    for (int I = 0; I < Streams; ++I) {
        const uint32_t S = A->Take(40), Buffer = A->Take(65);
        // xTail stays 0 from the zeroed region, so the head alone gives the number of bytes held.
        A->W(S + 4, 10); // xHead: 10 bytes held
        // A stream buffer keeps one byte unused to tell full from empty, so 65 bytes hold at most
        // 64.
        A->W(S + 8, 65); // xLength
        A->W(S + 12, 1); // xTriggerLevelBytes
        A->W(S + 24, Buffer);
        A->W(StreamHandles + 4 * I, S);
    }
}

// heap_4: 64-byte blocks, every other one free, then the end marker.
void AddHeap(Arena* A) {
    constexpr uint32_t Blocks = ObjectsKernel::HeapBlocks, Size = 64, Allocated = 0x80000000u;
    // The end marker follows the last block. It is never written: the region's zeros already give
    // it a null next pointer and size 0.
    const uint32_t Heap = A->Take(Blocks * Size + 16), Start = A->Take(8), End = Heap + Blocks * Size;
    A->T->AddVariable("ucHeap", Heap, Blocks * Size + 8);
    A->T->AddVariable("xStart", Start, 8);
    const uint32_t EndVar = A->Take(4), FreeVar = A->Take(4);
    A->T->AddVariable("pxEnd", EndVar, 4);
    A->T->AddVariable("xFreeBytesRemaining", FreeVar, 4);
    A->W(EndVar, End);
    A->W(FreeVar, Blocks / 2 * Size);
    // Block 0 is allocated, so the free list starts at block 1.
    A->W(Start, Heap + Size);
    for (uint32_t I = 0; I < Blocks; ++I) {
        const uint32_t Block = Heap + Size * I;
        const bool Free = I % 2 == 1;
        // Free blocks are the odd ones, so the next is two blocks on: block 1 links to block 3.
        // For block 999 that would land 64 bytes past End, hence the separate case. Allocated
        // blocks have a null link.
        A->W(Block, Free ? (I == Blocks - 1 ? End : Block + 2 * Size) : 0);
        // heap_4 marks an allocated block by the top bit of its size, so these read 0x80000040 and
        // the free ones 0x40.
        A->W(Block + 4, Free ? Size : Size | Allocated);
    }
}

} // namespace

ObjectsKernel BuildObjectsKernel() {
    KernelConfig Config;
    Config.RamSize = 0x100000;
    KernelBuilder Builder(Config);
    std::vector<uint32_t> Tcbs;
    for (int I = 0; I < ObjectsKernel::Tasks; ++I) {
        TaskSpec Spec;
        Spec.Name = "Worker" + std::to_string(I);
        // The suspended tasks' state items are in the suspended list, which leaves their event
        // items free for the queues, as with tasks that block without a timeout.
        Spec.List = I == 0 ? TaskList::Ready : TaskList::Suspended;
        Spec.StackBytes = 256;
        Tcbs.push_back(Builder.AddTask(Spec));
    }
    Builder.SetRunning(Tcbs[0]);
    ObjectsKernel K;
    K.Target = Builder.Build();
    // Has to come before the Arena is used, because W and List drop the result of their writes.
    // The zero fill also stands for every field not written later, such as uxMessagesWaiting. The
    // builder's RAM ends at 0x20100000, well below this region.
    K.Target.AddRegion(ObjectsKernel::ObjectsAddr, std::vector<uint8_t>(ObjectsKernel::ObjectsSize, 0));
    AddObjectTypes(&K.Target);
    Arena A{&K.Target};
    // The offset is taken from the builder's own TCB type, as it depends on the kernel's
    // configuration.
    AddQueues(&A, Tcbs, Builder.TcbType().Members.at("xEventListItem").Offset);
    AddTimers(&A);
    AddGroupsAndStreams(&A);
    AddHeap(&A);
    return K;
}

} // namespace refhost
