/*
 * Works out how long delayed tasks still have to sleep, from the kernel's tick counter and lists
 * in target memory. ReadTicks finds variables and structure members by name, trying several
 * spellings in order, then compares the list holding each task's state item with the two delayed
 * lists. TicksLeft does the arithmetic for the list that matched. A missing symbol or failed read
 * leaves a figure unset and raises no error.
 */
#include "Ticks.h"

#include <algorithm>

namespace taskview {

namespace {

// A size outside 1 to 8 or a failed read gives no value, so callers can tell a missing figure from
// a real 0.
std::optional<uint64_t> ReadValue(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Size) {
    uint8_t Bytes[8] = {};
    if (Size == 0 || Size > 8 || !ReadExactly(Read, Addr, Size, Bytes))
        return std::nullopt;
    return LittleEndian(Bytes, Size);
}

const refhost::TypeInfo* FindType(const refhost::TargetModel& Symbols,
                                  std::initializer_list<const char*> Names) {
    for (const char* Name : Names) {
        auto It = Symbols.Types.find(Name);
        if (It != Symbols.Types.end())
            return &It->second;
    }
    return nullptr;
}

std::optional<refhost::MemberInfo> FindMember(const refhost::TypeInfo* Type,
                                              std::initializer_list<const char*> Names) {
    if (Type != nullptr)
        for (const char* Name : Names) {
            auto It = Type->Members.find(Name);
            if (It != Type->Members.end())
                return It->second;
        }
    return std::nullopt;
}

std::optional<uint64_t> ReadVariable(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                                     const char* Name) {
    auto It = Symbols.Variables.find(Name);
    if (It == Symbols.Variables.end())
        return std::nullopt;
    return ReadValue(Read, It->second.first, std::min(It->second.second, 8u));
}

} // namespace

uint64_t TicksLeft(uint64_t Wake, uint64_t Now, bool InOverflowList, uint32_t TickBytes) {
    if (!InOverflowList)
        return Wake >= Now ? Wake - Now : 0;
    // Past the wrap: the ticks to the end of the counter's range, then the wake tick itself.
    if (TickBytes >= 8)
        return Wake - Now; // a 64-bit counter: modulo 2^64, the best it can hold
    // With a 2-byte counter at 65530 and a wake tick of 5, this is 65536 - 65530 + 5 = 11. The
    // shift is valid only below 8 bytes, hence the early return above.
    return (uint64_t(1) << (8 * TickBytes)) - Now + Wake;
}

void ReadTicks(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, InsightView* Insight) {
    auto Tick = Symbols.Variables.find("xTickCount");
    if (Tick == Symbols.Variables.end())
        return;
    const uint32_t TickBytes = std::min(Tick->second.second, 8u);
    const std::optional<uint64_t> Now = ReadValue(Read, Tick->second.first, TickBytes);
    // Stored before the list symbols are tested, so the tick count is kept even when no wake time
    // can be worked out.
    Insight->TickCount = Now;
    std::optional<uint64_t> Current = ReadVariable(Symbols, Read, "pxDelayedTaskList");
    std::optional<uint64_t> Overflow = ReadVariable(Symbols, Read, "pxOverflowDelayedTaskList");
    const refhost::TypeInfo* Tcb = FindType(Symbols, {"tskTaskControlBlock", "TaskControlBlock_t", "TCB_t"});
    const refhost::TypeInfo* Item = FindType(Symbols, {"xLIST_ITEM", "ListItem_t"});
    auto StateItem = FindMember(Tcb, {"xStateListItem", "xGenericListItem"});
    auto Container = FindMember(Item, {"pvContainer", "pxContainer"});
    auto Value = FindMember(Item, {"xItemValue"});
    if (!Now || !Current || !Overflow || !StateItem || !Container || !Value)
        return;
    for (TaskInsight& T : Insight->Tasks) {
        if (!T.Known)
            continue;
        const uint32_t At = T.Facts.Tcb + StateItem->Offset;
        std::optional<uint64_t> List = ReadValue(Read, At + Container->Offset, std::min(Container->Size, 8u));
        std::optional<uint64_t> Wake = ReadValue(Read, At + Value->Offset, std::min(Value->Size, 8u));
        // A zero container means the item is in no list. It needs its own test, because a delayed
        // list pointer that reads as 0 would otherwise match it.
        if (!List || !Wake || *List == 0 || (*List != *Current && *List != *Overflow))
            continue;
        // If both pointers name the same list, it counts as the current one.
        T.TicksLeft = TicksLeft(*Wake, *Now, *List == *Overflow && *List != *Current, TickBytes);
    }
}

} // namespace taskview
