/*
 * The formatted-output engine: the format loop, the sink, and the integer, character, string,
 * pointer and count conversions. The floating-point conversions live in FormatFloat.cpp.
 */
#include "Format/Format.h"

#include "Format/FormatFloat.h"
#include "Format/FormatSink.h"

#include <stddef.h>
#include <string.h>

static int32_t BoundedLength(const char* Text, int32_t Limit);

/* Adds a decimal digit to a width or precision, stopping at INT32_MAX instead of wrapping. */
static int32_t AddDigit(int32_t Value, char Digit) {
    int32_t D = Digit - '0';
    return Value > (INT32_MAX - D) / 10 ? INT32_MAX : Value * 10 + D;
}

static bool IsDigit(char C) {
    return C >= '0' && C <= '9';
}

/* Reads flags, width, precision, length and the conversion character after a "%". "*" takes its
 * argument here. Returns false when the format ends first; *Format then points at the zero. */
static bool ParseSpec(const char** Format, va_list* Args, ConversionSpec* Spec) {
    const char* F = *Format;
    Spec->Flags = 0;
    Spec->Width = 0;
    Spec->Precision = 0;
    Spec->HasPrecision = false;
    Spec->Length = LengthDefault;
    Spec->Conversion = '\0';

    for (;; F++) {
        uint32_t Flag = 0;
        switch (*F) {
        case '-':
            Flag = FlagLeft;
            break;
        case '+':
            Flag = FlagPlus;
            break;
        case ' ':
            Flag = FlagSpace;
            break;
        case '#':
            Flag = FlagAlternate;
            break;
        case '0':
            Flag = FlagZero;
            break;
        case '\'':
            Flag = FlagGroup;
            break;
        case '^':
            Flag = FlagEngineering;
            break;
        default:
            break;
        }
        if (Flag == 0)
            break;
        Spec->Flags |= Flag;
    }

    if (*F == '*') {
        int32_t Width = va_arg(*Args, int);
        F++;
        if (Width < 0) {
            Spec->Flags |= FlagLeft;
            /* The magnitude of INT32_MIN does not fit: such a width counts as 0. */
            Width = Width == INT32_MIN ? 0 : -Width;
        }
        Spec->Width = Width;
    } else {
        while (IsDigit(*F))
            Spec->Width = AddDigit(Spec->Width, *F++);
    }

    if (*F == '.') {
        F++;
        Spec->HasPrecision = true;
        if (*F == '*') {
            Spec->Precision = va_arg(*Args, int);
            F++;
            if (Spec->Precision < 0) {
                Spec->Precision = 0;
                Spec->HasPrecision = false;
            }
        } else {
            while (IsDigit(*F))
                Spec->Precision = AddDigit(Spec->Precision, *F++);
        }
    }

    switch (*F) {
    case 'h':
        F++;
        Spec->Length = LengthShort;
        if (*F == 'h') {
            F++;
            Spec->Length = LengthChar;
        }
        break;
    case 'l':
        F++;
        Spec->Length = LengthLong;
        if (*F == 'l') {
            F++;
            Spec->Length = LengthLongLong;
        }
        break;
    case 'L':
        F++;
        Spec->Length = LengthLong;
        break;
    case 'j':
        F++;
        Spec->Length = LengthLongLong;
        break;
    case 'z':
        F++;
        Spec->Length = LengthSize;
        break;
    case 't':
        F++;
        Spec->Length = LengthPtrdiff;
        break;
    default:
        break;
    }

    *Format = F;
    if (*F == '\0')
        return false;
    Spec->Conversion = *F;
    *Format = F + 1;
    return true;
}

/* An integer argument of the length's size. Arguments of long, size_t and ptrdiff_t are fetched at
 * their real width and then cut to 32 bits, so that every build prints what the 32-bit build does. */
