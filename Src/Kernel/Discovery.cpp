// Kernel layout discovery: where the kernel keeps its task lists and how its TCB and list types
// are laid out, as the target's debug information tells it.
#include "Kernel/Kernel.h"

#include "HostLink/HostLink.h"
#include "Kernel/Walk.h"

#include <string.h>

KernelLayout Layout;
uint32_t SwitchAddrList[SWITCH_ADDR_LIST_WORDS];
int32_t NumPriorities = 4;
std::atomic<uint32_t> SymbolGeneration{0};

// SwitchAddrList: the count word, then the code-address slots.
constexpr int SwitchAddrCount = 0;
constexpr int SwitchAddrFirst = 1;

static const char* const TcbTypeNames[] = {"tskTaskControlBlock", "TaskControlBlock_t"};

// Which type a layout entry is asked of; Variable entries are kernel variables.
enum LookupOwner { Variable, TcbType, ListItemType, MiniListItemType, ListType };

struct Lookup {
    LookupOwner Owner;
    const char* Name; // the variable's or the member's name, exactly as the kernel spells it
};

// One row per LayoutIndex, in lookup order.
static const Lookup Lookups[LayoutEntryCount] = {
    {Variable, "pxCurrentTCB"},
    {Variable, "pxReadyTasksLists"},
    {Variable, "pxDelayedTaskList"},
    {Variable, "pxOverflowDelayedTaskList"},
    {Variable, "xSuspendedTaskList"},
    {Variable, "xSchedulerRunning"},
    {Variable, "uxSchedulerSuspended"},
    {TcbType, "uxTCBNumber"},
    {TcbType, "uxPriority"},
    {TcbType, "uxBasePriority"},
    {TcbType, "uxMutexesHeld"},
    {TcbType, "pcTaskName"},
    {TcbType, "pxStack"},
    {TcbType, "pxTopOfStack"},
    {TcbType, "pxEndOfStack"},
    {TcbType, "ulRunTimeCounter"},
    {TcbType, "ulNotifiedValue"},
    {TcbType, "ucNotifyState"},
    {TcbType, "eNotifyState"},
    {TcbType, "xStateListItem"},
    {TcbType, "xEventListItem"},
    {ListItemType, "xItemValue"},
    {ListItemType, "pvContainer"},
    {ListItemType, "pvOwner"},
    {ListItemType, "pxNext"},
    {MiniListItemType, "pxNext"},
    {ListType, "xListEnd"},
    {ListType, "uxNumberOfItems"},
};

// Older kernels name the TCB's state list item so.
static const char OldStateListItemName[] = "xGenericListItem";

// The TCB members of a multicore kernel, by CoreLayoutIndex after CoreCurrentTcbs.
static const char* const CoreTcbMembers[] = {"xTaskRunState", "uxCoreAffinityMask"};
constexpr uint32_t TcbPointerSize = 4;

static const char* FindTcbTypeName(const HostApi& Host) {
    for (const char* Name : TcbTypeNames) {
        uint32_t Size = 0;
        int Status = HostGetSymbolInfo(Host, Name, nullptr, nullptr, &Size);
        if (Status == 0 && Size > 0)
            return Name;
    }
    return nullptr;
}

const char* FindTcbTypeName() {
    return FindTcbTypeName(StoredHostApi);
}

static const char* OwnerTypeName(LookupOwner Owner, const char* TcbTypeName) {
    switch (Owner) {
    case TcbType:
        return TcbTypeName;
    case ListItemType:
        return "xLIST_ITEM";
    case MiniListItemType:
        return "xMINI_LIST_ITEM";
    case ListType:
        return "xLIST";
    case Variable:
        break;
    }
    return nullptr;
}

// Answers land directly in the entry; whatever the host leaves untouched keeps its old value.
static void LookUpEntry(const HostApi& Host, int Index, const char* TcbTypeName, KernelLayout* Into) {
    const Lookup& Entry = Lookups[Index];
    LayoutEntry& Target = Into->Entries[Index];
    if (Entry.Owner == Variable)
        HostGetSymbolInfo(Host, Entry.Name, nullptr, &Target.Addr, &Target.Size);
    else
        HostGetSymbolInfo(Host, OwnerTypeName(Entry.Owner, TcbTypeName), Entry.Name, &Target.Offset,
                          &Target.Size);
}

