// taskview's own columns: the stack scan and its bounds, what blocked tasks wait for, the CPU
// shares, against the fixtures' truth and against built kernels with the objects the fixtures
// lack (an overflowed stack, a queue named in the registry, an event group), and --check.
#include "Insight.h"
#include "Host/Harness/Harness.h"
#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"
#include "Host/Text/Text.h"
#include "ManyTasksSupport.h"
#include "Options.h"
#include "Render.h"
#include "Session.h"
#include "TaskMatch.h"
#include "TaskviewRun.h"
#include "Tests/FixtureScan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using taskview::InsightView;
using taskview::SessionView;
using taskview::TaskFacts;
using taskview::TaskInsight;
using taskview::WaitKind;
using tvtest::ReadAll;
using tvtest::RunResult;
using tvtest::Taskview;

// ---- The stack scan over a memory image with a read log ----

struct FakeMemory {
    // The target address of Bytes[0].
    uint32_t Base = 0;
    std::vector<uint8_t> Bytes;
    // Counts calls, the refused ones too. Mutable, as is LargestRead, because the const Reader()
    // hands out a function that updates them.
    mutable size_t Reads = 0;
    mutable uint32_t LargestRead = 0;

    // The returned function holds a pointer to this object, so the FakeMemory must stay alive and
    // in place while it is used. A read is answered in full or with 0, never with a short count.
    taskview::ReadMemoryFn Reader() const {
        return [this](uint32_t Addr, uint32_t Count, uint8_t* Out) -> uint32_t {
            ++Reads;
            LargestRead = std::max(LargestRead, Count);
            // Summed in 64 bits: in 32 bits, a read of 0x100 at 0xFFFFFFF0 would end at 0xF0, pass
            // for inside the image and copy from far beyond Bytes.
            if (Addr < Base || uint64_t(Addr) + Count > uint64_t(Base) + Bytes.size())
                return 0;
            std::copy_n(Bytes.begin() + (Addr - Base), Count, Out);
            return Count;
        };
    }
};

// A stack of Size bytes at 0x20001000 inside 4 KiB of fill on either side; the task used the
// top Used bytes.
FakeMemory StackMemory(uint32_t Size, uint32_t Used) {
    // 0xA5 is the byte FreeRTOS fills new stacks with. The margins hold it too, so a scan that
    // strays past either bound gets too high a count instead of stopping there by luck.
    FakeMemory M;
    M.Base = 0x20000000;
    M.Bytes.assign(0x1000 + Size + 0x1000, 0xA5);
    // The lowest used byte is 0, which differs from the fill, so the fill ends exactly Size - Used
    // bytes into the stack: 512 - 100 = 412. A later value of 0xA5 (I = 165) does no harm, as the
    // scan from the start has already stopped.
    for (uint32_t I = 0; I < Used; ++I)
        M.Bytes[0x1000 + Size - Used + I] = uint8_t(I);
    return M;
}

