// Fuzzes taskview's whole look at a saved target: the plug-in's session, taskview's own walk of the
// kernel (every task it counts, each one's state from the indexes of the walk), the running tasks
// past the plug-in's bound with their cores' registers, --regs of a name or ID, and the text and
// JSON views. The kernel is built: IDLE and 120 busy tasks in one ready list, too long for the
// plug-in, one of them running; on two Cortex-M33 cores (core 1 runs the busy task, core 0 a task
// of its own) or one ARM9 core. The input corrupts its memory. Checked beyond what the sanitizers
// see: the JSON view parses, with a task for each thread and each task past the bound, and every
// thread taskview makes itself is a running task past the bound.
//
// Input: a byte whose low bit chooses the kernel (0: two cores, 1: ARM9); a patch count (at most
// 64), each patch a 2-byte word index into the kernel's RAM and the 4-byte word written there; the
// rest is a text --regs is asked for, beside fixed names and IDs.
#include "Render.h"
#include "Session.h"
#include "TaskMatch.h"

#include "Fuzz/FuzzInput.h"
#include "Host/Harness/Harness.h"
#include "Host/Loader/Loader.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace taskview;

constexpr uint32_t RamBase = 0x20000000, RamSize = 0x40000;
constexpr uint32_t MaxPatches = 64;

[[noreturn]] void Fail(const char* What, unsigned long long A = 0) {
    std::fprintf(stderr, "session fuzzer invariant broken: %s (%llu)\n", What, A);
    std::abort();
}

refhost::TargetModel Build(bool TwoCores) {
    refhost::KernelConfig Config;
    Config.Core = TwoCores ? "Cortex-M33" : "ARM9";
    Config.Cores = TwoCores ? 2 : 1;
    Config.RamBase = RamBase;
    Config.RamSize = RamSize;
    refhost::KernelBuilder Kernel(Config);
    refhost::TaskSpec Task;
    Task.StackBytes = 128;
    Task.Name = "IDLE";
    Task.Priority = 0;
    const uint32_t Idle = Kernel.AddTask(Task);
    Task.Priority = 1;
    uint32_t Busy = 0;
    for (int I = 0; I < 120; ++I) {
        Task.Name = "Busy" + std::to_string(I);
        const uint32_t Tcb = Kernel.AddTask(Task);
        Busy = I == 70 ? Tcb : Busy;
    }
    if (TwoCores) {
        Kernel.SetRunningOnCore(0, Idle);
        Kernel.SetRunningOnCore(1, Busy);
    } else {
        Kernel.SetRunning(Busy);
    }
    refhost::TargetModel Model = Kernel.Build();
    const std::map<std::string, uint32_t> Cpu = {
        {"PC", 0x1000}, {"SP", RamBase + 0x1000}, {"LR", 0xA5A5A5A5}};
    if (TwoCores)
        Model.SetCoreRegisters({Cpu, Cpu});
    else
        Model.CpuRegisters = Cpu;
    return Model;
}

const refhost::TargetModel& Kernel(bool TwoCores) {
    static const refhost::TargetModel Two = Build(true), One = Build(false);
    return TwoCores ? Two : One;
}

void Check(const SessionView& View) {
    for (const ThreadView& T : View.PastBoundThreads)
        if (!T.PastBound || size_t(T.Index) >= View.Insight.Tasks.size() ||
            !View.Insight.Tasks[size_t(T.Index)].PastBound ||
            View.Insight.Tasks[size_t(T.Index)].KernelState != "Running")
            Fail("a thread of taskview's own that is no running task past the bound", size_t(T.Index));
    const nlohmann::json J = nlohmann::json::parse(RenderJson(View), nullptr, false);
    if (J.is_discarded() || !J["tasks"].is_array())
        Fail("a JSON view that does not parse");
    const size_t Tasks = std::max(View.Threads.size(), View.Table.Rows.size()) + View.Insight.PastBound();
    if (J["tasks"].size() != Tasks)
        Fail("a JSON view without a task for each thread and each task past the bound", J["tasks"].size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzz::FuzzInput In{Data, Size};
    refhost::TargetModel Model = Kernel((In.Byte() & 1) == 0);
    const uint32_t Patches = In.Byte() % (MaxPatches + 1);
    for (uint32_t I = 0; I < Patches; ++I) {
        const uint32_t Word = In.Short();
        Model.Write32(RamBase + 4 * Word, In.Word());
    }
    const std::string Asked(reinterpret_cast<const char*>(In.Data), In.Size);
    std::string Error;
    std::optional<SessionView> View =
        RunSession(refhost::LinkedPluginExports(), "linked", std::move(Model), &Error);
    if (!View)
        Fail("the linked plug-in refused its session");
    Check(*View);
    RenderText(*View, false);
    for (const std::string& Text : {std::string("Busy70"), std::string("IDLE"), std::string("0x48"),
                                    std::string("72"), std::string("100"), Asked}) {
        const TaskMatch Match = MatchTask(*View, Text);
        if (Match.Thread == nullptr) {
            if (Match.Error.empty())
                Fail("a refusal without a reason");
            continue;
        }
        RenderThreadText(*View, *Match.Thread, false);
        if (nlohmann::json::parse(RenderThreadJson(*View, *Match.Thread), nullptr, false).is_discarded())
            Fail("a task's JSON that does not parse");
    }
    return 0;
}
