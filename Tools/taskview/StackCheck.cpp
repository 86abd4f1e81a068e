// The stack check for a firmware project's CI (--check, --min-stack BYTES).
#include "Insight.h"
#include "RenderObjects.h"

#include "Options.h"
#include "Session.h"
#include "Text.h"

namespace taskview {

// Tasks are judged one by one, and the first matching branch gives a task's only failure. Names is
// matched to View.Tasks by position, except that a task past the plug-in's bound brings its own
// name. An index beyond Names gives "#" and the index.
StackCheck CheckStacks(const InsightView& View, const std::vector<std::string>& Names, uint32_t MinStack) {
    StackCheck Check;
    Check.MinStack = MinStack;
    for (size_t I = 0; I < View.Tasks.size(); ++I) {
        const TaskInsight& T = View.Tasks[I];
        std::string Name = Printable(T.PastBound        ? T.PastBound->Name
                                     : I < Names.size() ? Names[I]
                                                        : "#" + std::to_string(I));
        ++Check.Tasks;
        // Overflow is tested before readability because a saved stack pointer outside the stack
        // shows it even when the memory cannot be read. The minimum itself passes: with MinStack
        // 128, 96 unused bytes fail and 128 do not.
        if (!T.Known)
            Check.Failures.push_back({Name, "not found in the kernel's task lists"});
        else if (T.Stack.Overflow)
            Check.Failures.push_back({Name, "stack overflow: " + T.Stack.OverflowReason});
        else if (!T.Stack.Readable)
            Check.Failures.push_back({Name, "stack at " + Hex32(T.Facts.StackStart) + " cannot be read"});
        else if (T.Stack.UnusedBytes < MinStack)
            Check.Failures.push_back({Name, std::to_string(T.Stack.UnusedBytes) +
                                                " bytes of stack never used, " + "fewer than " +
                                                std::to_string(MinStack)});
    }
    // A check that saw no task has checked nothing.
    if (Check.Tasks == 0)
        Check.Failures.push_back({"", "no task to check"});
    return Check;
}

bool CompleteInsight(SessionView* View, const Options& O, std::optional<InsightView>* Previous) {
    // Runs even without --check, so that each look leaves its insight for the next. The first look
    // finds *Previous empty and only stores.
    if (Previous != nullptr) {
        if (*Previous)
            AddIntervalShares(&View->Insight, **Previous);
        *Previous = View->Insight;
    }
    View->ShowObjects = O.Objects;
    View->ShowHeap = O.Heap;
    if (!O.Check)
        return true;
    std::vector<std::string> Names;
    // A thread without info still gets an entry, which keeps the positions CheckStacks relies on.
    for (const ThreadView& T : View->Threads)
        Names.push_back(T.HasInfo ? T.Name : "#" + std::to_string(T.Index));
    View->Check = CheckStacks(View->Insight, Names, O.MinStack);
    View->ObjectCheck = CheckObjects(*View, O.HeapMin);
    return View->Check->Passed() && View->ObjectCheck->empty();
}

} // namespace taskview
