// What taskview prints: an aligned table with registers, or one JSON document.
#pragma once

#include "Session.h"

#include <string>

namespace taskview {

// The task table as the plug-in filled it, the running task marked, every task's registers and
// the context-switch address. Colour adds ANSI escapes (for a terminal).
std::string RenderText(const SessionView& View, bool Colour);
// One task's registers only.
std::string RenderThreadText(const SessionView& View, const ThreadView& Thread, bool Colour);

std::string RenderJson(const SessionView& View);
std::string RenderThreadJson(const SessionView& View, const ThreadView& Thread);

// The task that --regs names: its exact name first, else its ID (decimal or 0x-hex).
const ThreadView* FindThread(const SessionView& View, const std::string& NameOrId);

} // namespace taskview
