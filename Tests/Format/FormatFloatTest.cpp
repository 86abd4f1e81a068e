// The floating-point conversions: tables of cases, the departures from the C library, the powers
// of ten and the extremes of the double range.
#include "FormatTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Longer than any text that the rows using it expect, so those rows test the conversion itself and
// not the cut at the capacity.
constexpr int Big = 128;

// Copying the bytes with memcpy gives the exact bit pattern without breaking the aliasing rules,
// so the sign of a NaN and the last bit of a subnormal are set directly instead of coming out of
// arithmetic.
double FromBits(uint64_t Bits) {
    double D;
    memcpy(&D, &Bits, sizeof D);
    return D;
}

const double Inf = std::numeric_limits<double>::infinity();
// All exponent bits and the top fraction bit are set, which makes a quiet NaN with a clear sign
// bit. The constant after it differs in the sign bit alone.
const double NaN = FromBits(0x7FF8000000000000ull);
const double NegativeNaN = FromBits(0xFFF8000000000000ull);
// The lowest fraction bit alone stands for 2^-1074, about 4.94e-324, the smallest positive double.
const double MinSubnormal = FromBits(1);
// A zero exponent field with all 52 fraction bits set is one step below DBL_MIN. At six fraction
// digits both print as 2.225074e-308.
const double MaxSubnormal = FromBits(0x000FFFFFFFFFFFFFull);

// Runs each row through RunRow and compares text and result. The checks are EXPECT and not ASSERT,
// so one failing row does not hide the rows after it.
void CheckRows(const Row* Rows, size_t Count) {
    for (size_t I = 0; I < Count; I++) {
        const Row& R = Rows[I];
        Outcome O = RunRow(R.Capacity, R.Format, R.A, R.B);
        // LengthOfText asks for the plain case, in which the result equals the length of the
        // expected text. A row whose text is cut must give its count itself, since strlen would
        // then measure the stored part.
        int Expected = R.Result == LengthOfText ? static_cast<int>(strlen(R.Expected)) : R.Result;
        EXPECT_EQ(O.Text, R.Expected) << Describe(R, O);
        EXPECT_EQ(O.Result, Expected) << Describe(R, O);
        EXPECT_TRUE(O.GuardsIntact) << Describe(R, O);
    }
}

// Takes the row count from the array type, so a table can grow without a count to update. The call
// with two arguments picks the pointer overload and does not recurse.
template <size_t N> void CheckRows(const Row (&Rows)[N]) {
    CheckRows(Rows, N);
}

// Pins how digits are rounded and filled in fixed style. Halves go away from zero: 2.5 gives 3 and
// -2.5 gives -3, where a C library rounding to even gives 2 and -2. Digits beyond the computed
// ones are zeros, so 0.1 with 20 places shows no binary remainder. A carry may add an integer
// digit, as 999.9996 with three places becomes 1000.000. The flags "'" and "^" leave this style
// unchanged.
TEST(FormatFloat, FixedStyle) {
    const Row Rows[] = {
        {"%f", 1.5, {}, Big, "1.500000"},
        {"%f", -0.0, {}, Big, "-0.000000"},
        {"%+f", 0.0, {}, Big, "+0.000000"},
        {"% f", 1.0, {}, Big, " 1.000000"},
        {"%+ f", 1.0, {}, Big, "+1.000000"},
        {"%+ f", -1.0, {}, Big, "-1.000000"},
        {"%10.3f|", 3.14159, {}, Big, "     3.142|"},
        {"%-10.3f|", 3.14159, {}, Big, "3.142     |"},
        {"%010.3f", -3.14159, {}, Big, "-00003.142"},
        {"%-010.3f|", -3.14159, {}, Big, "-3.142    |"},
        {"%.0f", 0.5, {}, Big, "1"},
        {"%.0f", 1.5, {}, Big, "2"},
        {"%.0f", 2.5, {}, Big, "3"},
        {"%.0f", -2.5, {}, Big, "-3"},
        {"%.1f", 0.25, {}, Big, "0.3"},
        {"%.1f", 0.35, {}, Big, "0.3"},
        {"%.1f", 0.95, {}, Big, "1.0"},
        {"%.2f", 1.005, {}, Big, "1.00"},
        {"%#.0f", 3.0, {}, Big, "3."},
        {"%.0f", 3.0, {}, Big, "3"},
        {"%.20f", 0.1, {}, Big, "0.10000000000000000000"},
        {"%f", 1e22, {}, Big, "10000000000000000000000.000000"},
        {"%f", 1e23, {}, Big, "99999999999999980000000.000000"},
        {"%f", 1e-7, {}, Big, "0.000000"},
        {"%.10f", 1e-7, {}, Big, "0.0000001000"},
        {"%.3f", 999.9996, {}, Big, "1000.000"},
        {"%F", 12.25, {}, Big, "12.250000"},
        {"%'f", 1234567.0, {}, Big, "1234567.000000"},
        {"%^f", 1234567.0, {}, Big, "1234567.000000"},
        {"%Lf", 2.0, {}, Big, "2.000000"},
        {"%.16f", 0.3, {}, Big, "0.3000000000000000"},
        {"%.17f", 1.0 / 3, {}, Big, "0.33333333333333330"},
        {"%.3f", 123456789012345678.0, {}, Big, "123456789012345680.000"},
    };
    CheckRows(Rows);
}

