/*
 * Finds the queues, timers, event groups and stream buffers of a stopped FreeRTOS target by
 * reading its memory with layouts taken from the debug information. ReadObjects makes one Reader,
 * whose maps are keyed by address, and runs passes over it that propose handles from the timer
 * lists, the queue registry, waiting tasks, program variables and queue sets. The Reader's Add
 * functions check the bytes at a handle before admitting an object, so a wrong candidate yields
 * null. The timer pass must come first, because it records the two list addresses that AddTimer
 * tests against. NameWaitTargets runs afterwards on the finished result and uses it to complete
 * what each task waits for.
 */
#include "Objects.h"

#include "Insight.h"
#include "Text.h"
#include "Ticks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace taskview {

namespace {

// Bounds on what corrupt kernel memory can make taskview read.
constexpr uint32_t MaxListItems = 4096;     // items of one kernel list walked
// ReadBlock cuts a larger structure to this size instead of refusing it, and fields past the cut
// then read as zero.
constexpr uint32_t MaxObjectBytes = 256;    // one object's structure
constexpr uint32_t MaxRegistrySlots = 4096; // configQUEUE_REGISTRY_SIZE, well beyond any build
constexpr uint32_t MaxNameChars = 48;
// Also bounds a queue's item size and a stream buffer's length, so that a corrupt size field
// disqualifies the candidate.
constexpr uint32_t MaxQueueLength = 1u << 20;
constexpr uint32_t MaxCommandItems = 256;     // timer commands decoded from the timer queue
constexpr uint32_t MaxContentBytes = 4096;    // of one stream buffer's contents
constexpr uint32_t MaxVariableHandles = 1024; // handles taken from one array variable
// Applied to each of the Reader's maps separately; once a map is full, new handles are refused but
// known ones are still found.
constexpr uint32_t MaxObjectsOfAKind = 8192;

std::string Hex(uint32_t V) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "0x%08X", V);
    return Text;
}

// A member's offset under any of its names, or the given default.
uint32_t OffsetOf(const refhost::TypeInfo* Type, std::initializer_list<const char*> Names, uint32_t Default) {
    // The first listed name that the type has wins. A null Type is allowed and gives the default,
    // so callers can pass the result of a failed type lookup straight in.
    if (Type != nullptr)
        for (const char* Name : Names)
            if (auto It = Type->Members.find(Name); It != Type->Members.end())
                return It->second.Offset;
    return Default;
}

// Unlike OffsetOf, this tells a missing member from one at offset 0, which matters for fields that
// exist in some kernel configurations and not in others.
std::optional<refhost::MemberInfo> MemberOf(const refhost::TypeInfo* Type, const char* Name) {
    if (Type == nullptr)
        return std::nullopt;
    auto It = Type->Members.find(Name);
    return It == Type->Members.end() ? std::nullopt : std::optional<refhost::MemberInfo>(It->second);
}

// A copy of an object's bytes with bounded, checked field reads.
struct Block {
    std::vector<uint8_t> Bytes;
    // The sum is made in 64 bits so that an offset near the top of the 32-bit range cannot wrap
    // round and pass. In a 68-byte block a word at 64 fits and one at 65 does not.
    bool Has(uint32_t At, uint32_t Width) const { return uint64_t(At) + Width <= Bytes.size(); }
    // A field outside the block reads as 0, the same as a stored zero; a caller that must tell the
    // two apart has to ask Has first.
    uint64_t Get(uint32_t At, uint32_t Width) const {
        return Has(At, Width) ? LittleEndian(&Bytes[At], Width) : 0;
    }
    uint32_t Word(uint32_t At) const { return uint32_t(Get(At, 4)); }
};

std::optional<Block> ReadBlock(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Size) {
    Block B;
    // Size usually comes from the debug information, so it is clamped before the read. A size of 0
    // ends in nullopt, as does a read that does not deliver all the bytes.
    B.Bytes.resize(std::min(Size, MaxObjectBytes));
    if (B.Bytes.empty() || !ReadExactly(Read, Addr, uint32_t(B.Bytes.size()), B.Bytes.data()))
        return std::nullopt;
    return B;
}

// A zero-terminated string of at most MaxNameChars, read in small pieces so that one close to
// the end of readable memory is still found.
std::string ReadString(const ReadMemoryFn& Read, uint32_t Addr) {
    std::string Text;
    uint8_t Bytes[16];
    // Reads 16 bytes at a time and takes a shorter prefix when the full piece is not readable. An
    // address that wraps to 0, as 0xFFFFFFF0 + 16 does, also ends the loop.
    while (Addr != 0 && Text.size() < MaxNameChars) {
        uint32_t Got = ReadExactly(Read, Addr, sizeof Bytes, Bytes)
                           ? sizeof Bytes
                           : ReadPrefix(Read, Addr, sizeof Bytes, Bytes);
        // Nothing more is readable here: the characters gathered so far are returned, so a cut
        // string looks the same as a short one.
        if (Got == 0)
            break;
        for (uint32_t I = 0; I < Got; ++I) {
            if (Bytes[I] == 0 || Text.size() == MaxNameChars)
                return Text;
            Text += char(Bytes[I]);
        }
        Addr += Got;
    }
    return Text;
}

// The kernel's list layout: List_t with its end marker, and the items in it.
struct ListLayout {
    // The defaults describe a 32-bit target with 4-byte ticks: the count at 0, the end marker at 8
    // and its next pointer at 8 + 4 = 12. EndNextAt is relative to the marker, not to the list.
    uint32_t Size = 20, CountAt = 0, EndAt = 8, EndNextAt = 4;
    uint32_t ItemSize = 20, ValueAt = 0, NextAt = 4, OwnerAt = 12, ContainerAt = 16;
    bool HasContainer = true;
    uint32_t TickSize = 4;
    // Shifting a 64-bit one by 64 is undefined, so 8-byte ticks take their own branch. A 2-byte
    // tick gives 0xFFFF and a 4-byte tick 0xFFFFFFFF.
    uint64_t AllOnes() const { return TickSize >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * TickSize)) - 1; }
};

