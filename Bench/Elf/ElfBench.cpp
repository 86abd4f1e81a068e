// Speed of reading a program's debug information and of finding where a code address is:
//   LoadElfSymbols/*  a program's ELF file read: ELF headers, every unit's entries, the variables
//                     and functions, the names of the types, line tables and function ranges;
//                     many_units_5mb is a program of 60 units with 150 structures each (5 MB of
//                     debug information, built with the benchmark); heap_MB is what the loaded
//                     model holds (glibc's count of bytes in use);
//   DescribeKernelTypes/* the load and then the types a debugger's plug-in asks for, described;
//   DescribeAllTypes/many_units_5mb  the load and then every type described, as saving the
//                     target does;
//   FindPc/*          one code address mapped to its function and line (the fixture's saved PCs
//                     in turn), as taskview does for every task's saved PC.
#include "Host/Target/Target.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string Firmware(const char* Fixture) {
    return (std::filesystem::path(refhost::FixturePath(Fixture)) / "firmware.elf").string();
}

#if defined(ELF_BENCH_PROGRAM)
const char* const ManyUnits = ELF_BENCH_PROGRAM;
#else
const char* const ManyUnits = "";
#endif

// The names a kernel-aware debugger looks up; most are not in the generated program.
const char* const KernelTypes[] = {
    "tskTaskControlBlock", "TaskControlBlock_t", "xLIST",  "List_t",  "xLIST_ITEM",
    "ListItem_t",          "xMINI_LIST_ITEM",    "S0_0_t", "s59_149", "S30_75_t"};

double HeapMegabytes() {
    return double(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

void Load(benchmark::State& State, const std::string& Path, int Describe) {
    if (Path.empty()) {
        State.SkipWithError("the 5 MB program was not built (clang, ld.lld or python3 missing)");
        return;
    }
    std::string Error;
    double Heap = 0;
    for (auto _ : State) {
        const double Before = HeapMegabytes();
        auto Target = refhost::LoadElfSymbols(Path, &Error);
        if (!Target) {
            State.SkipWithError(Error.c_str());
            return;
        }
        if (Describe == 1)
            for (const char* Name : KernelTypes)
                benchmark::DoNotOptimize(Target->Types.find(Name));
        else if (Describe == 2)
            benchmark::DoNotOptimize(Target->Types.begin());
        Heap = HeapMegabytes() - Before;
        benchmark::DoNotOptimize(Target->Types.size());
    }
    State.counters["heap_MB"] = Heap;
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(std::filesystem::file_size(Path)));
}

void LoadElfSymbols(benchmark::State& State, const char* Fixture) {
    Load(State, *Fixture != '\0' ? Firmware(Fixture) : ManyUnits, 0);
}

void DescribeKernelTypes(benchmark::State& State, const char* Fixture) {
    Load(State, *Fixture != '\0' ? Firmware(Fixture) : ManyUnits, 1);
}

void DescribeAllTypes(benchmark::State& State, const char* Fixture) {
    Load(State, *Fixture != '\0' ? Firmware(Fixture) : ManyUnits, 2);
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
BENCHMARK_CAPTURE(LoadElfSymbols, many_units_5mb, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DescribeKernelTypes, cm3_v11_states, "cm3-v11-states")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DescribeKernelTypes, many_units_5mb, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DescribeAllTypes, many_units_5mb, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindPc, cm3_v11_states, "cm3-v11-states");

} // namespace

BENCHMARK_MAIN();