TEST(FormatFloat, ExponentialStyle) {
    const Row Rows[] = {
        {"%e", 12345.678, {}, Big, "1.234568e+04"},
        {"%E", 1.5e-7, {}, Big, "1.500000E-07"},
        {"%e", 0.0, {}, Big, "0.000000e+00"},
        {"%e", -0.0, {}, Big, "-0.000000e+00"},
        {"%.0e", 12345.0, {}, Big, "1e+04"},
        {"%#.0e", 12345.0, {}, Big, "1.e+04"},
        {"%.0e", 15.0, {}, Big, "2e+01"},
        {"%.2e", 9.995, {}, Big, "1.00e+01"},
        {"%e", 1e100, {}, Big, "1.000000e+100"},
        {"%e", 1e-100, {}, Big, "1.000000e-100"},
        {"%e", MinSubnormal, {}, Big, "4.940656e-324"},
        {"%e", -MinSubnormal, {}, Big, "-4.940656e-324"},
        {"%e", MaxSubnormal, {}, Big, "2.225074e-308"},
        {"%e", DBL_MIN, {}, Big, "2.225074e-308"},
        {"%e", DBL_MAX, {}, Big, "1.797693e+308"},
        {"%.16e", DBL_MAX, {}, Big, "1.7976931348623157e+308"},
        {"%e", 1e308, {}, Big, "1.000000e+308"},
        {"%.20e", 1.0 / 3, {}, Big, "3.33333333333333300000e-01"},
        {"%+12.3e|", 1234.5, {}, Big, "  +1.234e+03|"},
        {"%-12.3e|", 1234.5, {}, Big, "1.234e+03   |"},
        {"%012.3e", -1234.5, {}, Big, "-001.234e+03"},
        {"% .1e", 9.96, {}, Big, " 1.0e+01"},
    };
    CheckRows(Rows);
}

