// What a real GDB session costs on the wire to the real GDB server, plain and through
// taskview --serve: gdb-multiarch drives QEMU running a fixture's firmware, and the counting proxy
// (Tests/Gdb/CountingProxy.h) between QEMU and its client (GDB, or taskview) counts every packet
// and byte, optionally delaying each answer as a probe's link would.
//
//   build/Bench/Serve/fr_serve_gdb_bench                     (docs/PERFORMANCE.md, "GDB server")
//   build/Bench/Serve/fr_serve_gdb_bench --benchmark_filter=tasks:158
//
// Targets: cm3-v11-states stopped at snapshot_here (17 tasks and one awaiting deletion), and the
// same with 140 more tasks that GDB creates in the running kernel before the measurement (120 of
// them in one ready list, 158 in all; the plug-in leaves out a list of 100 or more, so GDB is
// shown 36 threads). Each run starts QEMU afresh and takes three GDB sessions in turn, each
// leaving the target halted where it was (`disconnect`):
//   stop      connect; `info threads`; `thread apply all bt`
//   stepi     connect; 10 x `stepi`; `bt`
//   continue  connect; `break xTaskIncrementTick`; `continue`; `bt`
// Counters, per phase (connect: GDB's connection and first stop; then the session's commands):
// `*_rt` requests to the real server (round trips), `*_kb` kilobytes from it on the wire, `*_code`
// m requests below 0x20000000 (code and constants), `*_ms` the phase's wall-clock time.
// Plain GDB (client:plain) and taskview (client:taskview) run side by side. Brief runs (a
// --benchmark_min_time below 0.5 s, as CI's bench stage passes) take only the 17-task target
// without added latency.
#include "CountingProxy.h"
#include "RunSupport.h"

#include "Host/Target/Target.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace {

using namespace gdbtest;
namespace fs = std::filesystem;

constexpr int GdbLimitMs = 120000;
constexpr int ExtraTasks = 140;
constexpr int SteppedInstructions = 10;

// Every run's phases, for the table printed at the end: by (extra tasks, latency, taskview).
std::map<std::tuple<int, int, int>, std::map<std::string, WireCounts>> Results;

// A run that could not measure (a tool or the fixture missing, a failed session) fails the program.
bool AnyFailed = false;

std::string Fixture() {
    return (fs::path(refhost::FixturePath("cm3-v11-states")) / "firmware.elf").string();
}

// A GDB command file that brings the target to snapshot_here and, with Extra, creates that many
// more tasks (prvIdleTask's code at priority 1, the last 20 at 3) with the kernel's own
// xTaskCreate, their names written into spare RAM of the board, then leaves the target halted.
std::string SetupScript(const std::string& Address, int Extra) {
    std::string S = "target remote " + Address + "\nbreak snapshot_here\ncontinue\ndelete\n";
    if (Extra > 0) {
        S += "set var *(char(*)[6])0x20300000 = \"Extra\"\nset $i = 0\nwhile $i < " + std::to_string(Extra) +
             "\n"
             "  set var *(char*)0x20300003 = 'a' + ($i / 26)\n"
             "  set var *(char*)0x20300004 = 'a' + ($i % 26)\n"
             "  set var *(char*)0x20300005 = 0\n"
             "  if $i < " +
             std::to_string(Extra - 20) +
             "\n"
             "    call (long)xTaskCreate(prvIdleTask, (char*)0x20300000, 32, 0, 1, 0)\n"
             "  else\n"
             "    call (long)xTaskCreate(prvIdleTask, (char*)0x20300000, 32, 0, 3, 0)\n"
             "  end\n"
             "  set $i = $i + 1\n"
             "end\n";
    }
    return S + "printf \"tasks %d\\n\", uxCurrentNumberOfTasks\ndisconnect\n";
}

struct Session {
    std::string Name;
    std::vector<std::string> Commands; // after the connection; each phase starts with "mark NAME"
};

std::vector<Session> Sessions() {
    std::vector<std::string> Steps = {"monitor mark stepi"};
    for (int I = 0; I < SteppedInstructions; ++I)
        Steps.push_back("stepi");
    Steps.insert(Steps.end(), {"monitor mark stepi_bt", "bt"});
    return {
        {"stop", {"monitor mark stop", "info threads", "thread apply all bt"}},
        {"stepi", Steps},
        {"continue", {"break xTaskIncrementTick", "monitor mark continue", "continue", "bt"}},
    };
}

struct Run {
    std::map<std::string, WireCounts> Phases;
    std::string Failure;
};

