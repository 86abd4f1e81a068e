// Kernel list walking: one kernel list out of target memory, each of its items turned into a
// TaskRecord read from the item's owner, the TCB.
#include "Kernel/Kernel.h"

#include "Kernel/TargetRead.h"
#include "Plugin/HostLink.h"

#include <stdlib.h>
#include <string.h>

uint32_t CurrentTcb;

// ucNotifyState is an array of bytes in kernels with several notification indices; entry 0, the
// default index, is all a one-entry kernel has.
constexpr uint32_t NotifyStateByteWidth = 1;
// At most this many characters of pcTaskName, so that Name always stays terminated.
constexpr uint32_t MaxNameChars = TaskNameSize - 1;

static const LayoutEntry& Entry(LayoutIndex Index) {
    return Layout.Entries[Index];
}

bool ReadTargetValue(uint32_t Addr, uint32_t Size, uint32_t Width, uint32_t* Value) {
    if (Width > WordWidth)
        Width = WordWidth;
    uint32_t Count = Size < Width ? Size : Width;
    uint8_t Bytes[WordWidth] = {0, 0, 0, 0};
    int32_t Got = HostReadMemory(Addr, Count, Bytes);
    if (Count > 0)
        *Value = (uint32_t)Bytes[0] | (uint32_t)Bytes[1] << 8 | (uint32_t)Bytes[2] << 16 |
                 (uint32_t)Bytes[3] << 24;
    return Got >= 0 && (uint32_t)Got == Count;
}

// A TCB member into its field; a failed read keeps what it left. True when the read succeeded.
static bool ReadTcbValue(uint32_t TcbAddr, LayoutIndex Member, uint32_t Width, uint32_t* Field) {
    return ReadTargetValue(TcbAddr + Entry(Member).Offset, Entry(Member).Size, Width, Field);
}

static void ReadTcbName(uint32_t TcbAddr, char* Name) {
    const LayoutEntry& Member = Entry(LayoutTaskName);
    uint32_t Count = Member.Size < MaxNameChars ? Member.Size : MaxNameChars;
    HostReadMemory(TcbAddr + Member.Offset, Count, Name);
    Name[MaxNameChars] = '\0';
}

// A value of a list item that lies inside the TCB (the state or the event list item).
static void ReadTcbItemValue(uint32_t TcbAddr, LayoutIndex Item, LayoutIndex Member, uint32_t* Field) {
    // A TCB without this list item has no such value: the field keeps its default.
    if (Entry(Item).Size == 0)
        return;
    ReadTargetWord(TcbAddr + Entry(Item).Offset + Entry(Member).Offset, Entry(Member).Size, Field);
}

int ReadTaskRecord(TaskRecord* Record, uint32_t TcbAddr, TaskState Kind) {
    if (Record == nullptr || TcbAddr == 0)
        return -1;
    memset(Record, 0, sizeof(*Record));
    Record->TcbAddr = TcbAddr;
    Record->State = TcbAddr == CurrentTcb ? StateExecuting : Kind;
    bool HasNumber = ReadTcbValue(TcbAddr, LayoutTcbNumber, WordWidth, &Record->Id);
    ReadTcbValue(TcbAddr, LayoutPriority, WordWidth, &Record->Priority);
    ReadTcbValue(TcbAddr, LayoutBasePriority, WordWidth, &Record->BasePriority);
    ReadTcbValue(TcbAddr, LayoutMutexesHeld, WordWidth, &Record->MutexesHeld);
    ReadTcbName(TcbAddr, Record->Name);
    ReadTcbValue(TcbAddr, LayoutStack, WordWidth, &Record->StackStart);
    ReadTcbValue(TcbAddr, LayoutTopOfStack, WordWidth, &Record->TopOfStack);
    ReadTcbValue(TcbAddr, LayoutEndOfStack, WordWidth, &Record->EndOfStack);
    ReadTcbValue(TcbAddr, LayoutRunTimeCounter, WordWidth, &Record->RunTimeCounter);
    ReadTcbValue(TcbAddr, LayoutNotifiedValue, WordWidth, &Record->NotifiedValue);
    ReadTcbValue(TcbAddr, LayoutNotifyStateByte, NotifyStateByteWidth, &Record->NotifyState);
    // Kernels that name the member eNotifyState; where a TCB had both, this one wins.
    ReadTcbValue(TcbAddr, LayoutNotifyStateEnum, WordWidth, &Record->NotifyState);
    ReadTcbItemValue(TcbAddr, LayoutStateListItem, LayoutItemValue, &Record->StateItemValue);
    ReadTcbItemValue(TcbAddr, LayoutEventListItem, LayoutItemContainer, &Record->EventList);
    // A task whose number is missing or cannot be read is known by its TCB address, as
    // GetCurrentThreadId knows it then.
    if (Entry(LayoutTcbNumber).Size == 0 || !HasNumber)
        Record->Id = TcbAddr;
    return 0;
}