TEST(InsightStack, ScanCountsTheFillAndFlagsOverflows) {
    const uint32_t Start = 0x20001000, Size = 512;
    const uint32_t End = Start + Size - 4; // pxEndOfStack: the last word
    // Unused is the fill counted upwards from Start. Without an end the scan goes at most 256
    // bytes past the saved top: 300 + 256 = 556, and since the fill goes on from there the count
    // is only a lower bound. In the next row Top is Start + 508 - 96 = Start + 412, just where the
    // used bytes begin, so the count is exact.
    struct Case {
        const char* Label;
        uint32_t Used, Top;
        std::optional<uint32_t> EndOfStack;
        bool Readable;
        uint32_t Unused;
        // The two are independent of the count: a saved stack pointer outside the stack is an
        // overflow even though 412 bytes of fill remain.
        bool AtLeast, Overflow;
    } Cases[] = {
        {"used top", 100, End - 96, End, true, 412, false, false},
        {"never used", 0, End, End, true, 512, false, false},
        {"no end: bounded above the saved top", 0, Start + 300, std::nullopt, true, 556, true, false},
        {"no end: the saved context ends the fill", 100, End - 96, std::nullopt, true, 412, false, false},
        {"all used", Size, End - 400, End, true, 0, false, true},
        {"saved SP below the stack", 100, Start - 8, End, true, 412, false, true},
        {"saved SP above the stack", 100, End + 8, End, true, 412, false, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        FakeMemory M = StackMemory(Size, C.Used);
        TaskFacts F;
        F.StackStart = Start;
        F.TopOfStack = C.Top;
        F.EndOfStack = C.EndOfStack;
        taskview::StackUse U = taskview::ScanStack(M.Reader(), F);
        EXPECT_EQ(U.Readable, C.Readable);
        EXPECT_EQ(U.UnusedBytes, C.Unused);
        EXPECT_EQ(U.AtLeast, C.AtLeast);
        EXPECT_EQ(U.Overflow, C.Overflow) << U.OverflowReason;
        // The log notes the size before the range check, so a refused read counts against the
        // block limit as well.
        EXPECT_LE(M.LargestRead, taskview::StackScanBlock);
    }
}

TEST(InsightStack, CorruptBoundsNeverReadWithoutLimit) {
    // Each row breaks the bounds in its own way: a span of gigabytes, a top that gives no useful
    // limit, an end whose following address wraps to 0, and an end that lies before the start.
    struct Case {
        const char* Label;
        uint32_t Start, Top;
        std::optional<uint32_t> End;
    } Cases[] = {
        {"a stack of 4 GiB", 0x20000000, 0x20000100, 0xFFFFFFFC},
        {"no end, top far above", 0x20000000, 0xFFFFFF00, std::nullopt},
        {"start at the top of the address space", 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC},
        {"end below start", 0x20001000, 0x20001100, 0x20000000},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        // 1 MiB of fill: only the scan's own bound stops it.
        FakeMemory M;
        M.Base = 0x20000000;
        M.Bytes.assign(1 << 20, 0xA5);
        TaskFacts F;
        F.StackStart = C.Start;
        F.TopOfStack = C.Top;
        F.EndOfStack = C.End;
        taskview::StackUse U = taskview::ScanStack(M.Reader(), F);
        EXPECT_LE(U.UnusedBytes, taskview::MaxStackScanBytes);
        // One read for each whole block within the scan limit, with 64 more allowed for others.
        // Refused reads count, so retrying without end fails here.
        EXPECT_LE(M.Reads, taskview::MaxStackScanBytes / taskview::StackScanBlock + 64);
        EXPECT_LE(M.LargestRead, taskview::StackScanBlock);
        // Unreadable and overflowed are both accepted answers for such bounds. If the scan does
        // give a count, it must be marked as a lower bound, because this memory holds no used byte
        // that could have ended the fill.
        if (U.Readable && !U.Overflow) {
            EXPECT_TRUE(U.AtLeast);
        }
    }
}

TEST(InsightStack, UnreadableAndPartlyReadableStacks) {
    // Memory ends 100 bytes into the stack: the scan keeps what it could read, as a lower bound.
    FakeMemory M;
    M.Base = 0x20000000;
    // The stack spans 0x200 bytes, of which 100 can be read. The fake refuses a read that crosses
    // its end, so the scan gets to 100 only through reads that stop at or before that point.
    M.Bytes.assign(100, 0xA5);
    TaskFacts F;
    F.StackStart = 0x20000000;
    F.TopOfStack = 0x20000180;
    F.EndOfStack = 0x200001FC;
    taskview::StackUse U = taskview::ScanStack(M.Reader(), F);
    EXPECT_TRUE(U.Readable);
    EXPECT_EQ(U.UnusedBytes, 100u);
    EXPECT_TRUE(U.AtLeast);
    EXPECT_FALSE(U.Overflow);

    // The same layout moved to where the fake has no memory at all, so not even the first byte can
    // be read.
    F.StackStart = 0x30000000;
    F.TopOfStack = 0x30000180;
    F.EndOfStack = 0x300001FC;
    U = taskview::ScanStack(M.Reader(), F);
    EXPECT_FALSE(U.Readable);
    EXPECT_FALSE(U.Overflow) << "an unreadable stack is not taken for an overflowed one";
}

// ---- CPU shares ----

InsightView WithCounters(std::vector<std::pair<uint32_t, uint32_t>> TcbCounters) {
    // A view as it stands before ComputeCpuShares: counters but no total and no shares. Tcb is the
    // only identity the tasks get, and a test that compares two looks repeats the value for the
    // same task.
    InsightView V;
    V.Available = true;
    for (auto [Tcb, Counter] : TcbCounters) {
        TaskInsight T;
        T.Known = true;
        T.Facts.Tcb = Tcb;
        T.Cpu.Counter = Counter;
        V.Tasks.push_back(T);
    }
    return V;
}

TEST(InsightCpu, SharesOfTheTotalAndOfTheInterval) {
    InsightView Before = WithCounters({{1, 100}, {2, 300}});
    // Without a kernel total the sum of the counters is taken, 100 + 300 = 400. Shares are in
    // hundredths of a percent, so 100 of 400 gives 2500.
    taskview::ComputeCpuShares(&Before, std::nullopt);
    EXPECT_EQ(Before.TotalRunTime, 400u);
    EXPECT_EQ(Before.TotalSource, "tasks");
    EXPECT_EQ(Before.Tasks[0].Cpu.ShareTotal, 2500u);
    EXPECT_EQ(Before.Tasks[1].Cpu.ShareTotal, 7500u);

    // A kernel total below the tasks' sum cannot be the total.
    InsightView Low = WithCounters({{1, 100}, {2, 300}});
    taskview::ComputeCpuShares(&Low, 50);
    EXPECT_EQ(Low.TotalRunTime, 400u);

    // Task 1 ran 300 of the 400 ticks since; task 3 is new and has no interval share.
    InsightView Now = WithCounters({{1, 400}, {2, 400}, {3, 5}});
    taskview::ComputeCpuShares(&Now, std::nullopt);
    // The interval is the sum of the differences of the tasks seen in both looks: (400 - 100) +
    // (400 - 300) = 400. The totals, 805 and 400, would give 405, because they include the 5 ticks
    // of the new task.
    taskview::AddIntervalShares(&Now, Before);
    EXPECT_EQ(Now.IntervalRunTime, 400u);
    EXPECT_EQ(Now.Tasks[0].Cpu.ShareInterval, 7500u);
    EXPECT_EQ(Now.Tasks[1].Cpu.ShareInterval, 2500u);
    EXPECT_FALSE(Now.Tasks[2].Cpu.ShareInterval.has_value());

    // The kernel's total wraps at 32 bits, and so do the task counters.
    InsightView Old = WithCounters({{1, 0xFFFFFF00}});
    taskview::ComputeCpuShares(&Old, 0xFFFFFF00);
    // Modulo 2^32 the total grew by 0x200 - 0xFFFFFF00 = 0x300 and the task by 0x100 - 0xFFFFFF00
    // = 0x200. 512 of 768 is 66.67 %, so the share is rounded to the nearest hundredth, 6667, not
    // cut off to 6666.
    InsightView Wrapped = WithCounters({{1, 0x100}});
    taskview::ComputeCpuShares(&Wrapped, 0x200);
    taskview::AddIntervalShares(&Wrapped, Old);
    EXPECT_EQ(Wrapped.IntervalRunTime, 0x300u);
    EXPECT_EQ(Wrapped.Tasks[0].Cpu.ShareInterval, 6667u);

    // --watch: each look after the first gets the shares since the one before, in its own column.
    taskview::Options O;
    // CompleteInsight keeps the last look here. It is empty for the first call, which therefore
    // yields no interval, and must be passed on unchanged to the next one.
    std::optional<InsightView> Previous;
    SessionView First, Second;
    First.Insight = Before;
    Second.Insight = WithCounters({{1, 400}, {2, 400}});
    // The totals have to be there before CompleteInsight adds the interval; First got its own when
    // Before was computed.
    taskview::ComputeCpuShares(&Second.Insight, std::nullopt);
    EXPECT_TRUE(taskview::CompleteInsight(&First, O, &Previous));
    EXPECT_TRUE(taskview::CompleteInsight(&Second, O, &Previous));
    EXPECT_FALSE(First.Insight.IntervalRunTime.has_value());
    EXPECT_EQ(Second.Insight.Tasks[0].Cpu.ShareInterval, 7500u);
    std::vector<std::string> Lines = taskview::InsightColumnLines(Second.Insight, 2, false);
    // Two tasks give four lines, with the heading at 0 and the first task at 2. That task has 400
    // of 800 ticks in all, 50.0 %, and 300 of the last 400, 75.0 %.
    ASSERT_EQ(Lines.size(), 4u);
    EXPECT_EQ(Lines[0], "| Kernel State  Ticks Left  Stack Unused  Stack    CPU  CPU Last  Waits For");
    EXPECT_EQ(Lines[2], "| ?                                    ?  ?      50.0%     75.0%")
        << "a stack not scanned is unknown";

    // A kernel without run-time counters has no shares at all.
    InsightView None = WithCounters({{1, 0}});
    // WithCounters always sets a counter, so it is taken away afterwards. A kernel total of 1000
    // alone must not bring up a total when no task has a counter.
    None.Tasks[0].Cpu.Counter.reset();
    taskview::ComputeCpuShares(&None, 1000);
    EXPECT_FALSE(None.TotalRunTime.has_value());
}

// ---- Whole sessions with the loaded plug-in ----

SessionView RunWithPlugin(refhost::TargetModel Target) {
    // Reports trouble with EXPECT and returns an empty view, because gtest's ASSERT macros can
    // only be used in functions that return void. Callers therefore check the view before they
    // rely on it.
    std::string Error;
    // Loaded on the first call and shared by all later sessions in this process. A failed load is
    // not tried again: the pointer stays null, and later calls fail with an empty Error, since
    // only the first one ran the loader.
    static std::unique_ptr<refhost::LoadedPlugin> Plugin =
        refhost::LoadedPlugin::Load(refhost::DefaultPluginPath(), &Error);
    EXPECT_NE(Plugin, nullptr) << Error;
    if (!Plugin)
        return {};
    std::optional<SessionView> View =
        taskview::RunSession(Plugin->Exports(), "plugin", std::move(Target), &Error);
    EXPECT_TRUE(View.has_value()) << Error;
    return View ? std::move(*View) : SessionView{};
}

const TaskInsight* ByName(const SessionView& View, const std::string& Name) {
    for (size_t I = 0; I < View.Threads.size(); ++I)
        if (View.Threads[I].Name == Name && I < View.Insight.Tasks.size())
            return &View.Insight.Tasks[I];
    return nullptr;
}

// The kernel waits for a notification on any entry of the array (or on the one state).
bool AnyWaitingNotification(const json& V) {
    // 1 is the kernel's taskWAITING_NOTIFICATION. A kernel with a single state per task has a
    // plain number here instead of an array.
    if (!V.is_array())
        return V.get<uint32_t>() == 1;
    return std::any_of(V.begin(), V.end(), [](const json& E) { return E.get<uint32_t>() == 1; });
}

TEST(InsightFixtures, AgreeWithTheKernelsOwnAccount) {
    // Each saved target with a truth.json goes through a whole session, and every task the plug-in
    // shows is compared with the kernel's own record of it.
    std::vector<fs::path> Dirs = fixtures::ScanFixtures({"truth.json"});
    ASSERT_FALSE(Dirs.empty());
    for (const fs::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        std::string Error;
        std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Target) << Error;
        SessionView View = RunWithPlugin(std::move(*Target));
        ASSERT_TRUE(View.Insight.Available);
        json Truth = json::parse(ReadAll(Dir / "truth.json"));
        // 64 bits wide, as the sum of several 32-bit counters may not fit in 32.
        uint64_t CounterSum = 0;
        // Tasks missing from the view are skipped, so without this count a view with no matching
        // names at all would pass.
        size_t Checked = 0;
        for (const json& T : Truth["tasks"]) {
            const TaskInsight* I = ByName(View, T["name"]);
            if (I == nullptr) // the plug-in does not show tasks awaiting their clean-up
                continue;
            SCOPED_TRACE(T["name"].get<std::string>());
            ++Checked;
            ASSERT_TRUE(I->Known);
            EXPECT_EQ(I->Facts.Tcb, T["tcb"].get<uint32_t>());
            // "Blocked (forever)" and "Blocked (notification)" are the kernel's Blocked.
            EXPECT_EQ(I->KernelState.substr(0, I->KernelState.find(' ')), T["state"].get<std::string>());
            // For the running task the truth is the kernel's own count over the dump as well.
            EXPECT_TRUE(I->Stack.Readable);
            EXPECT_FALSE(I->Stack.AtLeast);
            // The kernel reports words of 4 bytes, rounded down, and the division does the same:
            // 415 bytes of fill are 103 words.
            EXPECT_EQ(I->Stack.UnusedBytes / 4, T["high_water_words"].get<uint32_t>());
            EXPECT_FALSE(I->Stack.Overflow) << I->Stack.OverflowReason;

            const uint32_t Container = T["event_container"];
            const bool Blocked = T["state"] == "Blocked";
            // The order matters: a task on an event list is judged by that list. A notification is
            // expected only of a task that is on none and that the truth calls Blocked, and all
            // others must wait for nothing.
            if (Container != 0) {
                EXPECT_EQ(I->Waits.List, Container);
            } else if (Blocked && AnyWaitingNotification(T["notify_state"])) {
                EXPECT_EQ(I->Waits.Kind, WaitKind::Notification);
            } else {
                EXPECT_EQ(I->Waits.Kind, WaitKind::None);
            }
            // Null in the truth means that the kernel keeps no counter. The view must then have
            // none either, rather than a 0 that would look like a task that never ran.
            if (T["run_time_counter"].is_null()) {
                EXPECT_FALSE(I->Cpu.Counter.has_value());
            } else {
                EXPECT_EQ(I->Cpu.Counter, T["run_time_counter"].get<uint32_t>());
                CounterSum += T["run_time_counter"].get<uint32_t>();
            }
        }
        EXPECT_GE(Checked, 10u);
        // The kernel's lists beyond the table's, as the truth has them.
        std::vector<std::string> Pending, Deleted, WantPending, WantDeleted;
        for (const taskview::ListedTask& T : View.Insight.PendingReady)
            Pending.push_back(T.Name);
        for (const taskview::ListedTask& T : View.Insight.AwaitingDeletion)
            Deleted.push_back(T.Name);
        // A task readied while the scheduler was suspended has its event list item in
        // xPendingReadyList, whichever list its state item is still in.
        const json Variables = json::parse(ReadAll(Dir / "target.json"))["variables"];
        // 0 stands for a kernel without this variable and switches the address test below off.
        // Without that test for 0, every task on no event list, whose container is 0 as well,
        // would be taken for pending.
        const uint32_t PendingList = Variables.contains("xPendingReadyList")
                                         ? Variables["xPendingReadyList"]["addr"].get<uint32_t>()
                                         : 0;
        for (const json& T : Truth["tasks"]) {
            // A task may meet both conditions but is added only once.
            if (T["list"] == "pending" || (PendingList != 0 && T["event_container"] == PendingList))
                WantPending.push_back(T["name"]);
            if (T["list"] == "termination")
                WantDeleted.push_back(T["name"]);
        }
        // Vectors compare element by element, so the names must also come in the order in which
        // the truth lists the tasks.
        EXPECT_EQ(Pending, WantPending);
        EXPECT_EQ(Deleted, WantDeleted);
        // A sum of 0 means there are no counters to judge by. Otherwise the total can't be below
        // the sum, as ComputeCpuShares rejects a kernel total that is.
        if (CounterSum > 0) {
            ASSERT_TRUE(View.Insight.TotalRunTime.has_value());
            EXPECT_GE(*View.Insight.TotalRunTime, CounterSum);
        }
    }
}