TEST(FormatFloat, GeneralStyle) {
    // With precision P (6 by default, and 0 taken as 1) and decimal exponent X, the fixed style is
    // used for X from -4 up to P - 1. So 100000 (X = 5) is fixed, while 1e6 (X = 6) and 0.00001 (X
    // = -5) are exponential. Trailing zeros are dropped unless "#" is given: 9.9996 with P = 4
    // rounds to 10.000 and prints as 10.
    const Row Rows[] = {
        {"%g", 0.0, {}, Big, "0"},
        {"%#g", 0.0, {}, Big, "0.00000"},
        {"%g", -0.0, {}, Big, "-0"},
        {"%g", 100000.0, {}, Big, "100000"},
        {"%g", 1234567.0, {}, Big, "1.23457e+06"},
        {"%g", 1e6, {}, Big, "1e+06"},
        {"%g", 999999.5, {}, Big, "1000000"}, // the style is chosen before rounding
        {"%g", 0.0001, {}, Big, "0.0001"},
        {"%g", 0.00001, {}, Big, "1e-05"},
        {"%.3g", 0.0001234, {}, Big, "0.000123"},
        {"%.0g", 2.5, {}, Big, "3"},
        {"%G", 1e-10, {}, Big, "1E-10"},
        {"%#.3g", 1.0, {}, Big, "1.00"},
        {"%g", 1e15, {}, Big, "1e+15"},
        {"%.20g", 1e15, {}, Big, "1000000000000000"},
        {"%.20g", 0.1, {}, Big, "0.1"},
        {"%#.20g", 0.1, {}, Big, "0.1000000000000000"}, // at most 16 fraction digits
        {"%010.4g", -3.14159, {}, Big, "-00003.142"},
        {"%g", 3.14159, {}, Big, "3.14159"},
        {"%g", 1.5, {}, Big, "1.5"},
        {"%g", 123456.0, {}, Big, "123456"},
        {"%g", 1e-5, {}, Big, "1e-05"},
        {"%g", 1.23456789e-5, {}, Big, "1.23457e-05"},
        {"%.3g", 1e100, {}, Big, "1e+100"},
        {"%g", MinSubnormal, {}, Big, "4.94066e-324"},
        {"%g", DBL_MAX, {}, Big, "1.79769e+308"},
        {"%.17g", 0.1, {}, Big, "0.1"},
        {"%.17g", 1.0 / 3, {}, Big, "0.3333333333333333"},
        {"%.17g", 2.0 / 3 * 1e14, {}, Big, "66666666666666.664"},
        {"%.17g", 2.0 / 3 * 1e20, {}, Big, "6.6666666666666661e+19"},
        {"%#g", 1e6, {}, Big, "1.00000e+06"},
        {"%g", 0.5, {}, Big, "0.5"},
        {"%8g|", 0.5, {}, Big, "     0.5|"},
        {"%-8g|", 0.5, {}, Big, "0.5     |"},
        // Trailing zeros are judged after rounding: near a tie no zero stays behind.
        {"%g", 309.3205, {}, Big, "309.32"},
        {"%g", -309.3205, {}, Big, "-309.32"},
        {"%.3g", 0.12999, {}, Big, "0.13"},
        {"%.4g", 9.9996, {}, Big, "10"},
    };
    CheckRows(Rows);
}

// NaN prints without a sign whatever its sign bit or the flags say. Infinity shows a minus or a
// requested plus, but the space flag adds nothing. Precision is ignored, and the "0" flag pads
// with spaces, because zeros in front of "inf" would not form a number. The case of the conversion
// letter decides the case of the word.
TEST(FormatFloat, NotANumberAndInfinity) {
    const Row Rows[] = {
        {"%f", NaN, {}, Big, "nan"},          {"%F", NaN, {}, Big, "NAN"},
        {"%+f", NegativeNaN, {}, Big, "nan"}, {"% e", NaN, {}, Big, "nan"},
        {"%8f|", Inf, {}, Big, "     inf|"},  {"%-8F|", -Inf, {}, Big, "-INF    |"},
        {"%+e", Inf, {}, Big, "+inf"},        {"%+E", Inf, {}, Big, "+INF"},
        {"% f", Inf, {}, Big, "inf"},         {"%08f", Inf, {}, Big, "     inf"},
        {"%.2f", Inf, {}, Big, "inf"},        {"%.1f", -Inf, {}, Big, "-inf"},
        {"%G", -Inf, {}, Big, "-INF"},        {"%g", NegativeNaN, {}, Big, "nan"},
    };
    CheckRows(Rows);
}

// "^": the exponent is the multiple of three at or below the decimal exponent, with one to three
// integer digits and D correctly rounded fraction digits.
TEST(FormatFloat, EngineeringExponent) {
    // For 1.5e-7 the decimal exponent -7 goes down to -9, not towards zero to -6, which gives
    // 150.000000E-09. A carry moves to the next group only when it reaches 1000: 999.999 with two
    // places becomes 1.00e+03, but 99.999 stays in its group as 100.00e+00.
    const Row Rows[] = {
        {"%^e", 1000.0, {}, Big, "1.000000e+03"},
        {"%^e", 0.001, {}, Big, "1.000000e-03"},
        {"%^e", 12345.0, {}, Big, "12.345000e+03"},
        {"%^e", 123456.0, {}, Big, "123.456000e+03"},
        {"%^e", 0.012345, {}, Big, "12.345000e-03"},
        {"%^e", 0.12345, {}, Big, "123.450000e-03"},
        {"%^E", 1.5e-7, {}, Big, "150.000000E-09"},
        {"%^.2e", 999.999, {}, Big, "1.00e+03"},
        {"%^.2e", 99.999, {}, Big, "100.00e+00"},
        {"%^.0e", 12345.0, {}, Big, "12e+03"},
        {"%#^.0e", 12345.0, {}, Big, "12.e+03"},
        {"%^e", 0.0, {}, Big, "0.000000e+00"},
        {"%^e", 1.0, {}, Big, "1.000000e+00"},
        {"%^e", MinSubnormal, {}, Big, "4.940656e-324"},
        {"%^e", DBL_MAX, {}, Big, "179.769313e+306"},
        {"%^e", 1e100, {}, Big, "10.000000e+99"},
        {"%^g", 1234567.0, {}, Big, "1.23457e+06"},
        {"%^g", 12345678.0, {}, Big, "12.34568e+06"}, // D stays: P - 1 fraction digits
        {"%^g", 1e7, {}, Big, "10e+06"},
        {"%#^g", 1e7, {}, Big, "10.00000e+06"},
        {"%^g", 12345.0, {}, Big, "12345"}, // fixed style: "^" has no effect
        {"%+^015e", -12345.0, {}, Big, "-012.345000e+03"},
    };
    CheckRows(Rows);
}

