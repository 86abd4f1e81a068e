// Reset and the refresh cycle: the only writers of the snapshot and of the task table.
//
// Update may be entered again on another host thread while a refresh runs. The second call asks
// the running one to give up (AbortRequested), busy-polls for at most RefreshWaitLimitMs until it
// has, and then does the whole work itself. RefreshBusy is taken with one compare-and-swap, so of
// several waiters that see it fall at the same moment only one goes on; the others give up.
#include "Plugin/Plugin.h"

#include "HostLink/HostLink.h"
#include "Kernel/Kernel.h"
#include "TaskTable/TaskTable.h"

#include <chrono>

std::atomic<uint32_t> RefreshBusy{0};

// The wait gives up once this many milliseconds have passed since it started.
constexpr int64_t RefreshWaitLimitMs = 6000;

static int64_t SteadyClockMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static std::atomic<RefreshClockFn> RefreshClock{SteadyClockMilliseconds};

void SetRefreshClock(RefreshClockFn Clock) {
    RefreshClock.store(Clock != nullptr ? Clock : SteadyClockMilliseconds);
}

static int64_t ReadRefreshClock() {
    return RefreshClock.load()();
}

// Empties the snapshot with readers on other threads kept out while records are released.
static void FreeSnapshotGuarded() {
    BeginSnapshotWrite();
    FreeSnapshot();
    EndSnapshotWrite();
}

int Reset() {
    FreeSnapshotGuarded();
    ClearKernelLayout();
    if (!CheckHostApi())
        return 0;
    TableHandle Table = StoredHostApi.GetTable(0);
    if (Table == nullptr)
        return 0;
    for (int Column = 0; Column < ColumnCount; Column++)
        StoredHostApi.AddColumn(Table, ColumnTitles[Column]);
    return 0;
}

int Update(uint32_t Value) {
    if (Value == 0)
        Refresh();
    return 0;
}

// Asks a running refresh to stop and polls, without sleeping, until it has ended or the time
// limit has passed. Every test reads the flag afresh.
static void WaitForRunningRefresh() {
    int64_t Start = ReadRefreshClock();
    AbortRequested.store(1);
    while (RefreshBusy.load() != 0) {
        int64_t Now = ReadRefreshClock();
        if (Now - Start >= RefreshWaitLimitMs)
            break;
    }
    AbortRequested.store(0);
}

int Refresh() {
    if (!CheckHostApi())
        return -1;
    // Without a task table the snapshot is not rebuilt either.
    if (StoredHostApi.GetTable(0) == nullptr)
        return -1;
    AbortRequested.store(0);
    if (RefreshBusy.load() != 0)
        WaitForRunningRefresh();
    uint32_t Idle = 0;
    if (!RefreshBusy.compare_exchange_strong(Idle, 1))
        return -1;

    BeginSnapshotWrite();
    FreeSnapshot();
    // With the snapshot empty these take the table down to no rows and write no cell.
    SyncTableRows();
    FillTableCells();
    BuildSnapshot();
    if (AbortRequested.load() != 0) {
        // A waiter asked for the work: leave the table and the snapshot empty for it.
        FreeSnapshot();
    } else {
        SyncTableRows();
        FillTableCells();
    }
    EndSnapshotWrite();
    RefreshBusy.store(0);
    return 0;
}