// The objects the fixtures' blocked tasks wait for, by what their kernels' debug information
// tells: v11 keeps ucQueueType, v10 without the trace facility does not.
TEST(InsightFixtures, NameTheObjectsTasksWaitFor) {
    // One row for each waiting task. An empty Name means that nothing in the target names the
    // object; an empty Direction belongs to a notification, which has no sending or receiving
    // side.
    struct Expect {
        const char* Fixture;
        const char* Task;
        WaitKind Kind;
        const char* Direction;
        const char* Name;
    } Cases[] = {
        {"cm3-v11-states", "QRecv", WaitKind::Queue, "receive", ""},
        {"cm3-v11-states", "SemTake", WaitKind::BinarySemaphore, "take", ""},
        {"cm3-v11-states", "MtxWaiter", WaitKind::Mutex, "take", ""},
        {"cm3-v11-states", "Tmr Svc", WaitKind::Queue, "receive", "xTimerQueue"},
        {"cm3-v11-states", "NtfyWait", WaitKind::Notification, "", ""},
        {"cm3-v10-lean", "QRecv", WaitKind::Queue, "receive", ""},
        {"cm3-v10-lean", "SemTake", WaitKind::Semaphore, "take", ""},
    };
    // Keeps one session per fixture, so the five rows of the first fixture share a single run.
    std::map<std::string, SessionView> Views;
    for (const Expect& C : Cases) {
        SCOPED_TRACE(std::string(C.Fixture) + " " + C.Task);
        fs::path Dir = fs::path(refhost::FixturePath(C.Fixture));
        // Where the fixture is not there, its rows are passed over without a failure.
        if (!fs::exists(Dir / "target.json"))
            continue;
        if (!Views.count(C.Fixture)) {
            std::string Error;
            std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(Dir.string(), &Error);
            ASSERT_TRUE(Target) << Error;
            Views[C.Fixture] = RunWithPlugin(std::move(*Target));
        }
        const TaskInsight* I = ByName(Views[C.Fixture], C.Task);
        ASSERT_NE(I, nullptr);
        EXPECT_EQ(I->Waits.Kind, C.Kind) << taskview::WaitText(I->Waits);
        EXPECT_EQ(I->Waits.Direction, C.Direction);
        EXPECT_EQ(I->Waits.Name, C.Name);
        // All the queue rows wait on the receiving side. 36 is pcHead (4), pcWriteTo (4), u (8)
        // and the first list (20), so the object's address plus 36 must be the list the task is
        // on.
        if (C.Kind != WaitKind::Notification) {
            // Queue_t's xTasksWaitingToReceive is its second list.
            EXPECT_EQ(I->Waits.Object + 36, I->Waits.List);
        }
    }
}

// ---- Built kernels with queues, a registry and an event group ----

// Kernel objects the builder does not make, placed at the top of its RAM with their types.
struct ObjectPlacer {
    // Held by reference: the builder must outlive the placer.
    refhost::KernelBuilder& Kernel;
    // The next free address. It starts 0x800 bytes below the end of RAM and only moves up. Take
    // does not test for the end, so a test's queues, groups, registry and names must fit in those
    // 2 KiB, and the builder's own data must stay below them.
    uint32_t Next;
    explicit ObjectPlacer(refhost::KernelBuilder& K)
        : Kernel(K), Next(K.Config().RamBase + K.Config().RamSize - 0x800) {}

    // Asked of the builder rather than fixed, so that the offsets below follow the list type the
    // kernel is built with.
    uint32_t ListSize() const { return Kernel.ListType().Size; }
    // Queue_t as the kernel lays it out: pcHead, pcWriteTo, u (8), the two lists, then the counts.
    uint32_t SendOffset() const { return 16; }
    // With a list of 20 bytes this is 36, and QueueSize is 16 + 40 + 16 = 72.
    uint32_t ReceiveOffset() const { return 16 + ListSize(); }
    // The last 16 bytes are three counts of 4, two lock bytes and 2 bytes of padding.
    uint32_t QueueSize() const { return 16 + 2 * ListSize() + 16; }

    // Rounds the size up to a multiple of 8 so that the next object stays aligned: an event group
    // of 28 bytes takes 32.
    uint32_t Take(uint32_t Size) {
        uint32_t At = Next;
        Next += (Size + 7) & ~7u;
        return At;
    }
    uint32_t NewQueue() { return Take(QueueSize()); }
    uint32_t NewEventGroup() { return Take(8 + ListSize()); }

