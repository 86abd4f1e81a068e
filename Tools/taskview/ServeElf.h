// The program's code for GDB on a saved target: GDB reads instructions from the target to unwind
// stacks, and a memory dump holds none.
#pragma once

#include "Host/Target/Target.h"

#include <string>
#include <vector>

namespace taskview {

// The loadable read-only sections of a 32-bit ELF file (code and constants), at their addresses.
// Empty when the file cannot be read as one.
std::vector<refhost::Region> ReadOnlySections(const std::string& Path);

// The ELF file a saved target directory holds beside target.json, when it holds exactly one.
std::string ElfBesideSavedTarget(const std::string& Dir);

} // namespace taskview
