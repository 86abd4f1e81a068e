// taskview on a running target: --gdb HOST:PORT reads memory through a GDB server.
#pragma once

#include "Options.h"

#include <optional>
#include <string>

namespace taskview {

// Connects, halts the target if it runs, shows the plug-in's view with symbols from the target file
// and memory from the server (again every WatchSeconds until Ctrl-C), and leaves the target as it
// was found (running after --watch) unless --keep-halted. Returns the exit status.
int RunLive(const Options& O, const LiveOptions& Live, const std::string& PluginPath, bool Colour);

} // namespace taskview
