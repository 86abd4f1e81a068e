// Overlapping refreshes on several host threads, with readers of the snapshot on others. The
// reference host's read hook holds the first refresh inside one ReadMemory until the test lets
// it go, so every interleaving below is forced, not hoped for. Time is driven through the
// refresh clock seam. CI runs these under ThreadSanitizer (ctest -L concurrency).
#include "Tests/TaskTable/TableTestSupport.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "HostLink/HostLink.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tabletest;
using refhost::ReferenceHost;

namespace {

constexpr int TaskCount = 20;

// Spins until Done() holds; gives up (and fails the test) after a generous real-time bound so a
// fault can never hang the run.
bool WaitUntil(const std::function<bool()>& Done) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Holds the thread that opted in at its BlockAt-th read until Release().
class ReadGate {
  public:
    explicit ReadGate(size_t BlockAt) : BlockAt(BlockAt) {}

    // Runs on the reading thread, before the host serves the read.
    void OnRead() {
        if (!GatedThread)
            return;
        size_t Read = ++GatedReads;
        if (Release_.load())
            ++ReadsAfterRelease;
        if (Read != BlockAt)
            return;
        std::unique_lock<std::mutex> Lock(Mutex);
        Blocked = true;
        Changed.notify_all();
        Changed.wait(Lock, [&] { return Release_.load(); });
    }
    bool IsBlocked() {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Blocked;
    }
    void Release() {
        std::lock_guard<std::mutex> Lock(Mutex);
        Release_ = true;
        Changed.notify_all();
    }
    size_t ReadsMadeAfterRelease() const { return ReadsAfterRelease.load(); }

    static thread_local bool GatedThread;

  private:
    const size_t BlockAt;
    std::atomic<size_t> GatedReads{0}, ReadsAfterRelease{0};
    std::atomic<bool> Release_{false};
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Blocked = false;
};
thread_local bool ReadGate::GatedThread = false;

// Threads that ask for the thread count, every task's info and registers until told to stop,
// and note any answer that no consistent snapshot could give.
class SnapshotReaders {
  public:
    SnapshotReaders(int Threads, const std::vector<std::string>& Names) : Names(Names) {
        for (int I = 0; I < Threads; I++)
            Workers.emplace_back([this] { Run(); });
    }
    ~SnapshotReaders() { Stop(); }
    void Stop() {
        Stopping = true;
        for (std::thread& Worker : Workers)
            if (Worker.joinable())
                Worker.join();
    }
    // Waits until every reader has gone round at least once more.
    bool WaitForRounds() {
        const long Target = Rounds.load() + static_cast<long>(Workers.size());
        return WaitUntil([&] { return Rounds.load() >= Target; });
    }
    int BadAnswers() const { return Bad.load(); }
    bool SawEmpty() const { return Empty.load(); }

  private:
    void Run() {
        for (long Round = 0; !Stopping.load() && Round < 10000000; Round++) {
            int32_t Count = PluginTable.GetNumThreads();
            if (Count == 0)
                Empty = true;
            else if (Count != TaskCount)
                Bad++;
            for (int32_t Index = 0; Index < Count + 1; Index++) {
                ThreadInfo Info;
                std::memset(&Info, 0, sizeof Info);
                if (PluginTable.GetThreadInfo(Index, &Info) != 0)
                    continue;
                if (Index >= TaskCount || !IsKnownName(Info.Name))
                    Bad++;
                uint32_t Values[4] = {};
                uint8_t Validity[4] = {};
                int Result =
                    PluginTable.GetThreadRegs(Info.Id, "Cortex-M4", Values, Validity, "R0,R1,SP,PC", 4);
                if (Result != 0 && Result != -1)
                    Bad++;
            }
            Rounds++;
        }
    }
    bool IsKnownName(const char* Name) const {
        for (const std::string& Known : Names)
            if (Known == Name)
                return true;
        return false;
    }

