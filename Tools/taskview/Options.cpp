#include "Options.h"

#include "Host/Core/Core.h"

#include <cstring>
#include <filesystem>

namespace taskview {

namespace {

// Options that take a value, given as "--name VALUE" or "--name=VALUE".
const char* const ValueOptions[] = {"--memory", "--core",      "--plugin",   "--save",
                                    "--regs",   "--min-stack", "--save-core"};

bool TakesValue(const std::string& Name) {
    for (const char* Option : ValueOptions)
        if (Name == Option)
            return true;
    return false;
}

// A byte count: decimal or 0x-hexadecimal, at most 32 bits.
bool ParseBytes(const std::string& Text, uint32_t* Bytes) {
    bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    std::string Digits = Hex ? Text.substr(2) : Text;
    if (Digits.empty() || Digits.size() > (Hex ? 8u : 10u))
        return false;
    uint64_t Value = 0;
    for (char C : Digits) {
        int Digit = C >= '0' && C <= '9'          ? C - '0'
                    : Hex && C >= 'a' && C <= 'f' ? C - 'a' + 10
                    : Hex && C >= 'A' && C <= 'F' ? C - 'A' + 10
                                                  : -1;
        if (Digit < 0)
            return false;
        Value = Value * (Hex ? 16 : 10) + uint64_t(Digit);
    }
    if (Value > 0xFFFFFFFFu)
        return false;
    *Bytes = uint32_t(Value);
    return true;
}

bool Apply(Options* O, const std::string& Name, const std::string& Value, std::string* Error) {
    if (Name == "--memory") {
        std::optional<refhost::MemoryImage> Image = refhost::ParseMemoryImage(Value, Error);
        if (!Image)
            return false;
        O->Memory.push_back(*Image);
    } else if (Value.empty()) {
        *Error = Name + " needs a non-empty value";
        return false;
    } else if (Name == "--core") {
        // A core name the plug-in knows names the core, a file is a core file.
        std::error_code Ec;
        (!refhost::IsKnownCore(Value) && std::filesystem::is_regular_file(Value, Ec) ? O->CoreFile
                                                                                     : O->Core) = Value;
    } else if (Name == "--save-core") {
        O->SaveCorePath = Value;
    } else if (Name == "--plugin") {
        O->PluginPath = Value;
    } else if (Name == "--save") {
        O->SavePath = Value;
    } else if (Name == "--regs") {
        O->RegsTask = Value;
    } else if (Name == "--min-stack") {
        if (!ParseBytes(Value, &O->MinStack)) {
            *Error = "--min-stack " + Value + ": not a byte count (decimal or 0x-hex, 32 bits)";
            return false;
        }
        O->Check = true;
    }
    return true;
}

} // namespace

std::optional<Options> ParseOptions(int Argc, const char* const* Argv, std::string* Error) {
    Options O;
    std::vector<std::string> Positional;
    bool OptionsEnded = false;
    for (int I = 1; I < Argc; ++I) {
        std::string Arg = Argv[I];
        if (OptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
            Positional.push_back(Arg);
            continue;
        }
        if (Arg == "--") {
            OptionsEnded = true;
        } else if (Arg == "--help" || Arg == "-h") {
            O.Help = true;
        } else if (Arg == "--version") {
            O.Version = true;
        } else if (Arg == "--json") {
            O.Json = true;
        } else if (Arg == "--check") {
            O.Check = true;
        } else if (Arg == "--force") {
            O.Force = true;
        } else {
            size_t Equals = Arg.find('=');
            std::string Name = Arg.substr(0, Equals);
            if (!TakesValue(Name)) {
                *Error = "unknown option " + Name + " (see taskview --help)";
                return std::nullopt;
            }
            std::string Value;
            if (Equals != std::string::npos) {
                Value = Arg.substr(Equals + 1);
            } else if (I + 1 < Argc) {
                Value = Argv[++I];
            } else {
                *Error = Name + " needs a value (see taskview --help)";
                return std::nullopt;
            }
            if (!Apply(&O, Name, Value, Error))
                return std::nullopt;
        }
    }
    // The program and its core may come as two targets, in either order (as GDB takes them).
    if (Positional.size() == 2 && O.CoreFile.empty()) {
        const int Core = refhost::IsElfCoreFile(Positional[0])   ? 0
                         : refhost::IsElfCoreFile(Positional[1]) ? 1
                                                                 : -1;
        if (Core >= 0) {
            O.CoreFile = Positional[size_t(Core)];
            Positional.erase(Positional.begin() + Core);
        }
    }
    if (Positional.size() > 1) {
        *Error = "more than one target given: " + Positional[0] + ", " + Positional[1];
        return std::nullopt;
    }
    if (!Positional.empty())
        O.TargetPath = Positional[0];
    if (O.Force && O.SavePath.empty()) {
        *Error = "--force goes with --save DIR";
        return std::nullopt;
    }
    if (O.Check && O.RegsTask) {
        *Error = "--check does not go with --regs";
        return std::nullopt;
    }
    return O;
}

std::string UsageText() {
    return R"(Usage: taskview [TARGET] [OPTIONS]

Loads the FreeRTOS task-awareness plug-in the way a debugger does and prints what the debugger
would show of a stopped target: the plug-in's task table, the saved registers of every task and
the context-switch address.

TARGET
  (none)                  the built-in demo: a Cortex-M4F kernel with a dozen tasks
  DIR                     a saved target: DIR/target.json and its memory files
  FILE.elf --memory ADDR:FILE [--memory ...]
                          a program's ELF file (symbols and types from its DWARF debug
                          information) with raw memory dumps; ADDR is 0x-hexadecimal (digits
                          without 0x are refused, not read as decimal)
  FILE.elf --core CORE, FILE.elf CORE
                          a program's ELF file with an ELF core file (GDB's gcore, a converted
                          crash dump): memory from its segments, the CPU's registers (those of
                          the running task) from its NT_PRSTATUS note, the one whose pr_pid is the
                          running task's ID where it has several

