// taskview --serve over a live target: the round trips to the real GDB server of a scripted stop
// (a refresh, the thread list, Hg and g per thread), with the block cache that the refresh and
// GDB's reads share and without it. The real server is the fake one of the live tests, serving the
// cm3-v11-states fixture's memory, each answer to an m packet delayed by the simulated link's
// latency. This shows what the cache saves the snapshot, not what a GDB session costs: real GDB
// sends other packets (its unwinder's code reads above all); GdbSessionBench.cpp measures that,
// with the real gdb-multiarch on QEMU (docs/PERFORMANCE.md, "GDB server").
//
//   build/Bench/Serve/fr_serve_bench
//
// Counters: RoundTrips per stop, Threads. ServeStep: the round trips of a stop that GDB asks
// nothing else about.
#include "FakeGdbServer.h"
#include "ServeLive.h"
#include "ServeProtocol.h"
#include "ServeSession.h"

#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace taskview;

void ServeStop(benchmark::State& State) {
    const bool Cached = State.range(0) != 0;
    const int LatencyMs = static_cast<int>(State.range(1));
    std::string Error;
    std::string Dir = refhost::FixturePath("cm3-v11-states");
    std::optional<refhost::TargetModel> Saved = refhost::LoadSavedTarget(Dir, &Error);
    if (!Saved) {
        State.SkipWithError(Error.c_str());
        return;
    }
    gdbtest::FakeBehaviour Link;
    Link.DelayMs = LatencyMs;
    gdbtest::FakeGdbServer Real(*Saved, Link);
    refhost::GdbSessionOptions Options;
    Options.UseCache = Cached;
    std::unique_ptr<LiveServeTarget> Behind =
        LiveServeTarget::Open(Real.Address(), Options, Saved->Core, {}, &Error);
    if (!Behind) {
        State.SkipWithError(Error.c_str());
        return;
    }
    refhost::TargetModel Symbols = *Saved;
    Symbols.Regions.clear();
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Symbols, *Behind);
    refhost::GdbRemote& Remote = Behind->Gdb().Remote();
    size_t Trips = 0, Threads = 0, Stops = 0;
    for (auto _ : State) {
        Remote.ResetRoundTrips();
        Session.OnStop("T05"); // the stop: the snapshot is taken again
        Session.Handle("qXfer:threads:read::0,fff");
        for (const ServeThread& T : Session.Threads()) {
            Session.Handle("Hg" + HexNumber(T.Id));
            benchmark::DoNotOptimize(Session.Handle("g"));
        }
        Trips += Remote.RoundTrips();
        Threads = Session.Threads().size();
        ++Stops;
    }
    State.counters["RoundTrips"] = static_cast<double>(Trips) / static_cast<double>(Stops ? Stops : 1);
    State.counters["Threads"] = static_cast<double>(Threads);
}

// A stop that GDB asks nothing else about, as after each step: the stop reply (the running task
// from pxCurrentTCB) and the running task's registers (the CPU's, from the real server).
void ServeStep(benchmark::State& State) {
    std::string Error;
    std::string Dir = refhost::FixturePath("cm3-v11-states");
    std::optional<refhost::TargetModel> Saved = refhost::LoadSavedTarget(Dir, &Error);
    if (!Saved) {
        State.SkipWithError(Error.c_str());
        return;
    }
    gdbtest::FakeGdbServer Real(*Saved);
    std::unique_ptr<LiveServeTarget> Behind = LiveServeTarget::Open(Real.Address(), {}, Saved->Core, {}, &Error);
    if (!Behind) {
        State.SkipWithError(Error.c_str());
        return;
    }
    refhost::TargetModel Symbols = *Saved;
    Symbols.Regions.clear();
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Symbols, *Behind);
    Session.Threads(); // the first stop's snapshot
    refhost::GdbRemote& Remote = Behind->Gdb().Remote();
    size_t Trips = 0, Stops = 0;
    for (auto _ : State) {
        Remote.ResetRoundTrips();
        std::string Stop = Session.OnStop("T05");
        Session.Handle("Hg" + Stop.substr(Stop.find("thread:") + 7, Stop.size() - Stop.find("thread:") - 8));
        benchmark::DoNotOptimize(Session.Handle("g"));
        Trips += Remote.RoundTrips();
        ++Stops;
    }
    State.counters["RoundTrips"] = static_cast<double>(Trips) / static_cast<double>(Stops ? Stops : 1);
}

} // namespace

// Arguments: cache (1) or not (0), the link's latency per answer in ms.
BENCHMARK(ServeStop)
    ->ArgNames({"cache", "latency_ms"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(ServeStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
