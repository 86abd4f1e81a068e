// Helpers for the formatter tests: run FormatCore into a guarded buffer and report what it left.
#pragma once

#include "Format/Format.h"
#include "Format/FormatFloat.h"
#include "Format/FormatSink.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Calls FormatCore without the printf-format attribute of FormatText, so that formats with the
// engine's own flags ("'" and "^") and deliberately odd formats compile warning-free.
inline int CallCore(char* Buffer, int Capacity, const char* Format, ...) {
    OutputSink Sink = {12345, Capacity, Buffer};
    va_list Args;
    va_start(Args, Format);
    int Result = FormatCore(&Sink, Format, Args);
    va_end(Args);
    return Result;
}

struct Outcome {
    std::string Text;       // the buffer up to its terminating zero
    int Result = 0;         // what FormatCore returned
    bool Terminated = true; // a zero lies within Capacity (always expected when Capacity > 0)
    bool GuardsIntact = true;
    bool Untouched = true;   // no byte of the buffer changed (expected for Capacity 0)
    std::vector<char> Bytes; // the buffer with its guard bytes on both sides
};

constexpr unsigned char GuardByte = 0xA5;
constexpr int GuardSize = 16;

template <typename... Args> Outcome RunFormat(int Capacity, const char* Format, Args... Values) {
    int Size = Capacity > 0 ? Capacity : 0;
    std::vector<char> Storage(static_cast<size_t>(Size + 2 * GuardSize), static_cast<char>(GuardByte));
    char* Buffer = Storage.data() + GuardSize;
    Outcome Out;
    Out.Result = CallCore(Buffer, Capacity, Format, Values...);
    for (size_t I = 0; I < Storage.size(); I++) {
        bool InBuffer = I >= static_cast<size_t>(GuardSize) && I < static_cast<size_t>(GuardSize + Size);
        if (static_cast<unsigned char>(Storage[I]) != GuardByte) {
            Out.Untouched = false;
            if (!InBuffer)
                Out.GuardsIntact = false;
        }
    }
    const void* Zero = Size > 0 ? memchr(Buffer, 0, static_cast<size_t>(Size)) : nullptr;
    Out.Terminated = Zero != nullptr;
    if (Zero != nullptr)
        Out.Text.assign(Buffer, static_cast<size_t>(static_cast<const char*>(Zero) - Buffer));
    Out.Bytes = std::move(Storage);
    return Out;
}

// One argument of a table row: nothing, or a value of one of the types the conversions take.
using Arg = std::variant<std::monostate, int, unsigned, long, unsigned long, long long, unsigned long long,
                         double, const char*, const void*>;

inline Outcome RunRow(int Capacity, const char* Format, const Arg& A, const Arg& B) {
    return std::visit(
        [&](auto First, auto Second) {
            using F = decltype(First);
            using S = decltype(Second);
            if constexpr (std::is_same_v<F, std::monostate>)
                return RunFormat(Capacity, Format);
            else if constexpr (std::is_same_v<S, std::monostate>)
                return RunFormat(Capacity, Format, First);
            else
                return RunFormat(Capacity, Format, First, Second);
        },
        A, B);
}

// Result of a row that is the length of its expected text.
constexpr int LengthOfText = -1000;

struct Row {
    const char* Format;
    Arg A;
    Arg B;
    int Capacity;
    const char* Expected;
    int Result = LengthOfText;
};

// A printable description of a row's outcome for failure messages.
inline std::string Describe(const Row& R, const Outcome& O) {
    return std::string("format \"") + R.Format + "\" capacity " + std::to_string(R.Capacity) + ": got \"" +
           O.Text + "\" result " + std::to_string(O.Result);
}

// A small deterministic generator, so that every build sees the same cases.
struct Rng {
    uint64_t State;
    uint64_t Next() {
        uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
        Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
        Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
        return Z ^ (Z >> 31);
    }
    uint32_t Below(uint32_t N) { return static_cast<uint32_t>(Next() % N); }
    bool Chance(uint32_t Percent) { return Below(100) < Percent; }
};

inline double DoubleFromBits(uint64_t Bits) {
    double D;
    memcpy(&D, &Bits, sizeof D);
    return D;
}

// Finite doubles of every kind: random bit patterns, short decimals, halves, integers, neighbours
// of powers of ten, subnormals and ordinary magnitudes. Built from bits and exact operations only.
inline double RandomDouble(Rng& R) {
    static const double Scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    double V;
    switch (R.Below(8)) {
    case 0:
        do
            V = DoubleFromBits(R.Next());
        while (V - V != 0); // neither infinite nor NaN
        break;
    case 1:
        V = static_cast<double>(R.Below(100000000)) / Scale[R.Below(7)];
        break;
    case 2:
        V = (static_cast<double>(R.Below(1000000)) + 0.5) / Scale[R.Below(4)];
        break;
    case 3:
        V = static_cast<double>(R.Next() >> (11 + R.Below(50)));
        break;
    case 4: {
        int E = static_cast<int>(R.Below(630)) - 320;
        V = PowerOfTen(E);
        uint64_t Bits;
        memcpy(&Bits, &V, sizeof Bits);
        Bits += R.Below(9) - 4; // a few ulps around the power
        V = DoubleFromBits(Bits);
        if (!(V > 0) || V - V != 0)
            V = 1.0;
        break;
    }
    case 5:
        V = DoubleFromBits(R.Next() & 0x000FFFFFFFFFFFFFull);
        break;
    default: {
        uint64_t Exponent = 1023 - 20 + R.Below(80); // about 1e-6 .. 1e18
        V = DoubleFromBits((Exponent << 52) | (R.Next() & 0x000FFFFFFFFFFFFFull));
        break;
    }
    }
    return R.Chance(30) ? -V : V;
}
