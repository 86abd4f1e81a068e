// Fuzzer for the formatted-output engine: arbitrary formats, arguments that match them, arbitrary
// capacities. Checks that nothing is written past Capacity, that the buffer is terminated whenever
// Capacity > 0, and that the result is the length of the text that an unbounded buffer receives.
//
// Input: 2 bytes of capacity (little-endian, taken modulo 1024, minus 2), 8 bytes that seed the
// argument values, then the format (at most 512 bytes; a zero byte ends it early). The harness reads
// the format with the engine's grammar to pass arguments of the right types; the first conversion
// that would need a fourth argument ends the format.
#include "Format/Format.h"
#include "Format/FormatSink.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum ArgKind : uint8_t {
    KindInt,
    KindLong,
    KindLongLong,
    KindSize,
    KindPtrdiff,
    KindDouble,
    KindPointer,
    KindCountChar,
    KindCountShort,
    KindCountInt,
    KindCountLong,
    KindCountLongLong,
    KindCountSize,
    KindCountPtrdiff,
};

constexpr int MaxArgs = 3;
constexpr size_t MaxFormat = 512;

struct Plan {
    ArgKind Kinds[MaxArgs];
    int Count = 0;
    size_t Incomplete = SIZE_MAX; // where a directive starts that the format ends inside
};

// Where the engine's grammar takes arguments. Returns how many bytes of the format to keep.
size_t PlanArguments(const char* F, Plan* P) {
    size_t I = 0;
    while (F[I] != '\0') {
        if (F[I] != '%') {
            I++;
            continue;
        }
        size_t Start = I++;
        ArgKind Needs[3];
        int NeedCount = 0;
        while (F[I] != '\0' && strchr("-+ #0'^", F[I]) != nullptr)
            I++;
        if (F[I] == '*') {
            Needs[NeedCount++] = KindInt;
            I++;
        } else {
            while (F[I] >= '0' && F[I] <= '9')
                I++;
        }
        if (F[I] == '.') {
            I++;
            if (F[I] == '*') {
                Needs[NeedCount++] = KindInt;
                I++;
            } else {
                while (F[I] >= '0' && F[I] <= '9')
                    I++;
            }
        }
        char Length = 0; // 'H' for "hh", 'Q' for "ll"
        if (F[I] == 'h') {
            Length = F[++I] == 'h' ? (I++, 'H') : 'h';
        } else if (F[I] == 'l') {
            Length = F[++I] == 'l' ? (I++, 'Q') : 'l';
        } else if (F[I] == 'L' || F[I] == 'j' || F[I] == 'z' || F[I] == 't') {
            Length = F[I] == 'L' ? 'l' : F[I] == 'j' ? 'Q' : F[I];
            I++;
        }
        char C = F[I];
        if (C != '\0')
            I++;
        else
            P->Incomplete = Start;
        ArgKind Integer = Length == 'l'   ? KindLong
                          : Length == 'Q' ? KindLongLong
                          : Length == 'z' ? KindSize
                          : Length == 't' ? KindPtrdiff
                                          : KindInt;
        ArgKind Count = Length == 'H'   ? KindCountChar
                        : Length == 'h' ? KindCountShort
                        : Length == 'l' ? KindCountLong
                        : Length == 'Q' ? KindCountLongLong
                        : Length == 'z' ? KindCountSize
                        : Length == 't' ? KindCountPtrdiff
                                        : KindCountInt;
        switch (C) {
        case 'c':
            Needs[NeedCount++] = KindInt;
            break;
        case 's':
        case 'p':
            Needs[NeedCount++] = KindPointer;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            Needs[NeedCount++] = Integer;
            break;
        case 'n':
            Needs[NeedCount++] = Count;
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            Needs[NeedCount++] = KindDouble;
            break;
        default:
            break;
        }
        if (P->Count + NeedCount > MaxArgs) {
            P->Incomplete = SIZE_MAX;
            return Start;
        }
        for (int K = 0; K < NeedCount; K++)
            P->Kinds[P->Count++] = Needs[K];
    }
    return I;
}

uint64_t Mix(uint64_t& State) {
    uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
}

const char* const Strings[] = {"", "a", "FreeRTOS", "hello world", "\xFF\x80", nullptr};

struct Context {
    const char* Format;
    const char* Prefix; // the format before the directive that it ends inside, or null
    int Capacity;
    uint64_t Values[MaxArgs];
    // Targets of "%n", one set per argument slot.
    signed char Chars[MaxArgs];
    short Shorts[MaxArgs];
    int Ints[MaxArgs];
    long Longs[MaxArgs];
    long long LongLongs[MaxArgs];
    size_t Sizes[MaxArgs];
    ptrdiff_t Ptrdiffs[MaxArgs];
};

int CallCore(char* Buffer, int Capacity, const char* Format, ...) {
    OutputSink Sink = {-7, Capacity, Buffer};
    va_list Args;
    va_start(Args, Format);
    int Result = FormatCore(&Sink, Format, Args);
    va_end(Args);
    return Result;
}

[[noreturn]] void Fail() {
    abort();
}

