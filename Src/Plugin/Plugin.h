// The plug-in's operations table, Reset and the refresh cycle.
#ifndef FR_PLUGIN_PLUGIN_H
#define FR_PLUGIN_PLUGIN_H

#include "FreeRtosPlugin.h"

#include <atomic>
#include <stdint.h>

extern const PluginApi PluginTable;

int IsZero(uint32_t Value);
int NoOperation();
int Reset();
int Update(uint32_t Value);
int Refresh();

// 1 while a refresh does its work.
extern std::atomic<uint32_t> RefreshBusy;

// Milliseconds of elapsed time, monotonic. Tests may install their own clock.
using RefreshClockFn = int64_t (*)();
void SetRefreshClock(RefreshClockFn Clock); // null restores the system's monotonic clock

#endif
