// The reference host: stands in for the debugger that loads the plug-in.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Target/Target.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace refhost {

enum HostSlot : int {
    SlotGetSymbolInfo = 0,
    SlotReadMemory = 1,
    SlotGetTable = 2,
    SlotAddColumn = 4,
    SlotAddRow = 5,
    SlotRemoveAllRows = 6,
    SlotRemoveRow = 8,
    SlotGetRowCount = 12,
    SlotSetCellText = 13,
    SlotReserved = 100 // 3, 7, 9, 10, 11, 14, 15, 16: logged with this slot number plus their index
};

struct HostCall { // one call the plug-in made
    int Slot = 0;
    std::string Name, Member; // GetSymbolInfo; Name is also the title/row name/cell text for table calls
    bool MemberNull = false, ValueNull = false, SizeNull = false;
    uint32_t Addr = 0, Count = 0; // ReadMemory (GetTable: Addr holds its argument)
    int32_t Row = 0, Column = 0;  // RemoveRow, SetCellText
    int64_t Result = 0;           // table slots: -1 when the handle was not this host's table
};

struct TableRow {
    std::string Name;
    std::vector<std::string> Cells;
};

struct TaskTableModel {
    std::vector<std::string> Columns;
    std::vector<TableRow> Rows;
};

struct HostState;

// Stands in for the debugger: serves all 17 HostApi slots from a TargetModel, keeps the task
// table, logs every call, injects faults. C function pointers carry no context, so the host whose
// Api() was taken last is the one the slots reach (one active host per process; thread-safe).
class ReferenceHost {
  public:
    explicit ReferenceHost(TargetModel Target);
    ~ReferenceHost();
    ReferenceHost(const ReferenceHost&) = delete;
    ReferenceHost& operator=(const ReferenceHost&) = delete;

    const HostApi* Api();  // makes this host the active one
    HostApi MakeApiCopy(); // for tests that corrupt count/slots before PLUGIN_SetAPI (also activates)
    TargetModel& Target();
    void SetMemorySource(MemorySource* Source); // null: the model's regions

    // Task table
    void SetHasTable(bool Has); // false: GetTable returns 0
    TaskTableModel Table() const;
    void SetRows(int Count);              // pre-fill rows "x0".. for row-sync tests
    TableHandle TableHandleValue() const; // the handle GetTable hands out

    // Call log (on by default; SetLogging(false) for benchmarks)
    std::vector<HostCall> Calls() const;
    void ClearCalls(); // also restarts the read counter used by faults
    size_t CountCalls(int Slot) const;
    void SetLogging(bool On);
    size_t ReadCount() const; // reads served since construction or ClearCalls (counted even with logging off)

    // Faults. Reads are counted from 1 since construction or ClearCalls.
    void FailRead(size_t K);  // the k-th ReadMemory returns 0
    void ShortRead(size_t K); // the k-th ReadMemory delivers Count-1 bytes (returns Count-1)
    void FailReadsIn(uint32_t Lo, uint32_t Hi); // every read touching [Lo, Hi) fails
    void ClearFaults();
    // Answer this lookup (name, member or "" for none) with the given status, value and size.
    void OverrideSymbol(const std::string& Name, const std::string& Member, int Status, uint32_t Value,
                        uint32_t Size);
    // Called before every ReadMemory is served (on the calling thread): latency, blocking hooks.
    void SetReadHook(std::function<void(uint32_t Addr, uint32_t Count)> Hook);

  private:
    std::unique_ptr<HostState> State;
};

} // namespace refhost
