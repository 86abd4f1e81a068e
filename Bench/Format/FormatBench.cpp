// Speed of the formatter against the C library's snprintf (and stb_sprintf when installed), on the
// same formats, in the same run:
//   System/*  the task table's own formats into its 10- and 50-byte buffers;
//   Mixed/*   integers, strings and "%f", "%e", "%g" together;
//   Float/*   the floating-point conversions alone.
// Each Compare benchmark times all implementations over the same set and reports the time per
// call of each and the ratios "libc_over_ours" and "stb_over_ours" (above 1: ours is faster).
#include "Format/Format.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#if FR_BENCH_WITH_STB
extern "C" int stbsp_snprintf(char* Buffer, int Count, const char* Format, ...);
#endif

namespace {

enum class Kind { None, U, UU, I, S, D, IS };

struct Case {
    const char* Format;
    int Capacity;
    Kind K;
    unsigned U1 = 0, U2 = 0;
    int I1 = 0;
    const char* S1 = nullptr;
    double D1 = 0;
};

// What the task table writes for a typical refresh: row names, counts, priorities, identifiers,
// stack figures, notified values.
const std::vector<Case> SystemCases = {
    {"r%u", 10, Kind::U, 3},
    {"r%u", 10, Kind::U, 17},
    {"%u", 50, Kind::U, 42},
    {"%u", 50, Kind::U, 1234567},
    {"%u", 50, Kind::U, 5},
    {"%X", 50, Kind::U, 0x2001F3C},
    {"%X", 50, Kind::U, 0x20000A18},
    {"%u / %u", 50, Kind::UU, 120, 512},
    {"%u / %u", 50, Kind::UU, 1890, 4096},
    {"%u / N/A", 50, Kind::U, 7},
    {"N/A", 50, Kind::None},
    {"%s", 50, Kind::S, 0, 0, 0, "IDLE"},
    {"%s", 50, Kind::S, 0, 0, 0, "Tmr Svc"},
};

const std::vector<Case> FloatCases = {
    {"%f", 50, Kind::D, 0, 0, 0, nullptr, 3.14159},
    {"%.2f", 50, Kind::D, 0, 0, 0, nullptr, 1234.5678},
    {"%e", 50, Kind::D, 0, 0, 0, nullptr, 12345.678},
    {"%.3e", 50, Kind::D, 0, 0, 0, nullptr, 6.02214076e23},
    {"%g", 50, Kind::D, 0, 0, 0, nullptr, 0.0001234},
    {"%g", 50, Kind::D, 0, 0, 0, nullptr, 1234567.0},
    {"%10.4f", 50, Kind::D, 0, 0, 0, nullptr, -2.718281828},
    {"%.6g", 50, Kind::D, 0, 0, 0, nullptr, 1.0 / 3},
};

std::vector<Case> MixedCases() {
    std::vector<Case> Cases = {
        {"%d", 50, Kind::I, 0, 0, -12345},
        {"%08x", 50, Kind::U, 0xBEEF},
        {"[%-10s]", 50, Kind::S, 0, 0, 0, "task"},
        {"%5d %s", 50, Kind::IS, 0, 0, 42, "ms"},
    };
    Cases.insert(Cases.end(), FloatCases.begin(), FloatCases.end());
    return Cases;
}

template <typename Formatter> void RunCase(Formatter F, char* Buffer, const Case& C) {
    // The extra argument of Kind::None keeps every call in the same shape; it is not read.
    switch (C.K) {
    case Kind::None:
        F(Buffer, C.Capacity, C.Format, 0);
        break;
    case Kind::U:
        F(Buffer, C.Capacity, C.Format, C.U1);
        break;
    case Kind::UU:
        F(Buffer, C.Capacity, C.Format, C.U1, C.U2);
        break;
    case Kind::I:
        F(Buffer, C.Capacity, C.Format, C.I1);
        break;
    case Kind::S:
        F(Buffer, C.Capacity, C.Format, C.S1);
        break;
    case Kind::D:
        F(Buffer, C.Capacity, C.Format, C.D1);
        break;
    case Kind::IS:
        F(Buffer, C.Capacity, C.Format, C.I1, C.S1);
        break;
    }
    benchmark::DoNotOptimize(Buffer);
    benchmark::ClobberMemory();
}

struct Ours {
    template <typename... A> void operator()(char* B, int N, const char* F, A... Args) const {
        FormatText(B, N, F, Args...);
    }
};
struct Libc {
    template <typename... A> void operator()(char* B, int N, const char* F, A... Args) const {
        snprintf(B, static_cast<size_t>(N), F, Args...);
    }
};
#if FR_BENCH_WITH_STB
struct Stb {
    template <typename... A> void operator()(char* B, int N, const char* F, A... Args) const {
        stbsp_snprintf(B, N, F, Args...);
    }
};
#endif

template <typename Formatter> void BM_One(benchmark::State& State, const std::vector<Case>& Cases) {
    char Buffer[64];
    for (auto _ : State)
        for (const Case& C : Cases)
            RunCase(Formatter(), Buffer, C);
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Cases.size()));
}

