/*
 * Turns taskview's command line into an Options value, or into a Failure that carries one line of
 * reason and the usage exit status. ParseOptions walks the arguments once, looks each option up in
 * the Rules table and hands its value to that row's Taker, which checks it and stores it. Each
 * rule used is remembered, because an option may stand before the one it needs or excludes. Only
 * after the walk are the positional arguments sorted into program and core, and CheckCombination
 * then judges the options together. The first problem found ends the parse.
 */
#include "Options.h"

#include "Host/Core/Core.h"
#include "Host/Text/Text.h"

#if defined(FR_HAVE_GDB)
#include "Host/Gdb/Gdb.h"
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace taskview {

int Report(const Failure& F) {
    std::fprintf(stderr, "taskview: %s\n", F.Message.c_str());
    return F.Status;
}

namespace {

// Accepts a finite number from 0.05 to 86400 that fills the whole text, and writes *Seconds only
// then. The lower bound also keeps an accepted value apart from 0, which in LiveOptions means a
// single look.
bool ParseSeconds(const std::string& Text, double* Seconds) {
    char* End = nullptr;
    double Value = std::strtod(Text.c_str(), &End);
    // strtod leaves End on the first character it did not use, so "1.5s" stops at the "s" and is
    // refused. Empty text needs its own test, since End then points at the terminator as after a
    // full parse. NaN needs isfinite, because both range comparisons are false for it.
    if (Text.empty() || End == nullptr || *End != '\0' || !std::isfinite(Value) || Value < 0.05 ||
        Value > 86400)
        return false;
    *Seconds = Value;
    return true;
}

// An empty value is refused here because an empty Live.Address later reads as "no --gdb given".
// Host and Port are parsed only to check the form: the address itself is kept as the text that was
// typed.
bool TakeGdb(Options* O, const std::string& Value, std::string* Error) {
    if (Value.empty()) {
        *Error = "--gdb needs HOST:PORT";
        return false;
    }
#if defined(FR_HAVE_GDB)
    std::string Host;
    uint16_t Port = 0;
    if (!refhost::ParseHostPort(Value, &Host, &Port, Error))
        return false;
#endif
    O->Live.Address = Value;
    return true;
}

// Tries the forms in order: "-", a bare number, then HOST:PORT. The order matters, because what is
// neither "-" nor a number is judged by whether it has a colon. Endpoint keeps the text as typed,
// and CheckCombination reads a non-empty Endpoint as "--serve was given".
bool TakeServe(Options* O, const std::string& Value, std::string* Error) {
    ServeOptions& S = O->Serve;
    S.Endpoint = Value;
    if (Value.empty()) {
        *Error = "--serve needs PORT, HOST:PORT or - (see taskview --help)";
        return false;
    }
    // Host and Port are not touched for "-", which names the standard streams and no address.
    if (Value == "-")
        return true;
    if (std::optional<uint64_t> Port = refhost::ParseDigits(Value, 10, UINT64_MAX)) {
        // The range is checked before the cast to 16 bits. Without it 65536 would turn into 0,
        // which ServeOptions takes as "any free port".
        if (*Port > 65535) {
            *Error = "--serve " + Value + ": a port is at most 65535";
            return false;
        }
        S.Port = static_cast<uint16_t>(*Port);
        return true;
    }
    if (Value.find(':') == std::string::npos) {
        *Error = "--serve " + Value + ": not PORT, HOST:PORT or -";
        return false;
    }
#if defined(FR_HAVE_GDB)
    // ParseHostPort writes its own reason into *Error, and the option's name is then put in front
    // so that the user sees which argument is meant.
    if (!refhost::ParseHostPort(Value, &S.Host, &S.Port, Error)) {
        *Error = "--serve: " + *Error;
        return false;
    }
#endif
    return true;
}

// Whether an option needs another one (--gdb, --serve) beside it, refuses it, or goes with or
// without it. The two together say in which of taskview's modes an option belongs: a stopped
// target shown once, a live one (--gdb), the GDB server over either (--serve).
enum class With { Either, Needs, Refuses };

// What ParseOptions does about a value before it calls the taker. None takes no value and makes
// "--name=VALUE" an unknown option. Any passes even an empty value on, so that the taker can
// refuse it in its own words. NonEmpty has ParseOptions refuse the empty value with a general
// message.
enum class Argument { None, Any, NonEmpty };

// Takes the option's value (empty for an option without one) into the options; false with the
// reason in *Error for a value that cannot be taken.
using Taker = bool (*)(Options* O, const std::string& Value, std::string* Error);

// One row of the option table. The rows use designated initializers, which C++ requires in the
// order of declaration, so moving a field here means reordering the rows too. Take has a null
// default but is called without a test, so each row must set it.
struct OptionRule {
    const char* Name;
    const char* Alias = nullptr; // a second spelling ("-h")
    Argument Value = Argument::None;
    // Gdb and Serve are judged separately by MisplacedBecause, so a row can need one and refuse
    // the other, as --watch does. Refusal is a single text for both, so it has to fit whichever of
    // the two the row refuses.
    With Gdb = With::Either, Serve = With::Either;
    Taker Take = nullptr;
    const char* Refusal = nullptr; // given with what it refuses; null: "NAME does not go with --X"
    const char* Missing = nullptr; // its value missing at the end; null: "NAME needs a value ..."
};

// Takers for the plain cases: a switch, a value kept as it is given.
template <auto Member> bool Set(Options* O, const std::string&, std::string*) {
    O->*Member = true;
    return true;
}

// The member pointer is a template argument, so each use is a plain function that fits Taker
// without any captured state. It works for a std::string and for the optional RegsTask alike. When
// the option is repeated, the last value stays.
template <auto Member> bool Keep(Options* O, const std::string& Value, std::string*) {
    O->*Member = Value;
    return true;
}

// Adds to the list instead of replacing it, so --memory may be repeated and the images keep the
// order of the command line. On failure ParseMemoryImage supplies the reason and nothing is added.
bool TakeMemory(Options* O, const std::string& Value, std::string* Error) {
    std::optional<refhost::MemoryImage> Image = refhost::ParseMemoryImage(Value, Error);
    if (Image)
        O->Memory.push_back(*Image);
    return Image.has_value();
}

bool TakeMinStack(Options* O, const std::string& Value, std::string* Error) {
    std::optional<uint64_t> Bytes = refhost::ParseNumber(Value);
    if (!Bytes) {
        *Error = "--min-stack " + Value + ": not a byte count (decimal or 0x-hex, 32 bits)";
        return false;
    }
    O->MinStack = uint32_t(*Bytes);
    // A minimum has meaning only for the check, so it turns the check on. The rule in
    // CheckCombination that keeps --check and --regs apart therefore holds for this option as
    // well.
    O->Check = true;
    return true;
}

bool TakeHeapMin(Options* O, const std::string& Value, std::string* Error) {
    std::optional<uint64_t> Bytes = refhost::ParseNumber(Value);
    // The bound comes before the narrowing to 32 bits below, where 4294967296 would otherwise
    // become 0.
    if (!Bytes || *Bytes > UINT32_MAX) {
        *Error = "--heap-min " + Value + ": not a byte count (decimal or 0x-hex, 32 bits)";
        return false;
    }
    // HeapMin is an optional, so "--heap-min 0" stays distinct from no --heap-min at all.
    O->HeapMin = uint32_t(*Bytes);
    O->Check = true;
    return true;
}

// A core name the plug-in knows names the core; a file that is none is a core file.
bool TakeCore(Options* O, const std::string& Value, std::string*) {
    // The overload with an error_code returns false instead of throwing when the path cannot be
    // examined, so such a value is kept as a core name. A known core name wins even where a file
    // of that name exists. Name and file go to different fields, so one --core of each kind can be
    // given together.
    std::error_code Ec;
    (!refhost::IsKnownCore(Value) && std::filesystem::is_regular_file(Value, Ec) ? O->CoreFile : O->Core) =
        Value;
    return true;
}

// Set cannot be used for this one: it takes a pointer to a direct member of Options, and
// KeepHalted sits inside the nested Live. The takers that write into Serve are separate functions
// for the same reason.
bool TakeKeepHalted(Options* O, const std::string&, std::string*) {
    O->Live.KeepHalted = true;
    return true;
}

// The switch works in the negative: CodeFromElf is true by default and the option clears it.
bool TakeNoElfCode(Options* O, const std::string&, std::string*) {
    O->Serve.CodeFromElf = false;
    return true;
}

bool TakeWatch(Options* O, const std::string& Value, std::string* Error) {
    if (ParseSeconds(Value, &O->Live.WatchSeconds))
        return true;
    *Error = "--watch " + Value + ": not a number of seconds from 0.05 to 86400";
    return false;
}

bool TakeOnce(Options* O, const std::string&, std::string*) {
    O->Serve.Once = true;
    return true;
}

// The rows for the options named here share this text, so a further row that uses it has to be
// added to the list in the words too. The same holds for ServeObjectsRefusal.
const char* const ServeRefusal = "--serve takes no --json, --regs, --check, --min-stack or --save";
const char* const ServeObjectsRefusal =
    "--serve takes no --objects, --heap or --heap-min: in GDB, monitor objects and monitor heap show them";

// Every option of taskview, once. A new option is a row here (and its lines in UsageText).
const OptionRule Rules[] = {
    {.Name = "--help", .Alias = "-h", .Take = Set<&Options::Help>},
    {.Name = "--version", .Take = Set<&Options::Version>},
    {.Name = "--json", .Serve = With::Refuses, .Take = Set<&Options::Json>, .Refusal = ServeRefusal},
    {.Name = "--check", .Serve = With::Refuses, .Take = Set<&Options::Check>, .Refusal = ServeRefusal},
    {.Name = "--force", .Take = Set<&Options::Force>},
    {.Name = "--memory",
     .Value = Argument::Any,
     .Gdb = With::Refuses,
     .Take = TakeMemory,
     .Refusal = "--memory does not go with --gdb: memory is read from the target"},
    {.Name = "--core", .Value = Argument::NonEmpty, .Take = TakeCore},
    {.Name = "--plugin", .Value = Argument::NonEmpty, .Take = Keep<&Options::PluginPath>},
    {.Name = "--save",
     .Value = Argument::NonEmpty,
     .Serve = With::Refuses,
     .Take = Keep<&Options::SavePath>,
     .Refusal = ServeRefusal},
    {.Name = "--save-core",
     .Value = Argument::NonEmpty,
     .Serve = With::Refuses,
     .Take = Keep<&Options::SaveCorePath>,
     .Refusal = "--serve takes no --save-core: GDB's gcore writes a core of every task"},
    {.Name = "--regs",
     .Value = Argument::NonEmpty,
     .Serve = With::Refuses,
     .Take = Keep<&Options::RegsTask>,
     .Refusal = ServeRefusal},
    {.Name = "--min-stack",
     .Value = Argument::NonEmpty,
     .Serve = With::Refuses,
     .Take = TakeMinStack,
     .Refusal = ServeRefusal},
    {.Name = "--objects",
     .Serve = With::Refuses,
     .Take = Set<&Options::Objects>,
     .Refusal = ServeObjectsRefusal},
    {.Name = "--heap", .Serve = With::Refuses, .Take = Set<&Options::Heap>, .Refusal = ServeObjectsRefusal},
    {.Name = "--heap-min",
     .Value = Argument::NonEmpty,
     .Serve = With::Refuses,
     .Take = TakeHeapMin,
     .Refusal = ServeObjectsRefusal},
    {.Name = "--gdb", .Value = Argument::Any, .Take = TakeGdb},
    {.Name = "--keep-halted", .Gdb = With::Needs, .Take = TakeKeepHalted},
    {.Name = "--watch",
     .Value = Argument::Any,
     .Gdb = With::Needs,
     .Serve = With::Refuses,
     .Take = TakeWatch},
    {.Name = "--serve",
     .Value = Argument::Any,
     .Take = TakeServe,
     .Missing = "--serve needs PORT, HOST:PORT or - (see taskview --help)"},
    {.Name = "--once", .Serve = With::Needs, .Take = TakeOnce},
    {.Name = "--no-elf-code", .Gdb = With::Needs, .Serve = With::Needs, .Take = TakeNoElfCode},
};

// Matches the whole name exactly, so an abbreviation such as "--vers" finds nothing and gives
// null. The alias is tested for null first, because comparing a std::string with a null pointer is
// undefined. The result points into the constant table, so callers can keep it.
const OptionRule* FindRule(const std::string& Name) {
    for (const OptionRule& R : Rules)
        if (Name == R.Name || (R.Alias != nullptr && Name == R.Alias))
            return &R;
    return nullptr;
}

// Fills *Error, which must not be null, and returns nullopt, which converts to the optional
// results of both callers. The status is set explicitly because a Failure otherwise defaults to
// ExitTargetError.
std::nullopt_t Refuse(Failure* Error, std::string Message) {
    *Error = Failure{std::move(Message), ExitUsageError};
    return std::nullopt;
}

// What is wrong with an option given beside --gdb and --serve (or without them); empty: nothing.
std::string MisplacedBecause(const OptionRule& R, bool Gdb, bool Serve) {
    const std::string Name = R.Name;
    // Tests one side of a rule and returns the complaint, or an empty string. "--once" without
    // --serve gives "--once goes with --serve". "--watch" beside --serve has no Refusal text, so
    // it gives "--watch does not go with --serve".
    auto Check = [&](With Rule, bool Given, const char* Other, const char* OtherWithValue) -> std::string {
        if (Rule == With::Needs && !Given)
            return Name + " goes with " + OtherWithValue;
        if (Rule == With::Refuses && Given)
            return R.Refusal != nullptr ? R.Refusal : Name + " does not go with " + Other;
        return "";
    };
    // The --gdb side is asked first and its complaint hides the other. "--no-elf-code" alone needs
    // both, so the user is told about --gdb first and about --serve on the next try.
    std::string Why = Check(R.Gdb, Gdb, "--gdb", "--gdb HOST:PORT");
    return Why.empty() ? Check(R.Serve, Serve, "--serve", "--serve") : Why;
}

// How the options given combine: each in its modes, and the pairs that need or exclude each other.
std::optional<Options> CheckCombination(Options O, const std::vector<const OptionRule*>& Given,
                                        Failure* Error) {
    // Both modes are read from strings being non-empty, which works because TakeGdb and TakeServe
    // refuse an empty value.
    const bool Gdb = !O.Live.Address.empty(), Serve = !O.Serve.Endpoint.empty();
    // Goes in the order of the command line, so of several misplaced options the first one typed
    // is reported. These checks come before the pairs below, so a clash with a mode is named
    // before a clash between two options.
    for (const OptionRule* R : Given)
        if (std::string Why = MisplacedBecause(*R, Gdb, Serve); !Why.empty())
            return Refuse(Error, Why);
    if (O.Force && O.SavePath.empty())
        return Refuse(Error, "--force goes with --save DIR");
    if (O.Check && O.RegsTask)
        return Refuse(Error, "--check does not go with --regs");
    // WatchSeconds is 0 unless --watch was given, since ParseSeconds accepts nothing below 0.05.
    // The comparison with 0 is thus the test for the option.
    if (!O.SavePath.empty() && O.Live.WatchSeconds > 0)
        return Refuse(Error, "--save does not go with --watch: it saves one look");
    if (!O.SaveCorePath.empty() && O.Live.WatchSeconds > 0)
        return Refuse(Error, "--save-core does not go with --watch: it saves one look");
    // Tests CoreFile and not the --core row, because the core may have come as a second positional
    // argument. A --core that named a core is in O.Core and stays allowed beside --gdb.
    if (!O.CoreFile.empty() && Gdb)
        return Refuse(Error,
                      "--core " + O.CoreFile + " does not go with --gdb: memory is read from the target");
    // Without --gdb an empty TargetPath selects the built-in demo. A live target has nothing to
    // supply its symbols and types in that case, so the program file is demanded here.
    if (Gdb && O.TargetPath.empty())
        return Refuse(Error,
                      Serve ? "--gdb needs the program's ELF file: taskview --serve PORT --gdb HOST:PORT "
                              "FILE.elf"
                            : "--gdb needs the program's ELF file: taskview --gdb HOST:PORT FILE.elf");
    return O;
}

} // namespace

// Options are stored as they are met, but how they combine is judged at the end, so their order on
// the command line does not matter. On failure the partly filled Options is dropped and only
// *Error carries a result.
std::optional<Options> ParseOptions(int Argc, const char* const* Argv, Failure* Error) {
    Options O;
    std::vector<std::string> Positional;
    std::vector<const OptionRule*> Given;
    bool OptionsEnded = false;
    for (int I = 1; I < Argc; ++I) {
        const std::string Arg = Argv[I];
        // A lone "-" and an empty argument count as positional, and the size test also guards the
        // reading of Arg[0]. After "--" each argument is positional, so a path that begins with a
        // dash can be given.
        if (OptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
            Positional.push_back(Arg);
            continue;
        }
        if (Arg == "--") {
            OptionsEnded = true;
            continue;
        }
        // "--name=VALUE" only for an option that takes a value: a flag with "=" is not one.
        const size_t Equals = Arg.find('=');
        // The full argument is looked up first, which settles flags. "--json=1" matches no row as
        // it stands; cut at "=" it finds --json, but that row takes no value, so it is refused as
        // unknown. With no "=" present, Equals is npos and the substr below is the whole argument.
        const OptionRule* R = FindRule(Arg);
        if (R == nullptr || R->Value != Argument::None) {
            R = FindRule(Arg.substr(0, Equals));
            if (R == nullptr || R->Value == Argument::None)
                return Refuse(Error, "unknown option " + Arg.substr(0, Equals) + " (see taskview --help)");
        }
        std::string Value;
        // The text after the first "=" is the value, so "--plugin=a=b" gives "a=b". Otherwise the
        // next argument is taken whatever it looks like, which is what lets "--serve -" work. It
        // also means that "--save --force" names a directory "--force".
        if (R->Value != Argument::None) {
            if (Equals != std::string::npos)
                Value = Arg.substr(Equals + 1);
            else if (I + 1 < Argc)
                Value = Argv[++I];
            else
                return Refuse(Error, R->Missing != nullptr
                                         ? R->Missing
                                         : std::string(R->Name) + " needs a value (see taskview --help)");
            if (R->Value == Argument::NonEmpty && Value.empty())
                return Refuse(Error, std::string(R->Name) + " needs a non-empty value");
        }
        std::string Why;
        if (!R->Take(&O, Value, &Why))
            return Refuse(Error, Why);
        // Recorded only after the taker succeeded. A repeated option is in the list twice, which
        // does no harm because its rule gives the same answer both times.
        Given.push_back(R);
    }
    // The program and its core may come as two targets, in either order, as GDB takes them.
    if (Positional.size() == 2 && O.CoreFile.empty()) {
        // The first argument is tested first, and -1 means neither is a core. For "prog.elf
        // dump.core" the result is 1: dump.core moves to CoreFile and prog.elf remains as the
        // target. The path must be copied before erase shifts the vector.
        const int Core = refhost::IsElfCoreFile(Positional[0])   ? 0
                         : refhost::IsElfCoreFile(Positional[1]) ? 1
                                                                 : -1;
        if (Core >= 0) {
            O.CoreFile = Positional[size_t(Core)];
            Positional.erase(Positional.begin() + Core);
        }
    }
    // Reached with two arguments when neither is a core, or when --core FILE had already named
    // one.
    if (Positional.size() > 1)
        return Refuse(Error, "more than one target given: " + Positional[0] + ", " + Positional[1]);
    if (!Positional.empty())
        O.TargetPath = Positional[0];
    // Returns before the combinations are judged, so the caller has to act on Help and Version
    // before it relies on any rule between options.
    if (O.Help || O.Version)
        return O;
    return CheckCombination(std::move(O), Given, Error);
}

// The text is one raw string, printed with its line breaks and blanks as they stand here. A
// closing parenthesis directly followed by a double quote would end it early. Defaults and limits
// quoted in it are plain words, so a change to the Options defaults or to a taker has to be
// repeated here by hand.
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
                          ARM8, ARM9 and ARM10; a file that names none of them is a core file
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
  --objects               after the task table, the kernel's objects: queues, semaphores, mutexes
                          and queue sets, software timers (with the timer service's pending
                          commands), event groups, stream and message buffers; --json: under
                          "queues", "queue_registry", "timers", "timer_lists", "event_groups"
                          and "stream_buffers". With --check, a full queue with tasks blocked
                          sending to it and a mutex held by a deleted or suspended task fail
  --heap                  after the task table, the heap: its scheme (heap_1 to heap_5), size,
                          free and least ever free bytes, the kernel's counts, the free list in
                          address order with every block between; --json: under "heap"
  --heap-min BYTES        the heap's least ever free bytes must be at least BYTES; implies --check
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

A running target, through a GDB server (QEMU's -gdb, a probe's GDB server):
  taskview --gdb HOST:PORT FILE.elf [--core NAME] [--keep-halted] [--watch SECONDS | --save DIR]
  --gdb HOST:PORT         halt the target (if it runs), read its memory with the GDB remote
                          protocol, symbols and types from FILE.elf (or a saved target DIR); the
                          target is left as it was found: running again if it ran. The running
                          task's registers are the CPU's
  --save DIR              keep this look as a saved target: the memory it read and the CPU's
                          registers
  --keep-halted           leave the target halted
  --watch SECONDS         let it run, halt it every SECONDS and show the table again, until Ctrl-C;
                          then let it run on. Each look is the table alone (with --regs, then that
                          task's registers), under a line with its number and UTC time; where the
                          output is not a terminal that line ("==== look N at TIME ====") parts
                          the looks. --json: one document a look, with "look": number and time

A GDB server in front of the plug-in: GDB (or an IDE that drives GDB) sees every task as a thread,
with its name, state and call stack:
  taskview --serve ENDPOINT [--once] [--no-elf-code] --gdb HOST:PORT FILE.elf   a live target
                                                              behind a GDB server
  taskview --serve ENDPOINT [--once] DIR | FILE.elf --memory ...  a saved target (read-only)
  --serve PORT            listen on 127.0.0.1:PORT (0: any free port, printed on start)
  --serve HOST:PORT       listen on that address, for GDB on another machine: whoever connects to
                          HOST:PORT can read and write the target's memory and run it
  --serve -               the remote protocol on standard input and output, for GDB's
                          target remote | taskview --serve - ...
  --once                  end when the first GDB leaves (default: wait for the next one)
  --no-elf-code           read code and constants from the target, not from FILE.elf (by default
                          they come from the file once the target's flash is found to hold it)
  In GDB, "monitor tasks" prints the task table; other monitor commands go to the GDB server.
  GDB's detach lets a live target run on (halted with --keep-halted); a GDB that goes away without
  detaching leaves it as taskview found it.
)";
}

} // namespace taskview
