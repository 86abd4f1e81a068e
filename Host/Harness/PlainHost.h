// A plain host: serves the plug-in's host table from a target model and keeps the task table, as
// a debugger does; nothing else. taskview gives the plug-in this one. The reference host builds
// its call log and fault injection on it (ReferenceHost.h).
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Target/Target.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// An answer to a symbol lookup that stands in for the model's.
struct SymbolOverride {
    int Status;
    uint32_t Value, Size;
};

enum class ReadFault { None, Fail, Short }; // Short: one byte less than asked

// What a host built on the plain one is told of every call, and may change. The plain host calls
// it with its own lock held, except BeforeRead, which may block.
class HostObserver {
  public:
    virtual ~HostObserver() = default;
    virtual std::optional<SymbolOverride> OverrideFor(const std::string& Name, const std::string& Member) = 0;
    virtual ReadFault BeforeRead(uint32_t Addr, uint32_t Count) = 0;
    virtual bool WantsCalls() = 0; // whether Called is to be given the calls
    virtual void Called(HostCall Call) = 0;
};

struct HostState;

// Serves all 17 HostApi slots from a TargetModel and keeps the task table. C function pointers
// carry no context, so the host whose Api() was taken last is the one the slots reach (one active
// host per process; thread-safe).
class PlainHost {
  public:
    explicit PlainHost(TargetModel Target);
    // Serves a model shared read-only with others (a session's program); it must not change while
    // this host serves it. Target() then gives the host a copy of its own to change.
    explicit PlainHost(std::shared_ptr<const TargetModel> Shared);
    ~PlainHost();
    PlainHost(const PlainHost&) = delete;
    PlainHost& operator=(const PlainHost&) = delete;

    const HostApi* Api();  // makes this host the active one
    HostApi MakeApiCopy(); // for tests that corrupt count/slots before PLUGIN_SetAPI (also activates)
    TargetModel& Target();
    const TargetModel& Model() const;           // the model served, read-only
    void SetMemorySource(MemorySource* Source); // null: the model's regions

    // Task table
    void SetHasTable(bool Has); // false: GetTable returns 0
    TaskTableModel Table() const;
    void SetRows(int Count);              // pre-fill rows "x0".. for row-sync tests
    TableHandle TableHandleValue() const; // the handle GetTable hands out

  protected:
    // Set once, before the table is handed out; it outlives this host's use.
    void SetObserver(HostObserver* Observer);

  private:
    std::unique_ptr<HostState> State;
};

} // namespace refhost