// Each part that the debug information describes replaces its default; the rest stays, so a partly
// described kernel still gets a usable layout.
ListLayout ListLayoutOf(const refhost::TargetModel& S) {
    ListLayout L;
    if (const refhost::TypeInfo* List = FindType(S, {"xLIST", "List_t"})) {
        L.Size = List->Size;
        L.CountAt = OffsetOf(List, {"uxNumberOfItems"}, L.CountAt);
        L.EndAt = OffsetOf(List, {"xListEnd"}, L.EndAt);
    }
    if (const refhost::TypeInfo* Mini = FindType(S, {"xMINI_LIST_ITEM", "MiniListItem_t"}))
        L.EndNextAt = OffsetOf(Mini, {"pxNext"}, L.EndNextAt);
    if (const refhost::TypeInfo* Item = FindType(S, {"xLIST_ITEM", "ListItem_t"})) {
        L.ItemSize = Item->Size;
        L.ValueAt = OffsetOf(Item, {"xItemValue"}, L.ValueAt);
        L.NextAt = OffsetOf(Item, {"pxNext"}, L.NextAt);
        L.OwnerAt = OffsetOf(Item, {"pvOwner"}, L.OwnerAt);
        // Turns false when the item type is known and has neither name. If the type itself is
        // missing, the default of true stands and the container is still checked.
        L.HasContainer = Item->Members.count("pvContainer") != 0 || Item->Members.count("pxContainer") != 0;
        L.ContainerAt = OffsetOf(Item, {"pvContainer", "pxContainer"}, L.ContainerAt);
        // The width of an item's value is the kernel's tick width. It decides the list end marker,
        // the event group control byte and the timer expiry, so an unexpected size is ignored and
        // 4 is kept.
        if (auto Value = MemberOf(Item, "xItemValue");
            Value && (Value->Size == 2 || Value->Size == 4 || Value->Size == 8))
            L.TickSize = Value->Size;
    }
    return L;
}

// Addr is the item's own address and Owner what its pvOwner holds. Value depends on the list: in
// an event group's waiting list it carries the bits waited for together with the kernel's control
// byte.
struct ListItem {
    uint32_t Addr = 0, Owner = 0;
    uint64_t Value = 0;
};

// Whether the bytes at At look like an initialised list: its end marker holds the largest tick
// value and its count is believable.
bool LooksLikeList(const ListLayout& L, const Block& B, uint32_t At) {
    // The marker's value is its first field, so it is read at EndAt itself. With the default
    // layout a list at offset 16 needs 0xFFFFFFFF at offset 24; zeroed memory therefore fails the
    // test.
    return B.Has(At + L.EndAt, L.TickSize) && B.Get(At + L.EndAt, L.TickSize) == L.AllOnes() &&
           B.Word(At + L.CountAt) <= MaxListItems;
}

// What a list is, for the warnings about it: the list of an object ("the receive waiting list of
// 0x20000388") or a kernel list of its own ("the current timer list").
struct ListName {
    // An Object of 0 marks a list that stands on its own. With an object the text reads, for
    // example, "the send waiting list of 0x20000388 at 0x20000398".
    const char* What;
    uint32_t Object = 0;
    std::string Text(uint32_t Addr) const {
        return std::string(What) + (Object != 0 ? " of " + Hex(Object) : "") + " at " + Hex(Addr);
    }
};

// The items of the list at Addr in the kernel's order. Bounded by the list's own count: a list
// that does not come back to its end (a cycle), or holds an item of another list, is reported in
// Warnings.
std::vector<ListItem> WalkList(const ReadMemoryFn& Read, const ListLayout& L, uint32_t Addr,
                               const ListName& Name, std::vector<std::string>* Warnings) {
    std::vector<ListItem> Items;
    // Failures do not throw or discard: the items collected before the trouble are returned and
    // the reason goes to Warnings, so callers can show a partial list.
    std::optional<Block> Head = ReadBlock(Read, Addr, L.Size);
    if (!Head) {
        Warnings->push_back(Name.Text(Addr) + " cannot be read");
        return Items;
    }
    // The end is the address of the marker inside the list header, not null. In an empty list the
    // marker points to itself, so the loop below does not run.
    const uint32_t Count = Head->Word(L.CountAt), End = Addr + L.EndAt;
    uint32_t Next = Head->Word(L.EndAt + L.EndNextAt);
    uint8_t Bytes[MaxObjectBytes];
    const uint32_t ItemSize = std::min(L.ItemSize, MaxObjectBytes);
    std::set<uint32_t> Seen; // an item met again is a cycle
    while (Next != End) {
        // The count is tested before the item is read, so a list that counts 3 stops on reaching a
        // fourth. Seen catches cycles sooner: A, B, A with a count of 100 stops after two items.
        // The first item is entered in Seen further down, once it has been accepted.
        if (Items.size() >= std::min(Count, MaxListItems) ||
            (Items.size() > 0 && !Seen.insert(Next).second)) {
            Warnings->push_back(Name.Text(Addr) + " does not come back to its end after " +
                                std::to_string(Items.size()) + " items (it counts " + std::to_string(Count) +
                                ")");
            return Items;
        }
        const bool Got = ReadExactly(Read, Next, ItemSize, Bytes);
        // Reads from the copied item; a field that does not fit in it gives 0 instead of reading
        // past the copy.
        auto Field = [&](uint32_t At, uint32_t Width) {
            return At + Width <= ItemSize ? LittleEndian(Bytes + At, Width) : 0;
        };
        // Each item points back to the list that holds it. A different address means the link led
        // to a moved or overwritten item, and following its next pointer would wander through a
        // foreign list.
        if (!Got || (L.HasContainer && uint32_t(Field(L.ContainerAt, 4)) != Addr)) {
            Warnings->push_back(Name.Text(Addr) + ": its item at " + Hex(Next) +
                                (Got ? " belongs to another list" : " cannot be read") +
                                "; the walk stopped there");
            return Items;
        }
        Items.push_back({Next, uint32_t(Field(L.OwnerAt, 4)), Field(L.ValueAt, L.TickSize)});
        if (Items.size() == 1)
            Seen.insert(Next);
        Next = uint32_t(Field(L.NextAt, 4));
    }
    // Reached when the walk came back to the marker. The loop cannot collect more than the count,
    // so a difference here means fewer items than the list claims.
    if (Items.size() != Count)
        Warnings->push_back(Name.Text(Addr) + " holds " + std::to_string(Items.size()) +
                            " items but counts " + std::to_string(Count));
    return Items;
}

// Keeps the order of the list. In the waiting lists of queues the owner of an item is the task
// control block of the waiting task.
std::vector<uint32_t> Owners(const std::vector<ListItem>& Items) {
    std::vector<uint32_t> Tcbs;
    for (const ListItem& I : Items)
        Tcbs.push_back(I.Owner);
    return Tcbs;
}

