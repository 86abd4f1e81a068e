// Helpers for the formatter tests: run FormatCore into a guarded buffer and report what it left.
#pragma once

#include "Format/Format.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>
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
    bool Untouched = true; // no byte of the buffer changed (expected for Capacity 0)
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
    return Out;
}

// One argument of a table row: nothing, or a value of one of the types the conversions take.
using Arg = std::variant<std::monostate, int, unsigned, long, long long, unsigned long long, double,
                         const char*, const void*>;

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
