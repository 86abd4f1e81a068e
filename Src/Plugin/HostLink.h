// The plug-in's link to its host: the stored host table, its test, and the refresh cycle's stop
// request. Every subsystem that reaches the host or polls for a stop uses this header.
#ifndef FR_PLUGIN_HOSTLINK_H
#define FR_PLUGIN_HOSTLINK_H

#include "FreeRtosPlugin.h"

#include <atomic>
#include <stdint.h>

// The host's table as PLUGIN_SetAPI stored it; all zero until then.
extern HostApi StoredHostApi;

// True when the stored table has the count word 17 and no null slot. On failure it writes
// "Warning: incompatible debugger API" to standard output, without a line end, every time.
bool CheckHostApi();

// True when Api has the count word 17 and no null slot; writes nothing.
bool HostApiComplete(const HostApi& Api);

// Reads of target memory and symbol lookups that never go through a null slot: with the slot
// missing they behave as a failed read (result 0) or an unanswered lookup (status -1). They go
// through the stored table, or through the table given.
int32_t HostReadMemory(uint32_t Addr, uint32_t Count, void* Buffer);
int HostGetSymbolInfo(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size);
int32_t HostReadMemory(const HostApi& Host, uint32_t Addr, uint32_t Count, void* Buffer);
int HostGetSymbolInfo(const HostApi& Host, const char* Name, const char* Member, uint32_t* Value,
                      uint32_t* Size);

// Set to 1 by a refresh that waits for a running one; list walks poll it and stop early.
extern std::atomic<uint32_t> AbortRequested;

#endif
