/*
 * Works out what a blocked task is waiting for, starting from the address of the event list it
 * sits in. LoadKernelObjects runs first and gathers structure offsets, the queue registry and
 * variable addresses into a KernelObjects. FindWaitTarget then uses that for each task: it rules
 * out notifications and the pending ready list, recognises event groups by a marker bit, and
 * leaves the rest to FindQueue, which steps back from the list to the queue around it. Target
 * memory may be corrupt, so sizes and counts are capped and a failed read gives a vaguer answer.
 */
#include "WaitTargets.h"

#include <algorithm>
#include <initializer_list>

namespace taskview {

namespace {

// Bounds on what corrupt kernel objects can make taskview read.
constexpr uint32_t MaxRegistryEntries = 256;
constexpr uint32_t MaxRegistryItemBytes = 32;
constexpr uint32_t MaxQueueNameChars = 48;
// Also the size of ClassifyQueue's buffer: a larger queue structure is read only this far, and
// members beyond it are ignored.
constexpr uint32_t MaxObjectBytes = 256;
constexpr uint32_t MaxListBytes = 64;
constexpr uint32_t MaxListItems = 0xFFFF;
// ucQueueType values (queue.h).
enum QueueType : uint8_t {
    QueueTypeBase = 0,
    QueueTypeMutex = 1,
    QueueTypeCountingSemaphore = 2,
    QueueTypeBinarySemaphore = 3,
    QueueTypeRecursiveMutex = 4,
    QueueTypeSet = 5,
};

// A zero-terminated string of at most MaxQueueNameChars, read in small pieces so that a string
// close to the end of readable memory is still found.
std::string ReadName(const ReadMemoryFn& Read, uint32_t Addr) {
    std::string Name;
    constexpr uint32_t Piece = 16;
    while (Name.size() < MaxQueueNameChars) {
        uint8_t Bytes[Piece];
        uint32_t Want = Piece;
        // A 16-byte read that runs past readable memory fails as a whole, so single bytes are
        // tried next. If even one byte fails, the name found so far is returned.
        if (!ReadExactly(Read, Addr, Want, Bytes)) {
            Want = 1;
            if (!ReadExactly(Read, Addr, Want, Bytes))
                break;
        }
        for (uint32_t I = 0; I < Want; ++I) {
            // The length is tested here too, because single-byte steps can leave the name at a
            // length from which a full piece would pass the limit.
            if (Bytes[I] == 0 || Name.size() == MaxQueueNameChars)
                return Name;
            Name += char(Bytes[I]);
        }
        Addr += Want;
    }
    return Name;
}

std::optional<refhost::MemberInfo> FindMember(const refhost::TypeInfo* Type, const char* Member) {
    if (Type == nullptr)
        return std::nullopt;
    auto It = Type->Members.find(Member);
    if (It == Type->Members.end())
        return std::nullopt;
    return It->second;
}

std::optional<uint32_t> MemberOffset(const refhost::TypeInfo* Type, const char* Member) {
    std::optional<refhost::MemberInfo> M = FindMember(Type, Member);
    return M ? std::optional<uint32_t>(M->Offset) : std::nullopt;
}

bool LooksLikeList(const KernelObjects& O, const ReadMemoryFn& Read, uint32_t Addr) {
    uint8_t Bytes[MaxListBytes];
    uint32_t Size = std::min(O.ListSize, MaxListBytes);
    uint32_t EndValue = O.ListEndOffset + O.EndValueOffset;
    // Both fields must lie inside the bytes read, or the decoding below would run past the buffer.
    if (Size == 0 || EndValue + O.TickSize > Size || O.ListCountOffset + 4 > Size ||
        !ReadExactly(Read, Addr, Size, Bytes))
        return false;
    // An initialised list always holds its end marker, whose value is the largest tick value.
    uint64_t AllOnes = O.TickSize >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * O.TickSize)) - 1;
    // With 4-byte ticks the end marker must read 0xFFFFFFFF. The count limit rejects memory filled
    // with 0xFF, which would pass the first test alone.
    return LittleEndian(Bytes + EndValue, O.TickSize) == AllOnes &&
           LittleEndian(Bytes + O.ListCountOffset, 4) <= MaxListItems;
}

