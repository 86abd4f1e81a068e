/*
 * The floating-point conversions of the formatter. Private to the formatter.
 */
#ifndef FR_FORMAT_FORMATFLOAT_H
#define FR_FORMAT_FORMATFLOAT_H

#include "Format/FormatSink.h"

#include <stdint.h>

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
