// The formatted-output engine: sink, format loop, integer, character, string, pointer and count
// conversions.
#include "FormatTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int Big = 64; // a capacity that every expected text fits in

const char* const Unterminated = "ab"; // only the first two characters are looked at

// Runs each row and reports failures without stopping, so one run shows every wrong row. Besides
// text and result it checks that the output is terminated wherever the capacity leaves room for
// that.
void CheckRows(const Row* Rows, size_t Count) {
    for (size_t I = 0; I < Count; I++) {
        const Row& R = Rows[I];
        Outcome O = RunRow(R.Capacity, R.Format, R.A, R.B);
        // A row with a cut text or a failing format states its result explicitly, because the
        // length of the stored text is then not the answer.
        int Expected = R.Result == LengthOfText ? static_cast<int>(strlen(R.Expected)) : R.Result;
        EXPECT_EQ(O.Text, R.Expected) << Describe(R, O);
        EXPECT_EQ(O.Result, Expected) << Describe(R, O);
        EXPECT_TRUE(O.GuardsIntact) << Describe(R, O);
        // With no capacity there is no slot for a terminator, so its absence is correct.
        if (R.Capacity > 0) {
            EXPECT_TRUE(O.Terminated) << Describe(R, O);
        }
    }
}

// The array reference keeps the size that a pointer would lose, and passing it on selects the
// overload above.
template <size_t N> void CheckRows(const Row (&Rows)[N]) {
    CheckRows(Rows, N);
}

// Ten digits need eleven bytes, so 4294967295 in a capacity of 10 loses its last digit while the
// result stays 10. A result equal to or above the capacity is how a caller sees that the text was
// cut.
TEST(FormatCore, SystemFormats) {
    const Row Rows[] = {
        {"%u", 42u, {}, 50, "42"},
        {"%X", 0x2001F3Cu, {}, 50, "2001F3C"},
        {"r%u", 12u, {}, 10, "r12"},
        {"%u / %u", 120u, 512u, 50, "120 / 512"},
        {"%u / N/A", 7u, {}, 50, "7 / N/A"},
        {"N/A", {}, {}, 50, "N/A"},
        {"%s", "FreeRTOS", {}, 50, "FreeRTOS"},
        {"%u", 4294967295u, {}, 10, "429496729", 10},
        {"%X", 0xFFFFFFFFu, {}, 10, "FFFFFFFF"},
        {"%u / %u", 4294967295u, 4294967295u, 50, "4294967295 / 4294967295"},
    };
    CheckRows(Rows);
}

TEST(FormatCore, CutsAtCapacityAndCountsEverything) {
    // At most Capacity - 1 characters are stored, and the result is the full length. "hello" fits
    // exactly in 6, becomes "hell" in 5 and is empty in 1, with the result 5 each time. Padding is
    // cut like other text: "%08d" in a capacity of 3 leaves two zeros.
    const Row Rows[] = {
        {"r%u", 123456789u, {}, 10, "r12345678", 10},
        {"%s", "hello world", {}, 6, "hello", 11},
        {"%s", "hello", {}, 6, "hello", 5},
        {"%s", "hello", {}, 5, "hell", 5},
        {"%s", "hello", {}, 1, "", 5},
        {"abc%d", 12345, {}, 4, "abc", 8},
        {"%8d|", 1, {}, 4, "   ", 9},
        {"%-8d|", 1, {}, 4, "1  ", 9},
        {"%08d", 1, {}, 3, "00", 8},
        {"%.10d", 1, {}, 6, "00000", 10},
    };
    CheckRows(Rows);
}

