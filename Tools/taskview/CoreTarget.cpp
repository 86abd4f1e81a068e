/*
 * Reads an ELF core into a target model, and writes a view back out as a core. Reading adds the
 * memory first and the registers second, because with several threads the running tasks are found
 * by walking the kernel in the memory just added. Writing puts the tasks in order, makes a thread
 * image for each, builds the file and then reports which thread number is which task. Both
 * directions use the task's ID as the thread's pid, and that is what lets a core written here be
 * matched to its tasks when it is read again.
 */
#include "CoreTarget.h"

#include "Host/Core/Core.h"
#include "Host/Harness/Harness.h"
#include "Host/Text/Text.h"
#include "Text.h"

#include "Kernel/Kernel.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace taskview {

namespace {

// The running tasks: their IDs as the plug-in gives them, with the core each runs on (0 on a
// single-core kernel).
using RunningTasks = std::map<uint32_t, int32_t>;

// The callback WalkKernel is given; Context is the RunningTasks map of FindRunningTasks. A
// negative core is stored as 0, so the value can serve as an index later.
void KeepRunning(const TaskVisit* Visit, void* Context) {
    if (Visit->Record->State == StateExecuting)
        (*static_cast<RunningTasks*>(Context))[Visit->Record->Id] =
            Visit->Record->Core < 0 ? 0 : Visit->Record->Core;
}

// From the kernel in the target's memory. The target lends itself to the walk's host and comes
// back unchanged.
RunningTasks FindRunningTasks(refhost::TargetModel* Target) {
    // *Target is moved from until it is moved back below, so nothing may use it or return in
    // between.
    refhost::PlainHost Host(std::move(*Target));
    RunningTasks Running;
    // A walk that fails may already have reported some tasks; dropping them makes the caller fall
    // back to the first thread instead of relying on a partial list.
    if (WalkKernel(Host.Api(), 0, KeepRunning, &Running) != 0)
        Running.clear();
    *Target = std::move(Host.Target());
    return Running;
}

// The CPU's registers from a core of several threads: the thread whose pr_pid is a running task's
// ID gives the registers of that task's core; without any, the first thread's are the CPU's.
void TakeThreadRegisters(refhost::TargetModel* Target, const refhost::CoreFile& Core,
                         const refhost::TargetDescription* Description, const std::string& Path,
                         std::vector<std::string>* Warnings) {
    const RunningTasks Running = FindRunningTasks(Target);
    std::vector<std::map<std::string, uint32_t>> Cores;
    for (const refhost::CoreThread& Thread : Core.Threads) {
        auto Task = Running.find(Thread.Pid);
        // The bound on the core number is checked before that number sizes the vector below.
        if (Task == Running.end() || size_t(Task->second) >= refhost::MaxCoreThreads)
            continue;
        // Grows to the highest core matched so far: a first match on core 2 makes three entries,
        // and those of cores 0 and 1 stay empty unless a later thread fills them.
        if (Cores.size() <= size_t(Task->second))
            Cores.resize(size_t(Task->second) + 1);
        Cores[size_t(Task->second)] = refhost::CoreThreadRegisters(Thread, Description, Target->Core);
    }
    // More than one entry means that a task on a core above 0 was matched; a single entry can only
    // be core 0, and goes to CpuRegisters instead.
    if (Cores.size() > 1) {
        Target->SetCoreRegisters(std::move(Cores));
        return;
    }
    if (!Cores.empty()) {
        Target->CpuRegisters = std::move(Cores.front());
        return;
    }
    // Two running tasks give " (ID a, b", closed by the parenthesis in the warning; with none the
    // text stays empty and no parenthesis is added.
    std::string Ids;
    for (const auto& [Id, OnCore] : Running)
        Ids += (Ids.empty() ? " (ID " : ", ") + refhost::Hex(Id);
    Warnings->push_back(Path + ": no thread of the core is the running task" +
                        (Ids.empty() ? "" : Ids + ")") +
                        "; the CPU's registers are taken from its first thread (LWP " +
                        std::to_string(Core.Threads.front().Pid) + ")");
    Target->CpuRegisters = refhost::CoreThreadRegisters(Core.Threads.front(), Description, Target->Core);
}

} // namespace

bool AddCoreFile(refhost::TargetModel* Target, const std::string& Path, std::vector<std::string>* Warnings,
                 std::string* Error) {
    std::optional<refhost::CoreFile> Core = refhost::LoadCore(Path, Error);
    if (!Core)
        return false;
    std::string Problem;
    if (!refhost::AddCoreMemory(Target, *Core, &Problem)) {
        *Error = Path + ": " + Problem;
        return false;
    }
    // Missing registers do not fail the load, since the memory has been added. Returning here also
    // means that the front() calls further on have a thread to take.
    if (Core->Threads.empty()) {
        Warnings->push_back(Path + ": the core holds no NT_PRSTATUS note: the CPU's registers are not known");
        return true;
    }
    std::optional<refhost::TargetDescription> Description;
    // A description that does not parse costs a warning only; Described is then null, just as for
    // a core that carries none.
    if (!Core->Description.empty()) {
        Description = refhost::ParseTargetDescription(Core->Description, nullptr, &Problem);
        if (!Description)
            Warnings->push_back(Path + ": " + Problem + "; its registers are taken in ARM's order");
    }
    const refhost::TargetDescription* Described = Description ? &*Description : nullptr;
    // A lone thread is taken as the CPU whatever its pid, so this case needs no kernel walk.
    if (Core->Threads.size() == 1)
        Target->CpuRegisters = refhost::CoreThreadRegisters(Core->Threads.front(), Described, Target->Core);
    else
        TakeThreadRegisters(Target, *Core, Described, Path, Warnings);
    return true;
}

