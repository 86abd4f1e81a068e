// One debugger session with the plug-in: the calls a debugger makes after it stops a target.
#pragma once

#include "Coverage.h"
#include "Heap.h"
#include "Host/Harness/Harness.h"
#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"
#include "Insight.h"
#include "Objects.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct KernelLayout;

namespace taskview {

struct RegisterValue {
    std::string Name;
    uint32_t Value = 0;
};

// Where a task's registers come from.
enum class RegisterOrigin {
    SavedContext, // the plug-in's read of the context the task saved when it last switched out
    Cpu,          // the CPU's own registers: the running task of a live target
    Recorded,     // the CPU's registers as the saved target recorded them
    NotSaved,     // the running task of a stopped target that recorded no CPU registers
    NotRead,      // the running task of a live target whose CPU registers could not be read
    Debugger,     // the running task of a live target served to GDB: its core's registers go to GDB
                  // from the real server, and the table reads none
};

// The CPU's registers at the stop, by the names RequestedRegisters gives.
struct CpuState {
    std::map<std::string, uint32_t> Registers; // empty: not known
    bool Live = false;                         // read from the CPU just now, not from a record
    // A multicore target's, one set per core (index: the core; an empty set: not known); empty for
    // a single-core target, whose CPU is Registers.
    std::vector<std::map<std::string, uint32_t>> Cores;
    // The registers of one core: Cores[Core], or Registers for core 0 of a single-core target.
    const std::map<std::string, uint32_t>& OfCore(size_t Core) const;
};

// One thread as GetThreadInfo reported it, with its registers as GetThreadRegs answered.
struct ThreadView {
    int32_t Index = 0;
    bool HasInfo = false; // GetThreadInfo succeeded
    uint32_t Id = 0;
    bool Running = false;
    std::string Name;
    int RegsResult = -1;                  // GetThreadRegs' result
    std::vector<RegisterValue> Registers; // only the slots that received a value, in request order
    // D16-D31 of a Cortex-A task that saved them (GetThreadRegs64), by name, in order.
    std::vector<std::pair<std::string, uint64_t>> Doubles;
    // The running task's context on its stack is stale: its registers are the CPU's, or none.
    RegisterOrigin Origin = RegisterOrigin::SavedContext;
    // Where the saved PC is in the program, when the target came with its line tables and the PC
    // received a value; its function and path stay empty where nothing is known.
    std::optional<refhost::SourceLocation> PcLocation;
    // A multicore kernel's running task: the core it runs on, whose CPU registers it has.
    std::optional<int32_t> Core;
    // taskview's own thread for a running task past the plug-in's bound, which the plug-in has no
    // thread of: its registers are its core's CPU registers, and Index is its place in the
    // insight's tasks.
    bool PastBound = false;
};

// A task's thread in the core --save-core wrote: its pr_pid, GDB's LWP number, is the task's ID.
struct CoreThreadEntry {
    uint32_t Id = 0;
    std::string Name;
    bool Running = false;
};

// What ReadKernelState gives (the plug-in's Kernel.h stays out of this header: its names meet the
// system's own on Windows).
struct SchedulerState {
    int32_t SchedulerRunning = 1; // xSchedulerRunning; 1 for a kernel without it
    uint32_t RunningTcb = 0;      // core 0's running task; 0: none
    uint32_t RunningId = 0;       // its thread ID as the plug-in gives it; 0: no task runs
};

struct SessionView {
    std::string PluginName;
    uint32_t InterfaceVersion = 0;
    std::string TargetName, Kernel, Core;
    std::vector<ThreadView> Threads;
    // The running tasks past the plug-in's bound (one a core), as threads of taskview's own.
    std::vector<ThreadView> PastBoundThreads;
    uint32_t CurrentThreadId = 0;
    std::vector<uint32_t> SwitchAddresses;
    std::vector<std::string> SwitchFunctions; // the target's function at each address, or ""
    refhost::TaskTableModel Table;
    bool HasSourceMap = false; // the target came from an ELF file: saved PCs show where they are
    InsightView Insight;       // taskview's own columns (Insight.h)
    // The scheduler's state and the running task as the kernel's own rules read them
    // (ReadKernelState); nullopt when they could not be read.
    std::optional<SchedulerState> Scheduler;
    // Whether the scheduler runs (or it cannot be told): before it starts, no task has run.
    bool SchedulerStarted() const { return !Scheduler || Scheduler->SchedulerRunning != 0; }
    std::optional<StackCheck> Check;            // with --check
    ObjectsView Objects;                        // the kernel's objects (Objects.h)
    HeapView Heap;                              // the kernel's heap (Heap.h)
    bool ShowObjects = false, ShowHeap = false; // --objects, --heap
    // With --check: what is wrong with the objects and the heap (RenderObjects.h).
    std::optional<std::vector<std::string>> ObjectCheck;
    KernelCoverage Coverage;                  // whether the memory holds the whole kernel
    std::vector<std::string> Warnings;        // what the coverage check found, for its origin
    std::string CorePath;                     // --save-core: the core written, its threads in note
    std::vector<CoreThreadEntry> CoreThreads; // order and what it could not hold
    std::vector<std::string> CoreWarnings;
    unsigned Look = 0; // --watch: the look's number (from 1) and UTC time
    std::string LookTime;
};

// The registers asked of every task: those the core's saved context can hold. R0-R12, SP, LR,
// PC and the status word (CPSR on ARM7 to ARM10, else XPSR); S0-S31 and FPSCR on the cores with
// an FPU (Cortex-M4/M7, ARMv8-M but Cortex-M23, Cortex-A; tasks without a floating-point context
// leave those slots without a value); PSPLIM and EXC_RETURN on ARMv8-M.
std::vector<std::string> RequestedRegisters(const std::string& Core);

// The plug-in for a whole session (one GDB connection, the looks of --watch): one host over the
// target model, which is shared read-only and must not change while the session lasts, and the
// plug-in given its host table, its operation table and the kernel's symbols once. A look then
// refreshes and reads the threads; nothing of the program is handed over again. The plug-in keeps
// one state per process: a look after another session used it hands it over again first.
class PluginSession {
  public:
    // Null, with a one-line reason naming PluginPath, when the plug-in does not hand over a usable
    // operation table.
    static std::unique_ptr<PluginSession> Open(const refhost::PluginExports& Plugin,
                                               const std::string& PluginPath,
                                               std::shared_ptr<const refhost::TargetModel> Target,
                                               std::string* Error);
    // Lets the plug-in release its task records while the host it was given still exists.
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // One look at the target, with Memory, Registers and Cpu as RunSession takes them. Nullopt,
    // with Error, only when the plug-in had to be handed over again and refused.
    std::optional<SessionView> Look(std::string* Error, refhost::MemorySource* Memory = nullptr,
                                    const std::vector<std::string>* Registers = nullptr,
                                    const CpuState* Cpu = nullptr);
    // The thread ID of the task at Tcb by the plug-in's rule, read through Memory (used during the
    // call only); 0 for no TCB.
    uint32_t ThreadIdOf(uint32_t Tcb, refhost::MemorySource* Memory);

