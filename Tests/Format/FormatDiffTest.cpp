// Differential test against the C library's snprintf (glibc only): many generated conversions with
// a fixed seed, in the same buffer sizes. Where the engine departs from ISO C on purpose ("#" on
// zero and "#o", 32-bit long/size_t/ptrdiff_t, the 17-digit limit, the tie rule, "g" choosing
// its style before rounding) the departure's own rule is checked instead.
#include "FormatTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)

namespace {

// One generated conversion directive.
struct Spec {
    std::string Flags;
    int Width = -1; // -1: none
    bool StarWidth = false;
    int Precision = -1; // -1: none
    bool DotOnly = false;
    bool StarPrecision = false;
    std::string Length;
    char Conversion = 'd';

    std::string Text(const std::string& LengthText) const {
        std::string F = "%" + Flags;
        if (StarWidth)
            F += "*";
        else if (Width >= 0)
            F += std::to_string(Width);
        if (StarPrecision)
            F += ".*";
        else if (DotOnly)
            F += ".";
        else if (Precision >= 0)
            F += "." + std::to_string(Precision);
        return F + LengthText + Conversion;
    }
    std::string Text() const { return Text(Length); }

    // Width and precision as they take effect, and whether a flag is set after that.
    int EffectiveWidth() const { return Width < 0 ? 0 : Width; }
    bool Has(char Flag) const { return Flags.find(Flag) != std::string::npos; }
    bool HasEffectivePrecision() const { return DotOnly || Precision >= 0; }
    int EffectivePrecision() const { return DotOnly ? 0 : Precision; }
};

// Star arguments are passed first, then the value.
template <typename Call> auto WithStars(const Spec& S, int StarWidth, int StarPrecision, Call&& C) {
    if (S.StarWidth && S.StarPrecision)
        return C(StarWidth, StarPrecision);
    if (S.StarWidth)
        return C(StarWidth);
    if (S.StarPrecision)
        return C(StarPrecision);
    return C();
}

struct Raw {
    std::vector<char> Bytes;
    int Result;
};

template <typename... A> Raw Glibc(int Capacity, const std::string& Format, A... Args) {
    Raw R{std::vector<char>(static_cast<size_t>(Capacity + 2 * GuardSize), static_cast<char>(GuardByte)), 0};
    R.Result = snprintf(R.Bytes.data() + GuardSize, static_cast<size_t>(Capacity), Format.c_str(), Args...);
    return R;
}

template <typename... A> std::string GlibcText(const std::string& Format, A... Args) {
    char Buffer[1024];
    snprintf(Buffer, sizeof Buffer, Format.c_str(), Args...);
    return Buffer;
}

// The bytes that a run leaves in a guarded buffer of Capacity bytes when its full text is Text.
std::vector<char> Expected(const std::string& Text, int Capacity) {
    std::vector<char> Bytes(static_cast<size_t>(Capacity + 2 * GuardSize), static_cast<char>(GuardByte));
    if (Capacity > 0) {
        size_t Stored = std::min(Text.size(), static_cast<size_t>(Capacity - 1));
        memcpy(Bytes.data() + GuardSize, Text.data(), Stored);
        Bytes[GuardSize + Stored] = '\0';
    }
    return Bytes;
}

// Pads a converted text (sign included in Core, or in Prefix for integers) to the width by the
// engine's rules: spaces after with "-", zeros between prefix and digits with "0", else spaces before.
std::string Pad(const std::string& Prefix, const std::string& Core, int Width, bool Left, bool Zero) {
    size_t Length = Prefix.size() + Core.size();
    size_t Fill = Width > 0 && static_cast<size_t>(Width) > Length ? Width - Length : 0;
    if (Left)
        return Prefix + Core + std::string(Fill, ' ');
    if (Zero)
        return Prefix + std::string(Fill, '0') + Core;
    return std::string(Fill, ' ') + Prefix + Core;
}

void RandomFlags(Rng& R, Spec& S, const char* Allowed) {
    for (int I = 0, N = static_cast<int>(R.Below(4)); I < N; I++)
        S.Flags += Allowed[R.Below(static_cast<uint32_t>(strlen(Allowed)))];
}

void RandomWidthAndPrecision(Rng& R, Spec& S, int MaxPrecision, int& StarWidth, int& StarPrecision) {
    uint32_t W = R.Below(10);
    if (W < 4)
        S.Width = static_cast<int>(R.Below(26));
    else if (W < 6) {
        S.StarWidth = true;
        StarWidth = static_cast<int>(R.Below(51)) - 25;
    }
    uint32_t P = R.Below(20);
    if (P < 8)
        S.Precision = static_cast<int>(R.Below(static_cast<uint32_t>(MaxPrecision + 1)));
    else if (P < 10)
        S.DotOnly = true;
    else if (P < 13) {
        S.StarPrecision = true;
        StarPrecision = static_cast<int>(R.Below(static_cast<uint32_t>(MaxPrecision + 4))) - 3;
    }
}

// After "*" arguments are taken: the flags, width and precision that apply.
void ResolveStars(Spec& S, int StarWidth, int StarPrecision) {
    if (S.StarWidth) {
        if (StarWidth < 0)
            S.Flags += '-';
        S.Width = StarWidth < 0 ? -StarWidth : StarWidth;
    }
    if (S.StarPrecision)
        S.Precision = StarPrecision < 0 ? -1 : StarPrecision;
}

int RandomCapacity(Rng& R, int Length) {
    return R.Chance(50) ? 512 : static_cast<int>(R.Below(static_cast<uint32_t>(Length + 3)));
}

uint64_t RandomInteger(Rng& R) {
    static const uint64_t Limits[] = {0,
                                      1,
                                      ~0ull,
                                      0x7FFFFFFFull,
                                      0x80000000ull,
                                      0xFFFFFFFFull,
                                      0x100000000ull,
                                      0x7FFFFFFFFFFFFFFFull,
                                      0x8000000000000000ull,
                                      0xFFFFFFFF80000000ull,
                                      0x7F,
                                      0x80,
                                      0xFF,
                                      0x7FFF,
                                      0x8000,
                                      0xFFFF,
                                      999,
                                      1000,
                                      10000000000000000000ull};
    if (R.Chance(30))
        return Limits[R.Below(sizeof Limits / sizeof Limits[0])];
    return R.Next() >> R.Below(64);
}

TEST(FormatDiff, IntegersMatchTheCLibrary) {
    Rng R{7};
    static const char* const Lengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t"};
    int Compared = 0, ByRule = 0;
    for (int I = 0; I < 150000; I++) {
        Spec S;
        int StarWidth = 0, StarPrecision = 0;
        RandomFlags(R, S, "-+ #0");
        RandomWidthAndPrecision(R, S, 25, StarWidth, StarPrecision);
        S.Length = Lengths[R.Below(8)];
        S.Conversion = "diuoxX"[R.Below(6)];
        uint64_t Value = RandomInteger(R);
        std::string Format = S.Text();
        bool Signed = S.Conversion == 'd' || S.Conversion == 'i';

        // long, size_t and ptrdiff_t print their low 32 bits: the reference prints those as int.
        bool Narrowed = S.Length == "l" || S.Length == "z" || S.Length == "t";
        std::string Reference = S.Text(Narrowed ? "" : S.Length);
        bool Wide = S.Length == "ll" || S.Length == "j";

        auto Ours = [&](int Capacity) {
            return WithStars(S, StarWidth, StarPrecision, [&](auto... Stars) {
                if (Wide)
                    return RunFormat(Capacity, Format.c_str(), Stars..., static_cast<long long>(Value));
                if (S.Length == "l")
                    return RunFormat(Capacity, Format.c_str(), Stars..., static_cast<long>(Value));
                if (S.Length == "z")
                    return RunFormat(Capacity, Format.c_str(), Stars..., static_cast<size_t>(Value));
                if (S.Length == "t")
                    return RunFormat(Capacity, Format.c_str(), Stars..., static_cast<ptrdiff_t>(Value));
                return RunFormat(Capacity, Format.c_str(), Stars..., static_cast<int>(Value));
            });
        };
        auto Theirs = [&](int Capacity, const std::string& F) {
            return WithStars(S, StarWidth, StarPrecision, [&](auto... Stars) {
                if (Wide)
                    return Glibc(Capacity, F, Stars..., static_cast<long long>(Value));
                return Glibc(Capacity, F, Stars..., static_cast<int>(Value));
            });
        };

        Spec Resolved = S;
        ResolveStars(Resolved, StarWidth, StarPrecision);
        // The cut value decides whether "#" departs: a prefix for zero, and always one "0" for "o".
        uint64_t Cut = Wide               ? Value
                       : S.Length == "hh" ? (Value & 0xFF)
                       : S.Length == "h"  ? (Value & 0xFFFF)
                                          : (Value & 0xFFFFFFFF);
        bool HashRule =
            Resolved.Has('#') && (S.Conversion == 'o' || (Cut == 0 && S.Conversion != 'u' && !Signed));

        int Length = Theirs(512, Reference).Result;
        int Capacity = RandomCapacity(R, Length);
        Outcome O = Ours(Capacity);
        if (!HashRule) {
            Raw T = Theirs(Capacity, Reference);
            ASSERT_EQ(O.Result, T.Result) << Format << " of " << Value << " capacity " << Capacity;
            ASSERT_EQ(O.Bytes, T.Bytes)
                << Format << " of " << Value << " capacity " << Capacity << ": \"" << O.Text << "\"";
            Compared++;
        } else {
            // Digits and zeros as the C library makes them, then the prefix and fill by the rule.
            std::string Digits = GlibcText(
                "%" + std::string(Resolved.HasEffectivePrecision() ? "." : "") +
                    (Resolved.HasEffectivePrecision() ? std::to_string(Resolved.EffectivePrecision()) : "") +
                    (Wide ? "ll" : "") + S.Conversion,
                Wide ? Value : Cut);
            std::string Prefix = S.Conversion == 'o' ? "0" : S.Conversion == 'x' ? "0x" : "0X";
            std::string Text = Pad(Prefix, Digits, Resolved.EffectiveWidth(), Resolved.Has('-'),
                                   Resolved.Has('0') && !Resolved.HasEffectivePrecision());
            ASSERT_EQ(O.Result, static_cast<int>(Text.size())) << Format << " of " << Value;
            ASSERT_EQ(O.Bytes, Expected(Text, Capacity))
                << Format << " of " << Value << ": \"" << O.Text << "\"";
            ByRule++;
        }
    }
    EXPECT_GT(Compared, 100000);
    EXPECT_GT(ByRule, 3000);
}

TEST(FormatDiff, CharactersAndStringsMatchTheCLibrary) {
    Rng R{11};
    static const char* const Strings[] = {"",
                                          "a",
                                          "FreeRTOS",
                                          "IDLE",
                                          "Tmr Svc",
                                          "\xC3\xA9t\xC3\xA9 \xFF",
                                          "a rather long task name that goes past fifty characters for sure"};
    for (int I = 0; I < 40000; I++) {
        Spec S;
        int StarWidth = 0, StarPrecision = 0;
        RandomFlags(R, S, "-");
        RandomWidthAndPrecision(R, S, 70, StarWidth, StarPrecision);
        bool IsString = R.Chance(60);
        S.Conversion = IsString ? 's' : 'c';
        const char* Text = Strings[R.Below(sizeof Strings / sizeof Strings[0])];
        int Character = static_cast<int>(R.Below(256));
        std::string Format = "<" + S.Text() + ">";
        auto Call = [&](auto Run, int Capacity) {
            return WithStars(S, StarWidth, StarPrecision, [&](auto... Stars) {
                return IsString ? Run(Capacity, Format, Stars..., Text)
                                : Run(Capacity, Format, Stars..., Character);
            });
        };
        auto Ours = [](int Capacity, const std::string& F, auto... A) {
            return RunFormat(Capacity, F.c_str(), A...);
        };
        auto Theirs = [](int Capacity, const std::string& F, auto... A) { return Glibc(Capacity, F, A...); };
        int Capacity = RandomCapacity(R, Call(Theirs, 512).Result);
        Outcome O = Call(Ours, Capacity);
        Raw T = Call(Theirs, Capacity);
        ASSERT_EQ(O.Result, T.Result) << Format;
        ASSERT_EQ(O.Bytes, T.Bytes) << Format << " capacity " << Capacity;
    }
}

// ---- Floating point ----

double Magnitude(double V) {
    return V < 0 || (V == 0 && std::signbit(V)) ? -V : V;
}

// The exact decimal exponent of a finite value, from the C library's exact digits.
int ExactExponent(double V) {
    if (V == 0)
        return 0;
    std::string E = GlibcText("%.40e", Magnitude(V));
    return atoi(E.c_str() + E.find('e') + 1);
}

// A magnitude K units in the last place away, staying finite and non-negative.
double Neighbour(double V, int K) {
    double M = Magnitude(V);
    uint64_t Bits;
    memcpy(&Bits, &M, sizeof Bits);
    int64_t Moved = static_cast<int64_t>(Bits) + K;
    if (Moved < 0)
        Moved = 0;
    if (Moved > 0x7FEFFFFFFFFFFFFFll)
        Moved = 0x7FEFFFFFFFFFFFFFll;
    double N = DoubleFromBits(static_cast<uint64_t>(Moved));
    return std::signbit(V) ? -N : N;
}

// Removes trailing fraction zeros, and then the point, from a fixed or exponential text.
std::string TrimZeros(const std::string& Text) {
    size_t Point = Text.find('.');
    if (Point == std::string::npos)
        return Text;
    size_t ExponentAt = Text.find_first_of("eE");
    std::string Mantissa = Text.substr(0, ExponentAt);
    std::string Exponent = ExponentAt == std::string::npos ? "" : Text.substr(ExponentAt);
    while (Mantissa.back() == '0')
        Mantissa.pop_back();
    if (Mantissa.back() == '.')
        Mantissa.pop_back();
    return Mantissa + Exponent;
}

struct FloatCase {
    Spec S;     // with stars resolved
    char Lower; // e, f or g
    int P;      // the precision that applies ("g": at least 1)
    std::string SignFlags;
};

// What the engine must print for V by the C library's digits, the engine's "g" rule applied: the
// style is chosen from the exponent before rounding, and the fixed style has P - 1 - X digits.
std::string Reference(const FloatCase& C, double V) {
    const Spec& S = C.S;
    if (C.Lower != 'g')
        return GlibcText(S.Text(""), V);
    int X = ExactExponent(V);
    bool Upper = S.Conversion == 'G';
    std::string Core;
    if (C.P <= X || X < -4) {
        Core = GlibcText("%" + C.SignFlags + "." + std::to_string(C.P - 1) + (Upper ? "E" : "e"), V);
    } else {
        int D = X >= 15 ? 0 : std::min(C.P - 1 - X, 16);
        Core = GlibcText("%" + C.SignFlags + "." + std::to_string(D) + "f", V);
    }
    if (!S.Has('#'))
        Core = TrimZeros(Core);
    else if (Core.find('.') == std::string::npos) {
        size_t ExponentAt = Core.find_first_of("eE");
        Core.insert(ExponentAt == std::string::npos ? Core.size() : ExponentAt, ".");
    }
    std::string Sign;
    if (!Core.empty() && (Core[0] == '-' || Core[0] == '+' || Core[0] == ' ')) {
        Sign = Core.substr(0, 1);
        Core = Core.substr(1);
    }
    return Pad(Sign, Core, S.EffectiveWidth(), S.Has('-'), S.Has('0'));
}

bool IsHalfInteger(double V) {
    double M = Magnitude(V);
    if (M >= 4503599627370496.0)
        return false;
    double Twice = M * 2;
    return Twice == static_cast<double>(static_cast<uint64_t>(Twice)) && (static_cast<uint64_t>(Twice) & 1);
}

int IntegerDigits(double V) {
    uint64_t N = static_cast<uint64_t>(Magnitude(V));
    int D = 1;
    while (N >= 10) {
        N /= 10;
        D++;
    }
    return D;
}

TEST(FormatDiff, FloatsMatchTheCLibraryWithinTheirDigits) {
    Rng R{13};
    int Compared = 0, NearTies = 0, Skipped = 0, Ties = 0;
    constexpr int Band = 8; // ulps: above the error of the engine's arithmetic
    for (int I = 0; I < 60000; I++) {
        Spec S;
        int StarWidth = 0, StarPrecision = 0;
        RandomFlags(R, S, "-+ #0");
        S.Conversion = "eEfFgG"[R.Below(6)];
        char Lower = static_cast<char>(S.Conversion | 0x20);
        RandomWidthAndPrecision(R, S, Lower == 'f' ? 20 : 16, StarWidth, StarPrecision);
        double V = RandomDouble(R);
        if (R.Chance(3))
            V = static_cast<double>(R.Below(100000)) + 0.5; // exact ties
        std::string Format = S.Text();

        Outcome O = WithStars(S, StarWidth, StarPrecision,
                              [&](auto... Stars) { return RunFormat(1024, Format.c_str(), Stars..., V); });

        FloatCase C;
        C.S = S;
        ResolveStars(C.S, StarWidth, StarPrecision);
        C.S.StarWidth = C.S.StarPrecision = false;
        C.Lower = Lower;
        C.P = C.S.HasEffectivePrecision() ? C.S.EffectivePrecision() : 6;
        if (Lower == 'g' && C.P == 0)
            C.P = 1;
        for (char F : C.S.Flags)
            if (F == '+' || F == ' ')
                C.SignFlags += F;

        // Compare only well within the digits that the value gives (14 significant digits, 16 fraction
        // digits); the 17-digit limit itself is checked by the tables.
        int X = ExactExponent(V);
        int Significant = Lower == 'e' ? C.P + 1 : Lower == 'f' ? X + 1 + C.P : C.P;
        bool FixedG = Lower == 'g' && !(C.P <= X || X < -4);
        int FractionDigits = Lower == 'f' ? C.P : FixedG ? C.P - 1 - X : 0;
        if (Significant > 14 || FractionDigits > 16) {
            Skipped++;
            continue;
        }

        std::string Low = Reference(C, Neighbour(V, -Band));
        std::string Here = Reference(C, V);
        std::string High = Reference(C, Neighbour(V, Band));
        if (IsHalfInteger(V) &&
            (Lower == 'f' ? C.P == 0 : Lower == 'g' && Magnitude(V) >= 1 && C.P == IntegerDigits(V))) {
            // An exact tie at the units digit goes away from zero.
            ASSERT_EQ(O.Text, High) << Format << " of " << V;
            Ties++;
        } else if (Low == Here && Here == High) {
            ASSERT_EQ(O.Text, Here) << Format << " of " << V;
            Compared++;
        } else {
            ASSERT_TRUE(O.Text == Low || O.Text == Here || O.Text == High)
                << Format << " of " << V << ": \"" << O.Text << "\" not one of \"" << Low << "\", \"" << Here
                << "\", \"" << High << "\"";
            NearTies++;
        }
        ASSERT_EQ(O.Result, static_cast<int>(O.Text.size()));

        // The same text cut to a random capacity.
        int Capacity = static_cast<int>(R.Below(static_cast<uint32_t>(O.Text.size() + 3)));
        Outcome Cut = WithStars(S, StarWidth, StarPrecision, [&](auto... Stars) {
            return RunFormat(Capacity, Format.c_str(), Stars..., V);
        });
        ASSERT_EQ(Cut.Bytes, Expected(O.Text, Capacity)) << Format << " capacity " << Capacity;
        ASSERT_EQ(Cut.Result, O.Result);
    }
    EXPECT_GT(Compared, 30000);
    EXPECT_GT(Ties, 100);
    printf("compared %d, near ties %d, exact ties %d, beyond 14 digits %d\n", Compared, NearTies, Ties,
           Skipped);
}

// Beyond the digits that the value gives, the engine writes zeros: 17 significant digits at most,
// 16 fraction digits at most.
TEST(FormatDiff, DigitsBeyondTheComputedOnesAreZeros) {
    Rng R{17};
    for (int I = 0; I < 20000; I++) {
        double V = RandomDouble(R);
        int P = 17 + static_cast<int>(R.Below(30));
        std::string Long = RunFormat(1024, ("%." + std::to_string(P) + "e").c_str(), V).Text;
        std::string Short = RunFormat(1024, "%.16e", V).Text;
        size_t E = Short.find('e');
        ASSERT_EQ(Long, Short.substr(0, E) + std::string(static_cast<size_t>(P - 16), '0') + Short.substr(E))
            << V;
        if (Magnitude(V) >= 1 && Magnitude(V) < 1e300) {
            std::string LongF = RunFormat(1024, ("%." + std::to_string(P) + "f").c_str(), V).Text;
            std::string ShortF = RunFormat(1024, "%.16f", V).Text;
            ASSERT_EQ(LongF, ShortF + std::string(static_cast<size_t>(P - 16), '0')) << V;
        }
    }
}

} // namespace

#endif
