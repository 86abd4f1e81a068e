// Placeholder: Reset and the refresh cycle.
#include "Plugin/Plugin.h"

std::atomic<uint32_t> RefreshBusy{0};

int Reset() { return 0; }
int Update(uint32_t) { return 0; }
int Refresh() { return -1; }
void SetRefreshClock(RefreshClockFn) {}
