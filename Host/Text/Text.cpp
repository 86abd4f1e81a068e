/*
 * Converts between numbers and text and reads whole files under a size cap. ParseNumber picks the
 * base from the prefix, ParseDigits builds and bounds the value, and DigitValue judges one
 * character. Both file readers share the ReadInto template and differ only in the container it
 * fills. Failure is an empty optional; a failing read also writes through Error, which must then
 * point to a string.
 */
#include "Host/Text/Text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace refhost {

namespace {

int DigitValue(char C, int Base) {
    // A character that is no digit becomes Base itself, so one comparison rejects it along with
    // digits too large: 'A' is 10, good in base 16 but -1 in base 10.
    int Value = C >= '0' && C <= '9'   ? C - '0'
                : C >= 'a' && C <= 'f' ? C - 'a' + 10
                : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                       : Base;
    return Value < Base ? Value : -1;
}

// "1 GiB", "64 MiB", "512 bytes": a cap as a person reads it.
std::string SizeText(uint64_t Bytes) {
    // Only exact multiples take a unit, so nothing is rounded: 1.5 GiB reads "1536 MiB".
    if (Bytes >= (uint64_t(1) << 30) && Bytes % (uint64_t(1) << 30) == 0)
        return std::to_string(Bytes >> 30) + " GiB";
    if (Bytes >= (uint64_t(1) << 20) && Bytes % (uint64_t(1) << 20) == 0)
        return std::to_string(Bytes >> 20) + " MiB";
    return std::to_string(Bytes) + " bytes";
}

template <typename Container>
std::optional<Container> ReadInto(const std::string& Path, uint64_t MaxBytes, std::string* Error) {
    std::FILE* In = std::fopen(Path.c_str(), "rb");
    if (In == nullptr) {
        *Error = Path + ": cannot open: " + std::strerror(errno);
        return std::nullopt;
    }
    Container Bytes;
    char Block[65536];
    size_t Got = 0;
    // One block past the cap tells a file that is larger than it.
    while (Bytes.size() <= MaxBytes && (Got = std::fread(Block, 1, sizeof Block, In)) > 0)
        Bytes.insert(Bytes.end(), Block, Block + Got);
    // A zero from fread means end or error; ferror must tell them apart before fclose ends the
    // stream.
    const bool Failed = std::ferror(In) != 0;
    std::fclose(In);
    if (Failed) {
        *Error = Path + ": cannot read";
        return std::nullopt;
    }
    if (Bytes.size() > MaxBytes) {
        *Error = Path + ": larger than " + SizeText(MaxBytes);
        return std::nullopt;
    }
    return Bytes;
}

} // namespace

std::optional<uint64_t> ParseDigits(std::string_view Digits, int Base, uint64_t Max) {
    if (Digits.empty())
        return std::nullopt;
    uint64_t Value = 0;
    for (char C : Digits) {
        const int Digit = DigitValue(C, Base);
        // Checked before multiplying, so nothing wraps. With Max 255 in base 10, 25 then 5 passes
        // (250 / 10 = 25), but 25 then 6 fails (249 / 10 = 24).
        if (Digit < 0 || uint64_t(Digit) > Max || Value > (Max - uint64_t(Digit)) / uint64_t(Base))
            return std::nullopt;
        Value = Value * uint64_t(Base) + uint64_t(Digit);
    }
    return Value;
}

bool HasHexPrefix(std::string_view Text) {
    return Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
}

std::optional<uint64_t> ParseNumber(std::string_view Text, uint64_t Max) {
    return HasHexPrefix(Text) ? ParseDigits(Text.substr(2), 16, Max) : ParseDigits(Text, 10, Max);
}

std::string Hex(uint64_t Value, int MinDigits, HexCase Case) {
    // Holds "0x", 16 digits and the terminator; snprintf cuts a MinDigits above 29.
    char Text[32];
    std::snprintf(Text, sizeof Text, Case == HexCase::Upper ? "0x%0*llX" : "0x%0*llx", MinDigits,
                  static_cast<unsigned long long>(Value));
    return Text;
}

std::string Upper(std::string_view Text) {
    std::string Out(Text);
    for (char& C : Out)
        if (C >= 'a' && C <= 'z')
            C = char(C - 'a' + 'A');
    return Out;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& Path, uint64_t MaxBytes,
                                                  std::string* Error) {
    return ReadInto<std::vector<uint8_t>>(Path, MaxBytes, Error);
}

std::optional<std::string> ReadWholeText(const std::string& Path, uint64_t MaxBytes, std::string* Error) {
    return ReadInto<std::string>(Path, MaxBytes, Error);
}

int64_t NowMs() {
    using namespace std::chrono;
    // The clock's epoch is arbitrary, so only differences between results mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace refhost