template <typename... A> void Check(const Context& C, A... Args) {
    int Result = CallCore(nullptr, C.Capacity, C.Format, Args...);
    // A format that ends inside a directive gives -1 and the text of what came before it.
    if ((Result == -1) != (C.Prefix != nullptr))
        Fail();
    int TextLength = Result == -1 ? CallCore(nullptr, 0, C.Prefix, Args...) : Result;
    if (TextLength < 0)
        Fail();

    // The whole text, when it is small enough to hold.
    size_t FullSize = static_cast<size_t>(TextLength) + 1;
    bool HaveFull = FullSize <= (1u << 20);
    std::vector<char> Full(HaveFull ? FullSize : 0, 'x');
    if (HaveFull) {
        if (CallCore(Full.data(), static_cast<int>(FullSize), C.Format, Args...) != Result)
            Fail();
        if (Full[FullSize - 1] != '\0')
            Fail();
    }

    constexpr size_t Guard = 16;
    size_t Size = C.Capacity > 0 ? static_cast<size_t>(C.Capacity) : 0;
    std::vector<unsigned char> Storage(Size + 2 * Guard, 0xA5);
    char* Buffer = reinterpret_cast<char*>(Storage.data() + Guard);
    if (CallCore(Buffer, C.Capacity, C.Format, Args...) != Result)
        Fail();
    for (size_t I = 0; I < Guard; I++) {
        if (Storage[I] != 0xA5 || Storage[Guard + Size + I] != 0xA5)
            Fail();
    }
    if (Size == 0) {
        for (unsigned char B : Storage)
            if (B != 0xA5)
                Fail();
        return;
    }
    size_t Stored = static_cast<size_t>(TextLength) < Size - 1 ? static_cast<size_t>(TextLength) : Size - 1;
    if (Buffer[Stored] != '\0')
        Fail();
    if (HaveFull && memcmp(Buffer, Full.data(), Stored) != 0)
        Fail();
}

template <int Depth, typename... A> void Build(Context& C, const Plan& P, A... Args) {
    if constexpr (Depth == MaxArgs) {
        Check(C, Args...);
    } else {
        if (Depth == P.Count) {
            Check(C, Args...);
            return;
        }
        uint64_t V = C.Values[Depth];
        switch (P.Kinds[Depth]) {
        case KindInt: {
            // Widths and precisions from "*" meet their extremes often.
            static const int Extremes[] = {INT_MIN, INT_MAX, -1, 0, 1, 1000000, -1000000};
            int I = (V & 0x300) == 0 ? Extremes[(V >> 12) % 7] : static_cast<int>(V);
            Build<Depth + 1>(C, P, Args..., I);
            break;
        }
        case KindLong:
            Build<Depth + 1>(C, P, Args..., static_cast<long>(V));
            break;
        case KindLongLong:
            Build<Depth + 1>(C, P, Args..., static_cast<long long>(V));
            break;
        case KindSize:
            Build<Depth + 1>(C, P, Args..., static_cast<size_t>(V));
            break;
        case KindPtrdiff:
            Build<Depth + 1>(C, P, Args..., static_cast<ptrdiff_t>(V));
            break;
        case KindDouble: {
            double D;
            memcpy(&D, &V, sizeof D);
            Build<Depth + 1>(C, P, Args..., D);
            break;
        }
        case KindPointer:
            Build<Depth + 1>(C, P, Args..., Strings[V % (sizeof Strings / sizeof Strings[0])]);
            break;
        case KindCountChar:
            Build<Depth + 1>(C, P, Args..., &C.Chars[Depth]);
            break;
        case KindCountShort:
            Build<Depth + 1>(C, P, Args..., &C.Shorts[Depth]);
            break;
        case KindCountInt:
            Build<Depth + 1>(C, P, Args..., &C.Ints[Depth]);
            break;
        case KindCountLong:
            Build<Depth + 1>(C, P, Args..., &C.Longs[Depth]);
            break;
        case KindCountLongLong:
            Build<Depth + 1>(C, P, Args..., &C.LongLongs[Depth]);
            break;
        case KindCountSize:
            Build<Depth + 1>(C, P, Args..., &C.Sizes[Depth]);
            break;
        case KindCountPtrdiff:
            Build<Depth + 1>(C, P, Args..., &C.Ptrdiffs[Depth]);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 10)
        return 0;
    Context C;
    C.Capacity = static_cast<int>((Data[0] | (Data[1] << 8)) % 1024) - 2;
    uint64_t Seed = 0;
    memcpy(&Seed, Data + 2, 8);
    for (uint64_t& V : C.Values)
        V = Mix(Seed);

    char Format[MaxFormat + 1];
    size_t Length = Size - 10 < MaxFormat ? Size - 10 : MaxFormat;
    memcpy(Format, Data + 10, Length);
    Format[Length] = '\0';
    Plan P;
    Format[PlanArguments(Format, &P)] = '\0';
    C.Format = Format;
    char Prefix[MaxFormat + 1];
    C.Prefix = nullptr;
    if (P.Incomplete != SIZE_MAX) {
        memcpy(Prefix, Format, P.Incomplete);
        Prefix[P.Incomplete] = '\0';
        C.Prefix = Prefix;
    }
    Build<0>(C, P);
    return 0;
}
