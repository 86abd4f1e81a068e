// The plug-in on a live target served by the fake server: the same table as from the saved
// memory, few round trips with the read cache, and a clear end to every fault mid-refresh.
#include "FakeGdbServer.h"
#include "GdbTestSupport.h"

#include "Host/Harness/Harness.h"
#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

using namespace refhost;
using gdbtest::FakeBehaviour;
using gdbtest::FakeGdbServer;
using gdbtest::PluginView;
using gdbtest::RunPlugin;

namespace {

// TimeoutMs bounds the wait for one answer, so the fault cases pass a small value. A null result
// leaves the reason in Error.
std::unique_ptr<GdbSession> OpenSession(const FakeGdbServer& Server, bool UseCache, int TimeoutMs,
                                        std::string* Error) {
    GdbSessionOptions Options;
    Options.UseCache = UseCache;
    Options.Remote.TimeoutMs = TimeoutMs;
    return GdbSession::Open(Server.Address(), Options, Error);
}

// The host is built on Target, but its memory source is the session, so the plug-in's reads go
// over the connection. Session has to outlive the host, which is given a pointer into it.
PluginView RunLive(const TargetModel& Target, GdbSession& Session, size_t* HostReads = nullptr) {
    ReferenceHost Host(Target);
    Host.SetMemorySource(&Session.Memory());
    Session.BeginRefresh();
    // Reset after BeginRefresh, so that the count covers the plug-in's run alone and not the
    // handshake.
    Session.Remote().ResetRoundTrips();
    PluginView View = RunPlugin(Host);
    if (HostReads)
        *HostReads = Host.ReadCount();
    return View;
}

// A row without cells counts as the empty name, and equal names fall together.
std::set<std::string> RowNames(const PluginView& View) {
    std::set<std::string> Names;
    for (const TableRow& Row : View.Table.Rows)
        Names.insert(Row.Cells.empty() ? "" : Row.Cells[0]);
    return Names;
}

} // namespace

TEST(GdbPlugin, LiveTableEqualsTheSavedOneWithFewerRoundTripsThroughTheCache) {
    TargetModel Target = BuildDemoTarget();
    ReferenceHost Saved(Target);
    PluginView Want = RunPlugin(Saved);
    // Indexed by UseCache: false is 0, true is 1.
    size_t Trips[2] = {0, 0};
    for (bool UseCache : {false, true}) {
        FakeGdbServer Server(Target);
        std::string Error;
        auto Session = OpenSession(Server, UseCache, 2000, &Error);
        ASSERT_TRUE(Session) << Error;
        size_t HostReads = 0;
        PluginView Got = RunLive(Target, *Session, &HostReads);
        Trips[UseCache] = Session->Remote().RoundTrips();
        EXPECT_EQ(Got.UpdateResult, Want.UpdateResult);
        EXPECT_EQ(Got.Table.Columns, Want.Table.Columns);
        // Fatal on a mismatch, because the loop indexes Got by the size of Want.
        ASSERT_EQ(Got.Table.Rows.size(), Want.Table.Rows.size());
        for (size_t I = 0; I < Want.Table.Rows.size(); ++I) {
            EXPECT_EQ(Got.Table.Rows[I].Cells, Want.Table.Rows[I].Cells) << "row " << I;
        }
        ASSERT_EQ(Got.Threads.size(), Want.Threads.size());
        for (size_t I = 0; I < Want.Threads.size(); ++I) {
            EXPECT_EQ(Got.Threads[I].Id, Want.Threads[I].Id);
            EXPECT_EQ(Got.Threads[I].Name, Want.Threads[I].Name);
        }
        // Every read of the plug-in costs one m packet or fewer.
        EXPECT_LE(Trips[UseCache], HostReads);
        ASSERT_TRUE(Session->Close(&Error)) << Error;
    }
    std::printf("demo target refresh: %zu round trips without the read cache, %zu with it\n", Trips[0],
                Trips[1]);
    // Four trips or fewer leave the cache little to save, so a strict drop is asked for only above
    // that.
    if (Trips[0] > 4) {
        EXPECT_LT(Trips[1], Trips[0]);
    }
}

TEST(GdbPlugin, FaultsMidRefreshGiveAPartialTableWithoutHanging) {
    TargetModel Target = BuildDemoTarget();
    ReferenceHost Saved(Target);
    PluginView Full = RunPlugin(Saved);
    std::set<std::string> AllNames = RowNames(Full);
    // The value of the pointer, which is the address of the running task's control block, not the
    // address of the variable.
    uint32_t CurrentTcb = Target.Read32(Target.Variables["pxCurrentTCB"].Addr);

    struct Case {
        const char* What;
        FakeBehaviour Behaviour;
    };
    std::vector<Case> Cases;
    // Broken() is expected for each K below, with the cache as well, so a session that sent fewer
    // than 13 m packets would fail the test by never meeting its fault.
    for (int K : {1, 2, 3, 5, 8, 13}) {
        FakeBehaviour B;
        B.CloseAtRead = K;
        Cases.push_back({"closed", B});
        // Cleared so that the garbage case does not close the connection too.
        B = {};
        B.GarbageAtRead = K;
        Cases.push_back({"garbage", B});
    }
    FakeBehaviour Slow, Unreadable;
    // Longer than the 150 ms timeout the sessions get below, so the first m answer already comes
    // too late.
    Slow.DelayMs = 400;
    Unreadable.ErrorFrom = CurrentTcb;
    Unreadable.ErrorTo = CurrentTcb + 4;
    Cases.push_back({"slow", Slow});
    Cases.push_back({"E01 at the running task", Unreadable});

    for (bool UseCache : {false, true})
        for (const Case& C : Cases) {
            FakeGdbServer Server(Target, C.Behaviour);
            std::string Error;
            auto Session = OpenSession(Server, UseCache, 150, &Error);
            ASSERT_TRUE(Session) << C.What << ": " << Error;
            auto Start = std::chrono::steady_clock::now();
            PluginView Got = RunLive(Target, *Session);
            auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            Start);
            // Twenty reads that each waited out their 150 ms would use up this limit, so reads
            // after a broken connection have to fail without waiting.
            EXPECT_LT(Ms.count(), 3000) << C.What;
            EXPECT_LE(Got.Table.Rows.size(), Full.Table.Rows.size()) << C.What;
            // A cut-off row may lack its name, but a name that is there must be one of the full
            // table's.
            for (const std::string& Name : RowNames(Got)) {
                EXPECT_TRUE(AllNames.count(Name) || Name.empty()) << C.What << ": " << Name;
            }
            // An error reply fails one read; the other faults end the connection.
            EXPECT_EQ(Session->Remote().Broken(), std::string(C.What).rfind("E01", 0) != 0) << C.What;
            Session->Close(&Error);
        }
}
