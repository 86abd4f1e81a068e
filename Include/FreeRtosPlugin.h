/*
 * FreeRTOS task-awareness plug-in: the interface between a debugger (the host) and the plug-in.
 *
 * The host loads the plug-in library, hands it a HostApi with PLUGIN_SetAPI and takes the
 * plug-in's PluginApi with PLUGIN_GetAPI. Every look at the target goes through the HostApi;
 * everything the plug-in produces goes back through it or as results of PluginApi operations.
 *
 * All functions use the C default calling convention. Target addresses, byte counts and register
 * values are unsigned 32-bit. Slots are pointer-sized: on the 32-bit build the HostApi is 18 words
 * (72 bytes) and the PluginApi 12 words (48 bytes); a 64-bit build uses the same structures.
 */
#ifndef FREERTOS_PLUGIN_H
#define FREERTOS_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FREERTOS_PLUGIN_INTERFACE_VERSION 1u
#define FREERTOS_PLUGIN_NAME "FreeRTOS"

#define HOST_API_SLOT_COUNT 17u
#define PLUGIN_API_SLOT_COUNT 11u

/* The task table that the plug-in fills; its form is the host's own. 0 means there is none. */
typedef void* TableHandle;

/* ---- Host services (HostApi slots) ---- */

/* Slot 0. Variable (Member null): its address and size. Type and member: the member's offset and
 * size. Type alone (Value null): its size. Function: its address. Status 0 with Size > 0: found. */
typedef int (*HostGetSymbolInfoFn)(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size);
/* Slot 1. Returns the number of bytes delivered; a read is good only when it equals Count. */
typedef int32_t (*HostReadMemoryFn)(uint32_t Addr, uint32_t Count, void* Buffer);
/* Slot 2. Argument 0; the plug-in's task table, or 0. */
typedef TableHandle (*HostGetTableFn)(uint32_t Zero);
/* Slot 4. Appends a column. */
typedef int (*HostAddColumnFn)(TableHandle Table, const char* Title);
/* Slot 5. Appends a row; its index is the old row count. */
typedef int (*HostAddRowFn)(TableHandle Table, const char* RowName);
/* Slot 6. Leaves no rows. */
typedef int (*HostRemoveAllRowsFn)(TableHandle Table);
/* Slot 8. Removes one row; an index at or past the row count is ignored. */
typedef int (*HostRemoveRowFn)(TableHandle Table, int32_t Row);
/* Slot 12. The current number of rows. */
typedef int32_t (*HostGetRowCountFn)(TableHandle Table);
/* Slot 13. Copies the text into the cell. */
typedef int (*HostSetCellTextFn)(TableHandle Table, int32_t Row, int32_t Column, const char* Text);
/* Slots 3, 7, 9, 10, 11, 14, 15, 16: host services that the plug-in never calls; must be non-null. */
typedef void (*HostReservedFn)(void);

typedef struct HostApi {
    uint32_t Count; /* must be 17 */
    HostGetSymbolInfoFn GetSymbolInfo;
    HostReadMemoryFn ReadMemory;
    HostGetTableFn GetTable;
    HostReservedFn Reserved3;
    HostAddColumnFn AddColumn;
    HostAddRowFn AddRow;
    HostRemoveAllRowsFn RemoveAllRows;
    HostReservedFn Reserved7;
    HostRemoveRowFn RemoveRow;
    HostReservedFn Reserved9;
    HostReservedFn Reserved10;
    HostReservedFn Reserved11;
    HostGetRowCountFn GetRowCount;
    HostSetCellTextFn SetCellText;
    HostReservedFn Reserved14;
    HostReservedFn Reserved15;
    HostReservedFn Reserved16;
} HostApi;

/* ---- Plug-in operations (PluginApi slots) ---- */

/* What GetThreadInfo writes for one task. */
typedef struct ThreadInfo {
    uint32_t Id;        /* the task's identifier */
    uint32_t IsRunning; /* 1 for the running task, else 0 */
    char Name[256];     /* at most 255 characters and a terminating zero */
} ThreadInfo;

typedef int (*PluginIsZeroFn)(uint32_t Value);
typedef int32_t (*PluginGetNumThreadsFn)(void);
typedef int (*PluginGetThreadInfoFn)(int32_t Index, ThreadInfo* Info);
typedef uint32_t (*PluginGetCurrentThreadIdFn)(void);
/* Values: Count slots of 4 (GetThreadRegs) or 8 (GetThreadRegs64) bytes; Validity: Count bytes,
 * 0 for a slot that holds a value and 0xFF for one that does not; RegList: names separated by ",". */
typedef int (*PluginGetThreadRegsFn)(uint32_t TaskId, const char* CoreName, void* Values, uint8_t* Validity,
                                     const char* RegList, uint32_t Count);
typedef int (*PluginResetFn)(void);
typedef int (*PluginLoadSymbolsFn)(void);
typedef int (*PluginNoOperationFn)(void);
typedef int (*PluginUpdateFn)(uint32_t Value);
/* Addresses: 17 words, a count (0 or 1) and 16 code addresses of context-switch functions. */
typedef int (*PluginGetSwitchAddressesFn)(uint32_t* Addresses);

typedef struct PluginApi {
    uint32_t Count; /* 11 */
    PluginIsZeroFn IsZero;
    PluginGetNumThreadsFn GetNumThreads;
    PluginGetThreadInfoFn GetThreadInfo;
    PluginGetCurrentThreadIdFn GetCurrentThreadId;
    PluginGetThreadRegsFn GetThreadRegs;
    PluginResetFn Reset;
    PluginLoadSymbolsFn LoadSymbols;
    PluginNoOperationFn NoOperation;
    PluginUpdateFn Update;
    PluginGetSwitchAddressesFn GetSwitchAddresses;
    PluginGetThreadRegsFn GetThreadRegs64;
} PluginApi;

#define SWITCH_ADDR_LIST_WORDS 17u

/* ---- The four exports ---- */

#if defined(_WIN32)
#define FREERTOS_PLUGIN_EXPORT
#else
#define FREERTOS_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* Copies the host's table (count word and 17 slots); a null pointer changes nothing. */
FREERTOS_PLUGIN_EXPORT void PLUGIN_SetAPI(const HostApi* Api);
/* Writes the PluginApi into Table. 0 when N is 11; 1 after zeroing the first N bytes for any other
 * N; -1 for a null Table or an N of 0. Table must hold sizeof(PluginApi) bytes, and N bytes. */
FREERTOS_PLUGIN_EXPORT int PLUGIN_GetAPI(void* Table, uint32_t N);
/* Writes the interface version (1) to Version when it is not null; returns 0. */
FREERTOS_PLUGIN_EXPORT int PLUGIN_GetVersion(uint32_t* Version);
/* Copies "FreeRTOS", cut to Size - 1 characters and terminated; -1 for a null Buf or Size 0. */
FREERTOS_PLUGIN_EXPORT int PLUGIN_GetName(char* Buf, uint32_t Size);

typedef void (*PluginSetApiExport)(const HostApi*);
typedef int (*PluginGetApiExport)(void*, uint32_t);
typedef int (*PluginGetVersionExport)(uint32_t*);
typedef int (*PluginGetNameExport)(char*, uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* FREERTOS_PLUGIN_H */