// Queue_t's layout, from V9's pcTail and union u to V10's QueuePointers and SemaphoreData.
struct QueueLayout {
    // The list offsets follow from 20-byte lists: 16, then 16 + 20 = 36, then the count of
    // messages at 36 + 20 = 56. The optional offsets stay empty when the build lacks the member,
    // which is different from a member holding 0.
    bool Known = false;
    uint32_t Size = 0, Head = 0, Tail = 4, ReadFrom = 12, Holder = 4, Recursive = 12;
    uint32_t Send = 16, Receive = 36, Waiting = 56, Length = 60, ItemSize = 64;
    std::optional<uint32_t> Type, SetContainer, Number;
};

QueueLayout QueueLayoutOf(const refhost::TargetModel& S) {
    QueueLayout Q;
    const refhost::TypeInfo* T = FindType(S, {"Queue_t", "xQUEUE", "QueueDefinition"});
    // A type found by name but without these members cannot be used as a queue. Known then stays
    // false and AddQueue admits nothing.
    if (T == nullptr || !T->Members.count("xTasksWaitingToSend") || !T->Members.count("uxLength"))
        return Q;
    Q.Known = true;
    Q.Size = T->Size;
    Q.Head = OffsetOf(T, {"pcHead"}, Q.Head);
    Q.Send = OffsetOf(T, {"xTasksWaitingToSend"}, Q.Send);
    Q.Receive = OffsetOf(T, {"xTasksWaitingToReceive"}, Q.Receive);
    Q.Waiting = OffsetOf(T, {"uxMessagesWaiting"}, Q.Waiting);
    Q.Length = OffsetOf(T, {"uxLength"}, Q.Length);
    Q.ItemSize = OffsetOf(T, {"uxItemSize"}, Q.ItemSize);
    // The union follows two pointers, hence the default of 8. Both branches below place the read
    // pointer and the recursion count relative to it.
    const uint32_t U = OffsetOf(T, {"u"}, 8);
    if (T->Members.count("pcTail")) {
        // V9: pcTail is the mutex holder (pxMutexHolder) and u holds pcReadFrom or the count.
        Q.Tail = Q.Holder = OffsetOf(T, {"pcTail"}, Q.Tail);
        Q.ReadFrom = Q.Recursive = U;
    } else {
        // Here the union is a structure of pointers for a queue and of holder data for a mutex, so
        // the inner offsets are added to the union's. With the defaults the tail and the holder
        // share 8 + 0, and the read pointer and the recursion count share 8 + 4 = 12.
        const refhost::TypeInfo* Pointers = FindType(S, {"QueuePointers_t", "QueuePointers"});
        const refhost::TypeInfo* Semaphore = FindType(S, {"SemaphoreData_t", "SemaphoreData"});
        Q.Tail = U + OffsetOf(Pointers, {"pcTail"}, 0);
        Q.ReadFrom = U + OffsetOf(Pointers, {"pcReadFrom"}, 4);
        Q.Holder = U + OffsetOf(Semaphore, {"xMutexHolder"}, 0);
        Q.Recursive = U + OffsetOf(Semaphore, {"uxRecursiveCallCount"}, 4);
    }
    if (T->Members.count("ucQueueType"))
        Q.Type = T->Members.at("ucQueueType").Offset;
    if (T->Members.count("pxQueueSetContainer"))
        Q.SetContainer = T->Members.at("pxQueueSetContainer").Offset;
    if (T->Members.count("uxQueueNumber"))
        Q.Number = T->Members.at("uxQueueNumber").Offset;
    return Q;
}

// Null for a value outside the kernel's queue types; AddQueue takes that as proof that the memory
// is not a queue.
const char* KindOfType(uint8_t Type) {
    switch (Type) {
    case 0:
        return "queue"; // or, before V11, a queue set (told from its members later)
    case 1:
        return "mutex";
    case 2:
        return "counting";
    case 3:
        return "binary";
    case 4:
        return "recursive mutex";
    case 5:
        return "set";
    default:
        return nullptr;
    }
}

// The defaults assume a name pointer followed by a 20-byte list item, which puts the period at 4 +
// 20 = 24. Status and AutoReload are optional because kernel versions keep the auto-reload setting
// in one or the other.
struct TimerLayout {
    bool Known = false;
    uint32_t Size = 0, Name = 0, Item = 4, Period = 24, Id = 28, Callback = 32;
    std::optional<uint32_t> Number, Status, AutoReload;
};

TimerLayout TimerLayoutOf(const refhost::TargetModel& S) {
    TimerLayout L;
    const refhost::TypeInfo* T = FindType(S, {"Timer_t", "xTIMER", "tmrTimerControl"});
    // The list item is required because AddTimer recognises a timer by that item's owner.
    if (T == nullptr || !T->Members.count("xTimerListItem"))
        return L;
    L.Known = true;
    L.Size = T->Size;
    L.Name = OffsetOf(T, {"pcTimerName"}, L.Name);
    L.Item = OffsetOf(T, {"xTimerListItem"}, L.Item);
    L.Period = OffsetOf(T, {"xTimerPeriodInTicks"}, L.Period);
    L.Id = OffsetOf(T, {"pvTimerID"}, L.Id);
    L.Callback = OffsetOf(T, {"pxCallbackFunction"}, L.Callback);
    if (T->Members.count("uxTimerNumber"))
        L.Number = T->Members.at("uxTimerNumber").Offset;
    if (T->Members.count("ucStatus"))
        L.Status = T->Members.at("ucStatus").Offset;
    if (T->Members.count("uxAutoReload"))
        L.AutoReload = T->Members.at("uxAutoReload").Offset;
    return L;
}

// ucStatus bits (timers.c).
constexpr uint8_t TimerActive = 0x01, TimerAutoReload = 0x04;

// The references and Out are borrowed, so a Reader must not outlive the call that made it.
// ReadObjects fills the first seven members by position, so their order matters. The maps keep one
// object per address, and pointers into them stay valid while more objects are added.
struct Reader {
    const refhost::TargetModel& Symbols;
    const ReadMemoryFn& Read;
    const HeapView& Heap;
    ListLayout List;
    QueueLayout Queue;
    TimerLayout Timer;
    ObjectsView* Out;
    std::map<uint32_t, QueueObject> Queues{};
    std::map<uint32_t, TimerObject> Timers{};
    std::map<uint32_t, EventGroupObject> Groups{};
    std::map<uint32_t, StreamBufferObject> Streams{};
    uint32_t TimerQueue = 0;
    uint32_t CurrentTimerList = 0, OverflowTimerList = 0;

    // A handle that points into a free block of the heap is a stale one: its object was deleted.
    bool Freed(uint32_t Handle) const { return Heap.Walked && Heap.InFreeBlock(Handle); }