OPTIONS
  --core NAME             the core name passed with register requests (default: the target's;
                          for an ELF, from its ARM attributes). The plug-in knows Cortex-M0, M1,
                          M3, M4, M7, M23, M33, M35P, M52, M55, M85, Cortex-A5, A7, A8, A9, ARM7,
                          ARM8, ARM9 and ARM10; a value that names none of them is a core file
  --json                  one JSON document instead of the table
  --regs TASK             only the registers of TASK: its name, its ID with 0x, its ID in decimal,
                          or its ID as the table's ID column shows it (hexadecimal without 0x);
                          says on standard error how an ID matched, and refuses digits that name
                          one task in decimal and another in hexadecimal
  --plugin PATH           the plug-in library to load (default: the one beside taskview)
  --save DIR              also write the target to DIR as a saved target (target.json + memory);
                          DIR must be new or empty
  --save-core FILE        also write the target as an ELF core that GDB loads with the program's
                          ELF (gdb-multiarch FILE.elf FILE): a thread per task whose LWP number
                          is the task's ID (the map of IDs to names goes to standard error), the
                          running task first with the CPU's registers, the others' from their
                          saved contexts, and the memory taskview read or was given
  --force                 let --save write into a directory that holds files (replacing its
                          target.json and memory files, leaving the rest)
  --check                 check every task's stack: exit status 1 when a task overflowed its stack,
                          its stack cannot be read, or it has fewer bytes never used than
                          --min-stack; and when the memory does not hold the whole kernel (below)
  --min-stack BYTES       the bytes of stack every task must never have used (decimal or 0x-hex;
                          default 0); implies --check
  --help, --version

The header gives the kernel's tick count (xTickCount): the plug-in's Timeout column holds the tick
at which a blocked task wakes. A legend under the table says what the plug-in's marks mean. The
columns after the plug-in's, behind a "|", are taskview's own: the ticks left until a delayed task
wakes (across the tick counter's wrap), the bytes of each task's stack
that were never used (the kernel's fill 0xA5 still in place: its high-water mark), OVERFLOW when the
saved stack pointer is outside the stack or no fill is left, the task's share of the run time, and
what a blocked task waits for (a queue, semaphore, mutex or event group, named by the kernel's
queue registry where it has one, or a notification). --json has them in each task's "insight",
the tick count in "tick_count" and the warnings below in "warnings".

Before the view is trusted, taskview checks that the memory holds the kernel's own variables
(pxCurrentTCB, the task lists, uxCurrentNumberOfTasks, xTickCount) and that the tasks in its lists
add up to the kernel's count of them; what does not hold is a warning on standard error (a dump at
the wrong address, cut short or of another build), and --check fails.

Colour is used when standard output is a terminal and NO_COLOR is unset or empty.
Exit status: 0 success, 1 the target or the plug-in cannot be read (or --check failed), 2 usage
error.
)";
}

} // namespace taskview
