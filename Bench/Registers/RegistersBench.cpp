// Speed of one register request, as a debugger makes it to unwind a task's call stack:
//   Cm3_17Regs/*    the 17 registers R0-R12, SP, LR, PC, XPSR of a Cortex-M3 task (one read);
//   Cm33_17Regs/*   the same 17 registers of a Cortex-M33 task (ARM_CM33_NTZ, no floating-point
//                   context: one read of the 18-word context, whose EXC_RETURN decides it);
//   Cm4Fpu_51Regs/* all registers of a Cortex-M4F task with a floating-point context, the
//                   51-entry frame (two reads);
// each with the target's reads answered two ways:
//   RefHost         through the reference host's ReadMemory slot (call log off), from memory;
//   ModelRead       through a bare slot that copies from the target model, nearly free;
// and HostReadsOnly/*, the reference host's reads of one request alone, so that
// RefHost minus HostReadsOnly is the plug-in's own time.
#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "Registers/Registers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const Cm3List = "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR";
const char* const Cm4FpuList =
    "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR,"
    "S0,S1,S2,S3,S4,S5,S6,S7,S8,S9,S10,S11,S12,S13,S14,S15,"
    "S16,S17,S18,S19,S20,S21,S22,S23,S24,S25,S26,S27,S28,S29,S30,S31,FPSCR,RESERVED";
constexpr uint32_t MaxSlots = 64;

struct Session {
    std::unique_ptr<refhost::ReferenceHost> Host;
    uint32_t TaskId = 0;
    uint32_t TopOfStack = 0;
};

const refhost::TargetModel* ModelForReads = nullptr;

int32_t ModelRead(uint32_t Addr, uint32_t Count, void* Buffer) {
    return int32_t(ModelForReads->Read(Addr, Count, static_cast<uint8_t*>(Buffer)));
}

// A one-task kernel of the given core and frame (or saved context), with the snapshot built.
Session& Open(const std::string& Core, refhost::FrameKind Frame, const std::vector<uint32_t>& Context = {}) {
    static Session Current;
    static std::string OpenCore;
    if (Current.Host && OpenCore == Core)
        return Current;
    FreeSnapshot();
    refhost::KernelConfig Config;
    Config.Core = Core;
    refhost::KernelBuilder Builder(Config);
    refhost::TaskSpec Spec;
    Spec.Name = "Bench";
    Spec.Frame = Frame;
    Spec.SavedContext = Context;
    Builder.AddTask(Spec);
    Current.TopOfStack = Builder.Tasks()[0].TopOfStack;
    Current.Host = std::make_unique<refhost::ReferenceHost>(Builder.Build());
    OpenCore = Core;
    PLUGIN_SetAPI(Current.Host->Api());
    Reset();
    if (LoadSymbols() != 0 || BuildSnapshot() != 0 || GetNumThreads() != 1) {
        fprintf(stderr, "benchmark kernel did not load\n");
        abort();
    }
    ThreadInfo Info{};
    GetThreadInfo(0, &Info);
    Current.TaskId = Info.Id;
    Current.Host->SetLogging(false);
    return Current;
}

enum class Reads { RefHost, ModelRead };

// The context of the Cortex-M33 task: integer registers only, as the ARM_CM33_NTZ port saves them.
std::vector<uint32_t> Cm33Context() {
    return refhost::V8mFrame(1, {.SecureSide = true, .Psplim = 0x20000000}).Words;
}

std::vector<uint32_t> ContextFor(const char* Core) {
    return std::string(Core) == "Cortex-M33" ? Cm33Context() : std::vector<uint32_t>{};
}