    const std::vector<std::string> Names;
    std::vector<std::thread> Workers;
    std::atomic<bool> Stopping{false};
    std::atomic<long> Rounds{0};
    std::atomic<int> Bad{0};
    std::atomic<bool> Empty{false};
};

std::atomic<int64_t> FrozenNow{0};
int64_t FrozenClock() {
    return FrozenNow.load();
}

// The frozen clock, counting the waiters that poll: a waiter reads the clock once before it asks
// the running refresh to stop and again at each poll after, so its second read means it asked.
std::atomic<int> PollingWaiters{0};
int64_t PollCountingClock() {
    thread_local int Reads = 0;
    if (++Reads == 2)
        ++PollingWaiters;
    return FrozenNow.load();
}

class ConcurrencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PLUGIN_SetAPI(Host.Api());
        ASSERT_EQ(Reset(), 0);
        ASSERT_EQ(LoadSymbols(), 0);
        ASSERT_EQ(Update(0), 0);
        ASSERT_EQ(GetNumThreads(), TaskCount);
        Expected = Host.Table();
        ASSERT_EQ(Expected.Rows.size(), static_cast<size_t>(TaskCount));
        FrozenNow = 1000;
        SetRefreshClock(FrozenClock);
        Host.SetReadHook([this](uint32_t, uint32_t) { Gate.OnRead(); });
        Host.ClearCalls();
    }
    void TearDown() override {
        Host.SetReadHook(nullptr);
        SetRefreshClock(nullptr);
        EXPECT_EQ(RefreshBusy.load(), 0u);
        EXPECT_EQ(AbortRequested.load(), 0u);
        Reset(); // releases every record: a leak shows in the address sanitizer build
    }

    // A refresh on its own thread whose reads go through the gate.
    std::thread StartGatedRefresh(std::atomic<int>* Result) {
        return std::thread([Result] {
            ReadGate::GatedThread = true;
            *Result = Refresh();
        });
    }
    std::thread StartRefresh(std::atomic<int>* Result, std::atomic<bool>* Done = nullptr) {
        return std::thread([Result, Done] {
            *Result = Refresh();
            if (Done != nullptr)
                *Done = true;
        });
    }

    void ExpectFullTable() {
        const refhost::TaskTableModel Table = Host.Table();
        ASSERT_EQ(Table.Rows.size(), Expected.Rows.size());
        for (size_t Row = 0; Row < Table.Rows.size(); Row++) {
            EXPECT_EQ(Table.Rows[Row].Name, Expected.Rows[Row].Name);
            EXPECT_EQ(Table.Rows[Row].Cells, Expected.Rows[Row].Cells);
        }
        EXPECT_EQ(GetNumThreads(), TaskCount);
    }

    std::vector<std::string> Names;
    ReferenceHost Host{BuildSpreadKernel(TaskCount, &Names)};
    refhost::TaskTableModel Expected;
    // Holds the first refresh at its 10th read: inside the first task's TCB.
    ReadGate Gate{10};
};

// A second refresh while the first is reading: the first stops at its next list item and leaves
// the table empty; the second then refreshes fully.
TEST_F(ConcurrencyTest, SecondRefreshStopsTheFirst) {
    SnapshotReaders Readers(2, Names);
    std::atomic<int> First{1}, Second{1};
    std::thread FirstThread = StartGatedRefresh(&First);
    ASSERT_TRUE(WaitUntil([&] { return Gate.IsBlocked(); }));
    ASSERT_TRUE(Readers.WaitForRounds()); // readers run while the snapshot is being replaced

    std::thread SecondThread = StartRefresh(&Second);
    ASSERT_TRUE(WaitUntil([] { return AbortRequested.load() == 1; }));
    EXPECT_EQ(RefreshBusy.load(), 1u);
    Gate.Release();
    FirstThread.join();
    SecondThread.join();
    ASSERT_TRUE(Readers.WaitForRounds());
    Readers.Stop();

    EXPECT_EQ(First.load(), 0);
    EXPECT_EQ(Second.load(), 0);
    // The first finished the TCB it was reading and one more list's header, not the snapshot.
    EXPECT_LT(Gate.ReadsMadeAfterRelease(), 16u);
    // Rows: the first took them down and added none; the second built them all.
    EXPECT_EQ(Host.CountCalls(refhost::SlotRemoveAllRows), 1u);
    EXPECT_EQ(Host.CountCalls(refhost::SlotRemoveRow), static_cast<size_t>(TaskCount));
    EXPECT_EQ(Host.CountCalls(refhost::SlotAddRow), static_cast<size_t>(TaskCount));
    EXPECT_EQ(Host.CountCalls(refhost::SlotSetCellText), 10u * TaskCount);
    ExpectFullTable();
    EXPECT_EQ(Readers.BadAnswers(), 0);
    EXPECT_TRUE(Readers.SawEmpty());
}

// A waiter whose first refresh stays inside one slow read gives up once 6000 ms have passed; the
// first then goes on undisturbed and fills the table.
TEST_F(ConcurrencyTest, WaiterGivesUpAfterTheTimeLimit) {
    SnapshotReaders Readers(2, Names);
    std::atomic<int> First{1}, Second{1};
    std::atomic<bool> SecondDone{false};
    std::thread FirstThread = StartGatedRefresh(&First);
    ASSERT_TRUE(WaitUntil([&] { return Gate.IsBlocked(); }));
    std::thread SecondThread = StartRefresh(&Second, &SecondDone);
    ASSERT_TRUE(WaitUntil([] { return AbortRequested.load() == 1; }));

    FrozenNow += 5999; // (5999) / 1000 = 5: not yet past the limit
    ASSERT_TRUE(Readers.WaitForRounds());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(SecondDone.load());
    EXPECT_EQ(AbortRequested.load(), 1u);

    FrozenNow += 1;
    SecondThread.join();
    EXPECT_EQ(Second.load(), -1);
    EXPECT_EQ(AbortRequested.load(), 0u);
    EXPECT_EQ(RefreshBusy.load(), 1u);

    Gate.Release();
    FirstThread.join();
    Readers.Stop();
    EXPECT_EQ(First.load(), 0);
    EXPECT_GT(Gate.ReadsMadeAfterRelease(), 16u * (TaskCount - 1)); // read on to the end
    EXPECT_EQ(Host.CountCalls(refhost::SlotAddRow), static_cast<size_t>(TaskCount));
    ExpectFullTable();
    EXPECT_EQ(Readers.BadAnswers(), 0);
}

