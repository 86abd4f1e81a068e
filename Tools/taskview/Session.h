// One debugger session with the plug-in: the calls a debugger makes after it stops a target.
#pragma once

#include "Coverage.h"
#include "Host/PluginLoader.h"
#include "Host/ReferenceHost.h"
#include "Host/SourceMap.h"
#include "Host/TargetModel.h"
#include "Insight.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct RegisterValue {
    std::string Name;
    uint32_t Value = 0;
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
    // Where the saved PC is in the program, when the target came with its line tables and the PC
    // received a value; its function and path stay empty where nothing is known.
    std::optional<refhost::SourceLocation> PcLocation;
};

struct SessionView {
    std::string PluginName;
    uint32_t InterfaceVersion = 0;
    std::string TargetName, Kernel, Core;
    std::vector<ThreadView> Threads;
    uint32_t CurrentThreadId = 0;
    std::vector<uint32_t> SwitchAddresses;
    std::vector<std::string> SwitchFunctions; // the target's function at each address, or ""
    refhost::TaskTableModel Table;
    bool HasSourceMap = false;         // the target came from an ELF file: saved PCs show where they are
    InsightView Insight;               // taskview's own columns (Insight.h)
    std::optional<StackCheck> Check;   // with --check
    KernelCoverage Coverage;           // whether the memory holds the whole kernel
    std::vector<std::string> Warnings; // what the coverage check found, for its origin
    unsigned Look = 0;                 // --watch: the look's number (from 1) and UTC time
    std::string LookTime;
};

// The registers asked of every task: those the core's saved context can hold. R0-R12, SP, LR,
// PC and the status word (CPSR on ARM7 to ARM10, else XPSR); S0-S31 and FPSCR on the cores with
// an FPU (Cortex-M4/M7, ARMv8-M but Cortex-M23, Cortex-A; tasks without a floating-point context
// leave those slots without a value); PSPLIM and EXC_RETURN on ARMv8-M.
std::vector<std::string> RequestedRegisters(const std::string& Core);

// Runs the session against the target. Fails, with a one-line reason naming PluginPath, only when
// the plug-in does not hand over a usable operation table.
// Memory, when given, answers the plug-in's reads instead of the target's regions (a live target).
// Registers, when given, are the names asked of every task instead of RequestedRegisters(core).
std::optional<SessionView> RunSession(const refhost::PluginExports& Plugin, const std::string& PluginPath,
                                      refhost::TargetModel Target, std::string* Error,
                                      refhost::MemorySource* Memory = nullptr,
                                      const std::vector<std::string>* Registers = nullptr);

} // namespace taskview
