// The cost of one refresh of the task list (Update(0)) for 10, 100 and 299 tasks:
//   HostCalls/N         the host calls of one refresh, by kind, against the fewest that the read
//                       pattern allows (2 reads a list, 2 a list item, 14 a TCB, the scheduler,
//                       current-task and delayed-list pointer reads; the row calls and ten
//                       SetCellText a row). A kind above its minimum fails the benchmark.
//   Refresh_RefHost/N   one refresh served by the reference host with its call log off;
//                       host_ns is the time of the same host calls replayed alone, plugin_ns the
//                       rest: the plug-in's own work.
//   Refresh_Memory/N    the same with a bare host that answers a read with a memcpy from the
//                       target's image and keeps cell texts in fixed buffers; it also counts the
//                       heap allocations of a refresh, which must be one per task record (and as
//                       many releases of the previous snapshot's records) and nothing else.
//   Refresh_Link50us/N  the refresh an engineer waits for behind a probe link that costs 50 us a
//                       read: the bare host's measured refresh plus reads x 50 us (manual time;
//                       nothing sleeps). plugin_share is the part of it that is the plug-in's.
// The program exits with 1 when any check failed, so that a brief run in CI catches it.
#include "AllocHook.h"
#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "TaskTable/TaskTable.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

bool AnyCheckFailed = false;

void Fail(benchmark::State& State, const std::string& Why) {
    AnyCheckFailed = true;
    State.SkipWithError(Why.c_str());
}