    std::map<uint32_t, std::string> FunctionsByAddr{};
    // The symbol table maps names to addresses, so the reverse map is built on first use. When
    // several functions share an address, the first one met supplies the name.
    std::string FunctionAt(uint32_t Addr) {
        if (FunctionsByAddr.empty())
            for (const auto& [Name, At] : Symbols.Functions)
                FunctionsByAddr.emplace(At, Name);
        auto It = FunctionsByAddr.find(Addr & ~1u); // the Thumb bit
        return It != FunctionsByAddr.end() ? It->second : "";
    }

    // The Add functions return the object already known at the handle, admit a new one if its
    // memory passes the checks, or return null. The pointer refers to the Reader's map and is not
    // to be freed.
    QueueObject* AddQueue(uint32_t Handle, const std::string& Variable);
    TimerObject* AddTimer(uint32_t Handle, const std::string& Variable);
    EventGroupObject* AddGroup(uint32_t Handle, const std::string& Variable);
    StreamBufferObject* AddStream(uint32_t Handle, const std::string& Variable);
    std::vector<Block> QueueItems(const QueueObject& Q, uint32_t Max);
};

QueueObject* Reader::AddQueue(uint32_t Handle, const std::string& Variable) {
    if (auto It = Queues.find(Handle); It != Queues.end()) {
        // A pass that had no variable name may have found the queue first; a later one fills the
        // gap, but a name already there is not replaced.
        if (It->second.Variable.empty())
            It->second.Variable = Variable;
        return &It->second;
    }
    // The tests that need no target memory come first, so null and stale handles cost no read.
    if (Handle == 0 || !Queue.Known || Freed(Handle) || Queues.size() >= MaxObjectsOfAKind)
        return nullptr;
    std::optional<Block> B = ReadBlock(Read, Handle, Queue.Size);
    // Two initialised lists at the right distance are the signature that tells a queue from
    // arbitrary memory.
    if (!B || !LooksLikeList(List, *B, Queue.Send) || !LooksLikeList(List, *B, Queue.Receive))
        return nullptr;
    QueueObject Q;
    Q.Handle = Handle;
    Q.Variable = Variable;
    Q.Length = B->Word(Queue.Length);
    Q.ItemSize = B->Word(Queue.ItemSize);
    Q.MessagesWaiting = B->Word(Queue.Waiting);
    // A queue has at least one slot and cannot hold more than its length, which also keeps the
    // subtraction below from wrapping.
    if (Q.Length == 0 || Q.Length > MaxQueueLength || Q.MessagesWaiting > Q.Length ||
        Q.ItemSize > MaxQueueLength)
        return nullptr;
    Q.SpacesAvailable = Q.Length - Q.MessagesWaiting;
    const bool NoStorage = B->Word(Queue.Head) == 0; // queueQUEUE_IS_MUTEX
    if (Queue.Type) {
        Q.QueueType = uint8_t(B->Get(*Queue.Type, 1));
        const char* Kind = KindOfType(*Q.QueueType);
        if (Kind == nullptr)
            return nullptr;
        Q.Kind = Kind;
    } else if (NoStorage) {
        // Without the type field a recursive mutex cannot be told from a plain one, so both are
        // called a mutex.
        Q.Kind = "mutex";
    } else {
        // Items of 8 bytes make a queue; items of 0 bytes make a semaphore, binary with a length
        // of 1 and counting with a length of 5. A counting semaphore with a maximum of 1 therefore
        // shows as binary.
        Q.Kind = Q.ItemSize != 0 ? "queue" : Q.Length == 1 ? "binary" : "counting";
    }
    // In other kinds the same words hold storage pointers, so they must not be read as a holder
    // and a count.
    if (Q.IsMutex()) {
        Q.MutexHolder = B->Word(Queue.Holder);
        Q.RecursiveCount = B->Word(Queue.Recursive);
    }
    if (Queue.SetContainer)
        Q.SetContainer = B->Word(*Queue.SetContainer);
    if (Queue.Number)
        Q.QueueNumber = B->Word(*Queue.Number);
    // The list's address in the target is passed, not the copy in B, because each item's container
    // is compared with it.
    Q.WaitingToSend =
        Owners(WalkList(Read, List, Handle + Queue.Send, {"the send waiting list", Handle}, &Out->Warnings));
    Q.WaitingToReceive = Owners(WalkList(Read, List, Handle + Queue.Receive,
                                         ListName{"the receive waiting list", Handle}, &Out->Warnings));
    // The object enters the map after all checks, so a refused candidate leaves no trace there.
    return &Queues.emplace(Handle, std::move(Q)).first->second;
}

// The items a queue holds, oldest first: from the one after pcReadFrom, wrapping at pcTail.
std::vector<Block> Reader::QueueItems(const QueueObject& Q, uint32_t Max) {
    std::vector<Block> Items;
    // The control block is read again because QueueObject does not keep the storage pointers.
    std::optional<Block> B = ReadBlock(Read, Q.Handle, Queue.Size);
    // Semaphores carry no items, and an item larger than one block would be cut short, so both
    // give an empty result.
    if (!B || Q.ItemSize == 0 || Q.ItemSize > MaxObjectBytes || Q.IsMutex())
        return Items;
    const uint32_t Head = B->Word(Queue.Head), Tail = B->Word(Queue.Tail);
    uint32_t At = B->Word(Queue.ReadFrom);
    // The storage must measure exactly length times item size, for example 10 x 12 = 120 bytes;
    // anything else means the pointers cannot be trusted for the walk.
    if (Tail <= Head || uint64_t(Tail - Head) != uint64_t(Q.Length) * Q.ItemSize)
        return Items;
    for (uint32_t I = 0; I < std::min(Q.MessagesWaiting, Max); ++I) {
        // The read pointer names the last item taken, so the step comes before the read. With
        // storage from 0x20000400 to 0x20000420, 8-byte items and a read pointer of 0x20000418,
        // the step reaches the tail and the oldest item is at 0x20000400.
        At += Q.ItemSize;
        if (At >= Tail || At < Head)
            At = Head;
        std::optional<Block> Item = ReadBlock(Read, At, Q.ItemSize);
        if (!Item)
            break;
        Items.push_back(std::move(*Item));
    }
    return Items;
}