void RunRequest(benchmark::State& State, const char* Core, refhost::FrameKind Frame, const char* List,
                uint32_t Count, size_t ExpectedReads, Reads Via) {
    Session& S = Open(Core, Frame, ContextFor(Core));
    HostApi Api = S.Host->MakeApiCopy();
    if (Via == Reads::ModelRead) {
        ModelForReads = &S.Host->Target();
        Api.ReadMemory = ModelRead;
    }
    PLUGIN_SetAPI(&Api);
    uint32_t Values[MaxSlots];
    uint8_t Validity[MaxSlots];
    size_t Before = S.Host->ReadCount();
    for (auto _ : State) {
        int Result = GetThreadRegs(S.TaskId, Core, Values, Validity, List, Count);
        benchmark::DoNotOptimize(Result);
        benchmark::DoNotOptimize(Values);
    }
    for (uint32_t I = 0; I < Count; ++I)
        if (Validity[I] != 0) {
            State.SkipWithError("a register had no value");
            break;
        }
    if (Via == Reads::RefHost && S.Host->ReadCount() - Before != ExpectedReads * State.iterations())
        State.SkipWithError("unexpected number of reads per request");
    State.counters["regs"] = Count;
    PLUGIN_SetAPI(S.Host->Api());
}

// The reference host's reads of one request, made directly through its slot.
void RunHostReads(benchmark::State& State, const char* Core, refhost::FrameKind Frame, bool Fpu,
                  uint32_t FirstRead) {
    Session& S = Open(Core, Frame, ContextFor(Core));
    const HostApi* Api = S.Host->Api();
    uint8_t Buffer[FrameBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(Api->ReadMemory(S.TopOfStack, FirstRead, Buffer));
        if (Fpu)
            benchmark::DoNotOptimize(Api->ReadMemory(S.TopOfStack + 68, 136, Buffer + 68));
        benchmark::ClobberMemory();
    }
}

void Cm3_17Regs_RefHost(benchmark::State& State) {
    RunRequest(State, "Cortex-M3", refhost::FrameKind::CortexM, Cm3List, 17, 1, Reads::RefHost);
}
void Cm3_17Regs_ModelRead(benchmark::State& State) {
    RunRequest(State, "Cortex-M3", refhost::FrameKind::CortexM, Cm3List, 17, 1, Reads::ModelRead);
}
void HostReadsOnly_Cm3(benchmark::State& State) {
    RunHostReads(State, "Cortex-M3", refhost::FrameKind::CortexM, false, 64);
}
void Cm33_17Regs_RefHost(benchmark::State& State) {
    RunRequest(State, "Cortex-M33", refhost::FrameKind::CortexM, Cm3List, 17, 1, Reads::RefHost);
}
void Cm33_17Regs_ModelRead(benchmark::State& State) {
    RunRequest(State, "Cortex-M33", refhost::FrameKind::CortexM, Cm3List, 17, 1, Reads::ModelRead);
}
void HostReadsOnly_Cm33(benchmark::State& State) {
    RunHostReads(State, "Cortex-M33", refhost::FrameKind::CortexM, false, 72);
}
void Cm4Fpu_51Regs_RefHost(benchmark::State& State) {
    RunRequest(State, "Cortex-M4F", refhost::FrameKind::CortexM4Fpu, Cm4FpuList, 51, 2, Reads::RefHost);
}
void Cm4Fpu_51Regs_ModelRead(benchmark::State& State) {
    RunRequest(State, "Cortex-M4F", refhost::FrameKind::CortexM4Fpu, Cm4FpuList, 51, 2, Reads::ModelRead);
}
void HostReadsOnly_Cm4Fpu(benchmark::State& State) {
    RunHostReads(State, "Cortex-M4F", refhost::FrameKind::CortexM4Fpu, true, 68);
}

} // namespace

BENCHMARK(Cm3_17Regs_RefHost);
BENCHMARK(Cm3_17Regs_ModelRead);
BENCHMARK(HostReadsOnly_Cm3);
BENCHMARK(Cm33_17Regs_RefHost);
BENCHMARK(Cm33_17Regs_ModelRead);
BENCHMARK(HostReadsOnly_Cm33);
BENCHMARK(Cm4Fpu_51Regs_RefHost);
BENCHMARK(Cm4Fpu_51Regs_ModelRead);
BENCHMARK(HostReadsOnly_Cm4Fpu);

BENCHMARK_MAIN();
