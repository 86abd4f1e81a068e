// The task table: ten columns, one row per task of the snapshot.
#ifndef FR_TASKTABLE_TASKTABLE_H
#define FR_TASKTABLE_TASKTABLE_H

#include <stdint.h>

constexpr int ColumnCount = 10;
constexpr int CellTextSize = 50;
constexpr int RowNameSize = 10;
constexpr uint32_t StackSanityLimit = 128000000;

extern const char* const ColumnTitles[ColumnCount];

int SyncTableRows();
int FillTableCells();
int FormatPriority(uint32_t Priority, char* Text);
int FormatStatus(int32_t Index, char* Text);
int FormatStackInfo(int32_t Index, char* Text);

#endif
