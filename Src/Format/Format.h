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

/* The destination of one formatting run (Format/FormatSink.h). */
struct OutputSink;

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

#endif