TEST(FormatCore, CapacityZeroNegativeAndNullBuffer) {
    // Negative capacities must act like zero: nothing is written, but "hello|42" is still counted
    // as 8. INT_MIN is included because subtracting one from it would overflow.
    for (int Capacity : {0, -1, INT_MIN}) {
        Outcome O = RunFormat(Capacity, "%s|%d", "hello", 42);
        EXPECT_EQ(O.Result, 8) << Capacity;
        EXPECT_TRUE(O.Untouched) << Capacity;
    }
    // A null buffer turns the call into pure counting even when the capacity claims 100 bytes, so
    // a caller can measure a text first.
    EXPECT_EQ(CallCore(nullptr, 100, "%s|%d", "hello", 42), 8);
    EXPECT_EQ(CallCore(nullptr, 0, "r%u", 123456789u), 10);

    char Buffer[8];
    memset(Buffer, 'x', sizeof Buffer);
    // Capacity 1 has room for the terminator alone. The byte after it must keep its 'x', and the
    // returned pointer is the buffer itself, which lets the call be used as an argument.
    char* Returned = FormatText(Buffer, 1, "r%u", 5u);
    EXPECT_EQ(Returned, Buffer);
    EXPECT_EQ(Buffer[0], '\0');
    EXPECT_EQ(Buffer[1], 'x');
}

TEST(FormatCore, FormatTextFillsTheCallersBuffer) {
    char Row[10];
    EXPECT_STREQ(FormatText(Row, sizeof Row, "r%u", 123456789u), "r12345678");
    char Cell[50];
    EXPECT_STREQ(FormatText(Cell, sizeof Cell, "%u / %u", 120u, 512u), "120 / 512");
    // Cell has 50 bytes, so 49 characters and the terminator fit. The kept text ends with the
    // comma, its 49th character.
    EXPECT_STREQ(FormatText(Cell, sizeof Cell, "%s", "a task name that is longer than fifty characters, cut"),
                 "a task name that is longer than fifty characters,");
}

// A format that stops before its conversion letter gives -1, whatever flags, width, precision or
// length came first. What was produced before it stays in the buffer and is terminated, including
// earlier conversions: "%d%" leaves "7". The last row combines this with a cut at the capacity.
TEST(FormatCore, FormatEndingInsideASpecification) {
    const Row Rows[] = {
        {"abc%", {}, {}, Big, "abc", -1}, {"abc%-5", {}, {}, Big, "abc", -1}, {"%.", {}, {}, Big, "", -1},
        {"%ll", {}, {}, Big, "", -1},     {"x%*", 5, {}, Big, "x", -1},       {"%d%", 7, {}, Big, "7", -1},
        {"%5.3h", {}, {}, Big, "", -1},   {"abcdef%", {}, {}, 4, "abc", -1},
    };
    CheckRows(Rows);
}

