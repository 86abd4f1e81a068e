// ELF core files as taskview's targets and outputs: a program's ELF with a core read as a stopped
// target, and any target written as a core with a thread per task.
#pragma once

#include "Session.h"

#include "Host/Target/Target.h"

#include <string>
#include <vector>

namespace taskview {

// Adds the core's memory to a target built from the program's ELF file, and the CPU's registers:
// those of the core's only thread, or of the one whose pr_pid is the running task's ID (the first
// when none is); on a multicore kernel each thread of a running task gives its core's registers.
// Fails with a one-line reason naming the file; what the core lacks or cannot say goes to Warnings.
bool AddCoreFile(refhost::TargetModel* Target, const std::string& Path, std::vector<std::string>* Warnings,
                 std::string* Error);

// Writes the view as an ELF core: a NT_PRSTATUS note per task (the running one first, with the
// registers the view gives it, the CPU's where known), the floating-point registers of the tasks
// whose frames hold them, the built-in target description of the core, and Memory. A task
// without every general register known is written with what is known and named in Warnings.
bool SaveCore(const SessionView& View, const std::vector<refhost::Region>& Memory, const std::string& Path,
              std::vector<CoreThreadEntry>* Threads, std::vector<std::string>* Warnings, std::string* Error);

// The map of the core's LWP numbers to task names, as taskview writes it on standard error.
std::string CoreThreadMapText(const std::string& Path, const std::vector<CoreThreadEntry>& Threads);

// SaveCore of the view into Path, its warnings and thread map on standard error and in the view
// (CorePath, CoreThreads, CoreWarnings) for --json.
bool WriteCore(SessionView* View, const std::vector<refhost::Region>& Memory, const std::string& Path,
               std::string* Error);

} // namespace taskview