TimerObject* Reader::AddTimer(uint32_t Handle, const std::string& Variable) {
    if (auto It = Timers.find(Handle); It != Timers.end()) {
        if (It->second.Variable.empty())
            It->second.Variable = Variable;
        return &It->second;
    }
    if (Handle == 0 || !Timer.Known || Freed(Handle) || Timers.size() >= MaxObjectsOfAKind)
        return nullptr;
    std::optional<Block> B = ReadBlock(Read, Handle, Timer.Size);
    if (!B)
        return nullptr;
    // The kernel makes every timer the owner of its own list item; its container is one of the
    // two timer lists, or none while it is dormant.
    const uint32_t Owner = B->Word(Timer.Item + List.OwnerAt),
                   Container = B->Word(Timer.Item + List.ContainerAt);
    // An item in some other list is not a timer's. Without a container field the owner test has to
    // decide alone.
    if (Owner != Handle || (List.HasContainer && Container != 0 && Container != CurrentTimerList &&
                            Container != OverflowTimerList))
        return nullptr;
    TimerObject T;
    T.Handle = Handle;
    T.Variable = Variable;
    T.Name = ReadString(Read, B->Word(Timer.Name));
    T.Period = B->Word(Timer.Period);
    // This is the raw value of the list item. For a dormant timer it is a leftover, which is why
    // TicksLeftOfTimers looks at the list and the active state first.
    T.Expiry = B->Get(Timer.Item + List.ValueAt, List.TickSize);
    T.TimerId = B->Word(Timer.Id);
    T.Callback = B->Word(Timer.Callback);
    T.CallbackName = FunctionAt(T.Callback);
    T.List = !List.HasContainer || Container == 0 ? "none"
             : Container == CurrentTimerList      ? "current"
                                                  : "overflow";
    // A status of 0x05 means active and auto-reload, 0x01 means active and one-shot. Without this
    // field, being in a timer list stands in for being active.
    if (Timer.Status) {
        T.Status = uint8_t(B->Get(*Timer.Status, 1));
        T.Active = (*T.Status & TimerActive) != 0;
        T.AutoReload = (*T.Status & TimerAutoReload) != 0;
    } else {
        T.Active = T.List != "none";
    }
    if (Timer.AutoReload)
        T.AutoReload = B->Word(*Timer.AutoReload) != 0;
    if (Timer.Number)
        T.TimerNumber = B->Word(*Timer.Number);
    return &Timers.emplace(Handle, std::move(T)).first->second;
}

EventGroupObject* Reader::AddGroup(uint32_t Handle, const std::string& Variable) {
    if (auto It = Groups.find(Handle); It != Groups.end()) {
        if (It->second.Variable.empty())
            It->second.Variable = Variable;
        return &It->second;
    }
    const refhost::TypeInfo* T =
        FindType(Symbols, {"EventGroup_t", "EventGroupDef_t", "xEventGroupDefinition"});
    if (Handle == 0 || T == nullptr || Freed(Handle) || Groups.size() >= MaxObjectsOfAKind)
        return nullptr;
    const uint32_t BitsAt = OffsetOf(T, {"uxEventBits"}, 0),
                   ListAt = OffsetOf(T, {"xTasksWaitingForBits"}, 4);
    std::optional<Block> B = ReadBlock(Read, Handle, T->Size);
    // The top byte of the bits is the kernel's own (eventEVENT_BITS_CONTROL_BYTES): never set.
    const uint32_t Width = List.TickSize;
    // The control byte is the top byte of a tick-sized value: 0xFF000000 with 4-byte ticks and
    // 0xFF00 with 2-byte ticks, leaving 24 or 8 bits to the program.
    const uint64_t Control = uint64_t(0xFF) << (8 * (Width - 1));
    if (!B || !LooksLikeList(List, *B, ListAt) || (B->Get(BitsAt, Width) & Control) != 0)
        return nullptr;
    EventGroupObject G;
    G.Handle = Handle;
    G.Variable = Variable;
    G.Bits = B->Get(BitsAt, Width);
    if (auto Number = MemberOf(T, "uxEventGroupNumber"))
        G.Number = B->Word(Number->Offset);
    for (const ListItem& Item :
         WalkList(Read, List, Handle + ListAt, ListName{"the waiting list of an event group", Handle},
                  &Out->Warnings)) {
        // A waiter's item value packs its request. With 4-byte ticks 0x05000003 splits into
        // control byte 0x05 and bits 0x3: the task waits for both bit 0 and bit 1 (0x04) and
        // clears them on leaving (0x01).
        EventWaiter W;
        W.Tcb = Item.Owner;
        W.ItemValue = Item.Value;
        W.ControlByte = uint32_t(Item.Value >> (8 * (Width - 1)));
        W.WaitBits = Item.Value & ~Control;
        W.ClearOnExit = (W.ControlByte & 0x01) != 0; // eventCLEAR_EVENTS_ON_EXIT_BIT
        W.WaitForAll = (W.ControlByte & 0x04) != 0;  // eventWAIT_FOR_ALL_BITS
        G.Waiting.push_back(W);
    }
    return &Groups.emplace(Handle, std::move(G)).first->second;
}

// sbFLAGS_IS_MESSAGE_BUFFER (stream_buffer.c).
constexpr uint32_t StreamIsMessageBuffer = 0x01;

