// The four exports and the plug-in's operations table.
#include "HostLink/HostLink.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "Registers/Registers.h"

#include <string.h>

int IsZero(uint32_t Value) {
    return Value == 0 ? 1 : 0;
}
int NoOperation() {
    return 0;
}

const PluginApi PluginTable = {
    PLUGIN_API_SLOT_COUNT, IsZero,         GetNumThreads, GetThreadInfo, GetCurrentThreadId,
    GetThreadRegs,         Reset,          LoadSymbols,   NoOperation,   Update,
    GetSwitchAddresses,    GetThreadRegs64};

static const char PluginName[] = FREERTOS_PLUGIN_NAME;

extern "C" {

// The table is taken as it is; it is tested where it is used.
void PLUGIN_SetAPI(const HostApi* Api) {
    if (Api != nullptr)
        memcpy(&StoredHostApi, Api, sizeof(HostApi));
}

// The whole table is written in every case, so the buffer must hold sizeof(PluginApi) bytes;
// a count other than the table's own first clears that many bytes of the caller's buffer.
int PLUGIN_GetAPI(void* Table, uint32_t N) {
    if (Table == nullptr || N == 0)
        return -1;
    int Result = 0;
    if (N != PLUGIN_API_SLOT_COUNT) {
        memset(Table, 0, N);
        Result = 1;
    }
    memcpy(Table, &PluginTable, sizeof(PluginApi));
    return Result;
}

int PLUGIN_GetVersion(uint32_t* Version) {
    if (Version != nullptr)
        *Version = FREERTOS_PLUGIN_INTERFACE_VERSION;
    return 0;
}

// Size is taken as signed: a negative size writes nothing and still succeeds.
int PLUGIN_GetName(char* Buf, uint32_t Size) {
    if (Buf == nullptr || Size == 0)
        return -1;
    int32_t Capacity = (int32_t)Size;
    if (Capacity > 0) {
        size_t Length = strlen(PluginName);
        if (Length > (size_t)(Capacity - 1))
            Length = (size_t)(Capacity - 1);
        memcpy(Buf, PluginName, Length);
        Buf[Length] = '\0';
    }
    return 0;
}

} // extern "C"