// Precisions beyond the computed digits give zeros; beyond 511 fraction digits the mantissa stays
// as it is. Huge widths and precisions saturate the count without running a fill loop.
TEST(FormatFloat, LongPrecisionsAndWidths) {
    std::string Zeros600(600, '0');
    Outcome E = RunFormat(700, "%.600e", 1.5);
    // The digit 5 already takes one of the 600 fraction digits, so 599 zeros follow. For 0.25
    // below, two are taken and 598 remain.
    EXPECT_EQ(E.Text, "1.5" + Zeros600.substr(1) + "e+00");
    Outcome F = RunFormat(700, "%.600f", 0.25);
    EXPECT_EQ(F.Text, "0.25" + Zeros600.substr(2));
    // The first nonzero digit of this value would stand at the 324th decimal place, within the 400
    // requested, yet the fixed style is expected to give zeros throughout.
    Outcome Tiny = RunFormat(700, "%.400f", MinSubnormal);
    EXPECT_EQ(Tiny.Text, "0." + std::string(400, '0'));
    Outcome G = RunFormat(700, "%#.600g", 1.5); // the fixed style keeps at most 16 fraction digits
    EXPECT_EQ(G.Text, "1.5000000000000000");

    // Capacity 4 stores three characters and the terminator, while the result still counts the
    // whole text. For "%#g" of 1.0 that is one digit, the point and 16 fraction digits, 18 in
    // total. For 1e300 it is 301 integer digits and the point, 302. Counts that would pass INT_MAX
    // stay there.
    const Row Rows[] = {
        {"%.2147483647e", 1.0, {}, 4, "1.0", INT_MAX},
        {"%.2147483647f", 1.0, {}, 4, "1.0", INT_MAX},
        {"%.2147483647g", 1.0, {}, 4, "1", 1},
        {"%#.2147483647g", 1.0, {}, 4, "1.0", 18},
        {"%#.2147483647g", 1e300, {}, 4, "100", 302}, // fixed style, no fraction digits from X = 15 up
        {"%#.2147483647g", 1e-300, {}, 4, "1.0", INT_MAX},
        {"%2147483647f", 1.0, {}, 4, "   ", INT_MAX},
        {"%-2147483647e", 1.0, {}, 4, "1.0", INT_MAX},
        {"%2147483647f", Inf, {}, 4, "   ", INT_MAX},
        {"%.99999999999f", 1.0, {}, 4, "1.0", INT_MAX},
    };
    CheckRows(Rows);
}

