// The cost of taskview's reading of every kernel object and the heap, on a built kernel of 300
// tasks and 500 objects (refhost::BuildObjectsKernel: 400 registered queues, 299 of them with a
// task waiting to receive, 80 timers in the two timer lists, 10 event groups and 10 stream buffers
// held by the program's variables, a heap_4 heap of 1000 blocks).
//   Objects_Read   memory read from the target model (a memcpy), so the time is taskview's own;
//                  goal_us is the goal (1000 us), reads the reads of one look.
//   Objects_Live   the same kernel served over the GDB remote protocol by the tests' fake server on
//                  the loopback, read through the client's block read cache as a live target is:
//                  read_ahead 0 where no RAM is known plain (the lines each read touches), 1 as
//                  taskview --gdb and --serve read (plain RAM fetched ahead). round_trips the 'm' requests of
//                  one look, lines the 256-byte lines fetched, again the lines fetched twice (0); more round
//                  trips than lines, or any line again, fails the program.
// Each fails the program when any of the 500 objects or 1000 heap blocks is missed.
#include "FakeGdbServer.h"
#include "Heap.h"
#include "Insight.h"
#include "LineSupport.h"
#include "Objects.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Harness/Harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace taskview;
using refhost::ObjectsKernel;

// Lays out a FreeRTOS memory image by hand and times taskview's readers over it. Build has
// KernelBuilder make the tasks, then writes the other objects and the heap into a second region
// through Kernel's helpers and registers the variables that point to them. Objects_Read builds
// once outside the timed loop, reads the heap before the objects because ReadObjects takes the
// heap view, and compares the totals with the constants. A mismatch sets this flag, since
// SkipWithError alone leaves the exit status at 0.
bool AnyCheckFailed = false;

const ObjectsKernel& Kernel() {
    static const ObjectsKernel K = refhost::BuildObjectsKernel();
    return K;
}

// Whether one look found everything; else the benchmark says what it missed and fails.
bool FoundAll(benchmark::State& State, const ObjectsView& O, const HeapView& Heap) {
    const size_t Found = O.Queues.size() + O.Timers.size() + O.EventGroups.size() + O.StreamBuffers.size();
    State.counters["objects"] = double(Found);
    State.counters["heap_blocks"] = double(Heap.Blocks.size());
    if (Found == size_t(ObjectsKernel::Objects) && Heap.Blocks.size() == size_t(ObjectsKernel::HeapBlocks))
        return true;
    AnyCheckFailed = true;
    State.SkipWithError(("found " + std::to_string(O.Queues.size()) + " queues, " +
                         std::to_string(O.Timers.size()) + " timers, " +
                         std::to_string(O.EventGroups.size()) + " event groups, " +
                         std::to_string(O.StreamBuffers.size()) + " stream buffers and " +
                         std::to_string(Heap.Blocks.size()) + " heap blocks" +
                         (O.Warnings.empty() ? "" : ": " + O.Warnings[0]))
                            .c_str());
    return false;
}

void Objects_Read(benchmark::State& State) {
    const ObjectsKernel& K = Kernel();
    size_t Reads = 0;
    const ReadMemoryFn Read = [&](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        ++Reads;
        return K.Target.Read(Addr, Count, Buffer);
    };
    ObjectsView O;
    HeapView Heap;
    for (auto _ : State) {
        Reads = 0;
        Heap = ReadHeap(K.Target, Read);
        O = ReadObjects(K.Target, Read, InsightView{}, Heap);
        benchmark::DoNotOptimize(O);
    }
    State.counters["reads"] = double(Reads);
    State.counters["goal_us"] = 1000;
    FoundAll(State, O, Heap);
}

void Objects_Live(benchmark::State& State) {
    const ObjectsKernel& K = Kernel();
    gdbtest::FakeGdbServer Server(K.Target);
    std::string Error;
    std::unique_ptr<refhost::GdbSession> Session = refhost::GdbSession::Open(Server.Address(), {}, &Error);
    if (!Session) {
        AnyCheckFailed = true;
        State.SkipWithError(Error.c_str());
        return;
    }
    if (State.range(0) != 0) {
        std::vector<std::pair<uint32_t, uint64_t>> Ram;
        for (const refhost::Region& R : K.Target.Regions)
            Ram.push_back({R.Addr, uint64_t(R.Addr) + R.Bytes.size()});
        Session->Cache()->SetPlainRam(Ram, Session->Remote().MaxReadBytes());
    }
    const ReadMemoryFn Read = [&](uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
        return Session->Memory().Read(Addr, Count, Buffer);
    };
    ObjectsView O;
    HeapView Heap;
    size_t Before = 0, After = 0;
    for (auto _ : State) {
        Session->BeginRefresh();
        Before = Server.Packets().size();
        Heap = ReadHeap(K.Target, Read);
        O = ReadObjects(K.Target, Read, InsightView{}, Heap);
        After = Server.Packets().size();
        benchmark::DoNotOptimize(O);
    }
    const std::vector<std::string> All = Server.Packets();
    const auto Reads =
        gdbtest::MemoryReads(std::vector<std::string>(All.begin() + long(Before), All.begin() + long(After)));
    const gdbtest::LineUse Use = gdbtest::LinesOf(Reads);
    State.counters["round_trips"] = double(Reads.size());
    State.counters["lines"] = double(Use.Lines.size());
    State.counters["again"] = double(Use.Again.size());
    if (FoundAll(State, O, Heap) && (!Use.Again.empty() || Reads.size() > Use.Lines.size())) {
        AnyCheckFailed = true;
        State.SkipWithError("a line was fetched twice, or a round trip fetched no new line");
    }
}

} // namespace

BENCHMARK(Objects_Read)->Unit(benchmark::kMicrosecond);
BENCHMARK(Objects_Live)->ArgName("read_ahead")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (AnyCheckFailed)
        std::fprintf(stderr, "objects benchmark: a check failed\n");
    return AnyCheckFailed ? 1 : 0;
}