static uint64_t FetchUnsigned(va_list* Args, FormatLength Length) {
    switch (Length) {
    case LengthChar:
        return static_cast<uint8_t>(va_arg(*Args, unsigned int));
    case LengthShort:
        return static_cast<uint16_t>(va_arg(*Args, unsigned int));
    case LengthLong:
        return static_cast<uint32_t>(va_arg(*Args, unsigned long));
    case LengthLongLong:
        return va_arg(*Args, unsigned long long);
    case LengthSize:
        return static_cast<uint32_t>(va_arg(*Args, size_t));
    case LengthPtrdiff:
        return static_cast<uint32_t>(va_arg(*Args, ptrdiff_t));
    case LengthDefault:
        break;
    }
    return va_arg(*Args, unsigned int);
}

static int64_t FetchSigned(va_list* Args, FormatLength Length) {
    switch (Length) {
    case LengthChar:
        return static_cast<int8_t>(va_arg(*Args, int));
    case LengthShort:
        return static_cast<int16_t>(va_arg(*Args, int));
    case LengthLong:
        return static_cast<int32_t>(va_arg(*Args, long));
    case LengthLongLong:
        return va_arg(*Args, long long);
    case LengthSize:
        return static_cast<int32_t>(va_arg(*Args, size_t));
    case LengthPtrdiff:
        return static_cast<int32_t>(va_arg(*Args, ptrdiff_t));
    case LengthDefault:
        break;
    }
    return va_arg(*Args, int);
}

/* 64-bit octal with its prefix, or 20 decimal digits with 6 separators, fit easily. */
enum { ScratchSize = 32 };

/* Writes the digits of Value right-aligned into Scratch and returns where they start, for the general
 * conversion and for the plain "%u" and "%X" of the system's own formats alike. A zero value has no
 * digits. Decimal digits come from division by 10, in 32 bits whenever the value allows. */
static inline char* ConvertDigits(char* End, uint64_t Value, char Conversion, bool Group) {
    char* P = End;
    if (Conversion == 'o') {
        for (; Value != 0; Value >>= 3)
            *--P = static_cast<char>('0' + (Value & 7));
    } else if (Conversion == 'x' || Conversion == 'X' || Conversion == 'p') {
        const char* HexDigits = Conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        for (; Value != 0; Value >>= 4)
            *--P = HexDigits[Value & 15];
    } else {
        int InGroup = 0;
        while (Value > UINT32_MAX) {
            if (Group && InGroup++ == 3) {
                *--P = ',';
                InGroup = 1;
            }
            *--P = static_cast<char>('0' + Value % 10);
            Value /= 10;
        }
        for (uint32_t Small = static_cast<uint32_t>(Value); Small != 0; Small /= 10) {
            if (Group && InGroup++ == 3) {
                *--P = ',';
                InGroup = 1;
            }
            *--P = static_cast<char>('0' + Small % 10);
        }
    }
    return P;
}