int ReadListItem(uint32_t ItemAddr, uint32_t* Owner, uint32_t* Next) {
    if (ItemAddr == 0)
        return -1;
    // Each out-parameter is written only when its own read succeeded.
    if (Owner != nullptr) {
        uint32_t Value = 0;
        if (!ReadTargetWord(ItemAddr + Entry(LayoutItemOwner).Offset, Entry(LayoutItemOwner).Size, &Value))
            return -1;
        *Owner = Value;
    }
    if (Next != nullptr) {
        uint32_t Value = 0;
        if (!ReadTargetWord(ItemAddr + Entry(LayoutItemNext).Offset, Entry(LayoutItemNext).Size, &Value))
            return -1;
        *Next = Value;
    }
    return 0;
}

int ReadFirstListItem(uint32_t ListAddr, uint32_t* FirstItem) {
    if (ListAddr == 0 || FirstItem == nullptr)
        return -1;
    // The first item is the one after the list's end marker.
    uint32_t EndMarker = ListAddr + Entry(LayoutListEnd).Offset;
    if (EndMarker == 0)
        return -1;
    uint32_t Value = 0;
    if (!ReadTargetWord(EndMarker + Entry(LayoutMiniItemNext).Offset, Entry(LayoutMiniItemNext).Size, &Value))
        return -1;
    *FirstItem = Value;
    return 0;
}

static void ReleaseRecords(TaskRecord* Records[MaxTasksPerSet], int Count) {
    for (int Index = 0; Index < Count; Index++) {
        free(Records[Index]);
        Records[Index] = nullptr;
    }
}

// The item count read at the start bounds the walk: the chain is never compared with the list's
// end marker, so a damaged or circular chain costs at most MaxTasksPerSet - 1 steps.
int WalkTaskList(uint32_t ListAddr, TaskState Kind, TaskRecord* Records[MaxTasksPerSet]) {
    if (ListAddr == 0 || Records == nullptr)
        return 0;
    for (int Index = 0; Index < MaxTasksPerSet; Index++)
        Records[Index] = nullptr;
    uint32_t CountWord = 0;
    const LayoutEntry& NumberOfItems = Entry(LayoutListNumberOfItems);
    if (!ReadTargetWord(ListAddr + NumberOfItems.Offset, NumberOfItems.Size, &CountWord))
        return 0;
    int32_t ItemCount = (int32_t)CountWord;
    if (ItemCount >= MaxTasksPerSet)
        return 0;
    uint32_t Item = 0;
    if (ReadFirstListItem(ListAddr, &Item) != 0)
        return 0;

    int Made = 0;
    for (int32_t Step = 0; Step < ItemCount; Step++) {
        if (Item == 0 || AbortRequested.load() != 0)
            break;
        uint32_t Owner = 0;
        uint32_t Next = 0;
        if (ReadListItem(Item, &Owner, &Next) != 0) {
            ReleaseRecords(Records, Made);
            return 0;
        }
        Item = Next;
        // An item without an owner is no task; a record for it would show a phantom.
        if (Owner == 0)
            continue;
        TaskRecord* Record = (TaskRecord*)calloc(1, sizeof(TaskRecord));
        // Out of memory: keep what was made, so that every entry below the count is a record.
        if (Record == nullptr)
            break;
        Records[Made++] = Record;
        ReadTaskRecord(Record, Owner, Kind);
    }
    return Made;
}
