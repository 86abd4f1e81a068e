/*
 * Registers the 32-bit layouts of the kernel's objects in a target model and writes linked lists
 * into its memory. AddObjectTypes changes just the model's type table, while WriteList changes
 * just memory. The two share one set of offsets: WriteList uses fixed numbers that match the
 * List_t, ListItem_t and MiniListItem_t layouts given here, so a change to one must be made in the
 * other.
 */
#include "Host/Harness/KernelBuilder.h"

#include <initializer_list>

namespace refhost {

namespace {

// Size is passed in rather than summed from the members, because a layout can end in padding or
// hold bytes that no listed member covers.
TypeInfo Type(uint32_t Size, std::initializer_list<std::pair<const char*, MemberInfo>> Members) {
    TypeInfo T;
    T.Size = Size;
    for (const auto& [Name, M] : Members)
        T.Members[Name] = M;
    return T;
}

// Leaves a type that the target already has untouched, so list layouts registered earlier for a
// kernel win over the ones given here.
void AddTypeOnce(TargetModel* Target, const std::string& Name, TypeInfo Type) {
    if (!Target->Types.count(Name))
        Target->AddType(Name, std::move(Type));
}

} // namespace

void AddObjectTypes(TargetModel* Target, bool V9Queue) {
    // The end marker is a 12-byte MiniListItem_t placed inside the list, hence 4 + 4 + 12 = 20
    // bytes.
    AddTypeOnce(Target, "List_t",
                Type(20, {{"uxNumberOfItems", {0, 4}}, {"pxIndex", {4, 4}}, {"xListEnd", {8, 12}}}));
    AddTypeOnce(Target, "ListItem_t",
                Type(20, {{"xItemValue", {0, 4}},
                          {"pxNext", {4, 4}},
                          {"pxPrevious", {8, 4}},
                          {"pvOwner", {12, 4}},
                          {"pvContainer", {16, 4}}}));
    // The three offsets equal those of the first three members of ListItem_t. WriteList relies on
    // this to link the end marker and the items with the same arithmetic.
    AddTypeOnce(Target, "MiniListItem_t",
                Type(12, {{"xItemValue", {0, 4}}, {"pxNext", {4, 4}}, {"pxPrevious", {8, 4}}}));
    // In both layouts the two embedded lists take 20 bytes each: 16 + 20 = 36 for the second, 36 +
    // 20 = 56 for uxMessagesWaiting. The newer layout's u is 8 bytes wide, the size of both
    // QueuePointers and SemaphoreData; V9's is 4.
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
    Target->AddType("QueuePointers", Type(8, {{"pcTail", {0, 4}}, {"pcReadFrom", {4, 4}}}));
    Target->AddType("SemaphoreData", Type(8, {{"xMutexHolder", {0, 4}}, {"uxRecursiveCallCount", {4, 4}}}));
    Target->AddType("QueueRegistryItem_t", Type(8, {{"pcQueueName", {0, 4}}, {"xHandle", {4, 4}}}));
    // ucStatus ends at byte 41, and the size is rounded up to 44 to keep 4-byte alignment.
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

// The list is circular through its end marker. With items A and B the links run End, A, B, End,
// and pxPrevious runs the other way. Each item's xItemValue is left as it was. Writing stops at
// the first failure, but what was written before stays.
bool WriteList(TargetModel* Target, uint32_t Addr, const std::vector<std::pair<uint32_t, uint32_t>>& Items) {
    // xListEnd lies at offset 8, so a list at 0x20000100 has its marker at 0x20000108. pxIndex
    // starts there too.
    const uint32_t End = Addr + 8;
    bool Ok = Target->Write32(Addr, uint32_t(Items.size())) && Target->Write32(Addr + 4, End) &&
              Target->Write32(End, 0xFFFFFFFF);
    uint32_t Previous = End;
    for (const auto& [Item, Owner] : Items) {
        // Previous + 4 is the predecessor's pxNext, which for the first item is the marker's own.
        // Item + 8, + 12 and + 16 are pxPrevious, pvOwner and pvContainer.
        Ok = Ok && Target->Write32(Previous + 4, Item) && Target->Write32(Item + 8, Previous) &&
             Target->Write32(Item + 12, Owner) && Target->Write32(Item + 16, Addr);
        Previous = Item;
    }
    // Closes the ring. For an empty list Previous is still End, so the marker points to itself
    // both ways.
    return Ok && Target->Write32(Previous + 4, End) && Target->Write32(End + 8, Previous);
}

} // namespace refhost
