// A bounded little-endian reader over bytes of a file: ELF headers, DWARF sections, ARM build
// attributes. A read past the end yields 0 (or nothing) and leaves the cursor failed, so that
// callers check once after a run of reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace refhost {

class Cursor {
  public:
    Cursor(std::span<const uint8_t> Bytes, uint64_t Offset)
        : Begin(Bytes.data()), Size(Bytes.size()), At(Offset), Good(Offset <= Bytes.size()) {}

    bool Ok() const { return Good; }
    uint64_t Position() const { return At; }
    uint64_t Left() const { return Good ? Size - At : 0; }
    // The bytes from the cursor on (none when failed).
    std::span<const uint8_t> Rest() const {
        return Good ? std::span<const uint8_t>(Begin + At, Size - At) : std::span<const uint8_t>();
    }

    // An unsigned value of 1 to 8 bytes.
    uint64_t Fixed(unsigned Bytes) {
        if (!Good || Bytes > 8 || Bytes > Size - At)
            return Fail();
        uint64_t V = 0;
        for (unsigned I = 0; I < Bytes; ++I)
            V |= uint64_t(Begin[At + I]) << (8 * I);
        At += Bytes;
        return V;
    }
    uint8_t U8() { return uint8_t(Fixed(1)); }
    uint16_t U16() { return uint16_t(Fixed(2)); }
    uint32_t U32() { return uint32_t(Fixed(4)); }

    // LEB128; bits beyond 64 are dropped.
    uint64_t Uleb() {
        uint64_t V = 0;
        for (unsigned Shift = 0; Good && At < Size; Shift += 7) {
            uint8_t B = Begin[At++];
            if (Shift < 64)
                V |= uint64_t(B & 0x7F) << Shift;
            if ((B & 0x80) == 0)
                return V;
        }
        return Fail();
    }
    int64_t Sleb() {
        uint64_t V = 0;
        for (unsigned Shift = 0; Good && At < Size; Shift += 7) {
            uint8_t B = Begin[At++];
            if (Shift < 64)
                V |= uint64_t(B & 0x7F) << Shift;
            if ((B & 0x80) == 0) {
                if ((B & 0x40) != 0 && Shift + 7 < 64)
                    V |= ~uint64_t(0) << (Shift + 7);
                return int64_t(V);
            }
        }
        return int64_t(Fail());
    }

    // A NUL-terminated string, without its NUL.
    std::string_view Cstr() {
        if (!Good || At >= Size)
            return Fail(), std::string_view();
        const void* Zero = std::memchr(Begin + At, 0, Size - At);
        if (Zero == nullptr)
            return Fail(), std::string_view();
        std::string_view Text(reinterpret_cast<const char*>(Begin + At),
                              size_t(static_cast<const uint8_t*>(Zero) - (Begin + At)));
        At += Text.size() + 1;
        return Text;
    }

    // Passes over Count bytes; returns where they start, or null when they are not all there.
    const uint8_t* Skip(uint64_t Count) {
        if (!Good || Count > Size - At)
            return Fail(), nullptr;
        const uint8_t* Start = Begin + At;
        At += Count;
        return Start;
    }

  private:
    uint64_t Fail() {
        Good = false;
        return 0;
    }

    const uint8_t* Begin;
    uint64_t Size, At;
    bool Good;
};

} // namespace refhost
