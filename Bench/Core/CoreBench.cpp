// Reading a stopped target from a 1 MB ELF core and printing taskview's table, beside the same
// memory as a saved target: the fixture cm3-v11-states with its RAM grown to 1 MB (the rest of an
// MCU's RAM, zeros), written once as a core (with a thread per task, as --save-core writes it) and
// once as a saved target.
//   Table/core         taskview FIRMWARE.elf --core FILE: the program's symbols, the core's memory
//                      and registers, the plug-in's session and the table as text
//   Table/saved        taskview DIR: the same from the saved target's directory (its symbols from
//                      target.json, not from the program's debug information)
//   Table/dumps        taskview FIRMWARE.elf --memory ADDR:FILE: the same memory as a raw dump
//   ReadCore           the core alone: its headers, notes and segments made the target's regions
#include "CoreTarget.h"
#include "Render.h"
#include "Session.h"
#include "Targets.h"

#include "Host/Core/Core.h"
#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr size_t CoreBytes = 1 << 20;

struct Files {
    std::string Elf, Core, Saved, Error;
};

// The fixture's target with 1 MB of RAM, as a core and as a saved target, made once.
const Files& Prepared() {
    static const Files Made = [] {
        Files F;
        const fs::path Dir = refhost::FixturePath("cm3-v11-states");
        F.Elf = (Dir / "firmware.elf").string();
        std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(Dir.string(), &F.Error);
        if (!Target || Target->Regions.size() != 1)
            return F.Error = "cannot read the fixture " + Dir.string() + ": " + F.Error, F;
        Target->Regions[0].Bytes.resize(CoreBytes - 4096, 0);
        const fs::path Base = fs::temp_directory_path() / ("fr-core-bench-" + std::to_string(getpid()));
        F.Saved = Base.string() + "-saved";
        F.Core = Base.string() + ".core";
        if (!refhost::SaveTarget(*Target, F.Saved, &F.Error))
            return F;
        std::optional<taskview::SessionView> View =
            taskview::RunSession(refhost::LinkedPluginExports(), "linked", *Target, &F.Error);
        std::vector<taskview::CoreThreadEntry> Threads;
        std::vector<std::string> Warnings;
        if (!View || !taskview::SaveCore(*View, Target->Regions, F.Core, &Threads, &Warnings, &F.Error))
            return F;
        return F;
    }();
    return Made;
}

enum class Form { Core, Saved, Dumps };

void Table(benchmark::State& State, Form From) {
    const Files& F = Prepared();
    if (!F.Error.empty()) {
        State.SkipWithError(F.Error.c_str());
        return;
    }
    taskview::Options O;
    O.TargetPath = From == Form::Saved ? F.Saved : F.Elf;
    if (From == Form::Core)
        O.CoreFile = F.Core;
    if (From == Form::Dumps)
        O.Memory.push_back({0x20000000, (fs::path(F.Saved) / "ram.bin").string()});
    for (auto _ : State) {
        taskview::Failure Problem;
        std::optional<refhost::TargetModel> Target = taskview::BuildTarget(O, &Problem);
        std::string Error;
        std::optional<taskview::SessionView> View =
            Target
                ? taskview::RunSession(refhost::LinkedPluginExports(), "linked", std::move(*Target), &Error)
                : std::nullopt;
        if (!View) {
            State.SkipWithError((Problem.Message + Error).c_str());
            return;
        }
        benchmark::DoNotOptimize(taskview::RenderText(*View, false));
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(CoreBytes));
}

void ReadCore(benchmark::State& State) {
    const Files& F = Prepared();
    if (!F.Error.empty()) {
        State.SkipWithError(F.Error.c_str());
        return;
    }
    for (auto _ : State) {
        std::string Error;
        std::optional<refhost::CoreFile> Core = refhost::LoadCore(F.Core, &Error);
        refhost::TargetModel Target;
        if (!Core || !refhost::AddCoreMemory(&Target, *Core, &Error)) {
            State.SkipWithError(Error.c_str());
            return;
        }
        benchmark::DoNotOptimize(Target.Regions.size());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(fs::file_size(F.Core)));
}

} // namespace

BENCHMARK_CAPTURE(Table, core, Form::Core)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Table, saved, Form::Saved)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Table, dumps, Form::Dumps)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadCore)->Unit(benchmark::kMillisecond);

int main(int Argc, char** Argv) {
    benchmark::Initialize(&Argc, Argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Files& F = Prepared();
    std::error_code Ec;
    fs::remove(F.Core, Ec);
    fs::remove_all(F.Saved, Ec);
    return 0;
}
