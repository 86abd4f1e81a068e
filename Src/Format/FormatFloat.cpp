/*
 * The floating-point conversions "e", "E", "f", "F", "g" and "G".
 *
 * Double arithmetic, a table of powers of ten and 64-bit integers only: at most 17 significant
 * digits come from the value, at most 16 fraction digits are computed (further ones are zeros), and
 * rounding adds half a unit of the last printed digit in floating point, so ties go away from zero.
 *
 * Every operation rounds to 53 bits, to nearest, but the exponent range of intermediate results is
 * wider than a double's: scaling the smallest subnormals needs 10^324, and some rounding units lie
 * below the subnormal range. Where a plain double could overflow or lose bits, the value is carried
 * as a WideDouble (a double mantissa in [1, 2) and a separate binary exponent); multiplying,
 * dividing and adding mantissas in [1, 2) rounds exactly as an unbounded exponent would, and the
 * result is turned back into a double with a single rounding. Everywhere else plain doubles give the
 * same results and are faster. This needs double operations evaluated in double: on i686 the
 * formatter is built with SSE2 arithmetic, because the x87 unit rounds to 64 bits first and so
 * rounds some results twice.
 */
#include "Format/FormatFloat.h"

#include <float.h>
#include <string.h>

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "FormatFloat needs double arithmetic evaluated in double precision (on i686: -msse2 -mfpmath=sse)"
#endif

const double BinaryPowersOfTen[9] = {1e1, 1e2, 1e4, 1e8, 1e16, 1e32, 1e64, 1e128, 1e256};

