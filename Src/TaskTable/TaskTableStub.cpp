// Placeholder until the task table lands.
#include "TaskTable/TaskTable.h"

// Supplies the column titles, while both table operations fail without touching any row.
const char* const ColumnTitles[ColumnCount] = {"Name", "Run Count", "Priority", "Status", "Timeout",
                                               "Stack Info (Free / Size)", "ID", "Mutex Count",
                                               "Notified Value", "Notify State"};
// Gives the same -1 as when the host has no task table.
int SyncTableRows() { return -1; }
int FillTableCells() { return -1; }