TEST(FormatCore, SignedAndUnsignedDecimal) {
    // "-" overrides "0", "+" overrides the space, and a precision turns zero padding off. A
    // negative "*" width means left alignment, and a negative "*" precision counts as none given.
    // Value 0 with precision 0 has no digits but keeps its sign. With "'" the commas count towards
    // the precision: "%'.10d" of 1234567 gives 01,234,567, ten characters. Zeros added for the
    // width get no commas, as in 0001,234.
    const Row Rows[] = {
        {"%d", -5, {}, Big, "-5"},
        {"%+d", 5, {}, Big, "+5"},
        {"% d", 5, {}, Big, " 5"},
        {"%+ d", 5, {}, Big, "+5"},
        {"% +d", -5, {}, Big, "-5"},
        {"%+u", 5u, {}, Big, "5"},
        {"% u", 5u, {}, Big, "5"},
        {"%i", INT_MIN, {}, Big, "-2147483648"},
        {"%d", INT_MAX, {}, Big, "2147483647"},
        {"%05d", -42, {}, Big, "-0042"},
        {"%08.3d", 5, {}, Big, "     005"},
        {"%.3d", 7, {}, Big, "007"},
        {"%.3d", -7, {}, Big, "-007"},
        {"%.0d", 0, {}, Big, ""},
        {"%5.0d", 0, {}, Big, "     "},
        {"%+.0d", 0, {}, Big, "+"},
        {"%d", 0, {}, Big, "0"},
        {"%-6d|", 42, {}, Big, "42    |"},
        {"%-06d|", 42, {}, Big, "42    |"},
        {"%*d|", -4, 7, Big, "7   |"},
        {"%*d|", 4, 7, Big, "   7|"},
        {"%.*d", -1, 0, Big, "0"},
        {"%.*d", 3, 5, Big, "005"},
        {"%u", -1, {}, Big, "4294967295"},
        {"%0-5d|", 3, {}, Big, "3    |"},
        {"%+-5d|", 3, {}, Big, "+3   |"},
        {"%'d", 1234567, {}, Big, "1,234,567"},
        {"%'d", -1234, {}, Big, "-1,234"},
        {"%'d", 123, {}, Big, "123"},
        {"%'d", 1000, {}, Big, "1,000"},
        {"%'u", 4294967295u, {}, Big, "4,294,967,295"},
        {"%'.8d", 1234567, {}, Big, "1,234,567"},
        {"%'.10d", 1234567, {}, Big, "01,234,567"},
        {"%'08d", 1234, {}, Big, "0001,234"},
        {"%'10d|", 1234, {}, Big, "     1,234|"},
        {"%'x", 0x12345u, {}, Big, "12345"},
        {"%'o", 01234567u, {}, Big, "1234567"},
        {"%'llu", 18446744073709551615ull, {}, Big, "18,446,744,073,709,551,615"},
        {"%'lld", LLONG_MIN, {}, Big, "-9,223,372,036,854,775,808"},
    };
    CheckRows(Rows);
}

TEST(FormatCore, OctalAndHexadecimal) {
    // "#" adds its prefix even for zero, giving 0x0, and 0x alone when precision 0 removes the
    // digit. In octal it adds a 0 on top of the precision, so 8 with "%#.3o" is 0010, where the C
    // library would print 010. Zero padding goes after the prefix, and the prefix counts towards
    // the width: 0x0000ff is eight characters.
    const Row Rows[] = {
        {"%x", 255u, {}, Big, "ff"},
        {"%X", 0xABCDEFu, {}, Big, "ABCDEF"},
        {"%#x", 255u, {}, Big, "0xff"},
        {"%#X", 255u, {}, Big, "0XFF"},
        {"%#x", 0u, {}, Big, "0x0"},
        {"%#.0x", 0u, {}, Big, "0x"},
        {"%#o", 8u, {}, Big, "010"},
        {"%#o", 0u, {}, Big, "00"},
        {"%#.3o", 8u, {}, Big, "0010"},
        {"%o", 4294967295u, {}, Big, "37777777777"},
        {"%-#08x|", 255u, {}, Big, "0xff    |"},
        {"%#08x", 255u, {}, Big, "0x0000ff"},
        {"%#8x", 255u, {}, Big, "    0xff"},
        {"%#8.4x", 255u, {}, Big, "  0x00ff"},
        {"%+x", 255u, {}, Big, "ff"},
        {"%llx", 0xFEDCBA9876543210ull, {}, Big, "fedcba9876543210"},
        {"%llo", 18446744073709551615ull, {}, Big, "1777777777777777777777"},
        {"%#llo", 18446744073709551615ull, {}, Big, "01777777777777777777777"},
        {"%#x", 0x80000000u, {}, Big, "0x80000000"},
    };
    CheckRows(Rows);
}