TEST(FormatFloat, ExtremesOfTheDoubleRange) {
    // Subnormals are whole multiples of 2^-1074, so literals down here can be far from their
    // stored values: 1e-323 is stored as two steps and prints as 9.88131e-324. Rows with few
    // digits, such as 1e-320 with three places, round back to the literal.
    const Row Rows[] = {
        {"%.14e", MinSubnormal, {}, Big, "4.94065645841247e-324"},
        {"%.3e", FromBits(2), {}, Big, "9.881e-324"},
        {"%.3e", FromBits(3), {}, Big, "1.482e-323"},
        {"%.3e", 1e-320, {}, Big, "1.000e-320"}, // the nearest double is 9.99988671826831e-321
        {"%.5e", 1e-310, {}, Big, "1.00000e-310"},
        {"%.5e", 1e-308, {}, Big, "1.00000e-308"},
        {"%.5e", 1e-309, {}, Big, "1.00000e-309"},
        {"%.5e", 2.5e-315, {}, Big, "2.50000e-315"},
        {"%g", 1e-323, {}, Big, "9.88131e-324"},
        {"%.15e", DBL_MAX, {}, Big, "1.797693134862316e+308"},
        {"%.3f", 1e-320, {}, Big, "0.000"},
    };
    CheckRows(Rows);
    // 330 places reach beyond the 324th, where the first nonzero digit would be, so this would
    // notice if stray digits appeared there.
    Outcome Tiny = RunFormat(400, "%.330f", MinSubnormal);
    EXPECT_EQ(Tiny.Text, "0." + std::string(330, '0'));
    // 17 significant digits, the last of them from rounded arithmetic, then zeros.
    Outcome Max = RunFormat(400, "%.0f", DBL_MAX);
    // DBL_MAX has 309 integer digits: 16 compared here, one skipped at index 16 and 292 zeros. The
    // skipped digit may differ in its last rounding without failing the test.
    EXPECT_EQ(Max.Text.substr(0, 16), "1797693134862315");
    EXPECT_EQ(Max.Text.substr(17), std::string(292, '0'));
}

TEST(PowerOfTen, BuildsFromTheBinaryTable) {
    EXPECT_EQ(PowerOfTen(0), 1.0);
    EXPECT_EQ(PowerOfTen(1), 10.0);
    EXPECT_EQ(PowerOfTen(-1), 1.0 / 10.0);
    // 300 is 4 + 8 + 32 + 256, so the product uses these four table entries, smallest first. Each
    // multiplication may round, and another order could change the last bit and break the exact
    // comparison.
    double P300 = 1.0;
    P300 *= 1e4;
    P300 *= 1e8;
    P300 *= 1e32;
    P300 *= 1e256;
    EXPECT_EQ(PowerOfTen(300), P300);
    EXPECT_EQ(PowerOfTen(-300), 1.0 / P300);
    EXPECT_EQ(PowerOfTen(22), 1e22); // exact up to 10^22
    EXPECT_EQ(PowerOfTen(308), 1.0 * 1e4 * 1e16 * 1e32 * 1e256);
    EXPECT_EQ(PowerOfTen(309), Inf);
    // 511 is the sum 1 + 2 + ... + 256, the largest exponent that nine binary table entries can
    // compose.
    EXPECT_EQ(PowerOfTen(511), Inf);
    EXPECT_EQ(PowerOfTen(-400), 0.0);
    // INT_MIN has no positive counterpart in int, so the magnitude cannot be found by plain
    // negation. Both extremes must still give the limits 0 and infinity.
    EXPECT_EQ(PowerOfTen(INT_MIN), 0.0);
    EXPECT_EQ(PowerOfTen(INT_MAX), Inf);
    // Below the normal range the result is the one rounding of the 53-bit reciprocal.
    EXPECT_GT(PowerOfTen(-320), 0.0);
    // 10^320 is infinite as a double, so taking the reciprocal of the positive power would give 0
    // here. The result must instead reach the subnormal range with a single rounding.
    EXPECT_EQ(PowerOfTen(-320), 1e-320);
    EXPECT_EQ(PowerOfTen(-323), 1e-323);
    EXPECT_EQ(PowerOfTen(-324), 0.0); // 10^-324 is below half the smallest subnormal
    EXPECT_EQ(PowerOfTen(-308), 1e-308);
}

TEST(PowerOfTen, Tables) {
    // Entry K holds 10^(2^K), from 10^1 at K = 0 to 10^256 at K = 8. One more squaring would
    // overflow a double.
    for (int K = 0; K < 9; K++)
        EXPECT_EQ(BinaryPowersOfTen[K], std::pow(10.0, 1 << K)) << K;
    uint64_t P = 1;
    // 10^19 is the largest power of ten that fits in 64 bits. The multiplication after the last
    // pass wraps, which is defined for unsigned types, and its value is not compared.
    for (int K = 0; K < 20; K++, P *= 10)
        EXPECT_EQ(IntPowersOfTen[K], P) << K;
}

} // namespace
