// The host's small text helpers, one of each: numbers as people write them, hexadecimal, upper
// case, whole files read with a cap, and a clock for timeouts. Every other room of the host and
// the tools use these; this room uses nothing of theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace refhost {

// Digits alone in Base (10 or 16, either case): no sign, prefix or blank. Null for an empty text,
// any other character, or a value above Max.
std::optional<uint64_t> ParseDigits(std::string_view Digits, int Base, uint64_t Max = UINT32_MAX);

// Whether Text starts with "0x" or "0X".
bool HasHexPrefix(std::string_view Text);

// A number as people write one: decimal digits, or hexadecimal digits after 0x (0X). Null for
// anything else ("0x" alone, a sign, a suffix, blanks) and above Max.
std::optional<uint64_t> ParseNumber(std::string_view Text, uint64_t Max = UINT32_MAX);

enum class HexCase { Upper, Lower };

// "0x" and at least MinDigits hexadecimal digits: Hex(42) is "0x2A", Hex(42, 8) "0x0000002A".
std::string Hex(uint64_t Value, int MinDigits = 1, HexCase Case = HexCase::Upper);

// A 32-bit word as tools show addresses and register values: "0x" and eight upper-case digits.
inline std::string Hex32(uint32_t Value) {
    return Hex(Value, 8);
}

// Text with its ASCII letters in upper case (register names are compared this way).
std::string Upper(std::string_view Text);

// The whole of the file at Path, at most MaxBytes of it; null with a one-line reason naming the
// file otherwise ("PATH: cannot open: No such file or directory", "PATH: larger than 1 GiB").
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& Path, uint64_t MaxBytes,
                                                  std::string* Error);

// The same, as text (a JSON or XML document).
std::optional<std::string> ReadWholeText(const std::string& Path, uint64_t MaxBytes, std::string* Error);

// Milliseconds of a steady clock, for deadlines and timeouts (never the time of day).
int64_t NowMs();

} // namespace refhost