StreamBufferObject* Reader::AddStream(uint32_t Handle, const std::string& Variable) {
    if (auto It = Streams.find(Handle); It != Streams.end())
        return &It->second;
    const refhost::TypeInfo* T = FindType(Symbols, {"StreamBuffer_t", "StreamBufferDef_t", "xSTREAM_BUFFER"});
    if (Handle == 0 || T == nullptr || Freed(Handle) || Streams.size() >= MaxObjectsOfAKind)
        return nullptr;
    std::optional<Block> B = ReadBlock(Read, Handle, T->Size);
    if (!B)
        return nullptr;
    StreamBufferObject S;
    S.Handle = Handle;
    S.Variable = Variable;
    S.Tail = B->Word(OffsetOf(T, {"xTail"}, 0));
    S.Head = B->Word(OffsetOf(T, {"xHead"}, 4));
    S.Length = B->Word(OffsetOf(T, {"xLength"}, 8));
    S.TriggerLevel = B->Word(OffsetOf(T, {"xTriggerLevelBytes"}, 12));
    S.BlockedReader = B->Word(OffsetOf(T, {"xTaskWaitingToReceive"}, 16));
    S.BlockedWriter = B->Word(OffsetOf(T, {"xTaskWaitingToSend"}, 20));
    S.Buffer = B->Word(OffsetOf(T, {"pucBuffer"}, 24));
    S.Flags = uint32_t(B->Get(OffsetOf(T, {"ucFlags"}, 28), 1));
    if (auto Number = MemberOf(T, "uxStreamBufferNumber"))
        S.Number = B->Word(Number->Offset);
    // A stream buffer has no list to recognise it by, so the ranges of its fields are the test. A
    // length of 1 could hold nothing, since one byte stays free, and indexes must lie inside the
    // ring because the arithmetic below relies on it.
    if (S.Length < 2 || S.Length > MaxQueueLength || S.Head >= S.Length || S.Tail >= S.Length ||
        S.TriggerLevel > S.Length || S.Buffer == 0)
        return nullptr;
    S.IsMessageBuffer = (S.Flags & StreamIsMessageBuffer) != 0;
    // prvBytesInBuffer: the buffer keeps one byte free to tell full from empty.
    S.BytesAvailable = (S.Length + S.Head - S.Tail) % S.Length;
    // With a length of 101, a tail of 90 and a head of 10, (101 + 10 - 90) % 101 gives 21 bytes
    // held and 101 - 21 - 1 = 79 free.
    S.SpacesAvailable = S.Length - S.BytesAvailable - 1;
    const uint32_t Take = std::min(S.BytesAvailable, MaxContentBytes);
    // Rings of up to 8192 bytes are fetched in one read. A longer one gets an empty vector, which
    // makes the loop below read single bytes, at most 4096 of them.
    std::vector<uint8_t> Ring(S.Length > MaxContentBytes * 2 ? 0 : S.Length);
    auto At = [&](uint32_t I) { return (S.Tail + I) % S.Length; };
    // If the single read fails, the bytes are tried one by one, so the contents up to the first
    // unreadable byte are still shown.
    bool Whole = !Ring.empty() && ReadExactly(Read, S.Buffer, S.Length, Ring.data());
    for (uint32_t I = 0; I < Take; ++I) {
        uint8_t Byte = 0;
        if (Whole)
            Byte = Ring[At(I)];
        else if (!ReadExactly(Read, S.Buffer + At(I), 1, &Byte))
            break;
        S.Contents.push_back(Byte);
    }
    if (S.IsMessageBuffer) {
        // Each message is preceded by its length, a size_t (sbBYTES_TO_STORE_MESSAGE_LENGTH).
        constexpr uint32_t LengthBytes = 4;
        // Set to 0 for an empty message buffer; the loop replaces it with the first length found,
        // even when that message's body is not complete in Contents.
        S.NextMessageLength = 0;
        for (size_t I = 0; I + LengthBytes <= S.Contents.size();) {
            const uint32_t N = uint32_t(LittleEndian(&S.Contents[I], LengthBytes));
            if (I == 0)
                S.NextMessageLength = N;
            // A message cut off by the content limit, or a corrupt length, ends the decoding. The
            // loop condition guarantees I + 4 is within the contents, so the subtraction cannot
            // wrap.
            if (N > S.Contents.size() - I - LengthBytes)
                break;
            S.Messages.emplace_back(S.Contents.begin() + long(I + LengthBytes),
                                    S.Contents.begin() + long(I + LengthBytes + N));
            I += LengthBytes + N;
        }
    }
    return &Streams.emplace(Handle, std::move(S)).first->second;
}

void ReadRegistry(Reader* R) {
    auto Registry = FindVariable(R->Symbols, "xQueueRegistry");
    if (!Registry)
        return;
    const refhost::TypeInfo* Item =
        FindType(R->Symbols, {"QueueRegistryItem_t", "xQUEUE_REGISTRY_ITEM", "QUEUE_REGISTRY_ITEM"});
    const uint32_t Stride = Item ? Item->Size : 8;
    const uint32_t NameAt = OffsetOf(Item, {"pcQueueName"}, 0), HandleAt = OffsetOf(Item, {"xHandle"}, 4);
    // A slot holds at least two 4-byte pointers; a stride outside this range means the type found
    // does not describe the registry.
    if (Stride < 8 || Stride > 32)
        return;
    // The number of slots comes from the size of the variable: 64 bytes with a stride of 8 give 8
    // slots.
    const uint32_t Slots = std::min(Registry->Size / Stride, MaxRegistrySlots);
    // The whole array in one read (one round trip on a live target), else slot by slot.
    std::vector<uint8_t> All(size_t(Slots) * Stride);
    const bool Whole = Slots > 0 && ReadExactly(R->Read, Registry->Addr, uint32_t(All.size()), All.data());
    for (uint32_t I = 0; I < Slots; ++I) {
        std::optional<Block> B;
        if (Whole)
            B = Block{
                std::vector<uint8_t>(All.begin() + long(I) * Stride, All.begin() + long(I + 1) * Stride)};
        else
            B = ReadBlock(R->Read, Registry->Addr + I * Stride, Stride);
        if (!B) {
            R->Out->Warnings.push_back("xQueueRegistry slot " + std::to_string(I) + " cannot be read");
            break;
        }
        // Empty slots are recorded too, with handle 0 and no name, so the registry view shows the
        // slots in use and the free ones.
        RegistrySlot Slot{I, B->Word(HandleAt), ""};
        const uint32_t Name = B->Word(NameAt);
        if (Slot.Handle != 0 && Name != 0)
            Slot.Name = ReadString(R->Read, Name);
        R->Out->Registry.push_back(Slot);
        // Queue names are attached at the end of ReadObjects, not here. A handle inside a freed
        // heap block is refused by AddQueue and so reported here as well.
        if (Slot.Handle != 0 && R->AddQueue(Slot.Handle, "") == nullptr)
            R->Out->Warnings.push_back("xQueueRegistry slot " + std::to_string(I) + " (" +
                                       Printable(Slot.Name) + ") names " + Hex(Slot.Handle) +
                                       ", which is not a queue");
    }
}

// The position in the table is the command number, so the order must not change. Id 3 gives
// "stop", negative ids are function calls handed to the timer task, and ids from 10 on are shown
// as numbers.
std::string CommandName(int32_t Id) {
    static const char* const Names[] = {
        "start (untraced)", "start",          "reset",          "stop",          "change period",
        "delete",           "start from ISR", "reset from ISR", "stop from ISR", "change period from ISR"};
    if (Id < 0)
        return "pended function call";
    return Id < int32_t(std::size(Names)) ? Names[Id] : "command " + std::to_string(Id);
}