  private:
    PluginSession(const refhost::PluginExports& Plugin, std::string PluginPath,
                  std::shared_ptr<const refhost::TargetModel> Target);
    bool HandOver(std::string* Error);

    refhost::PluginExports Plugin;
    std::string PluginPath;
    refhost::PlainHost Host;
    PluginApi Api{};
    std::unique_ptr<KernelLayout> Layout; // for the reads of the kernel's state
    uint32_t InterfaceVersion = 0;
    std::string PluginName;
};

// Runs the session against the target. Fails, with a one-line reason naming PluginPath, only when
// the plug-in does not hand over a usable operation table.
// Memory, when given, answers the plug-in's reads instead of the target's regions (a live target).
// Registers, when given, are the names asked of every task instead of RequestedRegisters(core).
// The running task's registers are Cpu's when given (a live target), else the target's recorded
// CPU registers; without either they are marked as not saved. On a multicore kernel each running
// task gets the registers of the core it runs on.
std::optional<SessionView> RunSession(const refhost::PluginExports& Plugin, const std::string& PluginPath,
                                      refhost::TargetModel Target, std::string* Error,
                                      refhost::MemorySource* Memory = nullptr,
                                      const std::vector<std::string>* Registers = nullptr,
                                      const CpuState* Cpu = nullptr);

// Name of an origin as --json writes it ("saved context", "cpu", "saved target", ...).
const char* RegisterOriginName(RegisterOrigin Origin);

// A word of the kernel's stack fill (0xA5 in every byte): a saved LR or PC of this value was read
// from stack the port never wrote, or from a context laid out otherwise.
constexpr uint32_t StackFillWord = 0xA5A5A5A5;
// What a task's saved LR and PC say when they are the stack fill: "registers implausible: LR is
// the stack fill pattern (LR unavailable)", the like for PC (FillPc: what the core's layout reads
// as PC from a return word of the fill), both in one line; empty when neither is. GDB is not given
// such an LR (its unwinder aborts on it), but such a PC (without one it shows no registers for the
// thread at all).
std::string ImplausibleRegistersText(std::optional<uint32_t> Lr, std::optional<uint32_t> Pc,
                                     uint32_t FillPc = StackFillWord);
// The same for a thread's registers from its saved context on Core (on ARM7 to ARM10, whose ports
// save the return address plus 4, a return word of the fill reads as PC 4 below it); empty for any
// other origin.
std::string ImplausibleRegistersText(const ThreadView& Thread, const std::string& Core);

} // namespace taskview
