/*
 * The formatter's sink and conversion directive, shared by the format loop (Format.cpp) and the
 * floating-point conversions (FormatFloat.cpp). Private to the formatter.
 */
#ifndef FR_FORMAT_FORMATSINK_H
#define FR_FORMAT_FORMATSINK_H

#include <stdint.h>
#include <string.h>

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
inline void PutRepeated(OutputSink* Sink, char Character, int32_t N) {
    if (N <= 0)
        return;
    if (Sink->Buffer != nullptr && Sink->Count < Sink->Capacity) {
        int32_t Room = Sink->Capacity - Sink->Count;
        int32_t Stored = N < Room ? N : Room;
        memset(Sink->Buffer + Sink->Count, Character, static_cast<size_t>(Stored));
        if (Stored == Room)
            Sink->Buffer[Sink->Capacity - 1] = '\0';
    }
    Sink->Count = N > INT32_MAX - Sink->Count ? INT32_MAX : Sink->Count + N;
}

/* PutChar over Length characters of Text, in one pass. Short texts (digits, literal runs) are
 * copied byte by byte: a call to memcpy costs more than the copy. */
inline void PutChars(OutputSink* Sink, const char* Text, int32_t Length) {
    if (Length <= 0)
        return;
    int32_t Count = Sink->Count;
    char* Buffer = Sink->Buffer;
    if (Buffer != nullptr && Count < Sink->Capacity) {
        int32_t Room = Sink->Capacity - Count;
        int32_t Stored = Length < Room ? Length : Room;
        char* Out = Buffer + Count;
        if (Stored <= 16) {
            for (int32_t I = 0; I < Stored; I++)
                Out[I] = Text[I];
        } else {
            memcpy(Out, Text, static_cast<size_t>(Stored));
        }
        if (Stored == Room)
            Buffer[Sink->Capacity - 1] = '\0';
    }
    Sink->Count = Length > INT32_MAX - Count ? INT32_MAX : Count + Length;
}

#endif