TEST(FormatCore, LengthModifiers) {
    // The short lengths keep the low bits and then apply the sign: 300 - 256 = 44, 200 - 256 =
    // -56, 40000 - 65536 = -25536. Rows with a second argument check that "ll" consumes the full
    // 64 bits; taking fewer could make the following "%d" read the wrong value.
    const Row Rows[] = {
        {"%hhd", 300, {}, Big, "44"},
        {"%hhd", 200, {}, Big, "-56"},
        {"%hhu", 200, {}, Big, "200"},
        {"%hhx", 0x1FF, {}, Big, "ff"},
        {"%hd", 70000, {}, Big, "4464"},
        {"%hd", 40000, {}, Big, "-25536"},
        {"%hu", 70000, {}, Big, "4464"},
        {"%hX", 0x12345, {}, Big, "2345"},
        {"%lld", LLONG_MIN, {}, Big, "-9223372036854775808"},
        {"%llu", 18446744073709551615ull, {}, Big, "18446744073709551615"},
        {"%jd", -1ll, {}, Big, "-1"},
        {"%lld|%d", 1ll, 2, Big, "1|2"},
        {"%llu|%d", 0x100000000ull, 2, Big, "4294967296|2"},
        {"%ld", -7l, {}, Big, "-7"},
        {"%lu", 7ul, {}, Big, "7"},
        {"%Ld", 9l, {}, Big, "9"},
        {"%lh|", 1, {}, Big, "|"}, // a second length letter ends the directive silently
        {"%hl|", 1, {}, Big, "|"},
    };
    CheckRows(Rows);
}

// A 64-bit build fetches long, size_t, ptrdiff_t and pointers at their real width and prints what
// the 32-bit build prints for the low 32 bits.
TEST(FormatCore, WideHostArgumentsPrintTheirLow32Bits) {
    char Buffer[64];
    size_t Size = static_cast<size_t>(4000000000u);
    ptrdiff_t Difference = -3;
    // 4000000000 read as a signed 32-bit value is 4000000000 - 4294967296 = -294967296, and -3
    // read as unsigned is 4294967293. The final "%d" shows that each argument before it was
    // fetched at its real width.
    CallCore(Buffer, sizeof Buffer, "%zu|%zd|%td|%tu|%d", Size, Size, Difference, Difference, 9);
    EXPECT_STREQ(Buffer, "4000000000|-294967296|-3|4294967293|9");
    // The value needs more than 32 bits, so the block is meant for builds with a 64-bit long. The
    // low half of 0x123456789 is 0x23456789, which is 591751049 in decimal.
    if constexpr (sizeof(long) == 8) {
        long Wide = static_cast<long>(0x123456789ll);
        CallCore(Buffer, sizeof Buffer, "%ld|%lx|%lu|%d", Wide, Wide, -1l, 5);
        EXPECT_STREQ(Buffer, "591751049|23456789|4294967295|5");
    }
    // The upper half of the address is dropped, leaving eight hexadecimal digits. The number after
    // it shows that the whole pointer was taken from the arguments.
    if constexpr (sizeof(void*) == 8) {
        const void* Pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xABCD00001234ull));
        CallCore(Buffer, sizeof Buffer, "%p|%d", Pointer, 3);
        EXPECT_STREQ(Buffer, "00001234|3");
    }
}