// Nanoseconds per call of one implementation over the set, timed in rounds.
template <typename Formatter> double TimeSet(const std::vector<Case>& Cases, int Rounds) {
    char Buffer[64];
    auto Start = std::chrono::steady_clock::now();
    for (int R = 0; R < Rounds; R++)
        for (const Case& C : Cases)
            RunCase(Formatter(), Buffer, C);
    std::chrono::duration<double, std::nano> Elapsed = std::chrono::steady_clock::now() - Start;
    return Elapsed.count() / (static_cast<double>(Rounds) * static_cast<double>(Cases.size()));
}

void BM_Compare(benchmark::State& State, const std::vector<Case>& Cases) {
    double OursNs = 0, LibcNs = 0, StbNs = 0;
    int Samples = 0;
    for (auto _ : State) {
        OursNs += TimeSet<Ours>(Cases, 200);
        LibcNs += TimeSet<Libc>(Cases, 200);
#if FR_BENCH_WITH_STB
        StbNs += TimeSet<Stb>(Cases, 200);
#endif
        Samples++;
    }
    State.counters["ours_ns"] = OursNs / Samples;
    State.counters["libc_ns"] = LibcNs / Samples;
    State.counters["libc_over_ours"] = LibcNs / OursNs;
#if FR_BENCH_WITH_STB
    State.counters["stb_ns"] = StbNs / Samples;
    State.counters["stb_over_ours"] = StbNs / OursNs;
#endif
    (void)StbNs;
}

void BM_Ours(benchmark::State& State, const std::vector<Case>& Cases) {
    BM_One<Ours>(State, Cases);
}
void BM_Libc(benchmark::State& State, const std::vector<Case>& Cases) {
    BM_One<Libc>(State, Cases);
}
#if FR_BENCH_WITH_STB
void BM_Stb(benchmark::State& State, const std::vector<Case>& Cases) {
    BM_One<Stb>(State, Cases);
}
#endif

const std::vector<Case> Mixed = MixedCases();

BENCHMARK_CAPTURE(BM_Compare, System, SystemCases);
BENCHMARK_CAPTURE(BM_Compare, Mixed, Mixed);
BENCHMARK_CAPTURE(BM_Compare, Float, FloatCases);
BENCHMARK_CAPTURE(BM_Ours, System, SystemCases);
BENCHMARK_CAPTURE(BM_Libc, System, SystemCases);
BENCHMARK_CAPTURE(BM_Ours, Float, FloatCases);
BENCHMARK_CAPTURE(BM_Libc, Float, FloatCases);
#if FR_BENCH_WITH_STB
BENCHMARK_CAPTURE(BM_Stb, System, SystemCases);
BENCHMARK_CAPTURE(BM_Stb, Float, FloatCases);
#endif

} // namespace

BENCHMARK_MAIN();
