// The command line of taskview: one table of options (Options.cpp), read in one pass.
#pragma once

#include "Host/Target/Target.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

// Exit statuses.
enum ExitStatus : int { ExitOk = 0, ExitTargetError = 1, ExitUsageError = 2 };

// Why taskview ends without its view: one line, and the exit status it ends with.
struct Failure {
    std::string Message;
    ExitStatus Status = ExitTargetError;
};

// Writes "taskview: MESSAGE" on standard error; returns the failure's exit status.
int Report(const Failure& F);

struct LiveOptions {
    std::string Address;     // --gdb HOST:PORT; empty: not a live target
    bool KeepHalted = false; // --keep-halted
    double WatchSeconds = 0; // --watch SECONDS; 0: one look
};

struct ServeOptions {
    std::string Endpoint;           // --serve: PORT, HOST:PORT or "-"; empty: not serving
    std::string Host = "127.0.0.1"; // where to listen (a PORT alone: the loopback address)
    uint16_t Port = 0;              // 0: any free port
    bool Once = false;              // --once: end when the first GDB leaves
    bool CodeFromElf = true;        // --no-elf-code turns off answering code reads from the ELF
};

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
    bool Objects = false;                     // --objects: the kernel's objects after the task table
    bool Heap = false;                        // --heap: the heap after the task table
    std::optional<uint32_t> HeapMin;          // --heap-min: the heap's least ever free must reach it
    LiveOptions Live;                         // --gdb and what goes with it
    ServeOptions Serve;                       // --serve and what goes with it
};

// The options of a command line, or in *Error the usage error (exit status 2) that refuses it:
// an unknown option, a malformed value, or options that do not go together. With --help or
// --version only the options themselves are checked, not how they combine.
std::optional<Options> ParseOptions(int Argc, const char* const* Argv, Failure* Error);

std::string UsageText();

} // namespace taskview
