// Placeholder: the four exports and the operations table.
#include "Kernel/Kernel.h"
#include "Plugin/HostLink.h"
#include "Plugin/Plugin.h"
#include "Registers/Registers.h"

int IsZero(uint32_t Value) { return Value == 0 ? 1 : 0; }
int NoOperation() { return 0; }

const PluginApi PluginTable = {PLUGIN_API_SLOT_COUNT, IsZero, GetNumThreads, GetThreadInfo,
                               GetCurrentThreadId,    GetThreadRegs, Reset, LoadSymbols,
                               NoOperation,           Update,        GetSwitchAddresses,
                               GetThreadRegs64};

extern "C" {
void PLUGIN_SetAPI(const HostApi*) {}
int PLUGIN_GetAPI(void*, uint32_t) { return -1; }
int PLUGIN_GetVersion(uint32_t*) { return 0; }
int PLUGIN_GetName(char*, uint32_t) { return -1; }
}