// The kind of a queue object: from ucQueueType where the kernel keeps it, else from what a
// semaphore (no item size) and a mutex (no storage: pcHead is NULL) look like.
void ClassifyQueue(const KernelObjects& O, const ReadMemoryFn& Read, WaitTarget* W) {
    // Set first, so that an object that cannot be read still counts as a queue.
    W->Kind = WaitKind::Queue;
    uint8_t Bytes[MaxObjectBytes];
    uint32_t Size = std::min(O.QueueSize.value_or(0), MaxObjectBytes);
    if (Size == 0 || !ReadExactly(Read, W->Object, Size, Bytes))
        return;
    bool Typed = false;
    if (O.QueueTypeOffset && *O.QueueTypeOffset < Size) {
        Typed = true;
        switch (Bytes[*O.QueueTypeOffset]) {
        case QueueTypeBase:
            W->Kind = WaitKind::Queue;
            break;
        case QueueTypeMutex:
            W->Kind = WaitKind::Mutex;
            break;
        case QueueTypeCountingSemaphore:
            W->Kind = WaitKind::CountingSemaphore;
            break;
        case QueueTypeBinarySemaphore:
            W->Kind = WaitKind::BinarySemaphore;
            break;
        case QueueTypeRecursiveMutex:
            W->Kind = WaitKind::RecursiveMutex;
            break;
        case QueueTypeSet:
            W->Kind = WaitKind::QueueSet;
            break;
        default:
            // An unknown type value falls through to the guess from item size and pcHead below.
            Typed = false;
        }
    }
    if (!Typed && O.ItemSizeOffset && O.HeadOffset && *O.ItemSizeOffset + 4 <= Size &&
        *O.HeadOffset + 4 <= Size && LittleEndian(Bytes + *O.ItemSizeOffset, 4) == 0)
        W->Kind = LittleEndian(Bytes + *O.HeadOffset, 4) == 0 ? WaitKind::Mutex : WaitKind::Semaphore;
}

bool IsQueueKind(WaitKind Kind) {
    return Kind == WaitKind::Queue || Kind == WaitKind::QueueSet;
}

// The queue whose waiting-to-send or waiting-to-receive list is the one at List: from the
// registry, else from the list's neighbour in Queue_t (the other waiting list), which must look
// like a list too.
bool FindQueue(const KernelObjects& O, const ReadMemoryFn& Read, uint32_t List, WaitTarget* W) {
    // Both offsets must hold a value; FindWaitTarget tests them before calling.
    const uint32_t Send = *O.SendOffset, Receive = *O.ReceiveOffset;
    bool Receiving = false;
    for (const KernelObjects::RegistryEntry& Entry : O.Registry) {
        // The sums are 64-bit so that a corrupt handle near the top of the address space cannot
        // wrap round and match.
        if (uint64_t(Entry.Handle) + Receive == List || uint64_t(Entry.Handle) + Send == List) {
            W->Object = Entry.Handle;
            W->Name = Entry.Name;
            Receiving = uint64_t(Entry.Handle) + Receive == List;
            break;
        }
    }
    // Object 0 stands for not found, which works because LoadKernelObjects drops registry entries
    // with a zero handle.
    if (W->Object == 0) {
        if (!LooksLikeList(O, Read, List))
            return false;
        // The list may be either member, so both are tried, receive first. With Send at 16 and
        // Receive at 36, a list at 0x20000124 puts the queue at 0x20000100, and the memory at
        // 0x20000110 must then look like a list too.
        for (bool Receive2 : {true, false}) {
            uint32_t Own = Receive2 ? Receive : Send, Other = Receive2 ? Send : Receive;
            // Keeps the unsigned subtraction below from wrapping.
            if (List < Own)
                continue;
            uint32_t Object = List - Own;
            if (uint64_t(Object) + Other + O.ListSize <= 0x100000000ull &&
                LooksLikeList(O, Read, Object + Other)) {
                W->Object = Object;
                Receiving = Receive2;
                break;
            }
        }
        if (W->Object == 0)
            return false;
    }
    ClassifyQueue(O, Read, W);
    // Needs the kind from ClassifyQueue: queues and queue sets send and receive, semaphores and
    // mutexes give and take.
    W->Direction = IsQueueKind(W->Kind) ? (Receiving ? "receive" : "send") : (Receiving ? "take" : "give");
    if (W->Name.empty() && O.TimerQueue != 0 && W->Object == O.TimerQueue)
        W->Name = "xTimerQueue";
    return true;
}