// A kernel built for several cores keeps pxCurrentTCBs instead of pxCurrentTCB.
static void DiscoverCores(const HostApi& Host, const char* TcbTypeName, KernelLayout* Into) {
    if (Into->Entries[LayoutCurrentTcb].Size != 0)
        return;
    LayoutEntry& Tcbs = Into->Cores[CoreCurrentTcbs];
    HostGetSymbolInfo(Host, "pxCurrentTCBs", nullptr, &Tcbs.Addr, &Tcbs.Size);
    if (Tcbs.Size == 0)
        return;
    for (int Index = CoreTaskRunState; Index < CoreLayoutCount; Index++) {
        LayoutEntry& Member = Into->Cores[Index];
        HostGetSymbolInfo(Host, TcbTypeName, CoreTcbMembers[Index - CoreTaskRunState], &Member.Offset,
                          &Member.Size);
    }
}

int DiscoverKernelLayout(const HostApi& Host, KernelLayout* Into) {
    const char* TcbTypeName = FindTcbTypeName(Host);
    if (TcbTypeName == nullptr)
        return -1;
    for (int Index = 0; Index < LayoutEntryCount; Index++)
        LookUpEntry(Host, Index, TcbTypeName, Into);
    LayoutEntry& StateItem = Into->Entries[LayoutStateListItem];
    if (StateItem.Size == 0)
        HostGetSymbolInfo(Host, TcbTypeName, OldStateListItemName, &StateItem.Offset, &StateItem.Size);
    DiscoverCores(Host, TcbTypeName, Into);
    return 0;
}

int DiscoverKernelLayout() {
    if (!CheckHostApi())
        return -1;
    return DiscoverKernelLayout(StoredHostApi, &Layout);
}

void ClearKernelLayout() {
    memset(&Layout, 0, sizeof(Layout));
    SymbolGeneration.fetch_add(1);
}

// The array of ready lists holds one list per priority, and xSuspendedTaskList is one list.
int32_t CountPriorities(const KernelLayout& From) {
    int32_t ListSize = (int32_t)From.Entries[LayoutSuspendedTaskList].Size;
    if (ListSize <= 0)
        return 0;
    uint32_t Lists = From.Entries[LayoutReadyTasksLists].Size / (uint32_t)ListSize;
    return Lists > (uint32_t)MaxReadyLists ? MaxReadyLists : (int32_t)Lists;
}

int32_t CountCores(const KernelLayout& From) {
    if (From.Entries[LayoutCurrentTcb].Size != 0)
        return 1;
    uint32_t Cores = From.Cores[CoreCurrentTcbs].Size / TcbPointerSize;
    if (Cores == 0)
        return 1;
    return Cores > (uint32_t)MaxCores ? MaxCores : (int32_t)Cores;
}

uint32_t CurrentTcbAddr(const KernelLayout& From) {
    const LayoutEntry& Single = From.Entries[LayoutCurrentTcb];
    const LayoutEntry& Multi = From.Cores[CoreCurrentTcbs];
    return Single.Size == 0 && Multi.Size != 0 ? Multi.Addr : Single.Addr;
}

int LoadSymbols() {
    SymbolGeneration.fetch_add(1);
    DiscoverKernelLayout();
    // This lookup needs only the one slot, not a table that passes the full test. A switch
    // address found earlier stays in its slot; only the count says whether it holds.
    SwitchAddrList[SwitchAddrCount] = 0;
    uint32_t Value = 0;
    uint32_t Size = 0;
    HostGetSymbolInfo("vTaskSwitchContext", nullptr, &Value, &Size);
    if (Value != 0) {
        SwitchAddrList[SwitchAddrFirst] = Value;
        SwitchAddrList[SwitchAddrCount] = 1;
    }
    NumPriorities = CountPriorities(Layout);
    return 0;
}

int GetSwitchAddresses(uint32_t* Addresses) {
    if (Addresses == nullptr)
        return -1;
    memcpy(Addresses, SwitchAddrList, sizeof(SwitchAddrList));
    return 0;
}
