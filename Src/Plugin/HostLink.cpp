// The stored host table, its test, and the null-slot-safe paths into the host.
#include "Plugin/HostLink.h"

#include <stdio.h>

HostApi StoredHostApi;
std::atomic<uint32_t> AbortRequested{0};

static const char IncompatibleHostText[] = "Warning: incompatible debugger API";

// Slots in table order; the first missing one fails the test.
static bool HostSlotsPresent(const HostApi& Api) {
    const bool Present[HOST_API_SLOT_COUNT] = {
        Api.GetSymbolInfo != nullptr, Api.ReadMemory != nullptr,  Api.GetTable != nullptr,
        Api.Reserved3 != nullptr,     Api.AddColumn != nullptr,   Api.AddRow != nullptr,
        Api.RemoveAllRows != nullptr, Api.Reserved7 != nullptr,   Api.RemoveRow != nullptr,
        Api.Reserved9 != nullptr,     Api.Reserved10 != nullptr,  Api.Reserved11 != nullptr,
        Api.GetRowCount != nullptr,   Api.SetCellText != nullptr, Api.Reserved14 != nullptr,
        Api.Reserved15 != nullptr,    Api.Reserved16 != nullptr};
    for (uint32_t Slot = 0; Slot < HOST_API_SLOT_COUNT; Slot++) {
        if (!Present[Slot])
            return false;
    }
    return true;
}

bool HostApiComplete(const HostApi& Api) {
    return Api.Count == HOST_API_SLOT_COUNT && HostSlotsPresent(Api);
}

bool CheckHostApi() {
    if (HostApiComplete(StoredHostApi))
        return true;
    // The plug-in's only diagnostic: no line end, and flushed so that it is out before the
    // host writes anything of its own.
    fputs(IncompatibleHostText, stdout);
    fflush(stdout);
    return false;
}

// Each slot is read once into a local, so that a table replaced meanwhile cannot turn a tested
// slot into a null call.
int32_t HostReadMemory(const HostApi& Host, uint32_t Addr, uint32_t Count, void* Buffer) {
    HostReadMemoryFn Read = Host.ReadMemory;
    if (Read == nullptr)
        return 0;
    return Read(Addr, Count, Buffer);
}

int HostGetSymbolInfo(const HostApi& Host, const char* Name, const char* Member, uint32_t* Value,
                      uint32_t* Size) {
    HostGetSymbolInfoFn Lookup = Host.GetSymbolInfo;
    if (Lookup == nullptr)
        return -1;
    return Lookup(Name, Member, Value, Size);
}

int32_t HostReadMemory(uint32_t Addr, uint32_t Count, void* Buffer) {
    return HostReadMemory(StoredHostApi, Addr, Count, Buffer);
}

int HostGetSymbolInfo(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size) {
    return HostGetSymbolInfo(StoredHostApi, Name, Member, Value, Size);
}
