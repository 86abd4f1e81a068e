// The kernel's tick count, and for every task in a delayed list the ticks until it wakes: the
// plug-in's Timeout column holds the absolute tick at which the task wakes.
#pragma once

#include "Host/TargetModel.h"
#include "Insight.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace taskview {

struct TickView {
    std::optional<uint64_t> Count;             // xTickCount
    std::vector<std::optional<uint64_t>> Left; // per thread: set for a task in a delayed list
};

// The ticks from Now to Wake. The kernel keeps a wake tick that lies past the next wrap of its
// TickBytes-wide counter in the overflow delayed list; one in the current delayed list that has
// already passed (the tick interrupt has not woken the task yet) is due: 0.
uint64_t TicksLeft(uint64_t Wake, uint64_t Now, bool InOverflowList, uint32_t TickBytes);

// Reads xTickCount, the two delayed-list pointers and, for each task the insight found, the list
// and the value of its state list item.
TickView ReadTicks(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, const InsightView& Insight);

} // namespace taskview
