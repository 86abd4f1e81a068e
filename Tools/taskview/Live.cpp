#include "Live.h"

#include "CoreTarget.h"
#include "Coverage.h"
#include "Render.h"
#include "Session.h"
#include "Targets.h"
#include "TaskMatch.h"
#include "Text.h"

#include "Host/Loader/Loader.h"

#if defined(FR_HAVE_GDB)
#include "ServeLive.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"

#include <atomic>
#include <csignal>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace taskview {

#if defined(FR_HAVE_GDB)

namespace {

std::atomic<bool> Interrupted{false};

void Write(const std::string& Text) {
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    std::fflush(stdout);
}

void OnInterrupt(int) {
    Interrupted = true;
}

#if defined(_WIN32)
// The C runtime turns Ctrl-C and Ctrl-Break into SIGINT and resets the handler on delivery, so a
// second Ctrl-C ends taskview at once.
void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool OnTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}
#else
void CatchInterrupts() {
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESETHAND; // a second Ctrl-C ends taskview at once
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
}

bool OnTerminal() {
    return isatty(STDOUT_FILENO) != 0;
}
#endif

// Where the CPU's registers lie: the server's own description; else the built-in one of the core's
// family cut to r0-pc, with which every layout of a g reply begins (servers without a description
// may send the old layout, whose status register is not where the built-in one has it).
refhost::TargetDescription CpuDescription(refhost::GdbRemote& Remote, const std::string& Core) {
    if (std::optional<refhost::RegisterLayout> Served = Remote.ReadTargetDescription())
        return std::move(Served->Description);
    refhost::TargetDescription Core16 =
        refhost::BuiltinDescription(refhost::FamilyOfCore(Core).value_or(refhost::CoreFamily::Arm));
    Core16.Registers.resize(16);
    return Core16;
}

std::map<std::string, uint32_t> ReadCore(refhost::GdbRemote& Remote,
                                         const refhost::TargetDescription& Description,
                                         const std::string& Core, uint32_t Index) {
    std::string Ignored; // a lost connection is reported after the refresh
    if (!Remote.SelectCore(Index))
        return {};
    return refhost::ReadCpuRegisters(Remote, Description, RequestedRegisters(Core), &Ignored)
        .value_or(std::map<std::string, uint32_t>());
}

// The CPU's registers; a multicore program's core by core, each from its own core where the server
// gives them (else that core's are not read), all laid out as core 0's description says.
CpuState ReadCpu(refhost::GdbRemote& Remote, const refhost::TargetDescription& Description,
                 const std::string& Core, uint32_t Cores) {
    CpuState Cpu;
    Cpu.Live = true;
    Cpu.Registers = ReadCore(Remote, Description, Core, 0);
    if (Cores > 1) {
        Cpu.Cores.resize(Cores);
        Cpu.Cores[0] = Cpu.Registers;
        for (uint32_t Index = 1; Index < Cores && Index < Remote.CoreThreads().size(); ++Index)
            Cpu.Cores[Index] = ReadCore(Remote, Description, Core, Index);
    }
    return Cpu;
}

// Now, in UTC (the same on every machine) to the millisecond: 2026-12-24T11:40:02.512Z.
std::string UtcNow() {
    const auto Now = std::chrono::system_clock::now();
    const std::time_t Whole = std::chrono::system_clock::to_time_t(Now);
    const long Ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000);
    char When[32] = "";
    if (const std::tm* Utc = std::gmtime(&Whole))
        std::strftime(When, sizeof When, "%Y-%m-%dT%H:%M:%S", Utc);
    char Text[48];
    std::snprintf(Text, sizeof Text, "%s.%03ldZ", When, Ms);
    return Text;
}

// The line that starts each look of --watch in text: its number and time. Where the output is
// not a terminal, whose screen is cleared for each look, it also parts one look from the last.
std::string LookMark(unsigned Look, const std::string& Time, double Seconds, bool OnScreen) {
    char Line[128];
    if (OnScreen)
        std::snprintf(Line, sizeof Line, "Look %u at %s, every %g s until Ctrl-C\n\n", Look, Time.c_str(),
                      Seconds);
    else
        std::snprintf(Line, sizeof Line, "%s==== look %u at %s ====\n", Look > 1 ? "\n" : "", Look,
                      Time.c_str());
    return Line;
}

} // namespace

