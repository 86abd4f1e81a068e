// The cost of taskview's own view of every task (ComputeInsight: one walk of the kernel, each
// task's state as the kernel computes it, its stack, wait target and CPU share) on built kernels of
// N = 500 to 4000 tasks, every one past the plug-in's bound as the walk of a kernel whose count
// says so reads them: a tenth in xPendingReadyList, the others in the ready, delayed and suspended
// lists. Memory is read from the target model (a memcpy), so the time is taskview's own.
//   Insight_Tasks/N   one ComputeInsight; time_per_task its time a task. The fitted complexity (the
//                     BigO line) must stay O(N) or O(N log N): a scan of every task for each
//                     task's state made it O(N^2) (7 ms for 4000 tasks against 1.2 ms).
// The program fails when a look misses a task.
#include "Insight.h"

#include "Host/Harness/Harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace taskview;

bool AnyCheckFailed = false;

constexpr int PendingEvery = 10; // every tenth task waits in xPendingReadyList

refhost::TargetModel BuildKernel(int Tasks) {
    refhost::KernelConfig Config;
    Config.Core = "Cortex-M3";
    Config.RamSize = 0x200000;
    refhost::KernelBuilder Kernel(Config);
    const refhost::TaskList Lists[] = {refhost::TaskList::Ready, refhost::TaskList::Delayed,
                                       refhost::TaskList::Suspended};
    for (int I = 0; I < Tasks; ++I) {
        refhost::TaskSpec Task;
        Task.Name = "T" + std::to_string(I);
        Task.Priority = uint32_t(I % 5);
        Task.StackBytes = 128;
        Task.List = I % PendingEvery == 0 ? refhost::TaskList::Pending : Lists[I % 3];
        Task.StateItemValue = 1000 + uint64_t(I);
        Kernel.AddTask(Task);
    }
    Kernel.SetRunning(Kernel.Tasks()[3].Tcb); // a ready one
    return Kernel.Build();
}

const refhost::TargetModel& Kernel(int Tasks) {
    static std::map<int, std::unique_ptr<refhost::TargetModel>> Built;
    std::unique_ptr<refhost::TargetModel>& K = Built[Tasks];
    if (!K)
        K = std::make_unique<refhost::TargetModel>(BuildKernel(Tasks));
    return *K;
}

// Whether the look found every task.
bool Complete(benchmark::State& State, const InsightView& View, int Tasks) {
    const size_t Pending = size_t((Tasks + PendingEvery - 1) / PendingEvery);
    if (View.Available && View.Tasks.size() == size_t(Tasks) - Pending && View.PendingReady.size() == Pending)
        return true;
    AnyCheckFailed = true;
    State.SkipWithError(("found " + std::to_string(View.Tasks.size()) + " tasks and " +
                         std::to_string(View.PendingReady.size()) + " pending-ready ones of " +
                         std::to_string(Tasks))
                            .c_str());
    return false;
}

void Insight_Tasks(benchmark::State& State) {
    const int Tasks = int(State.range(0));
    refhost::PlainHost Host(std::make_shared<const refhost::TargetModel>(Kernel(Tasks)));
    for (auto _ : State) {
        InsightView View = ComputeInsight(Host, {});
        benchmark::DoNotOptimize(View.Tasks.data());
        if (!Complete(State, View, Tasks))
            return;
    }
    State.SetComplexityN(Tasks);
    State.counters["time_per_task"] = benchmark::Counter(
        double(Tasks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(Insight_Tasks)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (AnyCheckFailed)
        std::fprintf(stderr, "insight bench: a check failed\n");
    return AnyCheckFailed ? 1 : 0;
}