    // Writes an empty list as the kernel's vListInitialise does. It works on the built target, and
    // on a list that already has waiters it would cut them off.
    static void InitList(refhost::KernelBuilder& K, refhost::TargetModel& M, uint32_t List) {
        const refhost::TypeInfo& L = K.ListType();
        // The end marker lies inside the list itself; an empty list has its index and both of the
        // marker's links pointing there.
        uint32_t End = List + L.Members.at("xListEnd").Offset;
        M.Write32(List + L.Members.at("uxNumberOfItems").Offset, 0);
        M.Write32(List + L.Members.at("pxIndex").Offset, End);
        // The highest value, so that items sorted by value all come before the marker.
        M.Write32(End + K.MiniListItemType().Members.at("xItemValue").Offset, 0xFFFFFFFF);
        M.Write32(End + K.MiniListItemType().Members.at("pxNext").Offset, End);
        M.Write32(End + K.MiniListItemType().Members.at("pxPrevious").Offset, End);
    }

    // Describes the layout as debug information would. There is no ucQueueType, so what kind of
    // object it is has to be told from pcHead and uxItemSize.
    void AddQueueType(refhost::TargetModel& M) const {
        refhost::TypeInfo Q;
        Q.Size = QueueSize();
        uint32_t Counts = 16 + 2 * ListSize();
        Q.Members = {{"pcHead", {0, 4}},
                     {"pcWriteTo", {4, 4}},
                     {"u", {8, 8}},
                     {"xTasksWaitingToSend", {SendOffset(), ListSize()}},
                     {"xTasksWaitingToReceive", {ReceiveOffset(), ListSize()}},
                     {"uxMessagesWaiting", {Counts, 4}},
                     {"uxLength", {Counts + 4, 4}},
                     {"uxItemSize", {Counts + 8, 4}},
                     {"cRxLock", {Counts + 12, 1}},
                     {"cTxLock", {Counts + 13, 1}}};
        // Registered under the struct tag and the typedef, so a lookup by either name finds it.
        M.AddType("xQUEUE", Q);
        M.AddType("Queue_t", Q);
    }
    // Fills in a queue whose lists the builder linked (or not): both lists, pcHead, uxItemSize.
    void FinishQueue(refhost::TargetModel& M, uint32_t Queue, uint32_t Head, uint32_t ItemSize, bool InitSend,
                     bool InitReceive) const {
        // Initialise only a list that no task was linked to. For one the builder has filled, pass
        // false, or its waiters are lost.
        if (InitSend)
            InitList(Kernel, M, Queue + SendOffset());
        if (InitReceive)
            InitList(Kernel, M, Queue + ReceiveOffset());
        // pcHead is the first member. 0 makes a mutex, the queue's own address a semaphore without
        // storage, and an address behind the structure a queue with storage.
        M.Write32(Queue, Head);
        // The length is 4 whatever the kind of object; uxMessagesWaiting, just before it, is not
        // written.
        M.Write32(Queue + 16 + 2 * ListSize() + 4, 4);
        M.Write32(Queue + 16 + 2 * ListSize() + 8, ItemSize);
    }
    void AddEventGroupType(refhost::TargetModel& M) const {
        refhost::TypeInfo G;
        G.Size = 8 + ListSize();
        // The list starts at offset 4, so a task that waits for the group is given Group + 4 as
        // its event list.
        G.Members = {{"uxEventBits", {0, 4}},
                     {"xTasksWaitingForBits", {4, ListSize()}},
                     {"uxEventGroupNumber", {4 + ListSize(), 4}}};
        M.AddType("EventGroupDef_t", G);
        M.AddType("EventGroup_t", G);
    }
    // xQueueRegistry with the given entries (handle, name) and room for Slots.
    void AddRegistry(refhost::TargetModel& M, const std::vector<std::pair<uint32_t, std::string>>& Entries,
                     uint32_t Slots, uint32_t DeclaredSize = 0) {
        // Each slot takes 8 bytes, the name's address and then the handle. Entries must not
        // outnumber Slots, or the writes run into the names placed behind the table.
        uint32_t Registry = Take(8 * Slots);
        for (size_t I = 0; I < Entries.size(); ++I) {
            // One byte more than the text, for the terminating zero.
            uint32_t Name = Take(uint32_t(Entries[I].second.size()) + 1);
            M.Write(Name, Entries[I].second.c_str(), uint32_t(Entries[I].second.size()) + 1);
            M.Write32(Registry + 8 * uint32_t(I), Name);
            M.Write32(Registry + 8 * uint32_t(I) + 4, Entries[I].first);
        }
        refhost::TypeInfo Item;
        Item.Size = 8;
        Item.Members = {{"pcQueueName", {0, 4}}, {"xHandle", {4, 4}}};
        M.AddType("xQUEUE_REGISTRY_ITEM", Item);
        M.AddType("QueueRegistryItem_t", Item);
        // A DeclaredSize other than 0 replaces the true size in the variable's description only;
        // the memory taken stays 8 * Slots.
        M.AddVariable("xQueueRegistry", Registry, DeclaredSize ? DeclaredSize : 8 * Slots);
    }
};

refhost::TaskSpec Waiting(const std::string& Name, uint32_t EventList,
                          refhost::TaskList List = refhost::TaskList::Suspended) {
    // EventList is the address of the list to link the task's event item into, or 0 for none. The
    // default state list is Suspended, because that is where FreeRTOS keeps a task that blocks
    // with no time limit.
    refhost::TaskSpec T;
    T.Name = Name;
    T.Priority = 2;
    T.List = List;
    T.EventList = EventList;
    return T;
}

TEST(InsightBuilt, RegistryNamesQueuesAndLayoutsTellTheRest) {
    refhost::KernelConfig Config;
    Config.RamSize = 0x10000;
    refhost::KernelBuilder K(Config);
    ObjectPlacer P(K);
    // The addresses are needed before the tasks are added, since each task is given the list it
    // waits on. The contents can only follow once Build has made the target.
    const uint32_t Rx = P.NewQueue(), Lock = P.NewQueue(), Sem = P.NewQueue(), Group = P.NewEventGroup();
    uint32_t Main = K.AddTask(Waiting("Main", 0, refhost::TaskList::Ready));
    K.AddTask(Waiting("Reader", Rx + P.ReceiveOffset()));
    K.AddTask(Waiting("Writer", Rx + P.SendOffset(), refhost::TaskList::Delayed));
    K.AddTask(Waiting("Locker", Lock + P.ReceiveOffset()));
    K.AddTask(Waiting("Giver", Sem + P.SendOffset()));
    const uint32_t GroupWaiter = K.AddTask(Waiting("Bits", Group + 4));
    K.SetRunning(Main);
    refhost::TargetModel M = K.Build();
    P.AddQueueType(M);
    P.AddEventGroupType(M);
    // Both lists already hold waiters, Reader and Writer, so neither is initialised. The head
    // behind the structure and items of 4 bytes make it a queue.
    P.FinishQueue(M, Rx, Rx + P.QueueSize(), 4, false, false);
    P.FinishQueue(M, Lock, 0, 0, true, false); // a mutex: no storage
    // The head is the queue's own address and the item size 0: a semaphore. Only its sending list
    // has a waiter, so the other one is set up here.
    P.FinishQueue(M, Sem, Sem, 0, false, true);
    // Rx is the second entry, so the search must go past the first. The first name holds an escape
    // character, which has to stay as it is in Waits.Name but appear as \x1B in the text.
    P.AddRegistry(M, {{Lock, "Bad\x1b[2J"}, {Rx, "RxQueue"}}, 4);
    // xEventGroupWaitBits leaves the bits waited for in the item's value, with the in-use bit.
    const uint32_t EventItem = GroupWaiter + K.TcbType().Members.at("xEventListItem").Offset;
    M.Write32(EventItem + K.ListItemType().Members.at("xItemValue").Offset, 0x80000000u | 0x5);

    SessionView View = RunWithPlugin(std::move(M));
    struct Expect {
        const char* Task;
        WaitKind Kind;
        uint32_t Object;
        const char* Name;
        const char* Direction;
        // nullptr leaves the text unchecked, whereas "" demands that it be empty.
        const char* Text;
    } Cases[] = {
        {"Reader", WaitKind::Queue, Rx, "RxQueue", "receive", "queue RxQueue (receive)"},
        {"Writer", WaitKind::Queue, Rx, "RxQueue", "send", "queue RxQueue (send)"},
        {"Locker", WaitKind::Mutex, Lock, "Bad\x1b[2J", "take", "mutex Bad\\x1B[2J (take)"},
        {"Giver", WaitKind::Semaphore, Sem, "", "give", nullptr},
        {"Bits", WaitKind::EventGroup, Group, "", "", nullptr},
        {"Main", WaitKind::None, 0, "", "", ""},
    };
    for (const Expect& C : Cases) {
        SCOPED_TRACE(C.Task);
        const TaskInsight* I = ByName(View, C.Task);
        ASSERT_NE(I, nullptr);
        EXPECT_EQ(I->Waits.Kind, C.Kind) << taskview::WaitText(I->Waits);
        EXPECT_EQ(I->Waits.Object, C.Object);
        EXPECT_EQ(I->Waits.Name, C.Name);
        EXPECT_EQ(I->Waits.Direction, C.Direction);
        if (C.Text) {
            EXPECT_EQ(taskview::WaitText(I->Waits), C.Text);
        }
    }
}