namespace {

// R0 to R12 are 13 registers; SP, LR, PC and the status word make 17.
constexpr size_t GeneralRegisters = 17;

// How many of R0-R12, SP, LR, PC and the status word, what a NT_PRSTATUS note holds, are known.
size_t GeneralRegistersKnown(const std::vector<RegisterValue>& Registers) {
    size_t Count = 0;
    for (const RegisterValue& R : Registers) {
        const std::string& N = R.Name;
        // Only the first digit is tested, so R10 to R12 match by their 1. XPSR and CPSR each fill
        // the place of the status word.
        if ((N.size() >= 2 && N[0] == 'R' && N[1] >= '0' && N[1] <= '9') || N == "SP" || N == "LR" ||
            N == "PC" || N == "XPSR" || N == "CPSR")
            ++Count;
    }
    return Count;
}

} // namespace

// Threads and Warnings are appended to before the file is built, so they can hold entries even
// when this returns false.
bool SaveCore(const SessionView& View, const std::vector<refhost::Region>& Memory, const std::string& Path,
              std::vector<CoreThreadEntry>* Threads, std::vector<std::string>* Warnings, std::string* Error) {
    std::vector<refhost::CoreThreadImage> Images;
    std::vector<const ThreadView*> Order;
    // Three passes set the thread order: running tasks, those in PastBoundThreads, then the rest.
    // An entry of View.Threads without HasInfo gets no thread. Order points into View, which has
    // to stay unchanged until the images are made.
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo && T.Running)
            Order.push_back(&T);
    for (const ThreadView& T : View.PastBoundThreads)
        Order.push_back(&T);
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo && !T.Running)
            Order.push_back(&T);
    for (const ThreadView* T : Order) {
        refhost::CoreThreadImage Image;
        Image.Pid = T->Id;
        Image.Signalled = T->Running;
        for (const RegisterValue& R : T->Registers)
            Image.Registers[R.Name] = R.Value;
        const size_t Known = GeneralRegistersKnown(T->Registers);
        if (Known < GeneralRegisters)
            Warnings->push_back("--save-core " + Path + ": " + std::to_string(Known) + " of the " +
                                std::to_string(GeneralRegisters) + " general registers of " +
                                Printable(T->Name) + " (ID " + refhost::Hex(T->Id) +
                                ") are known; its thread holds 0 for the others");
        Images.push_back(std::move(Image));
        Threads->push_back({T->Id, T->Name, T->Running});
    }
    // The plug-in reads registers only of the tasks in its snapshot: those past its bound get no
    // thread, but the running ones, whose registers are the CPU's.
    if (const size_t Past = View.Insight.PastBound() - View.PastBoundThreads.size(); Past != 0)
        Warnings->push_back(
            "--save-core " + Path + ": " + std::to_string(Past) +
            (Past == 1 ? " task past the plug-in's bound has" : " tasks past the plug-in's bound have") +
            " no thread in it (the plug-in reads no registers of them)");
    // A core whose family is not recognised is written with Arm's description.
    const refhost::CoreFamily Family = refhost::FamilyOfCore(View.Core).value_or(refhost::CoreFamily::Arm);
    std::optional<std::vector<uint8_t>> Bytes = refhost::BuildCore(
        Memory, Images, refhost::BuiltinDescription(Family), refhost::BuiltinDescriptionXml(Family), Error);
    if (!Bytes) {
        *Error = "--save-core " + Path + ": " + *Error;
        return false;
    }
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes->data()), std::streamsize(Bytes->size()));
    // Closing flushes what is still buffered, so an error that shows only then is caught by the
    // test below.
    Out.close();
    if (!Out) {
        *Error = "--save-core " + Path + ": cannot write the file";
        return false;
    }
    return true;
}

std::string CoreThreadMapText(const std::string& Path, const std::vector<CoreThreadEntry>& Threads) {
    std::string Text = "taskview: wrote " + Path + ": " + std::to_string(Threads.size()) +
                       (Threads.size() == 1 ? " thread" : " threads") +
                       ", GDB's LWP numbers are the task IDs:\n";
    for (const CoreThreadEntry& T : Threads) {
        char Line[160];
        // Ten columns hold the largest 32-bit number, 4294967295, so the IDs after it stay
        // aligned.
        std::snprintf(Line, sizeof Line, "taskview:   LWP %-10u ID %-12s %s%s\n", T.Id,
                      refhost::Hex(T.Id).c_str(), Printable(T.Name).c_str(), T.Running ? " (running)" : "");
        Text += Line;
    }
    return Text;
}

bool WriteCore(SessionView* View, const std::vector<refhost::Region>& Memory, const std::string& Path,
               std::string* Error) {
    std::vector<CoreThreadEntry> Threads;
    std::vector<std::string> Warnings;
    // On failure the view keeps its core fields as they were, and the warnings gathered so far are
    // dropped; only Error tells what happened.
    if (!SaveCore(*View, Memory, Path, &Threads, &Warnings, Error))
        return false;
    for (const std::string& Line : Warnings)
        std::fprintf(stderr, "taskview: warning: %s\n", Line.c_str());
    // The map has to be built before Threads is moved into the view.
    const std::string Map = CoreThreadMapText(Path, Threads);
    std::fwrite(Map.data(), 1, Map.size(), stderr);
    View->CorePath = Path;
    View->CoreThreads = std::move(Threads);
    View->CoreWarnings = std::move(Warnings);
    return true;
}

} // namespace taskview
