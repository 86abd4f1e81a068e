#include "Insight.h"

#include "Options.h"
#include "Session.h"
#include "Text.h"

#include "Kernel/Kernel.h"
#include "Plugin/HostLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace taskview {

namespace {

using Json = nlohmann::ordered_json;

// The largest saved context a port leaves below pxTopOfStack (51 words with a floating-point
// frame) fits in this: without pxEndOfStack the fill cannot reach further than that above the
// saved top.
constexpr uint32_t SavedContextAllowance = 256;
// Bounds on what corrupt kernel objects can make taskview read.
constexpr uint32_t MaxRegistryEntries = 256;
constexpr uint32_t MaxRegistryItemBytes = 32;
constexpr uint32_t MaxQueueNameChars = 48;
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

uint64_t LittleEndian(const uint8_t* Bytes, uint32_t Width) {
    uint64_t Value = 0;
    for (uint32_t I = 0; I < Width && I < 8; ++I)
        Value |= uint64_t(Bytes[I]) << (8 * I);
    return Value;
}

bool ReadExactly(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    if (uint64_t(Addr) + Count > 0x100000000ull)
        return false;
    return Read(Addr, Count, Buffer) == Count;
}

std::optional<uint32_t> ReadWord(const ReadMemoryFn& Read, uint32_t Addr) {
    uint8_t Bytes[4];
    if (!ReadExactly(Read, Addr, 4, Bytes))
        return std::nullopt;
    return uint32_t(LittleEndian(Bytes, 4));
}

// A zero-terminated string of at most MaxQueueNameChars, read in small pieces so that a string
// close to the end of readable memory is still found.
std::string ReadName(const ReadMemoryFn& Read, uint32_t Addr) {
    std::string Name;
    constexpr uint32_t Piece = 16;
    while (Name.size() < MaxQueueNameChars) {
        uint8_t Bytes[Piece];
        uint32_t Want = Piece;
        if (!ReadExactly(Read, Addr, Want, Bytes)) {
            Want = 1;
            if (!ReadExactly(Read, Addr, Want, Bytes))
                break;
        }
        for (uint32_t I = 0; I < Want; ++I) {
            if (Bytes[I] == 0 || Name.size() == MaxQueueNameChars)
                return Name;
            Name += char(Bytes[I]);
        }
        Addr += Want;
    }
    return Name;
}

const refhost::TypeInfo* FindType(const refhost::TargetModel& Model,
                                  std::initializer_list<const char*> Names) {
    for (const char* Name : Names) {
        auto It = Model.Types.find(Name);
        if (It != Model.Types.end())
            return &It->second;
    }
    return nullptr;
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

std::optional<std::pair<uint32_t, uint32_t>> FindVariable(const refhost::TargetModel& Model,
                                                          const char* Name) {
    auto It = Model.Variables.find(Name);
    if (It == Model.Variables.end() || It->second.second == 0)
        return std::nullopt;
    return It->second;
}

// Reads the bytes of the block starting at Addr that can be read, for a block that fails as a
// whole (it reaches past the end of readable memory): word by word, then byte by byte.
uint32_t ReadPrefix(const ReadMemoryFn& Read, uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    uint32_t Got = 0;
    for (uint32_t Step : {4u, 1u})
        while (Got + Step <= Count && ReadExactly(Read, Addr + Got, Step, Buffer + Got))
            Got += Step;
    return Got;
}

bool LooksLikeList(const KernelObjects& O, const ReadMemoryFn& Read, uint32_t Addr) {
    uint8_t Bytes[MaxListBytes];
    uint32_t Size = std::min(O.ListSize, MaxListBytes);
    uint32_t EndValue = O.ListEndOffset + O.EndValueOffset;
    if (Size == 0 || EndValue + O.TickSize > Size || O.ListCountOffset + 4 > Size ||
        !ReadExactly(Read, Addr, Size, Bytes))
        return false;
    // An initialised list always holds its end marker, whose value is the largest tick value.
    uint64_t AllOnes = O.TickSize >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * O.TickSize)) - 1;
    return LittleEndian(Bytes + EndValue, O.TickSize) == AllOnes &&
           LittleEndian(Bytes + O.ListCountOffset, 4) <= MaxListItems;
}