// A task blocked reading or writing a stream or message buffer waits for a notification; the
// buffer that names it as its blocked reader or writer is what it waits for. A buffer whose field
// names a task that is not in a notification wait (left over) changes nothing, and a plain
// notification wait stays one.
TEST(InsightBuilt, StreamAndMessageBuffersNameTheTasksBlockedOnThem) {
    refhost::KernelConfig Config;
    Config.RamSize = 0x10000;
    refhost::KernelBuilder K(Config);
    ObjectPlacer P(K);
    const uint32_t Main = K.AddTask(Waiting("Main", 0, refhost::TaskList::Ready));
    refhost::TaskSpec Notified = Waiting("Reader", 0);
    Notified.NotifyState = 1; // taskWAITING_NOTIFICATION
    const uint32_t Reader = K.AddTask(Notified);
    Notified.Name = "Writer";
    const uint32_t Writer = K.AddTask(Notified);
    Notified.Name = "Plain";
    K.AddTask(Notified);
    const uint32_t Sleeper = K.AddTask(Waiting("Sleeper", 0, refhost::TaskList::Delayed));
    K.SetRunning(Main);
    refhost::TargetModel M = K.Build();
    refhost::AddObjectTypes(&M);
    // StreamBuffer_t: xTaskWaitingToReceive at 16, xTaskWaitingToSend at 20, ucFlags at 28.
    struct Buffer {
        const char* Variable;
        uint32_t BlockedReader, BlockedWriter;
        bool IsMessageBuffer;
    } Buffers[] = {
        {"xStream", Reader, 0, false},
        {"xMessages", 0, Writer, true},
        {"xLeftOver", Main, Sleeper, false},
    };
    const uint32_t Handles = P.Take(4 * uint32_t(std::size(Buffers)));
    for (size_t I = 0; I < std::size(Buffers); ++I) {
        const uint32_t S = P.Take(40), Storage = P.Take(16);
        M.Write32(S + 8, 16); // xLength
        M.Write32(S + 16, Buffers[I].BlockedReader);
        M.Write32(S + 20, Buffers[I].BlockedWriter);
        M.Write32(S + 24, Storage);
        M.Write8(S + 28, Buffers[I].IsMessageBuffer ? 1 : 0); // sbFLAGS_IS_MESSAGE_BUFFER
        M.Write32(Handles + 4 * uint32_t(I), S);
        M.AddVariable(Buffers[I].Variable, Handles + 4 * uint32_t(I), 4);
        M.VariableTypes[Buffers[I].Variable] = "StreamBufferDef_t*";
    }

    SessionView View = RunWithPlugin(std::move(M));
    ASSERT_EQ(View.Objects.StreamBuffers.size(), std::size(Buffers));
    struct Expect {
        const char* Task;
        WaitKind Kind;
        const char* Direction;
        const char* Text;
    } Cases[] = {
        {"Reader", WaitKind::StreamBuffer, "receive", "stream buffer xStream (receive)"},
        {"Writer", WaitKind::MessageBuffer, "send", "message buffer xMessages (send)"},
        {"Plain", WaitKind::Notification, "", "notification"},
        {"Main", WaitKind::None, "", ""},
        {"Sleeper", WaitKind::None, "", ""},
    };
    for (const Expect& C : Cases) {
        SCOPED_TRACE(C.Task);
        const TaskInsight* I = ByName(View, C.Task);
        ASSERT_NE(I, nullptr);
        EXPECT_EQ(I->Waits.Kind, C.Kind) << taskview::WaitText(I->Waits);
        EXPECT_EQ(I->Waits.Direction, C.Direction);
        EXPECT_EQ(I->Waits.List, 0u) << "no event list: the wait is a notification's";
        EXPECT_EQ(taskview::WaitText(I->Waits), C.Text);
    }
    EXPECT_EQ(ByName(View, "Reader")->KernelState, "Blocked (notification)");
    EXPECT_EQ(ByName(View, "Writer")->Waits.Object, View.Objects.StreamBuffers[1].Handle);
}

// A wait on another notification index is found through the layout the kernel walk found, under
// whichever name the build gives the TCB type.
TEST(InsightBuilt, NotificationIndicesUnderEveryTcbTypeName) {
    using Names = refhost::KernelConfig::TcbNames;
    for (Names Name : {Names::Tag, Names::Typedef, Names::Both}) {
        SCOPED_TRACE(static_cast<int>(Name));
        refhost::KernelConfig Config;
        Config.TcbTypeNames = Name;
        // Three entries per task, so that there are indices besides 0 to wait on.
        Config.NotifyEntries = 3;
        refhost::KernelBuilder K(Config);
        const uint32_t Main = K.AddTask(Waiting("Main", 0, refhost::TaskList::Ready));
        const uint32_t Second = K.AddTask(Waiting("Second", 0));
        // The control: set up like Second but with no entry waiting. It must stay "Suspended",
        // which shows that the other task's state comes from its notification entry alone.
        K.AddTask(Waiting("Asleep", 0));
        K.SetRunning(Main);
        refhost::TargetModel M = K.Build();
        // Entries are one byte each, so offset + 1 is index 1. Code that looked only at index 0
        // would find nothing and call the task suspended.
        M.Write8(Second + K.TcbType().Members.at("ucNotifyState").Offset + 1, 1); // taskWAITING_NOTIFICATION
        SessionView View = RunWithPlugin(std::move(M));
        ASSERT_NE(ByName(View, "Second"), nullptr);
        EXPECT_EQ(ByName(View, "Second")->KernelState, "Blocked (notification)");
        EXPECT_EQ(ByName(View, "Asleep")->KernelState, "Suspended");
    }
}

TEST(InsightBuilt, WithoutTheTypesOnlyTheListIsKnown) {
    refhost::KernelConfig Config;
    Config.RamSize = 0x10000;
    refhost::KernelBuilder K(Config);
    ObjectPlacer P(K);
    const uint32_t Rx = P.NewQueue();
    K.AddTask(Waiting("Reader", Rx + P.ReceiveOffset()));
    // AddQueueType is left out on purpose: the registry knows the queue's address, but the task
    // only leads to a list inside it, and without the layout nothing links the two.
    refhost::TargetModel M = K.Build();
    P.FinishQueue(M, Rx, Rx + P.QueueSize(), 4, true, false);
    P.AddRegistry(M, {{Rx, "RxQueue"}}, 2); // a registry, but no Queue_t to find the lists in
    SessionView View = RunWithPlugin(std::move(M));
    const TaskInsight* I = ByName(View, "Reader");
    ASSERT_NE(I, nullptr);
    EXPECT_EQ(I->Waits.Kind, WaitKind::List);
    EXPECT_EQ(I->Waits.List, Rx + P.ReceiveOffset());
    EXPECT_EQ(I->Waits.Object, 0u);
    char Expected[32];
    // "list 0x" and eight digits are 15 characters, which fit in the 32 bytes with the terminator.
    std::snprintf(Expected, sizeof Expected, "list 0x%08X", Rx + P.ReceiveOffset());
    EXPECT_EQ(taskview::WaitText(I->Waits), Expected);
}