const uint64_t IntPowersOfTen[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

namespace {

/* Mant * 2^Exp with Mant in [1, 2), or Mant 0 for zero. Non-negative values only. */
struct WideDouble {
    double Mant;
    int32_t Exp;
};

/* Beyond this magnitude the table has no entries; larger requests are taken as 10^±511. */
constexpr uint32_t MaxPowerMagnitude = 511;

/* Powers 10^N with N in this range, and their products with values of the conversions below, stay
 * in the normal double range: there plain doubles round exactly as the wide model does. */
constexpr int32_t PlainPowerMin = -307;
constexpr int32_t PlainPowerMax = 308;

struct FloatParts {
    bool Exponential;
    int32_t Exponent;       /* decimal exponent X */
    uint64_t IntegerPart;   /* the digits before the point */
    int32_t IntegerDigits;  /* n */
    int32_t Zeros;          /* Z: zeros after the integer digits (fixed style) */
    int32_t FractionDigits; /* D */
    uint64_t FractionValue; /* the first min(D, 16) fraction digits */
};

} // namespace

/* 2^K as a double, for K in [-1022, 1023]: exact. */
static double TwoPower(int32_t K) {
    uint64_t Bits = static_cast<uint64_t>(K + 1023) << 52;
    double D;
    memcpy(&D, &Bits, sizeof D);
    return D;
}

static WideDouble Widen(double Value) {
    uint64_t Bits;
    memcpy(&Bits, &Value, sizeof Bits);
    int32_t Exp = static_cast<int32_t>((Bits >> 52) & 0x7FF);
    if (Exp == 0) {
        if (Value == 0.0)
            return {0.0, 0};
        /* Subnormal: scaling by 2^64 is exact and makes it normal. */
        Value *= TwoPower(64);
        memcpy(&Bits, &Value, sizeof Bits);
        Exp = static_cast<int32_t>((Bits >> 52) & 0x7FF) - 64;
    }
    Bits = (Bits & 0x000FFFFFFFFFFFFFull) | (1023ull << 52);
    double Mant;
    memcpy(&Mant, &Bits, sizeof Mant);
    return {Mant, Exp - 1023};
}

/* The nearest double, with one rounding also when the result is subnormal. */
static double Narrow(WideDouble W) {
    if (W.Mant == 0.0)
        return 0.0;
    if (W.Exp > 1023)
        return DBL_MAX * 2.0;
    if (W.Exp >= -1022)
        return W.Mant * TwoPower(W.Exp);
    if (W.Exp < -1080)
        return 0.0; /* below half the smallest subnormal, 2^-1075 */
    /* The first product is exact; the second rounds once into the subnormal range. */
    double Normal = W.Mant * TwoPower(-1022);
    return Normal * TwoPower(W.Exp + 1022);
}

static WideDouble WideMultiply(WideDouble A, WideDouble B) {
    if (A.Mant == 0.0 || B.Mant == 0.0)
        return {0.0, 0};
    WideDouble R = {A.Mant * B.Mant, A.Exp + B.Exp};
    if (R.Mant >= 2.0) {
        R.Mant *= 0.5;
        R.Exp++;
    }
    return R;
}

static WideDouble WideDivide(WideDouble A, WideDouble B) {
    if (A.Mant == 0.0)
        return A;
    WideDouble R = {A.Mant / B.Mant, A.Exp - B.Exp};
    if (R.Mant < 1.0) {
        R.Mant *= 2.0;
        R.Exp--;
    }
    return R;
}

static WideDouble WideAdd(WideDouble A, WideDouble B) {
    if (B.Mant == 0.0)
        return A;
    if (A.Mant == 0.0)
        return B;
    if (A.Exp < B.Exp) {
        WideDouble T = A;
        A = B;
        B = T;
    }
    int32_t Shift = A.Exp - B.Exp;
    /* B is then below half a unit in the last place of A and cannot change it. */
    if (Shift > 60)
        return A;
    WideDouble R = {A.Mant + B.Mant * TwoPower(-Shift), A.Exp};
    if (R.Mant >= 2.0) {
        R.Mant *= 0.5;
        R.Exp++;
    }
    return R;
}

static bool WideLess(WideDouble A, WideDouble B) {
    if (A.Mant == 0.0 || B.Mant == 0.0)
        return B.Mant != 0.0 && A.Mant == 0.0;
    if (A.Exp != B.Exp)
        return A.Exp < B.Exp;
    return A.Mant < B.Mant;
}

static WideDouble WidePowerOfTen(int32_t N) {
    uint32_t Magnitude = N < 0 ? 0u - static_cast<uint32_t>(N) : static_cast<uint32_t>(N);
    if (Magnitude > MaxPowerMagnitude)
        Magnitude = MaxPowerMagnitude;
    WideDouble P = {1.0, 0};
    for (int K = 0; Magnitude != 0; K++, Magnitude >>= 1) {
        if (Magnitude & 1)
            P = WideMultiply(P, Widen(BinaryPowersOfTen[K]));
    }
    return N < 0 ? WideDivide(WideDouble{1.0, 0}, P) : P;
}

double PowerOfTen(int32_t N) {
    if (N < PlainPowerMin || N > PlainPowerMax)
        return Narrow(WidePowerOfTen(N));
    uint32_t Magnitude = N < 0 ? static_cast<uint32_t>(-N) : static_cast<uint32_t>(N);
    double P = 1.0;
    for (int K = 0; Magnitude != 0; K++, Magnitude >>= 1) {
        if (Magnitude & 1)
            P *= BinaryPowersOfTen[K];
    }
    return N < 0 ? 1.0 / P : P;
}

/* 10^N < Value, compared without losing range. */
static bool PowerBelow(int32_t N, double Value) {
    if (N >= PlainPowerMin && N <= PlainPowerMax)
        return PowerOfTen(N) < Value;
    return WideLess(WidePowerOfTen(N), Widen(Value));
}

/* Value < 10^N, compared without losing range. */
static bool ValueBelowPower(double Value, int32_t N) {
    if (N >= PlainPowerMin && N <= PlainPowerMax)
        return Value < PowerOfTen(N);
    return WideLess(Widen(Value), WidePowerOfTen(N));
}

/* Value + 10^N / 2, rounded to a double. Below the threshold the half power or the sum could fall
 * out of the normal range. */
static double AddHalfPower(double Value, int32_t N) {
    if (N >= -290)
        return Value + PowerOfTen(N) * 0.5;
    WideDouble Half = WidePowerOfTen(N);
    Half.Exp--;
    return Narrow(WideAdd(Widen(Value), Half));
}

/* The decimal exponent X of a positive finite value: 10^X <= Value < 10^(X+1), found from the binary
 * exponent (times 3/10, a slight underestimate) and corrected by comparison. Zero has 0. */
static int32_t DecimalExponent(double Value) {
    if (Value == 0.0)
        return 0;
    int32_t BinaryExponent = Widen(Value).Exp + 1; /* Value = m * 2^b with m in [0.5, 1) */
    int32_t X = 3 * BinaryExponent / 10;
    while (PowerBelow(X + 1, Value))
        X++;
    while (ValueBelowPower(Value, X))
        X--;
    return X;
}

static int32_t Min(int32_t A, int32_t B) {
    return A < B ? A : B;
}

static int32_t CountDigits(uint64_t Value) {
    int32_t N = 1;
    while (N < 20 && Value >= IntPowersOfTen[N])
        N++;
    return N;
}

/* Count decimal digits of Value, most significant first, leading zeros kept. Each digit is the
 * number of times its power of ten can be subtracted (never more than 9). */
static void PutDigits(OutputSink* Sink, uint64_t Value, int32_t Count) {
    for (int32_t K = Count - 1; K >= 0; K--) {
        uint64_t Power = IntPowersOfTen[K];
        char Digit = '0';
        while (Digit < '9' && Value >= Power) {
            Value -= Power;
            Digit++;
        }
        PutChar(Sink, Digit);
    }
}

/* "g" without "#": trailing zeros of the fraction digits go. They are judged on the digits that are
 * printed, after rounding, so that a value near a tie cannot keep a trailing zero. */
static void TrimFraction(char Lower, uint32_t Flags, FloatParts* Parts) {
    if (Lower != 'g' || (Flags & FlagAlternate))
        return;
    while (Parts->FractionDigits > 0 && Parts->FractionValue % 10 == 0) {
        Parts->FractionValue /= 10;
        Parts->FractionDigits--;
    }
}

/* The fraction digits that are computed, at most 16; the rest of D are zeros. */
static void SetFraction(double Fraction, int32_t D, FloatParts* Parts) {
    Parts->FractionDigits = D;
    Parts->FractionValue = static_cast<uint64_t>(Fraction * PowerOfTen(Min(D, 16)));
}

static void FixedParts(double Value, char Lower, int32_t Precision, uint32_t Flags, FloatParts* Parts) {
    int32_t X = Parts->Exponent;
    int32_t D = Precision;
    if (Lower == 'g') {
        /* The "g" fixed style has X in [-4, Precision), so P - 1 - X is in [0, P + 3]. */
        int64_t Wanted = static_cast<int64_t>(Precision) - 1 - X;
        D = X >= 15 ? 0 : static_cast<int32_t>(Wanted < 16 ? Wanted : 16);
    }

    /* The rounding unit is never finer than the 17th significant digit. */
    int32_t Unit = -D > X - 16 ? -D : X - 16;
    Value = AddHalfPower(Value, Unit);
    if (!ValueBelowPower(Value, X + 1))
        X++;

    double Fraction = 0.0;
    Parts->Zeros = 0;
    if (X < 0) {
        Parts->IntegerPart = 0;
        Fraction = Value;
    } else if (X <= 16) {
        Parts->IntegerPart = static_cast<uint64_t>(Value);
        Fraction = Value - static_cast<double>(Parts->IntegerPart);
    } else {
        Parts->Zeros = X - 16;
        Parts->IntegerPart = static_cast<uint64_t>(Value * PowerOfTen(16 - X));
    }
    Parts->Exponent = X;
    Parts->IntegerDigits = CountDigits(Parts->IntegerPart);
    SetFraction(Fraction, D, Parts);
    TrimFraction(Lower, Flags, Parts);
}

/* With "^" the mantissa is shifted to the exponent at or below X that is a multiple of three before
 * it is rounded, so the D printed fraction digits are those of the shifted mantissa, rounded once. */
static void ExponentialParts(double Value, char Lower, int32_t Precision, uint32_t Flags, FloatParts* Parts) {
    int32_t X = Parts->Exponent;
    double M;
    if (X == 308)
        M = Value / 1e308;
    else if (X >= -PlainPowerMax)
        M = Value * PowerOfTen(-X);
    else
        M = Narrow(WideMultiply(Widen(Value), WidePowerOfTen(-X)));
    if (M != 0.0) {
        while (M >= 10.0) {
            M /= 10.0;
            X++;
        }
        while (M < 1.0) {
            M *= 10.0;
            X--;
        }
    }

    int32_t D = Lower == 'e' ? Precision : Precision - 1;
    double Limit = 10.0; /* where rounding carries into a new exponent */
    int32_t Carry = 1;
    if (Flags & FlagEngineering) {
        int32_t R = X % 3;
        if (R == 1 || R == -2) {
            X -= 1;
            M *= 10.0;
        } else if (R == 2 || R == -1) {
            X -= 2;
            M *= 100.0;
        }
        Limit = 1000.0;
        Carry = 3;
    }

    /* Beyond 16 digits half a unit is below half an ulp of M >= 1 and leaves it unchanged. */
    if (D <= 16) {
        M += 0.5 * PowerOfTen(-D);
        if (M >= Limit) {
            M /= Limit;
            X += Carry;
        }
    }

    if (Lower == 'g' && !(Flags & FlagAlternate))
        D = Min(D, 16);

    Parts->Exponent = X;
    Parts->IntegerPart = static_cast<uint64_t>(M);
    Parts->IntegerDigits = Parts->IntegerPart >= 100 ? 3 : Parts->IntegerPart >= 10 ? 2 : 1;
    Parts->Zeros = 0;
    SetFraction(M - static_cast<double>(Parts->IntegerPart), D, Parts);
    TrimFraction(Lower, Flags, Parts);
}

/* NaN and the infinities, laid out as a string is: spaces to the width, "0" and precision ignored. */
static void PutSpecial(OutputSink* Sink, const ConversionSpec* Spec, const char* Text) {
    int32_t Length = static_cast<int32_t>(strlen(Text));
    int32_t Fill = Spec->Width > Length ? Spec->Width - Length : 0;
    if (!(Spec->Flags & FlagLeft))
        PutRepeated(Sink, ' ', Fill);
    for (const char* C = Text; *C != '\0'; C++)
        PutChar(Sink, *C);
    if (Spec->Flags & FlagLeft)
        PutRepeated(Sink, ' ', Fill);
}

void FormatFloat(OutputSink* Sink, const ConversionSpec* Spec, double Value) {
    char Conversion = Spec->Conversion;
    char Lower = static_cast<char>(Conversion | 0x20);
    bool Upper = Conversion != Lower;
    uint32_t Flags = Spec->Flags;

    uint64_t Bits;
    memcpy(&Bits, &Value, sizeof Bits);
    bool Negative = (Bits >> 63) != 0;
    if (((Bits >> 52) & 0x7FF) == 0x7FF) {
        const char* Text;
        if ((Bits & 0x000FFFFFFFFFFFFFull) != 0)
            Text = Upper ? "NAN" : "nan";
        else if (Negative)
            Text = Upper ? "-INF" : "-inf";
        else if (Flags & FlagPlus)
            Text = Upper ? "+INF" : "+inf";
        else
            Text = Upper ? "INF" : "inf";
        PutSpecial(Sink, Spec, Text);
        return;
    }

    char Sign = Negative ? '-' : (Flags & FlagPlus) ? '+' : (Flags & FlagSpace) ? ' ' : '\0';
    double Magnitude = Negative ? -Value : Value;
    int32_t Precision = Spec->HasPrecision ? Spec->Precision : 6;
    if (Lower == 'g' && Precision == 0)
        Precision = 1;

    FloatParts Parts;
    Parts.Exponent = DecimalExponent(Magnitude);
    /* "g" chooses from the exponent before rounding. */
    Parts.Exponential =
        Lower == 'e' || (Lower == 'g' && (Precision <= Parts.Exponent || Parts.Exponent < -4));
    if (Parts.Exponential)
        ExponentialParts(Magnitude, Lower, Precision, Flags, &Parts);
    else
        FixedParts(Magnitude, Lower, Precision, Flags, &Parts);

    int32_t X = Parts.Exponent;
    int32_t D = Parts.FractionDigits;
    bool Point = D > 0 || (Flags & FlagAlternate);
    /* 64-bit: D may be as large as a precision can be. */
    int64_t Length =
        static_cast<int64_t>(Parts.IntegerDigits) + Parts.Zeros + D + (Point ? 1 : 0) + (Sign ? 1 : 0);
    if (Parts.Exponential)
        Length += 4 + ((X >= 100 || X <= -100) ? 1 : 0);
    int64_t FillWide = static_cast<int64_t>(Spec->Width) - Length;
    int32_t Fill = FillWide > 0 ? static_cast<int32_t>(FillWide) : 0;

    if (!(Flags & (FlagLeft | FlagZero)))
        PutRepeated(Sink, ' ', Fill);
    if (Sign)
        PutChar(Sink, Sign);
    if ((Flags & FlagZero) && !(Flags & FlagLeft))
        PutRepeated(Sink, '0', Fill);
    PutDigits(Sink, Parts.IntegerPart, Parts.IntegerDigits);
    PutRepeated(Sink, '0', Parts.Zeros);
    if (Point) {
        PutChar(Sink, '.');
        int32_t Computed = Min(D, 16);
        PutDigits(Sink, Parts.FractionValue, Computed);
        PutRepeated(Sink, '0', D - Computed);
    }
    if (Parts.Exponential) {
        PutChar(Sink, Upper ? 'E' : 'e');
        PutChar(Sink, X < 0 ? '-' : '+');
        int32_t Magnitude10 = X < 0 ? -X : X;
        if (Magnitude10 >= 100)
            PutChar(Sink, static_cast<char>('0' + Magnitude10 / 100));
        PutChar(Sink, static_cast<char>('0' + Magnitude10 / 10 % 10));
        PutChar(Sink, static_cast<char>('0' + Magnitude10 % 10));
    }
    if (Flags & FlagLeft)
        PutRepeated(Sink, ' ', Fill);
}