// The kind of a queue object: from ucQueueType where the kernel keeps it, else from what a
// semaphore (no item size) and a mutex (no storage: pcHead is NULL) look like.
void ClassifyQueue(const KernelObjects& O, const ReadMemoryFn& Read, WaitTarget* W) {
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
    const uint32_t Send = *O.SendOffset, Receive = *O.ReceiveOffset;
    bool Receiving = false;
    for (const KernelObjects::RegistryEntry& Entry : O.Registry) {
        if (uint64_t(Entry.Handle) + Receive == List || uint64_t(Entry.Handle) + Send == List) {
            W->Object = Entry.Handle;
            W->Name = Entry.Name;
            Receiving = uint64_t(Entry.Handle) + Receive == List;
            break;
        }
    }
    if (W->Object == 0) {
        if (!LooksLikeList(O, Read, List))
            return false;
        for (bool Receive2 : {true, false}) {
            uint32_t Own = Receive2 ? Receive : Send, Other = Receive2 ? Send : Receive;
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
    W->Direction = IsQueueKind(W->Kind) ? (Receiving ? "receive" : "send") : (Receiving ? "take" : "give");
    if (W->Name.empty() && O.TimerQueue != 0 && W->Object == O.TimerQueue)
        W->Name = "xTimerQueue";
    return true;
}

// A variable that starts at Addr (a statically allocated object, a list of its own).
std::string VariableAt(const KernelObjects& O, uint32_t Addr) {
    for (const auto& [Name, Where] : O.Variables)
        if (Where.first == Addr)
            return Name;
    return "";
}

std::string Percent(uint32_t Hundredths) {
    uint32_t Tenths = (Hundredths + 5) / 10;
    return std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) + "%";
}

std::optional<uint32_t> Share(uint64_t Part, uint64_t Whole) {
    if (Whole == 0)
        return std::nullopt;
    uint64_t Hundredths = (Part * 10000 + Whole / 2) / Whole;
    return uint32_t(std::min<uint64_t>(Hundredths, 10000));
}

Json OptionalJson(const std::optional<uint32_t>& V) {
    return V ? Json(*V) : Json(nullptr);
}

Json PercentJson(const std::optional<uint32_t>& Hundredths) {
    return Hundredths ? Json(*Hundredths / 100.0) : Json(nullptr);
}

const char* KindName(WaitKind Kind) {
    switch (Kind) {
    case WaitKind::None:
        return "none";
    case WaitKind::Notification:
        return "notification";
    case WaitKind::Queue:
        return "queue";
    case WaitKind::QueueSet:
        return "queue set";
    case WaitKind::Semaphore:
        return "semaphore";
    case WaitKind::BinarySemaphore:
        return "binary semaphore";
    case WaitKind::CountingSemaphore:
        return "counting semaphore";
    case WaitKind::Mutex:
        return "mutex";
    case WaitKind::RecursiveMutex:
        return "recursive mutex";
    case WaitKind::EventGroup:
        return "event group";
    case WaitKind::PendingReady:
        return "pending ready";
    case WaitKind::List:
        return "list";
    }
    return "list";
}

std::string StackUnusedText(const TaskInsight& T) {
    if (!T.Known)
        return "";
    if (!T.Stack.Readable)
        return "?";
    return (T.Stack.AtLeast ? ">=" : "") + std::to_string(T.Stack.UnusedBytes);
}

std::string StackStateText(const TaskInsight& T) {
    if (!T.Known)
        return "";
    if (T.Stack.Overflow)
        return "OVERFLOW";
    return T.Stack.Readable ? "ok" : "?";
}

std::string CpuText(const TaskInsight& T, const std::optional<uint32_t>& Share) {
    if (!T.Known)
        return "";
    if (!T.Cpu.Counter)
        return "N/A";
    return Share ? Percent(*Share) : "-";
}

// From the second look of --watch on (a kernel with run-time counters).
bool HasIntervalShares(const InsightView& View) {
    return View.IntervalRunTime.has_value();
}

std::string PadTo(const std::string& Text, size_t Width, bool Right) {
    if (Text.size() >= Width)
        return Text;
    std::string Fill(Width - Text.size(), ' ');
    return Right ? Fill + Text : Text + Fill;
}

} // namespace

