/*
 * Calls a ReferenceHost through the HostApi function table it hands out and checks both the
 * answers and what the host recorded about the calls. The tests build a small target, take the
 * table with Api() and compare the results with that target's symbols and bytes. The table's
 * functions take no host argument: they serve the host whose Api() was called last, so with two
 * hosts the order of those calls decides who answers. Overrides, read faults, the call log and the
 * memory source are state of one host, set and cleared between calls.
 */
#include "Host/Harness/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace refhost {
namespace {

// Put into output variables before a call, so a test can tell an output that was left alone from
// one that was written.
constexpr uint32_t Unset = 0xDEADBEEF;

// The region spans 0x20000000 to 0x200000FF and the byte at offset N is N, so data shows the
// address it came from: 0x2000000A holds 0x0A. It holds one variable, one function and one type,
// one source for each kind of symbol answer.
TargetModel SmallTarget() {
    TargetModel T;
    std::vector<uint8_t> Ram(0x100);
    for (size_t I = 0; I < Ram.size(); ++I)
        Ram[I] = uint8_t(I);
    T.AddRegion(0x20000000, Ram);
    T.AddVariable("pxCurrentTCB", 0x20000010, 4);
    T.AddFunction("vTaskSwitchContext", 0x1234);
    TypeInfo Tcb;
    Tcb.Size = 100;
    // Offset first, then size: a query for this member gives 44 as its value and 4 as its size.
    Tcb.Members["uxPriority"] = {44, 4};
    T.AddType("tskTaskControlBlock", Tcb);
    return T;
}

struct SymbolAnswer {
    int Status;
    uint32_t Value, Size;
};

// With WithValue false the call gets a null value pointer, so Value keeps Unset in the returned
// answer.
SymbolAnswer Ask(const HostApi* Api, const char* Name, const char* Member, bool WithValue = true) {
    SymbolAnswer A{0, Unset, Unset};
    A.Status = Api->GetSymbolInfo(Name, Member, WithValue ? &A.Value : nullptr, &A.Size);
    return A;
}

TEST(ReferenceHost, SymbolAnswers) {
    ReferenceHost Host(SmallTarget());
    const HostApi* Api = Host.Api();
    // Value is an address for a variable or function and an offset for a member. The function
    // answers size 2, although SmallTarget gives it none. Failed queries must leave both outputs
    // at Unset.
    struct Case {
        const char *Name, *Member;
        bool WithValue;
        int Status;
        uint32_t Value, Size;
    } Cases[] = {
        {"pxCurrentTCB", nullptr, true, 0, 0x20000010, 4},
        {"tskTaskControlBlock", "uxPriority", true, 0, 44, 4},
        {"tskTaskControlBlock", nullptr, false, 0, Unset, 100},
        {"vTaskSwitchContext", nullptr, true, 0, 0x1234, 2},
        {"tskTaskControlBlock", "uxMissing", true, -1, Unset, Unset},
        {"xMissing", nullptr, true, -1, Unset, Unset},
        {"pxCurrentTCB", "uxPriority", true, -1, Unset, Unset}, // a variable has no members
        {nullptr, nullptr, true, -1, Unset, Unset},
    };
    for (const Case& C : Cases) {
        SymbolAnswer A = Ask(Api, C.Name, C.Member, C.WithValue);
        // The null name is replaced because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(C.Name ? C.Name : "(null)") + "." + (C.Member ? C.Member : ""));
        EXPECT_EQ(A.Status, C.Status);
        EXPECT_EQ(A.Value, C.Value);
        EXPECT_EQ(A.Size, C.Size);
    }
    // Null out-pointers are never written.
    uint32_t Value = Unset;
    EXPECT_EQ(Api->GetSymbolInfo("pxCurrentTCB", nullptr, &Value, nullptr), 0);
    EXPECT_EQ(Value, 0x20000010u);
    // With both outputs null the call still tells whether the symbol exists.
    EXPECT_EQ(Api->GetSymbolInfo("pxCurrentTCB", nullptr, nullptr, nullptr), 0);
}

TEST(ReferenceHost, OverriddenSymbolsAnswerAsTold) {
    ReferenceHost Host(SmallTarget());
    // The empty member string matches a query with a null member. A non-zero status given here
    // still delivers value and size, unlike the -1 of an unknown symbol, which writes neither.
    Host.OverrideSymbol("pxCurrentTCB", "", 5, 0x11, 0);
    Host.OverrideSymbol("tskTaskControlBlock", "uxPriority", 0, 0xFFFFFFFF, 0x7FFFFFFF);
    // An override needs no symbol of that name in the target.
    Host.OverrideSymbol("xInvented", "", 0, 0x20000000, 4);
    const HostApi* Api = Host.Api();
    SymbolAnswer A = Ask(Api, "pxCurrentTCB", nullptr);
    EXPECT_EQ(A.Status, 5);
    EXPECT_EQ(A.Value, 0x11u);
    EXPECT_EQ(A.Size, 0u);
    A = Ask(Api, "tskTaskControlBlock", "uxPriority");
    EXPECT_EQ(A.Value, 0xFFFFFFFFu);
    EXPECT_EQ(A.Size, 0x7FFFFFFFu);
    EXPECT_EQ(Ask(Api, "xInvented", nullptr).Status, 0);
    // Overrides count as faults here, so the target's own address comes back.
    Host.ClearFaults();
    EXPECT_EQ(Ask(Api, "pxCurrentTCB", nullptr).Value, 0x20000010u);
}

TEST(ReferenceHost, InjectedReadFaults) {
    ReferenceHost Host(SmallTarget());
    const HostApi* Api = Host.Api();
    // Reads are counted from 1 and failed ones count too, so the order of the ReadMemory calls
    // below matters: the first succeeds, the second fails, the third is short.
    Host.FailRead(2);
    Host.ShortRead(3);
    // The end is exclusive: 0x2000008F is the last failing byte.
    Host.FailReadsIn(0x20000080, 0x20000090);
    uint8_t B[8];
    EXPECT_EQ(Api->ReadMemory(0x20000000, 8, B), 8);
    std::fill(B, B + 8, 0xEE);
    EXPECT_EQ(Api->ReadMemory(0x20000000, 8, B), 0) << "second read fails";
    EXPECT_EQ(B[0], 0xEE);
    EXPECT_EQ(Api->ReadMemory(0x20000008, 4, B), 3) << "third read is short";
    EXPECT_EQ(B[2], 0x0A);
    EXPECT_EQ(B[3], 0xEE) << "the short read delivers only Count-1 bytes";
    // Bytes 0x2000007E to 0x20000081 are wanted and only the last two lie in the failing range,
    // yet nothing is delivered.
    EXPECT_EQ(Api->ReadMemory(0x2000007E, 4, B), 0) << "touches the failing range";
    EXPECT_EQ(Api->ReadMemory(0x2000007C, 4, B), 4) << "ends right before it";
    EXPECT_EQ(Api->ReadMemory(0x20000090, 4, B), 4) << "starts right after it";
    // The last two bytes wanted lie beyond 0x200000FF; the host refuses the whole read instead of
    // giving the two it has.
    EXPECT_EQ(Api->ReadMemory(0x200000FE, 4, B), 0) << "past the region";
    EXPECT_EQ(Api->ReadMemory(0x20000000, 4, nullptr), 0);
    EXPECT_EQ(Api->ReadMemory(0x30000000, 0, B), 0) << "a count of 0 reads nothing and succeeds";

    // ClearCalls restarts the count, so the second read fails again.
    Host.ClearCalls();
    Host.FailReadsIn(0, 0);
    EXPECT_EQ(Api->ReadMemory(0x20000000, 4, B), 4);
    EXPECT_EQ(Api->ReadMemory(0x20000000, 4, B), 0);
    // The next read is the third since ClearCalls and lies in the range that failed before; its
    // full 4 bytes show that the short read and the range are both gone.
    Host.ClearFaults();
    EXPECT_EQ(Api->ReadMemory(0x20000080, 4, B), 4);
}

TEST(ReferenceHost, CallLogRecordsArgumentsAndResults) {
    ReferenceHost Host(SmallTarget());
    const HostApi* Api = Host.Api();
    uint32_t Size = 0;
    Api->GetSymbolInfo("tskTaskControlBlock", nullptr, nullptr, &Size);
    uint8_t B[4];
    Api->ReadMemory(0x20000004, 4, B);
    Api->ReadMemory(0x40000000, 2, B);
    Api->Reserved7();
    std::vector<HostCall> Calls = Host.Calls();
    ASSERT_EQ(Calls.size(), 4u);
    EXPECT_EQ(Calls[0].Slot, SlotGetSymbolInfo);
    EXPECT_EQ(Calls[0].Name, "tskTaskControlBlock");
    EXPECT_TRUE(Calls[0].MemberNull);
    EXPECT_TRUE(Calls[0].ValueNull);
    EXPECT_FALSE(Calls[0].SizeNull);
    EXPECT_EQ(Calls[0].Result, 0);
    EXPECT_EQ(Calls[1].Slot, SlotReadMemory);
    EXPECT_EQ(Calls[1].Addr, 0x20000004u);
    EXPECT_EQ(Calls[1].Count, 4u);
    EXPECT_EQ(Calls[1].Result, 4);
    // A failed read is logged as well, with the 0 it returned.
    EXPECT_EQ(Calls[2].Result, 0);
    EXPECT_EQ(Calls[3].Slot, SlotReserved + 7);
    EXPECT_EQ(Host.CountCalls(SlotReadMemory), 2u);

    Host.ClearCalls();
    Host.SetLogging(false);
    Api->ReadMemory(0x20000004, 4, B);
    EXPECT_TRUE(Host.Calls().empty());
    EXPECT_EQ(Host.ReadCount(), 1u) << "reads are counted with logging off";
}

TEST(ReferenceHost, TableSlots) {
    ReferenceHost Host(SmallTarget());
    const HostApi* Api = Host.Api();
    TableHandle T = Api->GetTable(0);
    ASSERT_NE(T, nullptr);
    Api->AddColumn(T, "Name");
    Api->AddColumn(T, "ID");
    Api->AddRow(T, "r0");
    Api->AddRow(T, "r1");
    Api->AddRow(T, "r2");
    EXPECT_EQ(Api->GetRowCount(T), 3);
    // Row 1, column 1: the "ID" cell of r1. Columns are numbered in the order they were added.
    Api->SetCellText(T, 1, 1, "5");
    EXPECT_EQ(Api->SetCellText(T, 3, 0, "x"), -1) << "no such row";
    EXPECT_EQ(Api->SetCellText(T, 0, 2, "x"), -1) << "no such column";
    Api->RemoveRow(T, 3);  // ignored
    Api->RemoveRow(T, -1); // ignored
    // The later rows move up, so r1 becomes row 0 and keeps its cell text.
    Api->RemoveRow(T, 0);
    TaskTableModel Table = Host.Table();
    ASSERT_EQ(Table.Rows.size(), 2u);
    EXPECT_EQ(Table.Columns, (std::vector<std::string>{"Name", "ID"}));
    EXPECT_EQ(Table.Rows[0].Name, "r1");
    EXPECT_EQ(Table.Rows[0].Cells, (std::vector<std::string>{"", "5"}));

    // Any address that is not the host's table will do as a foreign handle; the host must answer
    // -1 for it.
    int Foreign = 0;
    EXPECT_EQ(Api->AddRow(&Foreign, "r9"), -1);
    EXPECT_EQ(Api->GetRowCount(nullptr), -1);
    Api->RemoveAllRows(T);
    EXPECT_EQ(Api->GetRowCount(T), 0);
    // Fills the table from the host's side, without API calls; rows are named by index, so the
    // third is x2.
    Host.SetRows(3);
    EXPECT_EQ(Host.Table().Rows[2].Name, "x2");
    Host.SetHasTable(false);
    EXPECT_EQ(Api->GetTable(0), nullptr);
}

TEST(ReferenceHost, TableIsCompleteAndTheLastApiTakenIsActive) {
    ReferenceHost First(SmallTarget());
    HostApi Copy = First.MakeApiCopy();
    EXPECT_EQ(Copy.Count, 17u);
    // Views the slots as an array that starts at GetSymbolInfo, which relies on them lying one
    // after another, each the size of a data pointer.
    const void* const* Slots = reinterpret_cast<const void* const*>(&Copy.GetSymbolInfo);
    for (int I = 0; I < 17; ++I)
        EXPECT_NE(Slots[I], nullptr) << "slot " << I;
    uint8_t B[4];
    {
        // Its only region lies where First has none, so the address that can be read tells which
        // host answered.
        TargetModel Other;
        Other.AddRegion(0x40000000, std::vector<uint8_t>(16));
        ReferenceHost Second(Other);
        const HostApi* Api = Second.Api();
        EXPECT_EQ(Api->ReadMemory(0x40000000, 4, B), 4);
        EXPECT_EQ(Api->ReadMemory(0x20000000, 4, B), 0);
        EXPECT_EQ(First.ReadCount(), 0u);
    }
    EXPECT_EQ(Copy.ReadMemory(0x20000000, 4, B), 0) << "no host is active after the active one is gone";
    // Called for its effect alone: it makes First active again. The copy taken earlier then works,
    // since its functions look for the active host at the time of the call.
    First.Api();
    EXPECT_EQ(Copy.ReadMemory(0x20000000, 4, B), 4);
}

TEST(ReferenceHost, MemorySourceStandsInForRegions) {
    struct Constant : MemorySource {
        uint32_t Read(uint32_t, uint32_t Count, uint8_t* Buffer) override {
            std::fill(Buffer, Buffer + Count, 0x5A);
            return Count > 2 ? 2 : Count; // at most 2 bytes: longer reads come out short
        }
    } Source;
    ReferenceHost Host(SmallTarget());
    const HostApi* Api = Host.Api();
    // The host is given a bare address; Source is declared before Host and so outlives it.
    Host.SetMemorySource(&Source);
    uint8_t B[4] = {};
    EXPECT_EQ(Api->ReadMemory(0x90000000, 2, B), 2);
    EXPECT_EQ(B[1], 0x5A);
    // The source's short count reaches the caller unchanged.
    EXPECT_EQ(Api->ReadMemory(0x90000000, 4, B), 2);
    // A null source brings the regions back, and none of them holds 0x90000000.
    Host.SetMemorySource(nullptr);
    EXPECT_EQ(Api->ReadMemory(0x90000000, 2, B), 0);
}

// A read hook that blocks until another thread's read has been served: the host must not hold its
// lock while the hook runs, or the second read could never finish.
TEST(ReferenceHost, ReadHookRunsWithoutTheHostLock) {
    ReferenceHost Host(SmallTarget());
    const HostApi* Api = Host.Api();
    std::mutex M;
    std::condition_variable Cv;
    bool SecondDone = false;
    std::atomic<bool> SawSecond{false};
    // Only the first thread's address waits. The main thread's read runs this hook too and would
    // otherwise wait for a flag that it sets itself only later.
    Host.SetReadHook([&](uint32_t Addr, uint32_t) {
        if (Addr != 0x20000000)
            return;
        std::unique_lock<std::mutex> Lock(M);
        // The time limit turns a deadlock into a failed test: wait_for then returns the
        // predicate's value, false.
        SawSecond = Cv.wait_for(Lock, std::chrono::seconds(10), [&] { return SecondDone; });
    });
    std::thread First([&] {
        uint8_t B[4];
        Api->ReadMemory(0x20000000, 4, B);
    });
    // Makes sure the first read is under way before the second starts. The host has to count a
    // read before its hook returns, or this loop would spin until the hook timed out.
    while (Host.ReadCount() == 0)
        std::this_thread::yield();
    uint8_t B[4];
    EXPECT_EQ(Api->ReadMemory(0x20000004, 4, B), 4);
    {
        // Setting the flag under M keeps the notification from falling between the hook's check of
        // the flag and its sleep.
        std::lock_guard<std::mutex> Lock(M);
        SecondDone = true;
    }
    Cv.notify_all();
    First.join();
    EXPECT_TRUE(SawSecond);
    EXPECT_EQ(Host.CountCalls(SlotReadMemory), 2u);
}

} // namespace
} // namespace refhost
