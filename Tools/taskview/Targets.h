// The target taskview shows: the built-in demo, a saved target or an ELF file with memory dumps.
#pragma once

#include "Host/Target/Target.h"
#include "Options.h"

#include <optional>
#include <string>

namespace taskview {

// Builds the target the options name, with the core that register requests will carry (--core
// or the target's own), and checks that it has a FreeRTOS kernel and a core the plug-in knows.
// A failure's message names the file.
std::optional<refhost::TargetModel> BuildTarget(const Options& O, Failure* Error);

// The cores of the program's kernel: the elements of pxCurrentTCBs in a multicore kernel (at most
// the plug-in's MaxCores), else 1.
uint32_t ProgramCores(const refhost::TargetModel& Target);

// --save: the target in O.SavePath (SaveTarget), with the program's ELF file beside it when the
// target came with one, so that the saved target shows what this one shows (names in flash, the
// program's variables). A failure's message names the file.
bool SaveWithProgram(const refhost::TargetModel& Target, const Options& O, std::string* Error);

} // namespace taskview
