// The target taskview shows: the built-in demo, a saved target or an ELF file with memory dumps.
#pragma once

#include "Host/Target/Target.h"
#include "Options.h"

#include <optional>
#include <string>

namespace taskview {

struct TargetError {
    std::string Message; // one line, naming the file
    ExitStatus Status = ExitTargetError;
};

// Builds the target the options name, with the core that register requests will carry (--core
// or the target's own), and checks that it has a FreeRTOS kernel and a core the plug-in knows.
std::optional<refhost::TargetModel> BuildTarget(const Options& O, TargetError* Error);

} // namespace taskview
