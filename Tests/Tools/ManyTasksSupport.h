// A built kernel of more tasks than the plug-in's snapshot keeps, for the tests of what taskview
// shows of the tasks past the plug-in's bound.
#pragma once

#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"

#include <cstdint>
#include <string>

namespace manytasks {

// 120 tasks in the ready list of priority 1, too long for the plug-in to walk; the running task,
// "Busy007", is one of them.
constexpr int BusyTasks = 120;
constexpr const char* RunningTask = "Busy007";
// A busy task whose stack has no fill byte left at its start.
constexpr const char* OverflowedTask = "Busy042";

inline std::string Numbered(const char* Prefix, int I, int Digits) {
    std::string Number = std::to_string(I);
    return Prefix + std::string(size_t(Digits) - Number.size(), '0') + Number;
}

// IDLE at priority 0, BusyTasks busy ones, 20 sleeping and 18 suspended tasks (the plug-in sees
// the 39 that are not busy), with the CPU's registers recorded for the running task, Running.
constexpr int PluginTasks = 1 + 20 + 18;
inline refhost::TargetModel ManyTasksKernel(const std::string& Running = RunningTask) {
    refhost::KernelConfig Config;
    Config.Core = "Cortex-M3";
    Config.RamSize = 0x80000;
    refhost::KernelBuilder Kernel(Config);
    auto Spec = [](const std::string& Name, uint32_t Priority, refhost::TaskList List) {
        refhost::TaskSpec Task;
        Task.Name = Name;
        Task.Priority = Priority;
        Task.List = List;
        Task.StackBytes = 256;
        return Task;
    };
    Kernel.AddTask(Spec("IDLE", 0, refhost::TaskList::Ready));
    uint32_t RunningTcb = Kernel.Tasks().back().Tcb, Overflowed = 0;
    for (int I = 0; I < BusyTasks; ++I) {
        const std::string Name = Numbered("Busy", I, 3);
        const uint32_t Tcb = Kernel.AddTask(Spec(Name, 1, refhost::TaskList::Ready));
        RunningTcb = Name == Running ? Tcb : RunningTcb;
        Overflowed = Name == OverflowedTask ? Tcb : Overflowed;
    }
    for (int I = 0; I < 20; ++I) {
        refhost::TaskSpec Task = Spec(Numbered("Sleep", I, 2), 2, refhost::TaskList::Delayed);
        Task.StateItemValue = 2000 + uint64_t(I);
        Kernel.AddTask(Task);
    }
    for (int I = 0; I < 18; ++I)
        Kernel.AddTask(Spec(Numbered("Held", I, 2), 3, refhost::TaskList::Suspended));
    Kernel.SetRunning(RunningTcb);
    refhost::TargetModel Model = Kernel.Build();
    for (const refhost::BuiltTask& Task : Kernel.Tasks())
        if (Task.Tcb == Overflowed)
            Model.Write32(Task.Stack, 0x12345678);
    Model.Name = "many-tasks";
    Model.CpuRegisters = {
        {"R0", 0}, {"SP", 0x20070000}, {"LR", 0xFFFFFFFD}, {"PC", 0x1000}, {"XPSR", 0x01000000}};
    return Model;
}

// A two-core Cortex-M33 kernel: "Main" at priority 2 and 120 busy tasks ("Busy0" to "Busy119") in
// the ready list of priority 1, too long for the plug-in to walk. Busy70 runs on core PastCore,
// Main on the other; each core's registers are recorded, R0 0x100 and PC 0x1000 on core 0, R0
// 0x101 and PC 0x1002 on core 1.
constexpr const char* PastBoundOnCore = "Busy70";
inline uint32_t CorePc(uint32_t Core) {
    return 0x1000 + 2 * Core;
}
inline refhost::TargetModel TwoCoreKernel(uint32_t PastCore) {
    refhost::KernelConfig Config;
    Config.Cores = 2;
    Config.Core = "Cortex-M33";
    Config.RamSize = 0x80000;
    refhost::KernelBuilder Kernel(Config);
    refhost::TaskSpec Spec;
    Spec.StackBytes = 256;
    Spec.Name = "Main";
    Spec.Priority = 2;
    Kernel.SetRunningOnCore(1 - PastCore, Kernel.AddTask(Spec));
    Spec.Priority = 1;
    for (int I = 0; I < BusyTasks; ++I) {
        Spec.Name = "Busy" + std::to_string(I);
        const uint32_t Tcb = Kernel.AddTask(Spec);
        if (Spec.Name == PastBoundOnCore)
            Kernel.SetRunningOnCore(PastCore, Tcb);
    }
    refhost::TargetModel Model = Kernel.Build();
    Model.Name = "two-cores-many-tasks";
    Model.SetCoreRegisters({{{"R0", 0x100}, {"SP", 0x20070000}, {"PC", CorePc(0)}},
                            {{"R0", 0x101}, {"SP", 0x20078000}, {"PC", CorePc(1)}}});
    return Model;
}

} // namespace manytasks