// Several waiters at once: each refresh either runs alone or gives up; whichever runs last
// leaves the full table, and the flags end clear.
TEST_F(ConcurrencyTest, ManyWaiters) {
    PollingWaiters = 0;
    SetRefreshClock(PollCountingClock);
    SnapshotReaders Readers(3, Names);
    std::atomic<int> First{1};
    std::thread FirstThread = StartGatedRefresh(&First);
    ASSERT_TRUE(WaitUntil([&] { return Gate.IsBlocked(); }));

    constexpr int Waiters = 4;
    std::atomic<int> Results[Waiters];
    std::vector<std::thread> Threads;
    Threads.push_back(StartRefresh(&Results[0]));
    ASSERT_TRUE(WaitUntil([] { return AbortRequested.load() == 1; }));
    for (int I = 1; I < Waiters; I++)
        Threads.push_back(std::thread([&Results, I] {
            Results[I] = 1;
            EXPECT_EQ(Update(0), 0);
            Results[I] = 0;
        }));
    // Each waiter clears the stop request as it enters and sets it again before it polls: the
    // first refresh goes on only once every waiter polls, so that none is still between the two.
    EXPECT_TRUE(WaitUntil([] { return PollingWaiters.load() == Waiters; })); // the threads still end
    Gate.Release();
    FirstThread.join();
    for (std::thread& Thread : Threads)
        Thread.join();
    Readers.Stop();

    EXPECT_EQ(First.load(), 0);
    EXPECT_TRUE(Results[0].load() == 0 || Results[0].load() == -1);
    EXPECT_LT(Gate.ReadsMadeAfterRelease(), 16u);
    ExpectFullTable();
    EXPECT_EQ(Readers.BadAnswers(), 0);
}

// Refreshes back to back on several threads with no gate: no two ever work at once (the
// sanitizer sees every snapshot write), and the last one to start, which no waiter stops, leaves
// the full table. The frozen clock keeps every waiter waiting until the running refresh ends.
TEST_F(ConcurrencyTest, RefreshStorm) {
    Host.SetReadHook(nullptr);
    SnapshotReaders Readers(2, Names);
    std::vector<std::thread> Threads;
    for (int I = 0; I < 4; I++)
        Threads.emplace_back([] {
            for (int Round = 0; Round < 5; Round++)
                EXPECT_EQ(Update(0), 0);
        });
    for (std::thread& Thread : Threads)
        Thread.join();
    Readers.Stop();
    ExpectFullTable();
    EXPECT_EQ(Readers.BadAnswers(), 0);
}

// A tool's walk while a refresh is held inside a read and a second refresh has asked it to stop:
// the walk neither waits for the snapshot nor heeds the stop request, sees every task in the
// table's order, and both refreshes end as they do without it.
TEST_F(ConcurrencyTest, ToolWalkBesideAStoppedRefresh) {
    const HostApi ToolApi = Host.MakeApiCopy();
    std::atomic<int> First{1}, Second{1};
    std::thread FirstThread = StartGatedRefresh(&First);
    ASSERT_TRUE(WaitUntil([&] { return Gate.IsBlocked(); }));
    std::thread SecondThread = StartRefresh(&Second);
    ASSERT_TRUE(WaitUntil([] { return AbortRequested.load() == 1; }));
    std::vector<std::string> Walked;
    int Walk = WalkKernel(
        &ToolApi, 0,
        [](const TaskVisit* Visit, void* Context) {
            static_cast<std::vector<std::string>*>(Context)->push_back(Visit->Record->Name);
        },
        &Walked);
    Gate.Release();
    FirstThread.join();
    SecondThread.join();

    EXPECT_EQ(Walk, 0);
    std::vector<std::string> TableNames;
    for (const refhost::TableRow& Row : Expected.Rows)
        TableNames.push_back(Row.Cells.at(0));
    EXPECT_EQ(Walked, TableNames);
    EXPECT_EQ(First.load(), 0);
    EXPECT_EQ(Second.load(), 0);
    ExpectFullTable();
}

} // namespace
