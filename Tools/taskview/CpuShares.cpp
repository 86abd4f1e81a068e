// Each task's share of the CPU: since start, from the run-time counters, and over a --watch interval.
#include "Insight.h"

#include <algorithm>
#include <unordered_map>

namespace taskview {

namespace {

std::optional<uint32_t> Share(uint64_t Part, uint64_t Whole) {
    if (Whole == 0)
        return std::nullopt;
    uint64_t Hundredths = (Part * 10000 + Whole / 2) / Whole;
    return uint32_t(std::min<uint64_t>(Hundredths, 10000));
}

} // namespace

void ComputeCpuShares(InsightView* View, std::optional<uint32_t> KernelTotal) {
    uint64_t Sum = 0;
    bool Any = false;
    for (const TaskInsight& T : View->Tasks)
        if (T.Known && T.Cpu.Counter) {
            Sum += *T.Cpu.Counter;
            Any = true;
        }
    if (!Any)
        return;
    // ulTotalRunTime is the counter at the last switch; the tasks' counters add up to it but for
    // tasks not shown (deleted ones awaiting their clean-up), so it is the better total.
    if (KernelTotal && *KernelTotal >= Sum) {
        View->TotalRunTime = *KernelTotal;
        View->TotalSource = "ulTotalRunTime";
    } else {
        View->TotalRunTime = Sum;
        View->TotalSource = "tasks";
    }
    for (TaskInsight& T : View->Tasks)
        if (T.Known && T.Cpu.Counter)
            T.Cpu.ShareTotal = Share(*T.Cpu.Counter, *View->TotalRunTime);
}

void AddIntervalShares(InsightView* Now, const InsightView& Before) {
    if (!Now->TotalRunTime || !Before.TotalRunTime)
        return;
    struct Delta {
        TaskInsight* Task;
        uint32_t Ran;
    };
    // The counter of the previous look's first task at each TCB.
    std::unordered_map<uint32_t, uint32_t> Counters;
    for (const TaskInsight& B : Before.Tasks)
        if (B.Known && B.Cpu.Counter)
            Counters.emplace(B.Facts.Tcb, *B.Cpu.Counter);
    std::vector<Delta> Deltas;
    uint64_t Sum = 0;
    for (TaskInsight& T : Now->Tasks) {
        if (!T.Known || !T.Cpu.Counter)
            continue;
        if (const auto B = Counters.find(T.Facts.Tcb); B != Counters.end()) {
            const uint32_t Ran = *T.Cpu.Counter - B->second; // wraps with the counter
            Deltas.push_back({&T, Ran});
            Sum += Ran;
        }
    }
    uint64_t Interval = Sum;
    if (Now->TotalSource == "ulTotalRunTime" && Before.TotalSource == "ulTotalRunTime")
        Interval = uint32_t(uint32_t(*Now->TotalRunTime) - uint32_t(*Before.TotalRunTime));
    Now->IntervalRunTime = Interval;
    for (const Delta& D : Deltas)
        D.Task->Cpu.ShareInterval = Share(D.Ran, Interval);
}

} // namespace taskview
