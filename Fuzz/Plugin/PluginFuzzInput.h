// The input of the whole-plug-in fuzzer, shared by the harness and the seed generator.
//
// An input describes a debugger session against a target (all numbers little-endian):
//
//   u8  flags                    FlagPartialReads, FlagScribbleFailedReads, FlagNoTable
//   u8  core length, bytes       the core name the host passes with register requests
//   u8  answer count, then per answer:
//       u8 key (index into LookupKeys), u8 mode (AnswerMode), u32 value, u32 size
//   u8  region count (up to 255), then per region:
//       u32 address, u16 length, bytes
//   ops until the end: u8 opcode (modulo OpCount), then its arguments
//
// A lookup that no answer names is unknown to the host (status -1, outputs untouched). A reader
// past the end yields zeros, so every byte string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pluginfuzz {

enum InputFlags : uint8_t {
    FlagPartialReads = 1,        // a read that runs off a region delivers the mapped prefix (a short count)
    FlagScribbleFailedReads = 2, // a failed or short read first fills the whole buffer with junk
    FlagNoTable = 4,             // the host starts without a task table
};

enum AnswerMode : uint8_t {
    AnswerFound = 0,         // status 0, value and size written
    AnswerRefusedButSet = 1, // status -1, value and size written all the same
    AnswerUnknown = 2,       // status -1, outputs untouched
};

// Every lookup the plug-in and the walk for tools make: a name, a member ("" for none). TCB
// members are answered under both TCB type names.
struct LookupKey {
    const char* Name;
    const char* Member;
};

constexpr const char* TcbAnyName = "*TCB"; // stands for both TCB type names

inline constexpr LookupKey LookupKeys[] = {
    {"tskTaskControlBlock", ""},
    {"TaskControlBlock_t", ""},
    {"pxCurrentTCB", ""},
    {"pxReadyTasksLists", ""},
    {"pxDelayedTaskList", ""},
    {"pxOverflowDelayedTaskList", ""},
    {"xSuspendedTaskList", ""},
    {"xSchedulerRunning", ""},
    {"uxSchedulerSuspended", ""},
    {TcbAnyName, "uxTCBNumber"},
    {TcbAnyName, "uxPriority"},
    {TcbAnyName, "uxBasePriority"},
    {TcbAnyName, "uxMutexesHeld"},
    {TcbAnyName, "pcTaskName"},
    {TcbAnyName, "pxStack"},
    {TcbAnyName, "pxTopOfStack"},
    {TcbAnyName, "pxEndOfStack"},
    {TcbAnyName, "ulRunTimeCounter"},
    {TcbAnyName, "ulNotifiedValue"},
    {TcbAnyName, "ucNotifyState"},
    {TcbAnyName, "eNotifyState"},
    {TcbAnyName, "xStateListItem"},
    {TcbAnyName, "xGenericListItem"},
    {TcbAnyName, "xEventListItem"},
    {"xLIST_ITEM", "xItemValue"},
    {"xLIST_ITEM", "pvContainer"},
    {"xLIST_ITEM", "pvOwner"},
    {"xLIST_ITEM", "pxNext"},
    {"xMINI_LIST_ITEM", "pxNext"},
    {"xLIST", "xListEnd"},
    {"xLIST", "uxNumberOfItems"},
    {"vTaskSwitchContext", ""},
    // A multicore kernel's, asked when pxCurrentTCB is unknown.
    {"pxCurrentTCBs", ""},
    {TcbAnyName, "xTaskRunState"},
    {TcbAnyName, "uxCoreAffinityMask"},
    // The kernel's task count, which bounds the walk for tools.
    {"uxCurrentNumberOfTasks", ""},
    // The PendSV handler, whose code a Cortex-M3 register request reads once per symbol generation.
    {"xPortPendSVHandler", ""},
    {"PendSV_Handler", ""},
};
constexpr size_t LookupKeyCount = sizeof(LookupKeys) / sizeof(LookupKeys[0]);

enum Op : uint8_t {
    OpReset,           // Reset, then: no thread, no record left
    OpLoadSymbols,     //
    OpUpdate,          // u8: 0 refreshes, anything else is Update(value)
    OpNumThreads,      //
    OpThreadInfo,      // u8 index (signed)
    OpAllThreadInfo,   // every index of the snapshot and one past it
    OpCurrentThreadId, //
    OpThreadRegs,      // u8 task (index < 0xF0, else u32 id follows), u8 core, u8 list, u8 count
    OpThreadRegs64,    // as OpThreadRegs
    OpSwitchAddresses, // u8: odd passes null
    OpGetApi,          // u16 n, u8: odd passes null
    OpGetNameVersion,  // u32 size
    OpTrivial,         // u32 value: IsZero, NoOperation
    OpSetBadApi,       // u8 what: count word or a null slot
    OpSetGoodApi,      //
    OpPoke,            // u8 region, u16 offset, u32 value: the target changes between refreshes
    OpFailReads,       // u8 k: the k-th read from now fails (0: none)
    OpSetTable,        // u8: odd gives the host a task table, even takes it away
    OpCount
};

// Register lists the OpThreadRegs argument picks from; the last index takes a list from the input.
inline constexpr const char* RegLists[] = {
    "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR",
    "pc,lr,r13,sp",
    "S0,S15,S16,S31,FPSCR,RESERVED,PC",
    "CPSR,NUL,R15,R14,portINITIAL_EXEC_RET",
    ",,,PC,,LR,,",
    "",
};
constexpr size_t RegListCount = sizeof(RegLists) / sizeof(RegLists[0]);

inline constexpr const char* CoreNames[] = {
    "Cortex-M0", "Cortex-M1", "Cortex-M3", "Cortex-M4", "Cortex-M4F", "Cortex-A5", "Cortex-A7", "Cortex-A8",
    "Cortex-A9", "ARM7TDMI",  "ARM8",      "ARM9",      "ARM10",      "cortex-m3", "Cortex-M7", "",
};
constexpr size_t CoreNameCount = sizeof(CoreNames) / sizeof(CoreNames[0]);

// Reads the input front to back; past the end every value is 0.
class Reader {
  public:
    Reader(const uint8_t* Data, size_t Size) : Data(Data), Size(Size) {}
    bool AtEnd() const { return Pos >= Size; }
    uint8_t U8() { return Pos < Size ? Data[Pos++] : 0; }
    uint16_t U16() {
        uint16_t Low = U8();
        return static_cast<uint16_t>(Low | (U8() << 8));
    }
    uint32_t U32() {
        uint32_t Low = U16();
        return Low | (static_cast<uint32_t>(U16()) << 16);
    }
    // Up to Count bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t Count) {
        size_t Take = Pos < Size ? (Size - Pos < Count ? Size - Pos : Count) : 0;
        std::vector<uint8_t> Out(Data + Pos, Data + Pos + Take);
        Pos += Take;
        return Out;
    }

  private:
    const uint8_t* Data;
    size_t Size;
    size_t Pos = 0;
};

// Writes inputs for the seed corpus.
class Writer {
  public:
    void U8(uint8_t V) { Out.push_back(V); }
    void U16(uint16_t V) {
        U8(static_cast<uint8_t>(V));
        U8(static_cast<uint8_t>(V >> 8));
    }
    void U32(uint32_t V) {
        U16(static_cast<uint16_t>(V));
        U16(static_cast<uint16_t>(V >> 16));
    }
    void Bytes(const uint8_t* Data, size_t Count) { Out.insert(Out.end(), Data, Data + Count); }
    std::vector<uint8_t> Out;
};

} // namespace pluginfuzz
