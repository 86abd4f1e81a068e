// The command line of taskview.
#pragma once

#include "Host/Target/Target.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

// Exit statuses.
enum ExitStatus : int { ExitOk = 0, ExitTargetError = 1, ExitUsageError = 2 };

struct Options {
    bool Help = false, Version = false, Json = false;
    std::string TargetPath;                   // empty: the built-in demo
    std::vector<refhost::MemoryImage> Memory; // --memory, for an ELF target
    std::string Core;                         // --core NAME; empty: the target's own
    std::string CoreFile;                     // --core FILE, or a core beside the ELF: its memory and CPU
    std::string SaveCorePath;                 // --save-core
    std::string PluginPath;                   // --plugin; empty: the one beside taskview
    std::string SavePath;                     // --save
    bool Force = false;                       // --force: --save may write into a non-empty directory
    std::optional<std::string> RegsTask;      // --regs: one task's registers only
    bool LiveMemory = false;                  // memory is read from a running target (--gdb, Live.h)
    bool Check = false;                       // --check: exit 1 on an overflowed or nearly full stack
    uint32_t MinStack = 0;                    // --min-stack: bytes every stack must never have used
};

// Null with a one-line reason in *Error for a command line that cannot be taken.
std::optional<Options> ParseOptions(int Argc, const char* const* Argv, std::string* Error);

std::string UsageText();

} // namespace taskview
