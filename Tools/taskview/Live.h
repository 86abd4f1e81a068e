// taskview on a running target: --gdb HOST:PORT reads memory through a GDB server.
#pragma once

#include "Options.h"

#include <optional>
#include <string>

namespace taskview {

struct LiveOptions {
    std::string Address;     // --gdb HOST:PORT; empty: not a live target
    bool KeepHalted = false; // --keep-halted
    double WatchSeconds = 0; // --watch SECONDS; 0: one look
};

// Takes --gdb, --keep-halted and --watch (also as --name=VALUE) out of the argument vector, which
// keeps the others in order. Null with a reason for a malformed or misplaced one.
std::optional<LiveOptions> TakeLiveOptions(int* Argc, char** Argv, std::string* Error);

std::string LiveUsageText();

// Connects, halts the target if it runs, shows the plug-in's view with symbols from the target file
// and memory from the server (again every WatchSeconds until Ctrl-C), and leaves the target as it
// was found (running after --watch) unless --keep-halted. Returns the exit status.
int RunLive(const Options& O, const LiveOptions& Live, const std::string& PluginPath, bool Colour);

} // namespace taskview
