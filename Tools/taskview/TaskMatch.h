// The task that --regs names: by its name, its 0x-prefixed ID, its decimal ID, or its ID as the
// table's ID column shows it (hexadecimal without 0x). A text that names two different tasks in
// two of these readings is refused rather than guessed. A running task past the plug-in's bound is
// named as the plug-in's tasks are; another task past it is refused with the reason.
#pragma once

#include "Session.h"

#include <string>

namespace taskview {

struct TaskMatch {
    const ThreadView* Thread = nullptr; // null: no task, or more than one (Error says which)
    std::string How;                    // how Text matched, for a match by ID ("decimal ID 11")
    std::string Error;                  // with no match: the reason, naming Text
};

TaskMatch MatchTask(const SessionView& View, const std::string& Text);

} // namespace taskview