// A variable that starts at Addr (a statically allocated object, a list of its own).
std::string VariableAt(const KernelObjects& O, uint32_t Addr) {
    // Only an exact start address counts, so an object inside a larger variable stays unnamed.
    for (const auto& [Name, Where] : O.Variables)
        if (Where.Addr == Addr)
            return Name;
    return "";
}

} // namespace

// No symbol is required. List and tick layout fall back on the defaults in KernelObjects, while
// queue and event group offsets stay empty and so switch off the steps that need them.
KernelObjects LoadKernelObjects(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read) {
    KernelObjects O;
    const refhost::TypeInfo* List = FindType(Symbols, {"xLIST", "List_t"});
    const refhost::TypeInfo* End =
        FindType(Symbols, {"xMINI_LIST_ITEM", "MiniListItem_t", "xLIST_ITEM", "ListItem_t"});
    if (List) {
        O.ListSize = List->Size;
        O.ListEndOffset = MemberOffset(List, "xListEnd").value_or(O.ListEndOffset);
        O.ListCountOffset = MemberOffset(List, "uxNumberOfItems").value_or(O.ListCountOffset);
    }
    if (std::optional<refhost::MemberInfo> Value = FindMember(End, "xItemValue")) {
        O.EndValueOffset = Value->Offset;
        // Another size keeps the default TickSize, as the marker tests shift by it and need a
        // plausible width.
        if (Value->Size == 2 || Value->Size == 4 || Value->Size == 8)
            O.TickSize = Value->Size;
    }

    const refhost::TypeInfo* Queue = FindType(Symbols, {"Queue_t", "xQUEUE", "QueueDefinition"});
    O.SendOffset = MemberOffset(Queue, "xTasksWaitingToSend");
    O.ReceiveOffset = MemberOffset(Queue, "xTasksWaitingToReceive");
    if (Queue)
        O.QueueSize = Queue->Size;
    O.HeadOffset = MemberOffset(Queue, "pcHead");
    O.ItemSizeOffset = MemberOffset(Queue, "uxItemSize");
    O.QueueTypeOffset = MemberOffset(Queue, "ucQueueType");
    const refhost::TypeInfo* Group =
        FindType(Symbols, {"EventGroup_t", "EventGroupDef_t", "xEventGroupDefinition", "xEventGroupDef_t"});
    O.BitsWaitOffset = MemberOffset(Group, "xTasksWaitingForBits");

    // xQueueRegistry: an array of { pcQueueName, xHandle }.
    if (auto Registry = FindVariable(Symbols, "xQueueRegistry")) {
        const refhost::TypeInfo* Item =
            FindType(Symbols, {"QueueRegistryItem_t", "xQUEUE_REGISTRY_ITEM", "QUEUE_REGISTRY_ITEM"});
        // Without type information an entry is taken as two 4-byte pointers, the name at 0 and the
        // handle at 4.
        uint32_t ItemSize = Item ? Item->Size : 8;
        uint32_t NameAt = Item ? MemberOffset(Item, "pcQueueName").value_or(0) : 0;
        uint32_t HandleAt = Item ? MemberOffset(Item, "xHandle").value_or(4) : 4;
        // The lower bound also keeps the division below from dividing by zero.
        if (ItemSize >= 8 && ItemSize <= MaxRegistryItemBytes && NameAt + 4 <= ItemSize &&
            HandleAt + 4 <= ItemSize) {
            // An 80-byte array of 8-byte items gives 10 entries; a partial item at the end is
            // dropped.
            uint32_t Count = std::min(Registry->Size / ItemSize, MaxRegistryEntries);
            std::vector<uint8_t> Bytes(size_t(Count) * ItemSize);
            // The array is read in one request, so a failure anywhere in it leaves the registry
            // empty.
            if (Count > 0 && ReadExactly(Read, Registry->Addr, uint32_t(Bytes.size()), Bytes.data())) {
                for (uint32_t I = 0; I < Count; ++I) {
                    const uint8_t* Entry = Bytes.data() + size_t(I) * ItemSize;
                    uint32_t Handle = uint32_t(LittleEndian(Entry + HandleAt, 4));
                    uint32_t Name = uint32_t(LittleEndian(Entry + NameAt, 4));
                    if (Handle != 0 && Name != 0)
                        O.Registry.push_back({Handle, ReadName(Read, Name)});
                }
            }
        }
    }
    if (auto Timer = FindVariable(Symbols, "xTimerQueue"))
        O.TimerQueue = ReadWord(Read, Timer->Addr).value_or(0);
    // The list itself is the variable, so its address is kept; xTimerQueue above is a pointer, so
    // its contents are read.
    if (auto Pending = FindVariable(Symbols, "xPendingReadyList"))
        O.PendingList = Pending->Addr;
    for (const auto& [Name, Where] : Symbols.Variables)
        O.Variables.push_back({Name, Where});
    return O;
}

