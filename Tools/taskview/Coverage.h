// Whether a target's memory holds the kernel it claims to: taskview checks this before the view
// is trusted. Every kernel variable that the plug-in and taskview read must lie in readable
// memory, and the tasks in the kernel's lists must add up to the kernel's own count of them.
// A dump placed at the wrong address, cut short or taken from another build fails one of these.
#pragma once

#include "Host/Target/Target.h"
#include "Insight.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct KernelCoverage {
    struct Gap {
        std::string Variable;
        uint32_t Addr = 0;
    };
    std::vector<Gap> Unreadable;             // kernel variables that are not wholly readable
    std::optional<uint32_t> KernelTaskCount; // uxCurrentNumberOfTasks, where the build has it
    // The tasks found in the lists the plug-in reads: its threads and those past its bound.
    size_t Shown = 0;
    uint32_t AwaitingDeletion = 0; // items of xTasksWaitingTermination
    uint32_t OnlyPending = 0;      // tasks found only through xPendingReadyList
    // pxDelayedTaskList and pxOverflowDelayedTaskList point at xDelayedTaskList1 or 2; the
    // value of one that does not, with its name.
    std::optional<std::pair<std::string, uint32_t>> StrayListPointer;

    uint64_t Counted() const { return Shown + AwaitingDeletion + OnlyPending; }
    bool CountMatches() const { return !KernelTaskCount || *KernelTaskCount == Counted(); }
    bool Trusted() const { return Unreadable.empty() && CountMatches() && !StrayListPointer; }
};

// Checks Symbols' kernel variables through Read; Insight gives the TCBs of the Shown tasks.
KernelCoverage CheckCoverage(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read,
                             const InsightView& Insight, size_t Shown);

// Where the memory came from, for warnings that say what to look at.
enum class MemoryOrigin {
    Dumps, // an ELF file with --memory dumps
    Saved, // a saved target (or the built-in demo)
    Live,  // a GDB server
    Core,  // an ELF core file
};

// One line per finding, without the "taskview: " prefix; empty for a trusted target.
std::vector<std::string> CoverageWarnings(const KernelCoverage& Coverage, MemoryOrigin Origin);

// Writes each as "taskview: warning: ..." to standard error, and with --check (Check) the line
// that says why the check fails. False when there is any warning.
bool WriteWarnings(const std::vector<std::string>& Warnings, bool Check);

} // namespace taskview