void ReadTimers(Reader* R, const InsightView& Insight) {
    auto Current = FindVariable(R->Symbols, "pxCurrentTimerList");
    auto Overflow = FindVariable(R->Symbols, "pxOverflowTimerList");
    if (!Current || !Overflow || !R->Timer.Known)
        return;
    TimerLists L;
    // These variables are pointers to lists, so their contents are read first. An unreadable word
    // becomes 0 and is treated like a pointer not set yet.
    L.Current = ReadWord(R->Read, Current->Addr).value_or(0);
    L.Overflow = ReadWord(R->Read, Overflow->Addr).value_or(0);
    // The kernel swaps its two lists when the tick count overflows, so the address decides which
    // variable is current at the moment.
    for (const char* Name : {"xActiveTimerList1", "xActiveTimerList2"})
        if (auto V = FindVariable(R->Symbols, Name)) {
            if (V->Addr == L.Current)
                L.CurrentVariable = Name;
            if (V->Addr == L.Overflow)
                L.OverflowVariable = Name;
        }
    if (auto Queue = FindVariable(R->Symbols, "xTimerQueue"))
        L.TimerQueue = ReadWord(R->Read, Queue->Addr).value_or(0);
    if (auto Task = FindVariable(R->Symbols, "xTimerTaskHandle"))
        L.TimerTask = ReadWord(R->Read, Task->Addr).value_or(0);
    // Must be set before the first AddTimer: with both at 0, a timer whose item sits in either
    // list would be refused.
    R->CurrentTimerList = L.Current;
    R->OverflowTimerList = L.Overflow;
    R->TimerQueue = L.TimerQueue;
    for (bool IsCurrent : {true, false}) {
        const uint32_t List = IsCurrent ? L.Current : L.Overflow;
        if (List == 0)
            continue;
        const std::vector<ListItem> Items = WalkList(
            R->Read, R->List, List,
            ListName{IsCurrent ? "the current timer list" : "the overflow timer list"}, &R->Out->Warnings);
        std::vector<uint32_t>& Order = IsCurrent ? L.CurrentOrder : L.OverflowOrder;
        for (const ListItem& Item : Items)
            if (TimerObject* T = R->AddTimer(Item.Owner, "")) {
                // The position counts the accepted timers, so it is the timer's index in Order
                // even when an earlier item was not a timer.
                T->ListPosition = uint32_t(Order.size());
                Order.push_back(Item.Owner);
            } else {
                R->Out->Warnings.push_back(std::string(IsCurrent ? "the current" : "the overflow") +
                                           " timer list holds " + Hex(Item.Owner) + ", which is not a timer");
            }
    }
    if (QueueObject* Q = R->AddQueue(L.TimerQueue, "xTimerQueue")) {
        Q->KernelRole = "timer command queue (xTimerQueue)";
        // DaemonTaskMessage_t: xMessageID, then the timer's parameters (a tick value and the timer)
        // or, for a pended function call, the function and its parameters.
        const uint32_t Tick = R->List.TickSize;
        // Pending commands are decoded oldest first, the order in which the timer task would take
        // them.
        for (const Block& Item : R->QueueItems(*Q, MaxCommandItems)) {
            TimerCommand C;
            C.Id = int32_t(Item.Word(0));
            C.What = CommandName(C.Id);
            if (C.Id < 0) {
                C.Target = Item.Word(4);
                C.Value = Item.Word(8);
            } else {
                C.Value = Item.Get(4, Tick);
                C.Target = Item.Word(4 + Tick);
                // A timer whose start is still queued is in no timer list yet, so the command may
                // be the one trace that leads to it.
                R->AddTimer(C.Target, "");
            }
            L.Pending.push_back(C);
        }
    }
    R->Out->Timer = L;
    (void)Insight;
}

// The program's variables whose type is a handle to an object of one kind (or an array of them,
// or the statically allocated object itself).
void ReadVariables(Reader* R) {
    struct Shape {
        const char* Pointer; // the handle's type
        const char* Static;  // the statically allocated object's type
        int Kind;
    };
    // The type text must match exactly. Kind picks the Add function: 0 for queues, 1 for timers, 2
    // for event groups and 3 for stream buffers.
    static const Shape Shapes[] = {
        {"QueueDefinition*", "xSTATIC_QUEUE", 0},
        {"xQUEUE*", "xSTATIC_QUEUE", 0},
        {"tmrTimerControl*", "xSTATIC_TIMER", 1},
        {"xTIMER*", "xSTATIC_TIMER", 1},
        {"EventGroupDef_t*", "xSTATIC_EVENT_GROUP", 2},
        {"xEventGroupDefinition*", "xSTATIC_EVENT_GROUP", 2},
        {"StreamBufferDef_t*", "xSTATIC_STREAM_BUFFER", 3},
        {"xSTREAM_BUFFER*", "xSTATIC_STREAM_BUFFER", 3},
    };
    for (const auto& [Name, Type] : R->Symbols.VariableTypes) {
        for (const Shape& S : Shapes) {
            const bool IsPointer = Type == S.Pointer, IsStatic = Type == S.Static;
            if (!IsPointer && !IsStatic)
                continue;
            // Each name in VariableTypes must also be in Variables; at() throws otherwise.
            const refhost::VariableInfo& V = R->Symbols.Variables.at(Name);
            const refhost::TypeInfo* Object = IsStatic ? FindType(R->Symbols, {S.Static}) : nullptr;
            // Handles are 4 bytes apart, static objects the size of their type. If that type is
            // unknown, the whole variable counts as one object.
            const uint32_t Stride = IsPointer ? 4 : Object && Object->Size > 0 ? Object->Size : V.Size;
            // A 16-byte array of handles gives 16 / 4 = 4 entries, labelled [0] to [3]; a single
            // handle keeps the plain name.
            const uint32_t Count = Stride == 0 ? 0 : std::min(V.Size / Stride, MaxVariableHandles);
            for (uint32_t I = 0; I < Count; ++I) {
                const uint32_t At = V.Addr + I * Stride;
                // A handle variable holds the object's address, while a static object is itself at
                // the variable's address. An unreadable handle becomes 0, which the Add functions
                // refuse.
                const uint32_t Handle = IsPointer ? ReadWord(R->Read, At).value_or(0) : At;
                const std::string Label = Count > 1 ? Name + "[" + std::to_string(I) + "]" : Name;
                if (S.Kind == 0)
                    R->AddQueue(Handle, Label);
                else if (S.Kind == 1)
                    R->AddTimer(Handle, Label);
                else if (S.Kind == 2)
                    R->AddGroup(Handle, Label);
                else
                    R->AddStream(Handle, Label);
            }
            // A static object's type appears in two rows of the table, so without this stop it
            // would be tried twice.
            break;
        }
    }
}