TEST(FormatCore, CharacterStringPointerPercent) {
    const void* P1234 = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234));
    const char* Null = nullptr;
    // "%c" keeps the low byte, so 0x141 prints as A, and it ignores the precision. The "0" flag
    // pads characters and pointers with zeros but strings with spaces. Precision and width also
    // apply to the "(null)" text. A pointer has eight digits whatever its precision, and "#" puts
    // a # before them. An unknown letter prints nothing and takes no argument, so after "%a" the
    // "%d" still gets 5.
    const Row Rows[] = {
        {"%c", 65, {}, Big, "A"},
        {"%3c", 65, {}, Big, "  A"},
        {"%03c", 65, {}, Big, "00A"},
        {"%-3c|", 65, {}, Big, "A  |"},
        {"%-03c|", 65, {}, Big, "A  |"},
        {"%c", 0x141, {}, Big, "A"},
        {"%lc", 66, {}, Big, "B"},
        {"%.0c", 67, {}, Big, "C"},
        {"%s", Null, {}, Big, "(null)"},
        {"%.3s", Null, {}, Big, "(nu"},
        {"%8s|", Null, {}, Big, "  (null)|"},
        {"%05s", "ab", {}, Big, "   ab"},
        {"%-5s|", "ab", {}, Big, "ab   |"},
        {"%.*s", 2, "abc", Big, "ab"},
        {"%.*s", -1, "abc", Big, "abc"},
        {"%.0s|", "abc", {}, Big, "|"},
        {"%.2s", Unterminated, {}, Big, "ab"},
        {"%ls", "wide?", {}, Big, "wide?"},
        {"%s", "\xC3\xA9\xFF", {}, Big, "\xC3\xA9\xFF"},
        {"caf\xC3\xA9 %d", 1, {}, Big, "caf\xC3\xA9 1"},
        {"%p", P1234, {}, Big, "00001234"},
        {"%#p", P1234, {}, Big, "#00001234"},
        {"%.2p", P1234, {}, Big, "00001234"},
        {"%012p", P1234, {}, Big, "000000001234"},
        {"%12p|", P1234, {}, Big, "    00001234|"},
        {"%-12p|", P1234, {}, Big, "00001234    |"},
        {"%+ 'lp", P1234, {}, Big, "00001234"},
        {"%#012p", P1234, {}, Big, "#00000001234"},
        {"%5%|", {}, {}, Big, "%|"},
        {"%-+#05.3%|", {}, {}, Big, "%|"},
        {"%%d", 7, {}, Big, "%d"},
        {"%k|", {}, {}, Big, "|"},
        {"%a|%d", 5, {}, Big, "|5"},
        {"%A|%d", 5, {}, Big, "|5"},
        {"%*k|%d", 3, 4, Big, "|4"}, // the "*" argument stays taken
    };
    CheckRows(Rows);
}

TEST(FormatCore, CountStoresCharactersProducedSoFar) {
    int Count = -1;
    // The count covers characters produced, not stored: capacity 3 keeps "he", yet the value
    // written is 5.
    Outcome O = RunFormat(3, "hello%n", &Count);
    EXPECT_EQ(Count, 5);
    EXPECT_EQ(O.Text, "he");
    EXPECT_EQ(O.Result, 5);

    signed char Char = 0;
    short Short = 0;
    long Long = 0;
    // Starting from -1 sets every bit, so a store of only 32 bits would leave the upper half set
    // and the value would not be 5. A start at zero could not show this on a little-endian
    // machine.
    long long LongLong = -1;
    size_t Size = 0;
    ptrdiff_t Difference = 0;
    char Buffer[16];
    // "%5d" produces five characters and the conversions that store counts produce none, so each
    // of them sees 5 until the bar raises the last count to 6.
    int Result = CallCore(Buffer, sizeof Buffer, "%5d%hhn%hn%ln%lln%zn%tn|%n", 1, &Char, &Short, &Long,
                          &LongLong, &Size, &Difference, &Count);
    EXPECT_EQ(Result, 6);
    EXPECT_STREQ(Buffer, "    1|");
    EXPECT_EQ(Char, 5);
    EXPECT_EQ(Short, 5);
    EXPECT_EQ(Long, 5);
    EXPECT_EQ(LongLong, 5); // all 64 bits written
    EXPECT_EQ(Size, 5u);
    EXPECT_EQ(Difference, 5);
    EXPECT_EQ(Count, 6);

    CallCore(Buffer, sizeof Buffer, "%300d%hhn", 1, &Char);
    // 300 does not fit in a signed char. The low byte remains, 300 - 256 = 44.
    EXPECT_EQ(Char, static_cast<signed char>(300));
}