double NowNs() {
    using namespace std::chrono;
    return double(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---- The target: N tasks spread over every list a refresh reads ----

struct Spread {
    int Ready, Delayed, Overflow, Suspended;
};

// A third of the tasks ready (at most 100, the ready set's room), the delayed ones half in each
// delayed list (at most 100 together), the rest suspended (at most 99, one list): 299 fills all.
Spread SpreadTasks(int Tasks) {
    int Ready = std::min(100, (Tasks + 2) / 3);
    int Delayed = std::min(100, (Tasks - Ready + 1) / 2);
    return {Ready, (Delayed + 1) / 2, Delayed / 2, Tasks - Ready - Delayed};
}

refhost::TargetModel BuildTarget(int Tasks) {
    refhost::KernelConfig Config;
    Config.MaxPriorities = 7;
    Config.RamSize = 0x100000;
    refhost::KernelBuilder Builder(Config);
    uint32_t Queue = Builder.AddEventList("xQueue");
    Spread S = SpreadTasks(Tasks);
    int Made = 0;
    auto Add = [&](refhost::TaskList List, uint32_t Priority, uint64_t Wake) {
        refhost::TaskSpec Spec;
        Spec.Name = "Worker" + std::to_string(Made);
        Spec.Priority = Priority;
        Spec.List = List;
        Spec.StateItemValue = Wake;
        Spec.EventList = List == refhost::TaskList::Delayed && Made % 2 == 0 ? Queue : 0;
        Spec.RunTimeCounter = 1000u * uint32_t(Made);
        Spec.NotifiedValue = uint32_t(Made);
        Spec.MutexesHeld = uint32_t(Made % 3);
        Spec.StackBytes = 256;
        Spec.UsedBytes = 96;
        Made++;
        return Builder.AddTask(Spec);
    };
    uint32_t First = 0;
    for (int I = 0; I < S.Ready; I++) {
        uint32_t Tcb = Add(refhost::TaskList::Ready, uint32_t(I % Config.MaxPriorities), 0);
        First = First ? First : Tcb;
    }
    for (int I = 0; I < S.Delayed; I++)
        Add(refhost::TaskList::Delayed, 2, 2000 + uint64_t(I));
    for (int I = 0; I < S.Overflow; I++)
        Add(refhost::TaskList::OverflowDelayed, 2, 100 + uint64_t(I));
    for (int I = 0; I < S.Suspended; I++)
        Add(refhost::TaskList::Suspended, 1, 0);
    Builder.SetRunning(First);
    return Builder.Build();
}

// ---- A bare host: reads are a memcpy from the target's image, the table fixed buffers ----

namespace bare {

constexpr int MaxRows = 300;
constexpr int TextSize = 64;

std::vector<refhost::Region> Image;
size_t Calls[refhost::SlotSetCellText + 1];
int32_t Rows;
char RowNames[MaxRows][TextSize];
char Cells[MaxRows][ColumnCount][TextSize];

TableHandle Handle() {
    return &Rows;
}

void CopyText(char* To, const char* Text) {
    size_t Length = Text != nullptr ? strnlen(Text, TextSize - 1) : 0;
    memcpy(To, Text, Length);
    To[Length] = '\0';
}

// Symbols are looked up once, before any refresh: the reference host answers them.
HostGetSymbolInfoFn Symbols;

int GetSymbolInfo(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size) {
    Calls[refhost::SlotGetSymbolInfo]++;
    return Symbols(Name, Member, Value, Size);
}

int32_t ReadMemory(uint32_t Addr, uint32_t Count, void* Buffer) {
    Calls[refhost::SlotReadMemory]++;
    if (Count == 0 || Buffer == nullptr)
        return 0;
    for (const refhost::Region& R : Image) {
        if (Addr < R.Addr || Addr - R.Addr > R.Bytes.size() || Count > R.Bytes.size() - (Addr - R.Addr))
            continue;
        memcpy(Buffer, R.Bytes.data() + (Addr - R.Addr), Count);
        return int32_t(Count);
    }
    return 0;
}

TableHandle GetTable(uint32_t) {
    Calls[refhost::SlotGetTable]++;
    return Handle();
}

int AddColumn(TableHandle, const char*) {
    Calls[refhost::SlotAddColumn]++;
    return 0;
}

int AddRow(TableHandle Table, const char* Name) {
    Calls[refhost::SlotAddRow]++;
    if (Table != Handle() || Rows >= MaxRows)
        return -1;
    CopyText(RowNames[Rows++], Name);
    return 0;
}

int RemoveAllRows(TableHandle Table) {
    Calls[refhost::SlotRemoveAllRows]++;
    if (Table != Handle())
        return -1;
    Rows = 0;
    return 0;
}

int RemoveRow(TableHandle Table, int32_t Row) {
    Calls[refhost::SlotRemoveRow]++;
    if (Table != Handle())
        return -1;
    if (Row < 0 || Row >= Rows)
        return 0;
    memmove(RowNames[Row], RowNames[Row + 1], sizeof(RowNames[0]) * size_t(Rows - Row - 1));
    memmove(Cells[Row], Cells[Row + 1], sizeof(Cells[0]) * size_t(Rows - Row - 1));
    Rows--;
    return 0;
}

int32_t GetRowCount(TableHandle Table) {
    Calls[refhost::SlotGetRowCount]++;
    return Table == Handle() ? Rows : -1;
}

int SetCellText(TableHandle Table, int32_t Row, int32_t Column, const char* Text) {
    Calls[refhost::SlotSetCellText]++;
    if (Table != Handle() || Row < 0 || Row >= Rows || Column < 0 || Column >= ColumnCount)
        return -1;
    CopyText(Cells[Row][Column], Text);
    return 0;
}

void Reserved() {}

const HostApi Api = {
    HOST_API_SLOT_COUNT, GetSymbolInfo, ReadMemory, GetTable, Reserved, AddColumn, AddRow,
    RemoveAllRows,       Reserved,      RemoveRow,  Reserved, Reserved, Reserved,  GetRowCount,
    SetCellText,         Reserved,      Reserved,   Reserved};

void Serve(const refhost::TargetModel& Model, refhost::ReferenceHost& SymbolHost) {
    Symbols = SymbolHost.Api()->GetSymbolInfo;
    Image = Model.Regions;
    Rows = 0;
    std::fill(std::begin(Calls), std::end(Calls), size_t(0));
}

} // namespace bare

// ---- One target per task count, with the host calls of one refresh recorded ----

// One recorded host call; Text points into the recorded HostCall's Name.
struct TraceCall {
    int Slot;
    uint32_t Addr, Count;
    int32_t Row, Column;
    const char* Text;
};

struct Session {
    int Tasks = 0;
    refhost::TargetModel Model;
    std::unique_ptr<refhost::ReferenceHost> Ref;
    std::vector<refhost::HostCall> Calls; // the calls of one steady refresh (N rows before)
    std::vector<TraceCall> Trace;         // the same, compact, for replays
    int32_t ReadyLists = 0;               // ready lists a refresh reads
};

// Makes the plug-in ready to refresh on this host: columns added, symbols loaded, one refresh
// done, so that every measured refresh starts with the table holding one row per task.
bool Attach(const HostApi* Api) {
    PLUGIN_SetAPI(Api);
    Reset();
    return LoadSymbols() == 0 && Refresh() == 0;
}

Session* Open(int Tasks) {
    static std::map<int, std::unique_ptr<Session>> Sessions;
    auto& Slot = Sessions[Tasks];
    if (Slot)
        return Slot.get();
    auto S = std::make_unique<Session>();
    S->Tasks = Tasks;
    S->Model = BuildTarget(Tasks);
    S->Ref = std::make_unique<refhost::ReferenceHost>(S->Model);
    if (!Attach(S->Ref->Api()) || GetNumThreads() != Tasks) {
        fprintf(stderr, "the benchmark target of %d tasks did not load (%d tasks)\n", Tasks, GetNumThreads());
        return nullptr;
    }
    S->ReadyLists = std::min(NumPriorities, MaxReadyLists);
    S->Ref->ClearCalls();
    Refresh();
    S->Calls = S->Ref->Calls();
    for (const refhost::HostCall& Call : S->Calls)
        S->Trace.push_back({Call.Slot, Call.Addr, Call.Count, Call.Row, Call.Column, Call.Name.c_str()});
    S->Ref->SetLogging(false);
    Slot = std::move(S);
    return Slot.get();
}

Session* OpenOrFail(benchmark::State& State) {
    Session* S = Open(int(State.range(0)));
    if (S == nullptr)
        Fail(State, "benchmark target did not load");
    return S;
}

// The recorded calls made again, straight into a host's slots: that host's own share of a refresh.
void Replay(const std::vector<TraceCall>& Trace, const HostApi& Api) {
    TableHandle Table = Api.GetTable(0);
    uint8_t Buffer[256];
    for (const TraceCall& Call : Trace) {
        switch (Call.Slot) {
        case refhost::SlotReadMemory:
            Api.ReadMemory(Call.Addr, std::min<uint32_t>(Call.Count, sizeof(Buffer)), Buffer);
            break;
        case refhost::SlotGetTable:
            Api.GetTable(0);
            break;
        case refhost::SlotGetRowCount:
            Api.GetRowCount(Table);
            break;
        case refhost::SlotRemoveAllRows:
            Api.RemoveAllRows(Table);
            break;
        case refhost::SlotRemoveRow:
            Api.RemoveRow(Table, Call.Row);
            break;
        case refhost::SlotAddRow:
            Api.AddRow(Table, Call.Text);
            break;
        case refhost::SlotSetCellText:
            Api.SetCellText(Table, Call.Row, Call.Column, Call.Text);
            break;
        default:
            break;
        }
    }
    benchmark::DoNotOptimize(Buffer);
}

// ---- Host calls against the minimum ----

enum CallKind {
    KindReads,
    KindGetTable,
    KindGetRowCount,
    KindRemoveAll,
    KindRemoveRow,
    KindAddRow,
    KindSetCell,
    KindOther,
    KindCount
};
const char* const KindNames[KindCount] = {"reads",      "get_table", "get_row_count", "remove_all_rows",
                                          "remove_row", "add_row",   "set_cell_text", "other"};

struct CallTally {
    size_t Count[KindCount] = {};
    size_t Table() const { return Total() - Count[KindReads]; }
    size_t Total() const {
        size_t Sum = 0;
        for (size_t C : Count)
            Sum += C;
        return Sum;
    }
};

CallKind KindOf(int Slot) {
    switch (Slot) {
    case refhost::SlotReadMemory:
        return KindReads;
    case refhost::SlotGetTable:
        return KindGetTable;
    case refhost::SlotGetRowCount:
        return KindGetRowCount;
    case refhost::SlotRemoveAllRows:
        return KindRemoveAll;
    case refhost::SlotRemoveRow:
        return KindRemoveRow;
    case refhost::SlotAddRow:
        return KindAddRow;
    case refhost::SlotSetCellText:
        return KindSetCell;
    default:
        return KindOther;
    }
}

CallTally Tally(const std::vector<refhost::HostCall>& Calls) {
    CallTally T;
    for (const refhost::HostCall& Call : Calls)
        T.Count[KindOf(Call.Slot)]++;
    return T;
}

// The calls of one refresh of N tasks that starts with N rows in the table:
//   reads: xSchedulerRunning, uxSchedulerSuspended, pxCurrentTCB; the two delayed-list pointers;
//          2 for each list (ready lists, two delayed lists, suspended list); 2 per list item and
//          14 per TCB;
//   table: GetTable in the refresh and in each of the two row syncs and cell fills; GetRowCount
//          in each row sync; emptying the table (RemoveAllRows, then RemoveRow of every old row
//          from the last); one AddRow and ten SetCellText a task.
CallTally MinimumCalls(size_t Tasks, int32_t ReadyLists) {
    CallTally M;
    size_t Lists = size_t(ReadyLists) + 3;
    M.Count[KindReads] = 3 + 2 + 2 * Lists + (2 + 14) * Tasks;
    M.Count[KindGetTable] = 5;
    M.Count[KindGetRowCount] = 2;
    M.Count[KindRemoveAll] = Tasks > 0 ? 1 : 0;
    M.Count[KindRemoveRow] = Tasks;
    M.Count[KindAddRow] = Tasks;
    M.Count[KindSetCell] = 10 * Tasks;
    return M;
}

void HostCalls(benchmark::State& State) {
    Session* S = OpenOrFail(State);
    if (S == nullptr)
        return;
    PLUGIN_SetAPI(S->Ref->Api());
    S->Ref->SetLogging(true);
    CallTally Made;
    for (auto _ : State) {
        S->Ref->ClearCalls();
        Refresh();
        Made = Tally(S->Ref->Calls());
    }
    bool RowsRight = S->Ref->Table().Rows.size() == size_t(S->Tasks) && GetNumThreads() == S->Tasks;
    S->Ref->SetLogging(false);
    CallTally Minimum = MinimumCalls(size_t(S->Tasks), S->ReadyLists);
    std::string Over;
    for (int K = 0; K < KindCount; K++) {
        if (Made.Count[K] > Minimum.Count[K])
            Over += std::string(Over.empty() ? "" : ", ") + KindNames[K] + " " +
                    std::to_string(Made.Count[K]) + " > " + std::to_string(Minimum.Count[K]);
    }
    State.counters["reads"] = double(Made.Count[KindReads]);
    State.counters["reads_min"] = double(Minimum.Count[KindReads]);
    State.counters["table_calls"] = double(Made.Table());
    State.counters["table_calls_min"] = double(Minimum.Table());
    State.counters["calls"] = double(Made.Total());
    State.counters["calls_min"] = double(Minimum.Total());
    State.counters["calls_over_min"] = double(Made.Total()) / double(Minimum.Total());
    State.counters["tasks"] = S->Tasks;
    if (!Over.empty())
        Fail(State, "more host calls than the minimum: " + Over);
    else if (!RowsRight)
        Fail(State, "the refresh did not show every task");
}

// ---- The plug-in's own time ----

// Times the refresh loop, then the host's share, and reports both and their difference.
double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

// Times the refresh loop; then, in rounds of one refresh and one replay of its host calls each
// (so that both meet the same machine load), splits a refresh into the host's share and the
// plug-in's own. With Counts given, the heap allocations of the refresh loop are counted into it.
void TimeRefresh(benchmark::State& State, const Session& S, const HostApi& HostSlots,
                 AllocCounts* Counts = nullptr) {
    if (Counts != nullptr)
        StartAllocCount(sizeof(TaskRecord));
    for (auto _ : State)
        benchmark::DoNotOptimize(Refresh());
    if (Counts != nullptr)
        *Counts = StopAllocCount();

    size_t Rounds = size_t(std::clamp<int64_t>(State.iterations(), 5, 500));
    std::vector<double> RefreshNs, HostNs, PluginNs;
    for (size_t Round = 0; Round < Rounds; Round++) {
        double Start = NowNs();
        benchmark::DoNotOptimize(Refresh());
        double Middle = NowNs();
        Replay(S.Trace, HostSlots);
        double End = NowNs();
        RefreshNs.push_back(Middle - Start);
        HostNs.push_back(End - Middle);
        PluginNs.push_back(std::max(RefreshNs.back() - HostNs.back(), 0.0));
    }
    double Plugin = Median(PluginNs);
    State.counters["tasks"] = S.Tasks;
    State.counters["refresh_ns"] = Median(RefreshNs);
    State.counters["host_ns"] = Median(HostNs);
    State.counters["plugin_ns"] = Plugin;
    State.counters["plugin_ns_per_task"] = Plugin / S.Tasks;
    State.counters["refresh_ns_per_task"] = Median(RefreshNs) / S.Tasks;
}

void Refresh_RefHost(benchmark::State& State) {
    Session* S = OpenOrFail(State);
    if (S == nullptr)
        return;
    const HostApi* Api = S->Ref->Api();
    if (!Attach(Api)) {
        Fail(State, "refresh failed");
        return;
    }
    TimeRefresh(State, *S, *Api);
    if (GetNumThreads() != S->Tasks || S->Ref->Table().Rows.size() != size_t(S->Tasks))
        Fail(State, "the refresh did not show every task");
}

bool BareTableRight(int Tasks) {
    if (bare::Rows != Tasks)
        return false;
    char Last[16];
    snprintf(Last, sizeof(Last), "r%d", Tasks - 1);
    return strcmp(bare::RowNames[Tasks - 1], Last) == 0 && strcmp(bare::Cells[0][0], "Worker0") == 0;
}

void Refresh_Memory(benchmark::State& State) {
    Session* S = OpenOrFail(State);
    if (S == nullptr)
        return;
    bare::Serve(S->Model, *S->Ref);
    if (!Attach(&bare::Api)) {
        Fail(State, "refresh failed");
        return;
    }
    AllocCounts Counts{};
    TimeRefresh(State, *S, bare::Api, &Counts);
    if (!BareTableRight(S->Tasks)) {
        Fail(State, "the refresh did not show every task");
        return;
    }
    if (!AllocHookActive())
        return;
    // The bare host allocates nothing, so every count is the plug-in's own.
    double Refreshes = double(State.iterations());
    size_t Expected = size_t(State.iterations()) * size_t(S->Tasks);
    State.counters["allocs_per_refresh"] = double(Counts.Allocations) / Refreshes;
    State.counters["record_allocs_per_refresh"] = double(Counts.SizedAllocations) / Refreshes;
    State.counters["frees_per_refresh"] = double(Counts.Frees) / Refreshes;
    if (Counts.Allocations != Expected || Counts.SizedAllocations != Expected || Counts.Frees != Expected ||
        Counts.Reallocations != 0)
        Fail(State, "allocations of " + std::to_string(State.iterations()) + " refreshes: " +
                        std::to_string(Counts.Allocations) + " (" + std::to_string(Counts.SizedAllocations) +
                        " of a task record's size), releases " + std::to_string(Counts.Frees) +
                        ", reallocations " + std::to_string(Counts.Reallocations) + "; expected " +
                        std::to_string(Expected) + " task records and as many releases");
}

// ---- Behind a slow probe link ----

constexpr double LinkNsPerRead = 50000.0;

void Refresh_Link50us(benchmark::State& State) {
    Session* S = OpenOrFail(State);
    if (S == nullptr)
        return;
    bare::Serve(S->Model, *S->Ref);
    if (!Attach(&bare::Api)) {
        Fail(State, "refresh failed");
        return;
    }
    double OwnNs = 0;
    size_t Reads = 0;
    for (auto _ : State) {
        size_t ReadsBefore = bare::Calls[refhost::SlotReadMemory];
        double Start = NowNs();
        benchmark::DoNotOptimize(Refresh());
        double Own = NowNs() - Start;
        Reads = bare::Calls[refhost::SlotReadMemory] - ReadsBefore;
        OwnNs += Own;
        State.SetIterationTime((Own + double(Reads) * LinkNsPerRead) * 1e-9);
    }
    double Refreshes = double(std::max<benchmark::IterationCount>(State.iterations(), 1));
    double LinkNs = double(Reads) * LinkNsPerRead;
    State.counters["tasks"] = S->Tasks;
    State.counters["reads"] = double(Reads);
    State.counters["link_ms"] = LinkNs * 1e-6;
    State.counters["own_us"] = OwnNs / Refreshes * 1e-3;
    State.counters["plugin_share"] = (OwnNs / Refreshes) / (OwnNs / Refreshes + LinkNs);
    if (!BareTableRight(S->Tasks))
        Fail(State, "the refresh did not show every task");
}

void TaskCounts(benchmark::internal::Benchmark* B) {
    B->Arg(10)->Arg(100)->Arg(299);
}

} // namespace

BENCHMARK(HostCalls)->Apply(TaskCounts)->Iterations(2);
BENCHMARK(Refresh_RefHost)->Apply(TaskCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(Refresh_Memory)->Apply(TaskCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(Refresh_Link50us)->Apply(TaskCounts)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (AnyCheckFailed)
        fprintf(stderr, "refresh benchmark: a check failed\n");
    return AnyCheckFailed ? 1 : 0;
}