// What the blocked tasks wait in: each event list's object.
void ReadWaitTargets(Reader* R, const InsightView& Insight) {
    for (const TaskInsight& T : Insight.Tasks) {
        const WaitTarget& W = T.Waits;
        // This pass finds objects that have neither a registry entry nor a variable. Waits on a
        // plain list, the pending-ready list or a notification have no queue behind them and are
        // passed over.
        if (W.Object == 0)
            continue;
        if (W.Kind == WaitKind::EventGroup)
            R->AddGroup(W.Object, "");
        else if (W.Kind != WaitKind::List && W.Kind != WaitKind::PendingReady &&
                 W.Kind != WaitKind::Notification)
            R->AddQueue(W.Object, "");
    }
}

// Sets and their members: a member names its set; a set holds the handles of members with data.
void ReadSets(Reader* R) {
    std::set<uint32_t> Containers;
    for (const auto& [Handle, Q] : R->Queues)
        if (Q.SetContainer != 0)
            Containers.insert(Q.SetContainer);
    // The handles are gathered first and added afterwards, so the map does not grow while it is
    // being walked.
    for (uint32_t Set : Containers)
        R->AddQueue(Set, "");
    for (auto& [Handle, Q] : R->Queues)
        // Before V11 a set has the queue type of a plain queue: it is the one its members name.
        if (Q.Kind == "queue" && Containers.count(Handle))
            Q.Kind = "set";
    // The items in a set's queue are the handles of members that have something ready. They too
    // are collected before AddQueue changes the map.
    std::vector<uint32_t> Held;
    for (auto& [Handle, Q] : R->Queues)
        if (Q.IsSet())
            for (const Block& Item : R->QueueItems(Q, MaxCommandItems))
                Held.push_back(Item.Word(0));
    for (uint32_t Member : Held)
        R->AddQueue(Member, "");
}

void TicksLeftOfTimers(Reader* R, const InsightView& Insight) {
    if (!Insight.TickCount)
        return;
    // The list is passed on because an expiry in the overflow list lies beyond the wrap of the
    // tick count: with 4-byte ticks at 0xFFFFFFF0, an expiry of 0x10 is 32 ticks away although it
    // is the smaller number.
    for (auto& [Handle, T] : R->Timers)
        if (T.Active && T.List != "none")
            T.TicksLeft = TicksLeft(T.Expiry, *Insight.TickCount, T.List == "overflow", R->List.TickSize);
}

// Moves the objects out in ascending order of address and leaves emptied ones behind, so it has to
// be the last use of the map.
template <typename T> std::vector<T> Values(std::map<uint32_t, T>& Map) {
    std::vector<T> V;
    for (auto& [Handle, Object] : Map)
        V.push_back(std::move(Object));
    return V;
}

} // namespace

// The pointer refers to an element of Queues and becomes invalid when that vector changes.
const QueueObject* ObjectsView::FindQueue(uint32_t Handle) const {
    for (const QueueObject& Q : Queues)
        if (Q.Handle == Handle)
            return &Q;
    return nullptr;
}

// For queues the registry name goes before the variable, for timers the kernel's own name does. An
// empty result means the handle is unknown or the object has no name.
std::string ObjectsView::NameOf(uint32_t Handle) const {
    if (const QueueObject* Q = FindQueue(Handle))
        return !Q->RegistryName.empty() ? Q->RegistryName : Q->Variable;
    for (const TimerObject& T : Timers)
        if (T.Handle == Handle)
            return !T.Name.empty() ? T.Name : T.Variable;
    for (const EventGroupObject& G : EventGroups)
        if (G.Handle == Handle)
            return G.Variable;
    for (const StreamBufferObject& S : StreamBuffers)
        if (S.Handle == Handle)
            return S.Variable;
    return "";
}

ObjectsView ReadObjects(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                        const InsightView& Insight, const HeapView& Heap) {
    ObjectsView Out;
    Reader R{Symbols, Read, Heap, ListLayoutOf(Symbols), QueueLayoutOf(Symbols), TimerLayoutOf(Symbols),
             &Out};
    // Says that the queue layout is known, not that a queue was found.
    Out.Available = R.Queue.Known;
    ReadTimers(&R, Insight);
    ReadRegistry(&R);
    ReadWaitTargets(&R, Insight);
    ReadVariables(&R);
    ReadSets(&R);
    TicksLeftOfTimers(&R, Insight);
    // Done after the passes and before the maps are emptied. When two slots name the same queue,
    // the first one with a name is kept.
    for (const RegistrySlot& Slot : Out.Registry)
        if (auto It = R.Queues.find(Slot.Handle); It != R.Queues.end() && It->second.RegistryName.empty())
            It->second.RegistryName = Slot.Name;
    Out.Queues = Values(R.Queues);
    Out.Timers = Values(R.Timers);
    Out.EventGroups = Values(R.Groups);
    Out.StreamBuffers = Values(R.Streams);
    return Out;
}

namespace {

// A stream or message buffer keeps the task blocked reading or writing it in xTaskWaitingToReceive
// or xTaskWaitingToSend, and the task waits for a notification: the buffer whose reader or writer
// the task is becomes what it waits for. A task that is not in a notification wait (the buffer's
// field is stale) is left as it is.
void FindBufferWait(const ObjectsView& Objects, TaskInsight* T) {
    // The test for a zero task address is needed because a buffer with nobody blocked holds 0 in
    // both fields and would match.
    if (T->Waits.Kind != WaitKind::Notification || T->Facts.Tcb == 0)
        return;
    for (const StreamBufferObject& S : Objects.StreamBuffers) {
        const bool Reading = S.BlockedReader == T->Facts.Tcb;
        if (!Reading && S.BlockedWriter != T->Facts.Tcb)
            continue;
        // The first matching buffer decides. If the task appears in both of its fields, it counts
        // as the reader.
        T->Waits.Kind = S.IsMessageBuffer ? WaitKind::MessageBuffer : WaitKind::StreamBuffer;
        T->Waits.Object = S.Handle;
        T->Waits.Direction = Reading ? "receive" : "send";
        return;
    }
}

} // namespace

void NameWaitTargets(const ObjectsView& Objects, InsightView* Insight) {
    for (TaskInsight& T : Insight->Tasks) {
        // Has to come before the naming: it may turn a notification wait into a wait on a buffer,
        // whose name is then looked up. Names that are already set are left alone.
        FindBufferWait(Objects, &T);
        if (T.Waits.Object != 0 && T.Waits.Name.empty())
            T.Waits.Name = Objects.NameOf(T.Waits.Object);
    }
}

} // namespace taskview
