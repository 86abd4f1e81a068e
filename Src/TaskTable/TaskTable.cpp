// The task table: the host's rows kept in step with the snapshot, and the ten cell texts of
// every row. Runs only inside the refresh cycle, which owns the snapshot while it does.
#include "TaskTable/TaskTable.h"

#include "Format/Format.h"
#include "Kernel/Kernel.h"
#include "Plugin/HostLink.h"

#include <string.h>

const char* const ColumnTitles[ColumnCount] = {
    "Name", "Run Count",   "Priority",       "Status",      "Timeout", "Stack Info (Free / Size)",
    "ID",   "Mutex Count", "Notified Value", "Notify State"};

// Column indices, in the order of ColumnTitles.
enum TableColumn {
    ColumnName,
    ColumnRunCount,
    ColumnPriority,
    ColumnStatus,
    ColumnTimeout,
    ColumnStackInfo,
    ColumnId,
    ColumnMutexCount,
    ColumnNotifiedValue,
    ColumnNotifyState,
};

// Names of the priorities 0 to 4; any higher priority shows as its number.
static const char* const PriorityNames[] = {"Idle (0)", "Low (1)", "Normal (2)", "High (3)", "Highest (4)"};
constexpr uint32_t NamedPriorityCount = sizeof(PriorityNames) / sizeof(PriorityNames[0]);

// The task count straight from the sets: the table runs inside the refresh's write bracket, where
// the guarded reader operations answer as from an empty snapshot.
static int32_t SnapshotTaskCount() {
    return NumReady + NumDelayed + NumSuspended;
}

// The table handle, or 0 when the host table fails its test or the host has no task table.
static TableHandle OpenTable() {
    if (!CheckHostApi())
        return nullptr;
    return StoredHostApi.GetTable(0);
}

int SyncTableRows() {
    TableHandle Table = OpenTable();
    if (Table == nullptr)
        return -1;
    int32_t TaskCount = SnapshotTaskCount();
    int32_t RowCount = StoredHostApi.GetRowCount(Table);
    // A negative row count cannot be; taken as 0 it neither adds rows at negative indices nor
    // removes any.
    if (RowCount < 0)
        RowCount = 0;
    if (RowCount == TaskCount)
        return 0;
    if (TaskCount == 0)
        StoredHostApi.RemoveAllRows(Table);
    char RowName[RowNameSize];
    for (int32_t Row = RowCount; Row < TaskCount; Row++)
        StoredHostApi.AddRow(Table, FormatText(RowName, RowNameSize, "r%u", static_cast<uint32_t>(Row)));
    // From the last row backwards, so every index stays valid until its own removal.
    for (int32_t Row = RowCount - 1; Row >= TaskCount; Row--)
        StoredHostApi.RemoveRow(Table, Row);
    return 0;
}

int FormatPriority(uint32_t Priority, char* Text) {
    if (Text == nullptr)
        return -1;
    if (Priority < NamedPriorityCount)
        FormatText(Text, CellTextSize, "%s", PriorityNames[Priority]);
    else
        FormatText(Text, CellTextSize, "%u", Priority);
    return 0;
}

int FormatStatus(int32_t Index, char* Text) {
    const TaskRecord* Task = GetTaskByIndex(Index);
    if (Task == nullptr || Text == nullptr)
        return -1;
    const char* Status = "";
    switch (Task->State) {
    case StateExecuting:
        Status = "Executing";
        break;
    case StateReady:
        Status = "Ready";
        break;
    case StateDelayed:
        // Waiting on a queue or semaphore, else for a wake-up tick, else with no timeout.
        if (Task->EventList != 0)
            Status = "Blocked (E)";
        else if (Task->StateItemValue != 0)
            Status = "Blocked (D)";
        else
            Status = "Blocked";
        break;
    case StateSuspended:
        Status = "Suspended";
        break;
    case StateDeleted: // never in the snapshot
        break;
    }
    FormatText(Text, CellTextSize, "%s", Status);
    return 0;
}

int FormatStackInfo(int32_t Index, char* Text) {
    const TaskRecord* Task = GetTaskByIndex(Index);
    if (Task == nullptr || Text == nullptr)
        return 0;
    // Unsigned and wrapping: a stack pointer outside its area, or a missing pxEndOfStack, gives a
    // huge figure that the sanity limit then shows as 0.
    uint32_t Free = Task->TopOfStack - Task->StackStart;
    uint32_t Used = Task->EndOfStack - Task->TopOfStack;
    uint32_t Size = Free + Used;
    if (Free > StackSanityLimit)
        Free = 0;
    if (Used > StackSanityLimit)
        Used = 0;
    if (Size > StackSanityLimit)
        Size = 0;
    if (Used == 0)
        FormatText(Text, CellTextSize, "%u / N/A", Free);
    else
        FormatText(Text, CellTextSize, "%u / %u", Free, Size);
    return 0;
}

// Writes the ten cells of one row, in the order the host has always seen them written.
static void FillRow(TableHandle Table, int32_t Row) {
    const TaskRecord* Task = GetTaskByIndex(Row);
    HostSetCellTextFn SetCellText = StoredHostApi.SetCellText;
    char Text[CellTextSize];
    const char* Empty = "";

    SetCellText(Table, Row, ColumnId, Task ? FormatText(Text, CellTextSize, "%X", Task->Id) : Empty);

    Text[0] = '\0';
    if (Task != nullptr)
        FormatPriority(Task->Priority, Text);
    SetCellText(Table, Row, ColumnPriority, Text);

    // The name goes over as it is, not through the 50-byte cell buffer. The record keeps it
    // terminated; the copy makes sure of that whatever the record holds.
    char Name[TaskNameSize] = "";
    if (Task != nullptr) {
        memcpy(Name, Task->Name, TaskNameSize - 1);
        Name[TaskNameSize - 1] = '\0';
    }
    SetCellText(Table, Row, ColumnName, Name);

    Text[0] = '\0';
    FormatStatus(Row, Text);
    SetCellText(Table, Row, ColumnStatus, Text);

    SetCellText(Table, Row, ColumnNotifiedValue,
                Task ? FormatText(Text, CellTextSize, "%u", Task->NotifiedValue) : Empty);
    SetCellText(Table, Row, ColumnNotifyState,
                Task ? FormatText(Text, CellTextSize, "%u", Task->NotifyState) : Empty);
    SetCellText(Table, Row, ColumnTimeout,
                Task ? FormatText(Text, CellTextSize, "%u", Task->StateItemValue) : Empty);

    Text[0] = '\0';
    FormatStackInfo(Row, Text);
    SetCellText(Table, Row, ColumnStackInfo, Text);

    if (Task != nullptr && Task->RunTimeCounter != 0)
        FormatText(Text, CellTextSize, "%u", Task->RunTimeCounter);
    else
        FormatText(Text, CellTextSize, "N/A");
    SetCellText(Table, Row, ColumnRunCount, Text);

    SetCellText(Table, Row, ColumnMutexCount,
                FormatText(Text, CellTextSize, "%u", Task ? Task->MutexesHeld : 0u));
}

int FillTableCells() {
    TableHandle Table = OpenTable();
    if (Table == nullptr)
        return -1;
    int32_t TaskCount = SnapshotTaskCount();
    for (int32_t Row = 0; Row < TaskCount; Row++)
        FillRow(Table, Row);
    return 0;
}