Run RunSessions(bool ThroughTaskview, int Extra, int LatencyMs) {
    Run Result;
    const std::string Elf = Fixture();
    if (!fs::exists(Elf)) {
        Result.Failure = "no fixture " + Elf;
        return Result;
    }
    const fs::path Log = Scratch("bench-qemu.log"), Script = Scratch("bench-setup.gdb");
    uint16_t Port = FreePort();
    Qemu Machine("mps2-an385", Elf, Port, Log.string());
    const std::string Direct = "127.0.0.1:" + std::to_string(Port);
    std::ofstream(Script) << SetupScript(Direct, Extra);
    ToolRun Setup;
    for (int Attempt = 0; Attempt < 50; ++Attempt) {
        Setup = RunProgram({"gdb-multiarch", "-batch", "-nx", "-x", Script.string(), Elf}, GdbLimitMs);
        if (Setup.Out.find("tasks ") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // QEMU still opening its port
    }
    fs::remove(Script);
    if (Setup.Out.find("tasks ") == std::string::npos) {
        Result.Failure = "setup failed: " + Setup.Out + Setup.Err + ReadText(Log);
        return Result;
    }

    CountingProxy Proxy("127.0.0.1", Port, LatencyMs);
    std::unique_ptr<Process> Server;
    std::string Address = Proxy.Address();
    if (ThroughTaskview) {
        Server = std::make_unique<Process>(
            std::vector<std::string>{TASKVIEW_EXE, "--serve", "0", "--gdb", Proxy.Address(), Elf}, 600,
            "bench-taskview");
        Address = ServedAddress(*Server);
        if (Address.empty()) {
            Result.Failure = "taskview --serve did not start: " + Server->Errors();
            return Result;
        }
    }
    for (const Session& S : Sessions()) {
        std::vector<std::string> Args = {
            "gdb-multiarch", "-batch", "-nx", "-ex", "set pagination off", "-ex", "target remote " + Address};
        for (const std::string& C : S.Commands)
            Args.insert(Args.end(), {"-ex", C});
        Args.insert(Args.end(), {"-ex", "monitor mark leave", "-ex", "disconnect", Elf});
        Proxy.Mark(S.Name + "_connect");
        ToolRun Gdb = RunProgram(Args, GdbLimitMs);
        if (Gdb.Status != 0 || Gdb.Out.find("Remote connection closed") != std::string::npos) {
            Result.Failure = S.Name + ": GDB failed: " + Gdb.Out + Gdb.Err;
            return Result;
        }
    }
    Proxy.Mark("end");
    Result.Phases = Proxy.Phases();
    return Result;
}

void GdbSession(benchmark::State& State) {
    const bool ThroughTaskview = State.range(0) != 0;
    const int Extra = static_cast<int>(State.range(1));
    const int LatencyMs = static_cast<int>(State.range(2));
    std::string Dir;
    if (std::string Why = MissingForQemuGdb("cm3-v11-states", &Dir); !Why.empty()) {
        AnyFailed = true;
        State.SkipWithError(Why.c_str());
        return;
    }
    Run Last;
    for (auto _ : State) {
        Last = RunSessions(ThroughTaskview, Extra, LatencyMs);
        if (!Last.Failure.empty()) {
            AnyFailed = true;
            State.SkipWithError(Last.Failure.c_str());
            return;
        }
    }
    Results[{Extra, LatencyMs, ThroughTaskview ? 1 : 0}] = Last.Phases;
    for (const auto& [Name, Counts] : Last.Phases) {
        if (Name == "end" || Name == "leave")
            continue;
        State.counters[Name + "_rt"] = static_cast<double>(Counts.Requests);
        State.counters[Name + "_kb"] = static_cast<double>(Counts.BytesFromServer) / 1000.0;
        State.counters[Name + "_code"] = static_cast<double>(Counts.LowReads);
        State.counters[Name + "_ms"] = Counts.Seconds * 1000.0;
    }
    State.SetLabel(ThroughTaskview ? "taskview" : "plain");
}

// The sessions side by side, plain GDB against taskview, as docs/PERFORMANCE.md shows them.
void PrintTable() {
    struct Row {
        const char* Title;
        std::vector<std::string> Phases;
        int Per; // divide by (10 for the per-step figures)
    };
    const std::vector<Row> Rows = {
        {"connect", {"stop_connect"}, 1},
        {"stop: info threads + thread apply all bt", {"stop"}, 1},
        {"full stop: connect + the above", {"stop_connect", "stop"}, 1},
        {"one stepi (of 10)", {"stepi"}, SteppedInstructions},
        {"bt after the steps", {"stepi_bt"}, 1},
        {"continue to a breakpoint + bt", {"continue"}, 1},
    };
    std::printf("\n| target | latency | session | round trips plain / taskview | code reads plain / taskview "
                "| KB from the server plain / taskview | time plain / taskview "
                "|\n|---|---:|---|---:|---:|---:|---:|\n");
    for (const auto& [Key, Plain] : Results) {
        auto [Extra, Latency, Through] = Key;
        if (Through != 0 || !Results.count({Extra, Latency, 1}))
            continue;
        const auto& Served = Results.at({Extra, Latency, 1});
        for (const Row& R : Rows) {
            WireCounts A, B;
            for (const std::string& P : R.Phases) {
                if (Plain.count(P))
                    A += Plain.at(P);
                if (Served.count(P))
                    B += Served.at(P);
            }
            double D = R.Per;
            std::printf("| %s | %d ms | %s | %.1f / %.1f | %.1f / %.1f | %.2f / %.2f | %.0f / %.0f ms |\n",
                        Extra ? "cm3-v11-states + 140 tasks (158)" : "cm3-v11-states (18 tasks)", Latency,
                        R.Title, A.Requests / D, B.Requests / D, A.LowReads / D, B.LowReads / D,
                        A.BytesFromServer / D / 1000.0, B.BytesFromServer / D / 1000.0,
                        A.Seconds * 1000.0 / D, B.Seconds * 1000.0 / D);
        }
    }
}

bool Brief(int Argc, char** Argv) {
    for (int I = 1; I < Argc; ++I)
        if (std::strncmp(Argv[I], "--benchmark_min_time=", 21) == 0)
            return std::atof(Argv[I] + 21) < 0.5;
    return false;
}

} // namespace

int main(int Argc, char** Argv) {
    const bool Short = Brief(Argc, Argv);
    for (int Extra : {0, ExtraTasks})
        for (int Latency : {0, 1})
            for (int Through : {0, 1}) {
                if (Short && (Extra != 0 || Latency != 0))
                    continue;
                benchmark::RegisterBenchmark("GdbSession", GdbSession)
                    ->ArgNames({"taskview", "extra_tasks", "latency_ms"})
                    ->Args({Through, Extra, Latency})
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    benchmark::Initialize(&Argc, Argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return AnyFailed ? 1 : 0;
}