// Event lists that point anywhere and a registry that claims to be huge: bounded reads, an
// address-only answer, no crash.
TEST(InsightBuilt, CorruptObjectsGiveAddressesOnly) {
    refhost::KernelConfig Config;
    Config.RamSize = 0x10000;
    refhost::KernelBuilder K(Config);
    ObjectPlacer P(K);
    const uint32_t Rx = P.NewQueue();
    // All three tasks start on a list of the same queue. Two are pointed elsewhere after the
    // build; Garbage keeps a true address but belongs to a queue that isn't set up properly.
    const uint32_t Wild = K.AddTask(Waiting("Wild", Rx + P.ReceiveOffset()));
    const uint32_t Edge = K.AddTask(Waiting("Edge", Rx + P.ReceiveOffset()));
    K.AddTask(Waiting("Garbage", Rx + P.ReceiveOffset()));
    refhost::TargetModel M = K.Build();
    P.AddQueueType(M);
    P.AddEventGroupType(M);
    P.FinishQueue(M, Rx, 0, 0, false, false); // the sibling list is never initialised: zeros
    // The declared size claims 0x7FFFFFF8 / 8 = 268435455 entries where there are two. The handle
    // matches no object here, so the name must not turn up either.
    P.AddRegistry(M, {{0xDEAD0000, "Ghost"}}, 2, 0x7FFFFFF8);
    const uint32_t Container = K.ListItemType().Members.at("pvContainer").Offset;
    const uint32_t EventItem = K.TcbType().Members.at("xEventListItem").Offset;
    M.Write32(Wild + EventItem + Container, 0xC0000000);
    // Eight bytes below the top of the address space: a list read from here runs past 32 bits.
    M.Write32(Edge + EventItem + Container, 0xFFFFFFF8);

    SessionView View = RunWithPlugin(std::move(M));
    for (const char* Name : {"Wild", "Edge", "Garbage"}) {
        SCOPED_TRACE(Name);
        const TaskInsight* I = ByName(View, Name);
        ASSERT_NE(I, nullptr);
        // List is the fallback when no object can be confirmed; Object then stays 0 instead of
        // holding a guess.
        EXPECT_EQ(I->Waits.Kind, WaitKind::List) << taskview::WaitText(I->Waits);
        EXPECT_EQ(I->Waits.Object, 0u);
    }
}

// ---- --check through the command line ----

// A built kernel with one task whose saved stack pointer went below its stack and one whose
// stack has no fill left at its start, saved where taskview can load it.
fs::path SaveOverflowedKernel() {
    refhost::KernelConfig Config;
    Config.RamSize = 0x10000;
    refhost::KernelBuilder K(Config);
    // Serves as the template for the others: it is copied for Deep and renamed for Smashed and
    // Full, so the three differ from Good only in what is set here or written after the build.
    refhost::TaskSpec Good = Waiting("Good", 0, refhost::TaskList::Ready);
    const uint32_t Main = K.AddTask(Good);
    refhost::TaskSpec Deep = Good;
    Deep.Name = "Deep";
    // Not an overflow, but it leaves fewer than the 256 unused bytes that --min-stack 0x100 asks
    // for, so this task fails only that check.
    Deep.UsedBytes = 400;
    K.AddTask(Deep);
    Good.Name = "Smashed";
    const uint32_t Smashed = K.AddTask(Good);
    Good.Name = "Full";
    K.AddTask(Good);
    K.SetRunning(Main);
    refhost::TargetModel M = K.Build();
    // Tasks() is indexed in the order of the AddTask calls: 2 is Smashed and 3 is Full. A task
    // added before them would shift both.
    const refhost::BuiltTask& S = K.Tasks()[2];
    // The saved top now lies 64 bytes below the lowest address of the stack.
    M.Write32(Smashed + K.TcbType().Members.at("pxTopOfStack").Offset, S.Stack - 64);
    // None of these four bytes is 0xA5, so the scan finds no fill at the very start and counts 0,
    // even though there is fill above.
    M.Write32(K.Tasks()[3].Stack, 0x12345678);
    // The directory is left for the caller to remove.
    fs::path Dir = fs::temp_directory_path() / ("insight-overflow-" + std::to_string(getpid()));
    std::string Error;
    EXPECT_TRUE(refhost::SaveTarget(M, Dir.string(), &Error)) << Error;
    return Dir;
}

TEST(InsightCheck, ExitStatusFollowsTheStacks) {
    fs::path Dir = SaveOverflowedKernel();
    // The statuses are distinct: 0 for a passed check or a plain view, 1 for stacks that failed, 2
    // for a wrong command line.
    RunResult Bad = Taskview({Dir.string(), "--check"});
    EXPECT_EQ(Bad.Status, 1) << Bad.Err;
    EXPECT_NE(Bad.Out.find("Stack check (at least 0 bytes never used): FAILED"), std::string::npos)
        << Bad.Out;
    EXPECT_NE(Bad.Out.find("  Smashed: stack overflow: saved stack pointer"), std::string::npos) << Bad.Out;
    EXPECT_NE(Bad.Out.find("  Full: stack overflow: no fill byte left"), std::string::npos) << Bad.Out;
    EXPECT_EQ(Bad.Out.find("  Good:"), std::string::npos) << Bad.Out;
    EXPECT_NE(Bad.Out.find("OVERFLOW"), std::string::npos);

    // Without --check the same target is shown with status 0.
    EXPECT_EQ(Taskview({Dir.string()}).Status, 0);

    // --min-stack brings on the check without --check, and takes hexadecimal: 0x100 is the 256
    // found in the JSON.
    RunResult Json = Taskview({Dir.string(), "--json", "--min-stack", "0x100"});
    EXPECT_EQ(Json.Status, 1);
    json J = json::parse(Json.Out);
    EXPECT_EQ(J["check"]["min_stack"], 256);
    EXPECT_EQ(J["check"]["passed"], false);
    std::vector<std::string> Failed;
    for (const json& F : J["check"]["failures"])
        Failed.push_back(F["task"]);
    // Sorted because the order of the failures is not what is being tested.
    std::sort(Failed.begin(), Failed.end());
    // Smashed and Full fail by overflow and Deep by the minimum, while Good has more than 256
    // bytes left.
    EXPECT_EQ(Failed, (std::vector<std::string>{"Deep", "Full", "Smashed"}));
    for (const json& Task : J["tasks"])
        if (Task["name"] == "Smashed") {
            EXPECT_EQ(Task["insight"]["stack"]["overflow"], true);
        }
    fs::remove_all(Dir);

    // The demo's stacks all have room.
    RunResult Demo = Taskview({"--check"});
    // Without a target on the command line taskview shows its demo.
    EXPECT_EQ(Demo.Status, 0) << Demo.Out;
    EXPECT_NE(Demo.Out.find("Stack check (at least 0 bytes never used): passed, 14 tasks"),
              std::string::npos);
    // The form with an equals sign. IDLE has 180 bytes left, which passes with the default minimum
    // of 0 but not with 200.
    RunResult Tight = Taskview({"--min-stack=200"});
    EXPECT_EQ(Tight.Status, 1);
    EXPECT_NE(Tight.Out.find("  IDLE: 180 bytes of stack never used, fewer than 200\n"), std::string::npos)
        << Tight.Out;

    // A number with a suffix, 2^32 as the first value that doesn't fit in 32 bits, an empty value,
    // and two options that don't go together.
    for (const std::vector<std::string>& Usage :
         std::vector<std::vector<std::string>>{{"--min-stack", "12k"},
                                               {"--min-stack", "4294967296"},
                                               {"--min-stack="},
                                               {"--check", "--regs", "IDLE"}}) {
        RunResult R = Taskview(Usage);
        EXPECT_EQ(R.Status, 2) << Usage[0] << " " << R.Err;
        // rfind with position 0 can only match at the very beginning, so this tests for a prefix.
        EXPECT_EQ(R.Err.rfind("taskview: ", 0), 0u) << R.Err;
    }
}