StackUse ScanStack(const ReadMemoryFn& Read, const TaskFacts& Task) {
    StackUse Use;
    const uint64_t Start = Task.StackStart;
    // pxEndOfStack points at the stack's last word.
    std::optional<uint64_t> End;
    if (Task.EndOfStack && *Task.EndOfStack >= Task.StackStart) {
        End = uint64_t(*Task.EndOfStack) + 4;
        Use.SizeBytes = uint32_t(std::min<uint64_t>(*End - Start, 0xFFFFFFFFu));
    }
    uint64_t Span = End ? *End - Start
                        : (Task.TopOfStack >= Task.StackStart ? uint64_t(Task.TopOfStack) - Start : 0) +
                              SavedContextAllowance;
    uint64_t Limit =
        std::min<uint64_t>({Start + std::min<uint64_t>(Span, MaxStackScanBytes), 0x100000000ull});

    uint64_t Pos = Start;
    bool FoundEnd = false, ReadFailed = false;
    while (Pos < Limit && !FoundEnd && !ReadFailed) {
        uint8_t Block[StackScanBlock];
        uint32_t Want = uint32_t(std::min<uint64_t>(StackScanBlock, Limit - Pos));
        uint32_t Got =
            Read(uint32_t(Pos), Want, Block) == Want ? Want : ReadPrefix(Read, uint32_t(Pos), Want, Block);
        ReadFailed = Got < Want;
        uint32_t I = 0;
        while (I < Got && Block[I] == StackFillByte)
            ++I;
        FoundEnd = I < Got;
        Pos += I;
    }
    Use.Readable = Pos > Start || FoundEnd;
    Use.UnusedBytes = uint32_t(Pos - Start);
    // Without a recorded end, the bound is a guess: reaching it leaves the figure a lower bound.
    Use.AtLeast = !FoundEnd && (ReadFailed || !End || Pos < *End);

    if (Task.TopOfStack < Task.StackStart) {
        Use.Overflow = true;
        Use.OverflowReason = "saved stack pointer " + Hex32(Task.TopOfStack) + " below the stack's start " +
                             Hex32(Task.StackStart);
    } else if (Task.EndOfStack && Task.TopOfStack > *Task.EndOfStack) {
        Use.Overflow = true;
        Use.OverflowReason = "saved stack pointer " + Hex32(Task.TopOfStack) + " above the stack's end " +
                             Hex32(*Task.EndOfStack);
    } else if (Use.Readable && Use.UnusedBytes == 0) {
        Use.Overflow = true;
        Use.OverflowReason = "no fill byte left at the stack's start " + Hex32(Task.StackStart);
    }
    return Use;
}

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
        uint32_t ItemSize = Item ? Item->Size : 8;
        uint32_t NameAt = Item ? MemberOffset(Item, "pcQueueName").value_or(0) : 0;
        uint32_t HandleAt = Item ? MemberOffset(Item, "xHandle").value_or(4) : 4;
        if (ItemSize >= 8 && ItemSize <= MaxRegistryItemBytes && NameAt + 4 <= ItemSize &&
            HandleAt + 4 <= ItemSize) {
            uint32_t Count = std::min(Registry->second / ItemSize, MaxRegistryEntries);
            std::vector<uint8_t> Bytes(size_t(Count) * ItemSize);
            if (Count > 0 && ReadExactly(Read, Registry->first, uint32_t(Bytes.size()), Bytes.data())) {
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
        O.TimerQueue = ReadWord(Read, Timer->first).value_or(0);
    if (auto Pending = FindVariable(Symbols, "xPendingReadyList"))
        O.PendingList = Pending->first;
    for (const auto& [Name, Where] : Symbols.Variables)
        O.Variables.push_back({Name, Where});
    return O;
}

WaitTarget FindWaitTarget(const KernelObjects& O, const ReadMemoryFn& Read, const TaskFacts& Task) {
    WaitTarget W;
    if (!Task.Blocked)
        return W;
    if (Task.EventList == 0) {
        // ucNotifyState 1: taskWAITING_NOTIFICATION.
        if (Task.NotifyState && *Task.NotifyState == 1)
            W.Kind = WaitKind::Notification;
        return W;
    }
    W.List = Task.EventList;
    if (O.PendingList != 0 && W.List == O.PendingList) {
        W.Kind = WaitKind::PendingReady;
        return W;
    }
    // Event groups keep the bits a task waits for in its event list item's value, marked with
    // the top bit (taskEVENT_LIST_ITEM_VALUE_IN_USE); queues keep a priority there.
    const uint64_t InUse = uint64_t(1) << (8 * O.TickSize - 1);
    if (Task.EventItemValue && (*Task.EventItemValue & InUse) != 0) {
        W.Kind = WaitKind::EventGroup;
        if (O.BitsWaitOffset && W.List >= *O.BitsWaitOffset)
            W.Object = W.List - *O.BitsWaitOffset;
    } else if (O.SendOffset && O.ReceiveOffset && FindQueue(O, Read, W.List, &W)) {
        // Kind, object and direction found.
    } else {
        W.Kind = WaitKind::List;
    }
    if (W.Name.empty())
        W.Name = VariableAt(O, W.Object != 0 ? W.Object : W.List);
    return W;
}

void ComputeCpuShares(InsightView* View, std::optional<uint32_t> KernelTotal) {
    uint64_t Sum = 0;
    bool Any = false;
    for (const TaskInsight& T : View->Tasks)
        if (T.Known && T.Cpu.Counter) {
            Sum += *T.Cpu.Counter;
            Any = true;
        }
    if (!Any)
        return;
    // ulTotalRunTime is the counter at the last switch; the tasks' counters add up to it but for
    // tasks not shown (deleted ones awaiting their clean-up), so it is the better total.
    if (KernelTotal && *KernelTotal >= Sum) {
        View->TotalRunTime = *KernelTotal;
        View->TotalSource = "ulTotalRunTime";
    } else {
        View->TotalRunTime = Sum;
        View->TotalSource = "tasks";
    }
    for (TaskInsight& T : View->Tasks)
        if (T.Known && T.Cpu.Counter)
            T.Cpu.ShareTotal = Share(*T.Cpu.Counter, *View->TotalRunTime);
}

void AddIntervalShares(InsightView* Now, const InsightView& Before) {
    if (!Now->TotalRunTime || !Before.TotalRunTime)
        return;
    struct Delta {
        TaskInsight* Task;
        uint32_t Ran;
    };
    std::vector<Delta> Deltas;
    uint64_t Sum = 0;
    for (TaskInsight& T : Now->Tasks) {
        if (!T.Known || !T.Cpu.Counter)
            continue;
        for (const TaskInsight& B : Before.Tasks)
            if (B.Known && B.Cpu.Counter && B.Facts.Tcb == T.Facts.Tcb) {
                uint32_t Ran = *T.Cpu.Counter - *B.Cpu.Counter; // wraps with the counter
                Deltas.push_back({&T, Ran});
                Sum += Ran;
                break;
            }
    }
    uint64_t Interval = Sum;
    if (Now->TotalSource == "ulTotalRunTime" && Before.TotalSource == "ulTotalRunTime")
        Interval = uint32_t(uint32_t(*Now->TotalRunTime) - uint32_t(*Before.TotalRunTime));
    Now->IntervalRunTime = Interval;
    for (const Delta& D : Deltas)
        D.Task->Cpu.ShareInterval = Share(D.Ran, Interval);
}

InsightView ComputeInsight(refhost::ReferenceHost& Host, const std::vector<uint32_t>& ThreadIds) {
    InsightView View;
    View.Tasks.resize(ThreadIds.size());
    // The linked core reads the kernel through the same host as the loaded plug-in did.
    const HostApi* Api = Host.Api();
    StoredHostApi = *Api;
    ClearKernelLayout();
    LoadSymbols();
    ReadMemoryFn Read = [Api](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        int32_t Got = Api->ReadMemory(Addr, Count, Buffer);
        return Got < 0 ? 0 : std::min(uint32_t(Got), Count);
    };
    if (BuildSnapshot() == 0) {
        View.Available = true;
        const KernelObjects Objects = LoadKernelObjects(Host.Target(), Read);
        const LayoutEntry* L = Layout.Entries;
        for (size_t I = 0; I < ThreadIds.size(); ++I) {
            if (ThreadIds[I] == 0)
                continue;
            const TaskRecord* R = GetTaskByIndex(int32_t(I));
            if (R == nullptr || R->Id != ThreadIds[I])
                R = GetTaskByIndex(FindTaskIndex(ThreadIds[I]));
            if (R == nullptr)
                continue;
            TaskInsight& T = View.Tasks[I];
            T.Known = true;
            TaskFacts& F = T.Facts;
            F.Tcb = R->TcbAddr;
            F.StackStart = R->StackStart;
            F.TopOfStack = R->TopOfStack;
            if (L[LayoutEndOfStack].Size != 0)
                F.EndOfStack = R->EndOfStack;
            F.EventList = R->EventList;
            F.Blocked = R->State == StateDelayed || R->State == StateSuspended;
            if (L[LayoutNotifyStateByte].Size != 0 || L[LayoutNotifyStateEnum].Size != 0)
                F.NotifyState = R->NotifyState;
            if (L[LayoutRunTimeCounter].Size != 0)
                F.RunTimeCounter = R->RunTimeCounter;
            uint32_t ValueSize = std::min<uint32_t>(L[LayoutItemValue].Size, 8);
            uint8_t Value[8];
            if (L[LayoutEventListItem].Size != 0 && ValueSize != 0 &&
                ReadExactly(Read, R->TcbAddr + L[LayoutEventListItem].Offset + L[LayoutItemValue].Offset,
                            ValueSize, Value))
                F.EventItemValue = LittleEndian(Value, ValueSize);
            T.Stack = ScanStack(Read, F);
            T.Waits = FindWaitTarget(Objects, Read, F);
            T.Cpu.Counter = F.RunTimeCounter;
        }
        std::optional<uint32_t> KernelTotal;
        if (auto Total = FindVariable(Host.Target(), "ulTotalRunTime"))
            KernelTotal = ReadWord(Read, Total->first);
        ComputeCpuShares(&View, KernelTotal);
    }
    FreeSnapshot();
    ClearKernelLayout();
    std::memset(&StoredHostApi, 0, sizeof StoredHostApi);
    return View;
}

StackCheck CheckStacks(const InsightView& View, const std::vector<std::string>& Names, uint32_t MinStack) {
    StackCheck Check;
    Check.MinStack = MinStack;
    for (size_t I = 0; I < View.Tasks.size(); ++I) {
        const TaskInsight& T = View.Tasks[I];
        std::string Name = Printable(I < Names.size() ? Names[I] : "#" + std::to_string(I));
        ++Check.Tasks;
        if (!T.Known)
            Check.Failures.push_back({Name, "not found in the kernel's task lists"});
        else if (T.Stack.Overflow)
            Check.Failures.push_back({Name, "stack overflow: " + T.Stack.OverflowReason});
        else if (!T.Stack.Readable)
            Check.Failures.push_back({Name, "stack at " + Hex32(T.Facts.StackStart) + " cannot be read"});
        else if (T.Stack.UnusedBytes < MinStack)
            Check.Failures.push_back({Name, std::to_string(T.Stack.UnusedBytes) +
                                                " bytes of stack never used, " + "fewer than " +
                                                std::to_string(MinStack)});
    }
    // A check that saw no task has checked nothing.
    if (Check.Tasks == 0)
        Check.Failures.push_back({"", "no task to check"});
    return Check;
}

bool CompleteInsight(SessionView* View, const Options& O, std::optional<InsightView>* Previous) {
    if (Previous != nullptr) {
        if (*Previous)
            AddIntervalShares(&View->Insight, **Previous);
        *Previous = View->Insight;
    }
    if (!O.Check)
        return true;
    std::vector<std::string> Names;
    for (const ThreadView& T : View->Threads)
        Names.push_back(T.HasInfo ? T.Name : "#" + std::to_string(T.Index));
    View->Check = CheckStacks(View->Insight, Names, O.MinStack);
    return View->Check->Passed();
}

std::vector<std::string> InsightColumnLines(const InsightView& View, size_t Rows, bool Colour) {
    if (!View.Available)
        return {};
    const bool Interval = HasIntervalShares(View);
    std::vector<std::string> Titles = {"Stack Unused", "Stack", "CPU"};
    if (Interval)
        Titles.push_back("CPU Last");
    Titles.push_back("Waits For");
    const size_t Columns = Titles.size();
    std::vector<std::vector<std::string>> Cells(Rows);
    for (size_t R = 0; R < Rows; ++R) {
        TaskInsight None;
        const TaskInsight& T = R < View.Tasks.size() ? View.Tasks[R] : None;
        Cells[R] = {StackUnusedText(T), StackStateText(T), CpuText(T, T.Cpu.ShareTotal)};
        if (Interval)
            Cells[R].push_back(CpuText(T, T.Cpu.ShareInterval));
        Cells[R].push_back(WaitText(T.Waits));
    }
    std::vector<size_t> Width(Columns);
    for (size_t C = 0; C < Columns; ++C) {
        Width[C] = Titles[C].size();
        for (const auto& Row : Cells)
            Width[C] = std::max(Width[C], Row[C].size());
    }
    auto Right = [&](size_t C) { return C == 0 || Titles[C].rfind("CPU", 0) == 0; };
    const std::string Dim = Colour ? "\x1b[2m" : "", Cyan = Colour ? "\x1b[36m" : "",
                      Red = Colour ? "\x1b[31m" : "", Reset = Colour ? "\x1b[0m" : "";
    auto Line = [&](const std::vector<std::string>& Row, bool Heading) {
        std::string Text = Dim + "|" + Reset;
        for (size_t C = 0; C < Columns; ++C) {
            std::string Cell = PadTo(Row[C], C + 1 == Columns ? 0 : Width[C], Right(C));
            if (Heading)
                Cell = Cyan + Cell + Reset;
            else if (Row[C] == "OVERFLOW")
                Cell = Red + Cell + Reset;
            Text += " " + Cell + (C + 1 == Columns ? "" : " ");
        }
        while (!Text.empty() && Text.back() == ' ')
            Text.pop_back();
        return Text;
    };
    std::vector<std::string> Rules;
    for (size_t C = 0; C < Columns; ++C)
        Rules.push_back(std::string(Width[C], '-'));
    std::vector<std::string> Lines = {Line(Titles, true), Line(Rules, false)};
    for (const auto& Row : Cells)
        Lines.push_back(Line(Row, false));
    return Lines;
}

std::string InsightLegend(const InsightView& View) {
    if (!View.Available)
        return "";
    std::vector<std::string> Parts = {
        "Columns after | are taskview's own:",
        "Stack Unused = bytes of the stack never used (its high-water mark),",
        "Stack = OVERFLOW when the saved stack pointer is outside the stack or no fill byte is left,",
        "CPU = share of the run time since start,"};
    if (HasIntervalShares(View))
        Parts.push_back("CPU Last = share since the previous look,");
    Parts.push_back("Waits For = what a blocked task waits for.");
    if (View.TotalRunTime)
        Parts.push_back(
            "Run time total: " + std::to_string(*View.TotalRunTime) +
            (View.TotalSource == "ulTotalRunTime" ? " (ulTotalRunTime)." : " (the tasks' counters)."));
    // Wrapped at phrase boundaries to lines of at most 100 characters.
    std::string Text, Line;
    for (const std::string& Part : Parts) {
        if (!Line.empty() && Line.size() + 1 + Part.size() > 100) {
            Text += Line + "\n";
            Line.clear();
        }
        Line += (Line.empty() ? "" : " ") + Part;
    }
    return Text + Line + "\n";
}

std::string CheckText(const StackCheck& Check) {
    std::string Text = "Stack check (at least " + std::to_string(Check.MinStack) + " bytes never used): ";
    if (Check.Passed())
        return Text + "passed, " + std::to_string(Check.Tasks) + " tasks\n";
    Text += "FAILED\n";
    for (const StackCheckFailure& F : Check.Failures)
        Text += "  " + (F.Task.empty() ? "" : F.Task + ": ") + F.Reason + "\n";
    return Text;
}

std::string WaitText(const WaitTarget& W) {
    switch (W.Kind) {
    case WaitKind::None:
        return "";
    case WaitKind::Notification:
        return "notification";
    case WaitKind::PendingReady:
        return "nothing (pending ready)";
    case WaitKind::List:
        return "list " + (W.Name.empty() ? Hex32(W.List) : Printable(W.Name));
    default:
        break;
    }
    std::string Text = KindName(W.Kind);
    if (!W.Name.empty())
        Text += " " + Printable(W.Name);
    else if (W.Object != 0)
        Text += " " + Hex32(W.Object);
    else
        Text += " (list " + Hex32(W.List) + ")";
    if (!W.Direction.empty())
        Text += " (" + W.Direction + ")";
    return Text;
}

Json InsightJson(const TaskInsight& T) {
    if (!T.Known)
        return nullptr;
    Json J;
    J["tcb"] = T.Facts.Tcb;
    const StackUse& S = T.Stack;
    J["stack"] = {
        {"start", T.Facts.StackStart},
        {"end", OptionalJson(T.Facts.EndOfStack)},
        {"size", OptionalJson(S.SizeBytes)},
        {"unused_bytes", S.Readable ? Json(S.UnusedBytes) : Json(nullptr)},
        {"high_water_words", S.Readable ? Json(S.UnusedBytes / 4) : Json(nullptr)},
        {"at_least", S.AtLeast},
        {"overflow", S.Overflow},
        {"overflow_reason", S.Overflow ? Json(S.OverflowReason) : Json(nullptr)},
    };
    const WaitTarget& W = T.Waits;
    if (W.Kind == WaitKind::None) {
        J["waits_for"] = nullptr;
    } else {
        J["waits_for"] = {
            {"kind", KindName(W.Kind)},
            {"list", W.List != 0 ? Json(W.List) : Json(nullptr)},
            {"object", W.Object != 0 ? Json(W.Object) : Json(nullptr)},
            {"name", W.Name.empty() ? Json(nullptr) : Json(W.Name)},
            {"direction", W.Direction.empty() ? Json(nullptr) : Json(W.Direction)},
        };
    }
    J["cpu"] = {
        {"run_time_counter", OptionalJson(T.Cpu.Counter)},
        {"share_percent", PercentJson(T.Cpu.ShareTotal)},
        {"interval_share_percent", PercentJson(T.Cpu.ShareInterval)},
    };
    return J;
}

Json InsightSummaryJson(const InsightView& View) {
    return {
        {"available", View.Available},
        {"total_run_time", View.TotalRunTime ? Json(*View.TotalRunTime) : Json(nullptr)},
        {"total_source", View.TotalSource.empty() ? Json(nullptr) : Json(View.TotalSource)},
        {"interval_run_time", View.IntervalRunTime ? Json(*View.IntervalRunTime) : Json(nullptr)},
    };
}

Json CheckJson(const StackCheck& Check) {
    Json Failures = Json::array();
    for (const StackCheckFailure& F : Check.Failures)
        Failures.push_back({{"task", F.Task.empty() ? Json(nullptr) : Json(F.Task)}, {"reason", F.Reason}});
    return {{"min_stack", Check.MinStack},
            {"tasks", Check.Tasks},
            {"passed", Check.Passed()},
            {"failures", Failures}};
}

} // namespace taskview
