/*
 * Text formatting: a bounded formatted-output engine in the language of the C printf family.
 *
 * Every text of the task table is made by FormatText in a fixed buffer that the caller owns. The
 * engine never writes past the buffer, always leaves it terminated when it has room for one byte,
 * and cuts silently. It allocates nothing, keeps no state between calls and uses no locale: the
 * group separator is always "," and the decimal point ".".
 *
 * Beyond the usual language: the flag "'" groups decimal digits in threes, the flag "^" writes
 * exponents that are multiples of three, "#" writes its prefix for zero too ("0x0", "00"), "%p"
 * writes exactly 8 lowercase hexadecimal digits and no "0x", and "l", "L", "t", "z" change nothing
 * in what is printed (sizes and pointers count as 32 bits). "a" and "A" are not supported.
 */
#ifndef FR_FORMAT_H
#define FR_FORMAT_H

#include <stdarg.h>
#include <stdint.h>

/* The destination of one formatting run. */
struct OutputSink {
    int32_t Count;    /* characters produced so far, those that did not fit included */
    int32_t Capacity; /* size of Buffer in bytes, the terminating zero included; <= 0: store nothing */
    char* Buffer;     /* may be null: then characters are only counted */
};

/* Flags of a conversion directive. */
enum FormatFlag : uint32_t {
    FlagLeft = 1u << 0,        /* "-" */
    FlagPlus = 1u << 1,        /* "+" */
    FlagSpace = 1u << 2,       /* " " */
    FlagAlternate = 1u << 3,   /* "#" */
    FlagZero = 1u << 4,        /* "0" */
    FlagGroup = 1u << 5,       /* "'" */
    FlagEngineering = 1u << 6, /* "^" */
};

/* Length modifier. What is printed depends only on Default, Char, Short and LongLong; Long, Size and
 * Ptrdiff print as Default and are kept apart so that a 64-bit build fetches the argument at its
 * real width ("j" counts as "ll", "L" as "l"). */
enum FormatLength : uint8_t {
    LengthDefault,
    LengthChar,     /* "hh" */
    LengthShort,    /* "h" */
    LengthLong,     /* "l", "L" */
    LengthLongLong, /* "ll", "j" */
    LengthSize,     /* "z" */
    LengthPtrdiff,  /* "t" */
};

/* One conversion directive, parsed afresh at each "%". */
struct ConversionSpec {
    uint32_t Flags;      /* FormatFlag bits */
    int32_t Width;       /* never negative once parsed */
    int32_t Precision;   /* meaningful when HasPrecision */
    bool HasPrecision;   /* false also for a negative precision from "*" */
    FormatLength Length; /* length modifier */
    char Conversion;     /* the conversion character */
};

/* Stores one character at position Count unless it lies outside the buffer; the last slot of the
 * buffer always receives 0 in place of the character. Count grows in every case (it stops at
 * INT32_MAX rather than wrapping). */
inline void PutChar(OutputSink* Sink, char Character) {
    if (Sink->Buffer != nullptr && Sink->Count < Sink->Capacity)
        Sink->Buffer[Sink->Count] = Sink->Count == Sink->Capacity - 1 ? '\0' : Character;
    if (Sink->Count < INT32_MAX)
        Sink->Count++;
}

/* PutChar N times; N <= 0 puts nothing. Costs time only for what is stored, not for N. */
void PutRepeated(OutputSink* Sink, char Character, int32_t N);

/* Runs the format over Args into Sink, starting with Count 0. Returns the length of the whole text
 * whether or not it fit (at most INT32_MAX), or -1 when the format ends inside a conversion
 * directive. The buffer is terminated in both cases. */
int32_t FormatCore(OutputSink* Sink, const char* Format, va_list Args);

#if defined(__clang__)
#define FR_FORMAT_ATTRIBUTE __attribute__((format(printf, 3, 4)))
#elif defined(__GNUC__)
/* gnu_printf also where printf means the Microsoft dialect (MinGW). */
#define FR_FORMAT_ATTRIBUTE __attribute__((format(gnu_printf, 3, 4)))
#else
#define FR_FORMAT_ATTRIBUTE
#endif

/* Formats into Buffer of Capacity bytes (terminating zero included) and returns Buffer. */
char* FormatText(char* Buffer, int Capacity, const char* Format, ...) FR_FORMAT_ATTRIBUTE;

/* Carries out "e", "E", "f", "F", "g" and "G" for FormatCore. */
void FormatFloat(OutputSink* Sink, const ConversionSpec* Spec, double Value);

/* 10^N, multiplying up entries of BinaryPowersOfTen for the set bits of |N|, lowest first, and
 * taking the reciprocal for N < 0. The exponent range of the computation is unbounded; the result
 * is the nearest double to it (infinity above the double range). */
double PowerOfTen(int32_t N);

/* Entry k is 10^(2^k), k = 0..8. */
extern const double BinaryPowersOfTen[9];
/* 10^0 .. 10^19. */
extern const uint64_t IntPowersOfTen[20];

#endif