// A task waiting for a notification without a timeout is Blocked from V10.0.0 on and Suspended
// before, as that kernel's eTaskGetState says; the TCB's member tells the version, else the saved
// target's kernel string, else the newer rule, which the legend and --json then name.
TEST(InsightBuilt, ANotificationWaitIsJudgedByTheKernelsOwnVersion) {
    using Notify = refhost::KernelConfig::Notify;
    struct Case {
        const char* What;
        Notify Kind;
        const char* Kernel;
        const char* Waiter; // the waiter's kernel state
        json Rule;          // insight.notification_wait_rule; null: absent
        const char* Legend; // the legend's line about it; null: none
    } Cases[] = {
        {"V10-shaped", Notify::Byte, "FreeRTOS Kernel V9.0.0", "Blocked (notification)", nullptr, nullptr},
        {"V9-shaped",
         Notify::Enum,
         "FreeRTOS Kernel V11.3.0",
         "Suspended",
         {{"kernel", "before V10.0.0"}, {"state", "Suspended"}, {"from", "eNotifyState"}},
         "A task waiting for a notification without a timeout is Suspended, as before V10.0.0 (the TCB has "
         "eNotifyState)."},
        {"not told, V8.2.3 by its string",
         Notify::Both,
         "FreeRTOS V8.2.3",
         "Suspended",
         {{"kernel", "before V10.0.0"}, {"state", "Suspended"}, {"from", "kernel"}},
         "is Suspended, as before V10.0.0 (the kernel's version)."},
        {"not told, V10.4.6 by its string",
         Notify::Both,
         "FreeRTOS Kernel V10.4.6",
         "Blocked (notification)",
         {{"kernel", "V10.0.0 and later"}, {"state", "Blocked (notification)"}, {"from", "kernel"}},
         "is Blocked (notification), as from V10.0.0 (the kernel's version)."},
        {"not told at all",
         Notify::Both,
         "FreeRTOS Kernel 4269c69a16f924c11adeedbb31591f6fad9f41b2",
         "Blocked (notification)",
         {{"kernel", "V10.0.0 and later"}, {"state", "Blocked (notification)"}, {"from", "default"}},
         "is Blocked (notification), as from V10.0.0 (neither the TCB nor the kernel's version tells)."},
        {"no notifications",
         Notify::None,
         "FreeRTOS V9.0.0",
         "Suspended",
         {{"kernel", "before V10.0.0"}, {"state", "Suspended"}, {"from", "kernel"}},
         "is Suspended, as before V10.0.0 (the kernel's version)."},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        refhost::KernelConfig Config;
        Config.RamSize = 0x10000;
        Config.NotifyKind = C.Kind;
        refhost::KernelBuilder K(Config);
        const uint32_t Main = K.AddTask(Waiting("Main", 0, refhost::TaskList::Ready));
        refhost::TaskSpec Waiter = Waiting("Waiter", 0);
        Waiter.NotifyState = 1; // taskWAITING_NOTIFICATION / eWaitingNotification
        K.AddTask(Waiter);
        K.AddTask(Waiting("Parked", 0));
        K.SetRunning(Main);
        refhost::TargetModel M = K.Build();
        M.Kernel = C.Kernel;
        const fs::path Dir = fs::temp_directory_path() / ("insight-notify-" + std::to_string(getpid()));
        std::string Error;
        ASSERT_TRUE(refhost::SaveTarget(M, Dir.string(), &Error)) << Error;
        RunResult Text = Taskview({Dir.string()});
        RunResult Json = Taskview({Dir.string(), "--json"});
        fs::remove_all(Dir);
        ASSERT_EQ(Json.Status, 0) << Json.Err;
        const json J = json::parse(Json.Out);
        std::map<std::string, json> Tasks;
        for (const json& Task : J["tasks"])
            Tasks[Task["name"]] = Task["insight"];
        EXPECT_EQ(Tasks["Waiter"]["kernel_state"], C.Waiter);
        EXPECT_EQ(Tasks["Parked"]["kernel_state"], "Suspended");
        // The wait itself is the same on every kernel that has notifications.
        if (C.Kind != Notify::None) {
            EXPECT_EQ(Tasks["Waiter"]["waits_for"]["kind"], "notification") << Tasks["Waiter"].dump();
        }
        if (C.Rule.is_null()) {
            EXPECT_FALSE(J["insight"].contains("notification_wait_rule")) << J["insight"].dump();
        } else {
            EXPECT_EQ(J["insight"]["notification_wait_rule"], C.Rule) << J["insight"].dump();
        }

        ASSERT_EQ(Text.Status, 0) << Text.Err;
        const size_t Row = Text.Out.find("\n    Waiter ");
        ASSERT_NE(Row, std::string::npos) << Text.Out;
        const std::string Line = Text.Out.substr(Row + 1, Text.Out.find('\n', Row + 1) - Row - 1);
        EXPECT_NE(Line.find(std::string("| ") + C.Waiter), std::string::npos) << Line;
        if (C.Legend) {
            EXPECT_NE(Text.Out.find(C.Legend), std::string::npos) << Text.Out;
        } else {
            EXPECT_EQ(Text.Out.find("waiting for a notification without a timeout"), std::string::npos)
                << Text.Out;
        }
    }
}

// Old kernels number the first task 0: its thread is matched with its task like any other, not
// taken for a thread without information, and so not shown again as a task past the plug-in's
// bound.
TEST(InsightBuilt, ATaskNumberedZeroIsMatchedWithItsThread) {
    refhost::KernelBuilder Builder;
    refhost::TaskSpec First, Second;
    First.Name = "First";
    Second.Name = "Second";
    const uint32_t FirstTcb = Builder.AddTask(First);
    Builder.SetRunning(Builder.AddTask(Second));
    refhost::TargetModel Model = Builder.Build();
    ASSERT_TRUE(
        Model.Write32(FirstTcb + Model.Types.at("tskTaskControlBlock").Members.at("uxTCBNumber").Offset, 0));
    const SessionView View = RunWithPlugin(std::move(Model));
    ASSERT_EQ(View.Threads.size(), 2u);
    EXPECT_EQ(View.Insight.PastBound(), 0u);
    ASSERT_EQ(View.Insight.Tasks.size(), 2u);
    for (size_t I = 0; I < 2; ++I) {
        SCOPED_TRACE(View.Threads[I].Name);
        EXPECT_TRUE(View.Insight.Tasks[I].Known);
    }
    EXPECT_EQ(taskview::RenderText(View, false).find("past its bound"), std::string::npos);
}

} // namespace

// ---- Multicore kernels ----