/* "d", "i", "u", "o", "x", "X" and "p": prefix, zeros to the precision, digits, fill to the width. */
static void FormatInteger(OutputSink* Sink, const ConversionSpec* Spec, uint64_t Magnitude, bool Negative) {
    char Conversion = Spec->Conversion;
    uint32_t Flags = Spec->Flags;
    bool Signed = Conversion == 'd' || Conversion == 'i';

    char Prefix[2];
    int32_t PrefixLength = 0;
    if (Signed) {
        if (Negative)
            Prefix[PrefixLength++] = '-';
        else if (Flags & FlagPlus)
            Prefix[PrefixLength++] = '+';
        else if (Flags & FlagSpace)
            Prefix[PrefixLength++] = ' ';
    } else if (Flags & FlagAlternate) {
        if (Conversion == 'x' || Conversion == 'X') {
            Prefix[PrefixLength++] = '0';
            Prefix[PrefixLength++] = Conversion;
        } else if (Conversion == 'o') {
            Prefix[PrefixLength++] = '0';
        } else if (Conversion == 'p') {
            Prefix[PrefixLength++] = '#';
        }
    }

    int32_t Precision = 1;
    if (Conversion == 'p') {
        Precision = 8;
    } else if (Spec->HasPrecision) {
        Precision = Spec->Precision;
        Flags &= ~static_cast<uint32_t>(FlagZero);
    }

    bool Group = (Flags & FlagGroup) && Conversion != 'o' && Conversion != 'x' && Conversion != 'X' &&
                 Conversion != 'p';
    char Scratch[ScratchSize];
    char* End = Scratch + ScratchSize;
    char* Digits = ConvertDigits(End, Magnitude, Conversion, Group);
    int32_t DigitCount = static_cast<int32_t>(End - Digits);

    int32_t Zeros = Precision > DigitCount ? Precision - DigitCount : 0;
    /* 64-bit so that a precision near INT32_MAX cannot overflow the sum. */
    int64_t Fill = static_cast<int64_t>(Spec->Width) - Zeros - DigitCount - PrefixLength;
    int32_t FillCount = Fill > 0 ? static_cast<int32_t>(Fill) : 0;

    if (Flags & FlagLeft) {
        PutChars(Sink, Prefix, PrefixLength);
        PutRepeated(Sink, '0', Zeros);
        PutChars(Sink, Digits, DigitCount);
        PutRepeated(Sink, ' ', FillCount);
    } else if (Flags & FlagZero) {
        PutChars(Sink, Prefix, PrefixLength);
        PutRepeated(Sink, '0', FillCount);
        PutRepeated(Sink, '0', Zeros);
        PutChars(Sink, Digits, DigitCount);
    } else {
        PutRepeated(Sink, ' ', FillCount);
        PutChars(Sink, Prefix, PrefixLength);
        PutRepeated(Sink, '0', Zeros);
        PutChars(Sink, Digits, DigitCount);
    }
}

static void FormatCharacter(OutputSink* Sink, const ConversionSpec* Spec, char Character) {
    int32_t Fill = Spec->Width > 1 ? Spec->Width - 1 : 0;
    if (Spec->Flags & FlagLeft) {
        PutChar(Sink, Character);
        PutRepeated(Sink, ' ', Fill);
    } else {
        PutRepeated(Sink, (Spec->Flags & FlagZero) ? '0' : ' ', Fill);
        PutChar(Sink, Character);
    }
}

/* Length of Text, looking at no more than Limit characters: the text need not be terminated
 * within them. */
static int32_t BoundedLength(const char* Text, int32_t Limit) {
    int32_t Length = 0;
    while (Length < Limit && Text[Length] != '\0')
        Length++;
    return Length;
}

static void FormatString(OutputSink* Sink, const ConversionSpec* Spec, const char* Text) {
    if (Text == nullptr)
        Text = "(null)";
    int32_t Length = BoundedLength(Text, Spec->HasPrecision ? Spec->Precision : INT32_MAX);
    int32_t Fill = Spec->Width > Length ? Spec->Width - Length : 0;
    if (Spec->Flags & FlagLeft) {
        PutChars(Sink, Text, Length);
        PutRepeated(Sink, ' ', Fill);
    } else {
        PutRepeated(Sink, ' ', Fill);
        PutChars(Sink, Text, Length);
    }
}

/* "n": the count of this moment, at the width of the pointed-to integer. */
static void StoreCount(va_list* Args, FormatLength Length, int32_t Count) {
    switch (Length) {
    case LengthChar:
        *va_arg(*Args, signed char*) = static_cast<signed char>(Count);
        break;
    case LengthShort:
        *va_arg(*Args, short*) = static_cast<short>(Count);
        break;
    case LengthLong:
        *va_arg(*Args, long*) = Count;
        break;
    case LengthLongLong:
        *va_arg(*Args, long long*) = Count;
        break;
    case LengthSize:
        *va_arg(*Args, size_t*) = static_cast<size_t>(Count);
        break;
    case LengthPtrdiff:
        *va_arg(*Args, ptrdiff_t*) = Count;
        break;
    case LengthDefault:
        *va_arg(*Args, int*) = Count;
        break;
    }
}