// The tests go from the most certain sign to the least, and the order matters: an event group's
// list or the pending ready list could otherwise be tried as part of a queue.
WaitTarget FindWaitTarget(const KernelObjects& O, const ReadMemoryFn& Read, const TaskFacts& Task) {
    WaitTarget W;
    if (!Task.Blocked)
        return W;
    // A blocked task with no event list and no notification wait, such as one in a plain delay,
    // keeps the default kind.
    if (Task.EventList == 0) {
        if (Task.WaitingNotification)
            W.Kind = WaitKind::Notification;
        return W;
    }
    W.List = Task.EventList;
    // The kernel parks a task here when it is readied while the scheduler is suspended, so the
    // list no longer tells what it waited for.
    if (O.PendingList != 0 && W.List == O.PendingList) {
        W.Kind = WaitKind::PendingReady;
        return W;
    }
    // Event groups keep the bits a task waits for in its event list item's value, marked with
    // the top bit (taskEVENT_LIST_ITEM_VALUE_IN_USE); queues keep a priority there.
    const uint64_t InUse = uint64_t(1) << (8 * O.TickSize - 1);
    // With 4-byte ticks the marker is 0x80000000, so a value of 0x80000001 means an event group
    // and 5 does not.
    if (Task.EventItemValue && (*Task.EventItemValue & InUse) != 0) {
        W.Kind = WaitKind::EventGroup;
        if (O.BitsWaitOffset && W.List >= *O.BitsWaitOffset)
            W.Object = W.List - *O.BitsWaitOffset;
    } else if (O.SendOffset && O.ReceiveOffset && FindQueue(O, Read, W.List, &W)) {
        // Kind, object and direction found.
    } else {
        // Only the list's address is known here; Object stays 0.
        W.Kind = WaitKind::List;
    }
    // A registry name is kept. Otherwise the object's address is looked up, or the list's when no
    // object was found.
    if (W.Name.empty())
        W.Name = VariableAt(O, W.Object != 0 ? W.Object : W.List);
    return W;
}

} // namespace taskview