namespace multicore {

// The saved target of a multicore fixture with each core's registers at the halt, as its truth
// recorded them (names as taskview asks them).
refhost::TargetModel WithCoreRegisters(refhost::TargetModel Target, const json& Truth) {
    // The position in this vector is the core number, the same number that a running task's
    // run_state holds.
    std::vector<std::map<std::string, uint32_t>> Cores;
    for (const json& Cpu : Truth["cpu_registers"]) {
        std::map<std::string, uint32_t> Set;
        for (const auto& [Name, Value] : Cpu.items()) {
            std::string Upper = Name;
            // toupper is undefined for negative values, hence the cast to unsigned char.
            for (char& C : Upper)
                C = char(std::toupper(static_cast<unsigned char>(C)));
            // Lets through the special registers by name and R followed by a digit, such as R0 and
            // R12. Other entries the truth keeps for a core are dropped.
            bool Register = Upper == "SP" || Upper == "LR" || Upper == "PC" || Upper == "XPSR" ||
                            Upper == "FPSCR" ||
                            (Upper.size() <= 3 && Upper[0] == 'R' && std::isdigit(Upper[1]));
            if (Register && Value.is_number_unsigned())
                Set[Upper] = Value.get<uint32_t>();
        }
        // Added even when no register was found; leaving it out would shift the numbers of the
        // cores after it.
        Cores.push_back(Set);
    }
    Target.SetCoreRegisters(Cores);
    return Target;
}

// Every task of a saved multicore kernel with its core and affinity as the kernel reports them;
// each running task has the registers of its own core, and the coverage check counts the
// per-core idle tasks and both running tasks without a warning.
TEST(InsightMulticore, SavedKernelsShowCoresAffinityAndEachCoresRegisters) {
    const std::vector<fs::path> Dirs = fixtures::ScanFixtures({"truth.json"}, fixtures::MulticoreRoots());
    ASSERT_FALSE(Dirs.empty()) << "no multicore fixture";
    for (const fs::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        std::string Error;
        std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Target) << Error;
        const json Truth = json::parse(ReadAll(Dir / "truth.json"));
        const int32_t Cores = Truth["number_of_cores"];
        SessionView View = RunWithPlugin(WithCoreRegisters(std::move(*Target), Truth));
        ASSERT_TRUE(View.Insight.Available);
        EXPECT_EQ(View.Insight.Cores, Cores);
        EXPECT_TRUE(View.Warnings.empty() && View.Coverage.Trusted()) << "every task counted";
        const json Rendered = json::parse(taskview::RenderJson(View));
        EXPECT_EQ(Rendered["insight"]["cores"], Cores);
        int Running = 0;
        for (const json& Task : Truth["tasks"]) {
            const std::string Name = Task["name"];
            SCOPED_TRACE(Name);
            const TaskInsight* T = ByName(View, Name);
            // A task may be missing from the threads only if it awaits its clean-up; any other gap
            // is a failure.
            if (T == nullptr) {
                EXPECT_TRUE(Task["list"] == "termination") << "only deleted tasks are not threads";
                continue;
            }
            // 0 or above is the core the task runs on. A negative value means it runs on none, and
            // Core must then be empty rather than hold that number.
            const int32_t RunState = Task["run_state"];
            EXPECT_EQ(T->RunState, RunState);
            EXPECT_EQ(T->Core, RunState >= 0 ? std::optional<int32_t>(RunState) : std::nullopt);
            EXPECT_EQ(T->Affinity, Task["core_affinity"].get<uint32_t>());
            if (Task["state"] != "Running")
                continue;
            Running++;
            EXPECT_EQ(T->KernelState, "Running");
            // run_state serves as the index, which works because only tasks the truth calls
            // Running get this far.
            const json& Cpu = Truth["cpu_registers"][size_t(RunState)];
            for (const taskview::ThreadView& Thread : View.Threads) {
                if (Thread.Name != Name)
                    continue;
                EXPECT_TRUE(Thread.Running);
                // Recorded shows that the values came from the core registers put into the target,
                // not from a context saved on the task's stack.
                EXPECT_EQ(Thread.Origin, taskview::RegisterOrigin::Recorded);
                // Looking up an absent register gives 0, so one that is missing fails the
                // comparison unless the truth is 0 as well.
                std::map<std::string, uint32_t> Regs;
                for (const taskview::RegisterValue& R : Thread.Registers)
                    Regs[R.Name] = R.Value;
                EXPECT_EQ(Regs["PC"], Cpu["pc"].get<uint32_t>());
                EXPECT_EQ(Regs["SP"], Cpu["sp"].get<uint32_t>());
                EXPECT_EQ(Regs["R0"], Cpu["r0"].get<uint32_t>());
                EXPECT_EQ(Regs["R12"], Cpu["r12"].get<uint32_t>());
            }
        }
        // Each core runs exactly one task, its idle task if nothing else, so the running tasks
        // must equal the cores in number.
        EXPECT_EQ(Running, Cores);
        EXPECT_NE(taskview::RenderText(View, false, taskview::TextLayout::Full).find(" on core 1"),
                  std::string::npos);
    }
}

// A built kernel of four cores: the Core and Affinity columns in text and JSON, blank where a
// task may run anywhere, and none of them for a single-core kernel.
TEST(InsightMulticore, CoreAndAffinityColumnsOnlyForMulticoreKernels) {
    refhost::KernelConfig Config;
    Config.Cores = 4;
    Config.Core = "Cortex-M33";
    refhost::KernelBuilder Kernel(Config);
    // One Spec is reused for all the tasks, so a field keeps its value until it is set again. Any
    // is added before CoreAffinity is touched and so gets the default, which allows every core.
    refhost::TaskSpec Spec;
    Spec.StackBytes = 256;
    Spec.Name = "Any";
    uint32_t Any = Kernel.AddTask(Spec);
    Spec.Name = "Two";
    // Bits 0 and 2, shown as "0,2" in the text and [0, 2] in the JSON.
    Spec.CoreAffinity = 0x5;
    uint32_t Two = Kernel.AddTask(Spec);
    Spec.Name = "Nowhere";
    Spec.CoreAffinity = 0x10; // only a core this kernel does not have
    Kernel.AddTask(Spec);
    Kernel.SetRunningOnCore(0, Two);
    Kernel.SetRunningOnCore(3, Any);
    SessionView View = RunWithPlugin(Kernel.Build());
    ASSERT_EQ(View.Insight.Cores, 4);
    const std::string Text = taskview::RenderText(View, false, taskview::TextLayout::Full);
    EXPECT_NE(Text.find("| Kernel State  Core  Affinity  Ticks Left"), std::string::npos) << Text;
    // The running tasks are listed by core, not in the order they were added: Two comes before
    // Any.
    EXPECT_NE(Text.find("running (*): Two (ID 0x2) on core 0, Any (ID 0x1) on core 3"), std::string::npos);
    const json J = json::parse(taskview::RenderJson(View));
    std::map<std::string, json> Insight;
    for (const json& Task : J["tasks"])
        Insight[Task["name"]] = Task["insight"];
    EXPECT_EQ(Insight["Any"]["core"], 3);
    // Null means no restriction, whereas an empty array means that no existing core is allowed.
    // For the latter the mask is given too, as the array alone would not show that bit 4 was set.
    EXPECT_EQ(Insight["Any"]["affinity"], nullptr);
    EXPECT_EQ(Insight["Two"]["affinity"], json::array({0, 2}));
    EXPECT_EQ(Insight["Two"]["run_state"], 0);
    EXPECT_EQ(Insight["Nowhere"]["core"], nullptr);
    EXPECT_EQ(Insight["Nowhere"]["affinity"], json::array());
    EXPECT_EQ(Insight["Nowhere"]["affinity_mask"], 0x10);
    for (const char* Cell : {"0,2", "none"})
        EXPECT_NE(Text.find(Cell), std::string::npos) << Cell;

    refhost::KernelBuilder Single;
    // Spec still carries the affinity 0x10 from above. A single-core kernel must show no such
    // column even so.
    Single.SetRunning(Single.AddTask(Spec));
    SessionView One = RunWithPlugin(Single.Build());
    const std::string OneText = taskview::RenderText(One, false, taskview::TextLayout::Full);
    EXPECT_EQ(OneText.find("Affinity"), std::string::npos);
    const json OneJson = json::parse(taskview::RenderJson(One));
    // The fields are left out altogether, not set to null, so contains has to be false.
    EXPECT_FALSE(OneJson["insight"].contains("cores"));
    EXPECT_FALSE(OneJson["tasks"][0]["insight"].contains("core"));
}

// A two-core kernel whose core 1 runs a task past the plug-in's bound (one of 120 in a ready list):
// each running task has its own core's registers as the saved target recorded them, --regs names
// the task's core in its heading, and the task past the bound is found as the plug-in's are.
TEST(InsightMulticore, EachRunningTaskHasItsCoresRegistersAlsoPastTheBound) {
    const SessionView View = RunWithPlugin(manytasks::TwoCoreKernel(1));
    ASSERT_EQ(View.Insight.PastBound(), size_t(manytasks::BusyTasks));
    struct Case {
        const char* Name;
        const char* Heading; // after the name and ID
        int32_t Core;
    } Cases[] = {
        {"Main", "running: core 0's CPU registers as saved with the target)\n", 0},
        {manytasks::PastBoundOnCore,
         "past the plug-in's bound, running: core 1's CPU registers as saved with the target)\n", 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const taskview::TaskMatch Match = taskview::MatchTask(View, C.Name);
        ASSERT_NE(Match.Thread, nullptr) << Match.Error;
        const std::string Text = taskview::RenderThreadText(View, *Match.Thread, false);
        const std::string Heading = std::string(C.Name) + " (ID " + refhost::Hex(Match.Thread->Id) + ", ";
        EXPECT_EQ(Text.rfind(Heading + C.Heading, 0), 0u) << Text;
        const json J = json::parse(taskview::RenderThreadJson(View, *Match.Thread));
        EXPECT_EQ(J["registers"]["PC"], manytasks::CorePc(uint32_t(C.Core))) << J.dump();
        EXPECT_EQ(J["insight"]["core"], C.Core);
    }
    EXPECT_EQ(taskview::MatchTask(View, "Busy71").Thread, nullptr) << "not running: no registers";
    const std::string Text = taskview::RenderText(View, false);
    EXPECT_TRUE(
        std::regex_search(Text, std::regex("running \\(\\*\\): Main \\(ID 0x[0-9A-F]+\\) on core 0, Busy70 "
                                           "\\(ID 0x[0-9A-F]+\\) on core 1\n")))
        << Text.substr(0, 300);
}

} // namespace multicore