static void Convert(OutputSink* Sink, const ConversionSpec* Spec, va_list* Args) {
    switch (Spec->Conversion) {
    case '%':
        PutChar(Sink, '%');
        break;
    case 'c':
        FormatCharacter(Sink, Spec, static_cast<char>(va_arg(*Args, int)));
        break;
    case 's':
        FormatString(Sink, Spec, va_arg(*Args, const char*));
        break;
    case 'd':
    case 'i': {
        int64_t Value = FetchSigned(Args, Spec->Length);
        /* Negated in unsigned arithmetic so that INT64_MIN has a magnitude too. */
        uint64_t Magnitude = Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
        FormatInteger(Sink, Spec, Magnitude, Value < 0);
        break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        FormatInteger(Sink, Spec, FetchUnsigned(Args, Spec->Length), false);
        break;
    case 'p': {
        /* Target pointers are 32 bits; a wider host pointer prints its low half. */
        uint32_t Address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*Args, void*)));
        FormatInteger(Sink, Spec, Address, false);
        break;
    }
    case 'n':
        StoreCount(Args, Spec->Length, Sink->Count);
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        FormatFloat(Sink, Spec, va_arg(*Args, double));
        break;
    default:
        break; /* not supported ("a" and "A" included): nothing written, nothing taken */
    }
}

/* The conversions of the system's own formats, written without flags, width, precision or length:
 * the same output as the general path, without parsing a directive. */
static bool PutPlainConversion(OutputSink* Sink, char Conversion, va_list* Args) {
    switch (Conversion) {
    case 'u':
    case 'X': {
        char Scratch[ScratchSize];
        char* End = Scratch + ScratchSize;
        char* P = ConvertDigits(End, va_arg(*Args, unsigned int), Conversion, false);
        /* Without a precision, zero prints one digit. */
        if (P == End)
            *--P = '0';
        PutChars(Sink, P, static_cast<int32_t>(End - P));
        return true;
    }
    case 's': {
        const char* Text = va_arg(*Args, const char*);
        if (Text == nullptr)
            Text = "(null)";
        PutChars(Sink, Text, BoundedLength(Text, INT32_MAX));
        return true;
    }
    default:
        return false;
    }
}

/* The format loop over an argument list that the caller owns. */
static int32_t FormatRun(OutputSink* Sink, const char* Format, va_list* Args) {
    Sink->Count = 0;
    int32_t Result;
    for (;;) {
        const char* Run = Format;
        while (*Format != '\0' && *Format != '%')
            Format++;
        PutChars(Sink, Run, static_cast<int32_t>(Format - Run));
        if (*Format == '\0') {
            Result = Sink->Count;
            break;
        }
        Format++;
        if (PutPlainConversion(Sink, *Format, Args)) {
            Format++;
            continue;
        }
        ConversionSpec Spec;
        if (!ParseSpec(&Format, Args, &Spec)) {
            Result = -1;
            break;
        }
        Convert(Sink, &Spec, Args);
    }
    if (Sink->Buffer != nullptr && Sink->Count < Sink->Capacity)
        Sink->Buffer[Sink->Count] = '\0';
    return Result;
}

int32_t FormatCore(OutputSink* Sink, const char* Format, va_list Args) {
    va_list Ap;
    va_copy(Ap, Args);
    int32_t Result = FormatRun(Sink, Format, &Ap);
    va_end(Ap);
    return Result;
}

/* The same as building the sink and calling FormatCore, without copying the argument list. */
char* FormatText(char* Buffer, int Capacity, const char* Format, ...) {
    OutputSink Sink = {0, Capacity, Buffer};
    va_list Args;
    va_start(Args, Format);
    FormatRun(&Sink, Format, &Args);
    va_end(Args);
    return Buffer;
}
