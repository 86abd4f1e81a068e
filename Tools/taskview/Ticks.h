// The kernel's tick count, and for every task in a delayed list the ticks until it wakes: the
// plug-in's Timeout column holds the absolute tick at which the task wakes.
#pragma once

#include "Host/Target/Target.h"
#include "Insight.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace taskview {

// The ticks from Now to Wake. The kernel keeps a wake tick that lies past the next wrap of its
// TickBytes-wide counter in the overflow delayed list; one in the current delayed list that has
// already passed (the tick interrupt has not woken the task yet) is due: 0.
uint64_t TicksLeft(uint64_t Wake, uint64_t Now, bool InOverflowList, uint32_t TickBytes);

// Reads xTickCount into Insight->TickCount and, for each task the insight found in one of the two
// delayed lists, the ticks until its state list item's wake tick into its TicksLeft.
void ReadTicks(const refhost::TargetModel& Symbols, const ReadMemoryFn& Read, InsightView* Insight);

} // namespace taskview