int RunLive(const Options& O, const LiveOptions& Live, const std::string& PluginPath, bool Colour) {
    Options Symbols = O;
    Symbols.LiveMemory = true;
    Failure Problem;
    std::optional<refhost::TargetModel> Target = BuildTarget(Symbols, &Problem);
    if (!Target)
        return Report(Problem);
    std::string Message;
    std::unique_ptr<refhost::LoadedPlugin> Plugin = refhost::LoadedPlugin::Load(PluginPath, &Message);
    if (!Plugin)
        return Report({Message, ExitTargetError});

    refhost::GdbSessionOptions SessionOptions;
    SessionOptions.KeepHalted = Live.KeepHalted;
    SessionOptions.Cores = ProgramCores(*Target);
    std::unique_ptr<refhost::GdbSession> Session =
        refhost::GdbSession::Open(Live.Address, SessionOptions, &Message);
    if (!Session)
        return Report({Message, ExitTargetError});
    // Plain RAM is read ahead, as --serve reads it at a stop: the missing lines after one a look
    // needs come with it, so that neighbouring lines cost one round trip; device registers and
    // anything else unknown are read as asked.
    if (refhost::ReadCache* Cache = Session->Cache())
        Cache->SetPlainRam(PlainRam(Session->Remote(), refhost::LoadWritableSections(O.TargetPath)),
                           Session->Remote().MaxReadBytes());

    // The program's model, shared read-only: the plug-in gets its table and the symbols once, and
    // each look only refreshes.
    const std::shared_ptr<const refhost::TargetModel> Program =
        std::make_shared<const refhost::TargetModel>(std::move(*Target));
    const std::string& Core = Program->Core;
    const refhost::TargetDescription Description = CpuDescription(Session->Remote(), Core);
    std::unique_ptr<PluginSession> Plugged =
        PluginSession::Open(Plugin->Exports(), PluginPath, Program, &Message);
    if (!Plugged)
        return Report({Message, ExitTargetError});
    CpuState Cpu; // at the last look
    const bool Clear = Live.WatchSeconds > 0 && OnTerminal();
    Failure Failed;                      // the first failure, which ends the looks
    std::optional<InsightView> Previous; // the last look, for the CPU shares over each interval
    bool CheckFailed = false;
    std::vector<std::string> Warned; // the warnings written last
    std::string Matched;             // how --regs matched, once said
    unsigned Looks = 0;              // looks at the target so far
    auto Show = [&]() -> bool {
        Session->BeginRefresh();
        Cpu = ReadCpu(Session->Remote(), Description, Core, SessionOptions.Cores);
        std::optional<SessionView> View = Plugged->Look(&Failed.Message, &Session->Memory(), nullptr, &Cpu);
        if (!View)
            return false;
        if (!CompleteInsight(&*View, O, &Previous)) // --check
            CheckFailed = true;
        View->Warnings = CoverageWarnings(View->Coverage, MemoryOrigin::Live);
        // The memory this look read, with the CPU's registers as the running task's.
        if (!O.SaveCorePath.empty() &&
            !WriteCore(&*View, Session->Cache()->Snapshot(), O.SaveCorePath, &Failed.Message))
            return false;
        const bool Watching = Live.WatchSeconds > 0;
        std::string Text;
        if (Watching) {
            View->Look = ++Looks;
            View->LookTime = UtcNow();
            if (!O.Json)
                Text = LookMark(View->Look, View->LookTime, Live.WatchSeconds, Clear);
        }
        if (O.RegsTask) {
            const TaskMatch Match = MatchTask(*View, *O.RegsTask);
            if (Match.Thread && Match.How != Matched) {
                Matched = Match.How; // said once, not at every look
                std::fprintf(stderr, "taskview: --regs %s: %s\n", Printable(*O.RegsTask).c_str(),
                             Match.How.c_str());
            }
            // Each look of --watch shows the table, then the one task's registers.
            if (!Match.Thread)
                Failed = Failure{Match.Error, ExitUsageError};
            else if (O.Json)
                Text += RenderThreadJson(*View, *Match.Thread);
            else
                Text += (Watching ? RenderText(*View, Colour, TextLayout::Compact) + "\n" : "") +
                        RenderThreadText(*View, *Match.Thread, Colour);
        } else {
            // Each look of --watch shows the table without the registers: they need --regs.
            Text += O.Json ? RenderJson(*View)
                           : RenderText(*View, Colour, Watching ? TextLayout::Compact : TextLayout::Full);
        }
        Write((Clear ? "\x1b[H\x1b[2J" : "") + Text);
        // A connection lost during the refresh leaves a partial view: shown, then reported.
        if (Failed.Message.empty() && Session->Remote().Broken())
            Failed.Message = Session->Remote().LastError();
        // Each warning once while it holds, not at every look of --watch; a lost connection is
        // reported instead.
        if (Failed.Message.empty() && View->Warnings != Warned) {
            Warned = View->Warnings;
            if (!WriteWarnings(View->Warnings, O.Check) && O.Check)
                CheckFailed = true;
        }
        return Failed.Message.empty();
    };

    bool Good = Show();
    if (Good && !O.SavePath.empty()) {
        // What this look read, with the CPU's registers: the same view again, post-mortem.
        refhost::TargetModel Saved = *Program;
        Saved.Regions = Session->Cache()->Snapshot();
        if (Cpu.Cores.empty())
            Saved.CpuRegisters = Cpu.Registers;
        else
            Saved.SetCoreRegisters(Cpu.Cores);
        if (!SaveWithProgram(Saved, O, &Message))
            Failed.Message = Message;
    }
    if (Good && Live.WatchSeconds > 0) {
        CatchInterrupts();
        Good = refhost::RunWatchLoop(*Session, Live.WatchSeconds, Show, Interrupted, &Message);
        if (!Good && Failed.Message.empty())
            Failed.Message = Message;
    }
    if (!Session->Close(&Message) && Failed.Message.empty())
        Failed.Message = Message;
    if (!Failed.Message.empty())
        return Report(Failed);
    return CheckFailed ? ExitTargetError : ExitOk;
}

#else

int RunLive(const Options&, const LiveOptions&, const std::string&, bool) {
    return Report({"--gdb is not available in this build (no GDB remote client)", ExitUsageError});
}

#endif

} // namespace taskview
