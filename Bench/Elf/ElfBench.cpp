// Speed of reading a program's debug information and of finding where a code address is:
//   LoadElfSymbols/*  a fixture's firmware.elf read whole: ELF headers, every unit's entries,
//                     variables, functions and types, line tables and function ranges;
//   FindPc/*          one code address mapped to its function and line (the fixture's saved PCs
//                     in turn), as taskview does for every task's saved PC.
#include "Host/Target/Target.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string Firmware(const char* Fixture) {
    return (std::filesystem::path(refhost::FixturePath(Fixture)) / "firmware.elf").string();
}

void LoadElfSymbols(benchmark::State& State, const char* Fixture) {
    std::string Path = Firmware(Fixture), Error;
    for (auto _ : State) {
        auto Target = refhost::LoadElfSymbols(Path, &Error);
        if (!Target) {
            State.SkipWithError(Error.c_str());
            return;
        }
        benchmark::DoNotOptimize(Target->Types.size());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(std::filesystem::file_size(Path)));
}

void FindPc(benchmark::State& State, const char* Fixture) {
    std::string Error;
    auto Target = refhost::LoadElfSymbols(Firmware(Fixture), &Error);
    if (!Target) {
        State.SkipWithError(Error.c_str());
        return;
    }
    const std::vector<uint32_t> Pcs = {0x0180, 0x0EC8, 0x1836, 0x2820, 0x2982,    0x2F42,
                                       0x3786, 0x3BA4, 0x3BD4, 0x3C40, 0x2000C850};
    size_t I = 0;
    for (auto _ : State) {
        benchmark::DoNotOptimize(Target->Source->Find(Pcs[I]));
        I = (I + 1) % Pcs.size();
    }
}

BENCHMARK_CAPTURE(LoadElfSymbols, cm3_v10_lean, "cm3-v10-lean")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadElfSymbols, cm3_v11_states, "cm3-v11-states")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindPc, cm3_v11_states, "cm3-v11-states");

} // namespace

BENCHMARK_MAIN();
