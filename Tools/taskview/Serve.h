// taskview --serve ENDPOINT: a GDB remote-protocol server in front of the plug-in, so that GDB (and
// every IDE that drives GDB) shows each FreeRTOS task as a thread with its own call stack.
//
//   taskview --serve 3333 --gdb 127.0.0.1:1234 firmware.elf   a live target behind a GDB server
//   taskview --serve 3333 DIR                                a saved target (post-mortem, read-only)
//   gdb firmware.elf -ex 'target remote | taskview --serve - DIR'   over standard input and output
#pragma once

#include "Live.h"
#include "Options.h"

#include <optional>
#include <string>

namespace taskview {

// Serves GDB until it leaves (with --once or "-") or until taskview is interrupted; returns the
// exit status (1 when the server behind was lost).
int RunServe(const Options& O, const LiveOptions& Live, const ServeOptions& Serve,
             const std::string& PluginPath);

} // namespace taskview