// Widths and precisions beyond INT32_MAX saturate; counts stop at INT32_MAX; no fill loop runs for
// what cannot be stored.
TEST(FormatCore, HugeWidthsAndPrecisionsSaturate) {
    // Saturation must happen while the number is read: 4294967296 wrapped to 32 bits would be
    // precision 0 and print a plain 1 instead of zeros. The row with width 2147483646 and one more
    // digit reaches INT_MAX exactly; the others would go past it. A huge precision on a string is
    // harmless to the count, because it only limits "abc" and adds no characters.
    const Row Rows[] = {
        {"%2147483647d", 1, {}, 4, "   ", INT_MAX},
        {"%99999999999999999999d", 1, {}, 4, "   ", INT_MAX},
        {"%2147483646d%d", 1, 2, 4, "   ", INT_MAX},
        {"%-2147483647d|", 1, {}, 4, "1  ", INT_MAX},
        {"%.2147483647d", 1, {}, 4, "000", INT_MAX},
        {"%.4294967296d", 1, {}, 4, "000", INT_MAX},
        {"%.99999999999s|", "abc", {}, Big, "abc|"},
        {"%*d|", INT_MIN, 5, Big, "5|"}, // the magnitude of INT_MIN does not fit: width 0
        {"%2147483647c", 65, {}, 2, " ", INT_MAX},
        {"%2147483647s%2147483647s", "a", "b", 2, " ", INT_MAX},
    };
    CheckRows(Rows);
}

TEST(OutputSink, PutCharTerminatesInTheLastSlot) {
    char Buffer[4] = {'x', 'x', 'x', 'x'};
    // The sink starts with count 0, capacity 3 and this buffer. 'a' and 'b' are stored, 'c' falls
    // on the last slot and gives way to the terminator, and 'd' is merely counted. The fourth byte
    // lies outside the capacity and keeps its 'x'.
    OutputSink Sink = {0, 3, Buffer};
    for (char C : {'a', 'b', 'c', 'd'})
        PutChar(&Sink, C);
    EXPECT_EQ(Sink.Count, 4);
    // The explicit length 4 makes the comparison include the terminator and the byte after it; a
    // plain C string would end at "ab".
    EXPECT_EQ(std::string(Buffer, 4), std::string("ab\0x", 4));

    // Without a buffer the sink only counts: 1 + 7 = 8. Repeat counts of zero and below must add
    // nothing, so callers can pass a padding length that came out negative.
    OutputSink Counting = {0, 10, nullptr};
    PutChar(&Counting, 'a');
    PutRepeated(&Counting, 'b', 7);
    PutRepeated(&Counting, 'b', 0);
    PutRepeated(&Counting, 'b', -5);
    EXPECT_EQ(Counting.Count, 8);

    // One short of the limit, adding INT_MAX would overflow a signed int. The count must stop at
    // INT_MAX and stay there for the next character.
    OutputSink Full = {INT_MAX - 1, 0, Buffer};
    PutRepeated(&Full, ' ', INT_MAX);
    PutChar(&Full, ' ');
    EXPECT_EQ(Full.Count, INT_MAX);
}

// PutChar called N times is the reference for the bulk fill. The loops cover fills that end
// before, on and after the last slot, sinks already full at the start, and capacity 0.
TEST(OutputSink, PutRepeatedMatchesPutCharOneByOne) {
    for (int Capacity = 0; Capacity <= 6; Capacity++) {
        for (int Start = 0; Start <= 7; Start++) {
            for (int N = 0; N <= 8; N++) {
                // Eight bytes for capacities up to 6 leave at least two beyond the sink. Both
                // buffers start with the same 'x', so comparing them whole also shows a write past
                // the capacity by one side.
                char Expected[8], Got[8];
                memset(Expected, 'x', sizeof Expected);
                memset(Got, 'x', sizeof Got);
                OutputSink A = {Start, Capacity, Expected};
                OutputSink B = {Start, Capacity, Got};
                for (int I = 0; I < N; I++)
                    PutChar(&A, 'z');
                PutRepeated(&B, 'z', N);
                EXPECT_EQ(A.Count, B.Count);
                EXPECT_EQ(memcmp(Expected, Got, sizeof Got), 0) << Capacity << " " << Start << " " << N;
            }
        }
    }
}

} // namespace
