// What taskview prints: an aligned table with registers and taskview's own columns, or one JSON
// document.
#pragma once

#include "Session.h"

#include <string>
#include <vector>

namespace taskview {

enum class TextLayout {
    Full,    // the table with what its columns mean, every task's registers, the context switch
    Compact, // the header and the table alone (each look of --watch)
};

// The task table as the plug-in filled it, the running task marked, the tick count, and with the
// full layout what the columns mean, every task's registers and the context-switch address.
// Colour adds ANSI escapes (for a terminal).
std::string RenderText(const SessionView& View, bool Colour, TextLayout Layout = TextLayout::Full);
// One task's registers only.
std::string RenderThreadText(const SessionView& View, const ThreadView& Thread, bool Colour);

std::string RenderJson(const SessionView& View);
std::string RenderThreadJson(const SessionView& View, const ThreadView& Thread);

// The columns taskview adds to the table: titles first, then one line per row and one per task
// past the plug-in's bound, each line starting with the separator; empty when there is no
// insight.
std::vector<std::string> InsightColumnLines(const InsightView& View, size_t Rows, bool Colour);
// What the columns after the separator mean, wrapped to lines of at most 100 characters.
std::string InsightLegend(const InsightView& View);
std::string CheckText(const StackCheck& Check);
std::string WaitText(const WaitTarget& Wait);

} // namespace taskview
