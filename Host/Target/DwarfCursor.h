// A bounded little-endian reader over one section's bytes (a read past the end yields 0 and
// leaves the cursor failed, so that callers check once after a run of reads), and the form codes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace refhost::dwarf {

// The attribute form codes of DWARF 2 to 5 and the GNU extensions, for .debug_info and the
// entry formats of version 5 line table headers.
enum Form : uint16_t {
    FormAddr = 0x01,
    FormBlock2 = 0x03,
    FormBlock4 = 0x04,
    FormData2 = 0x05,
    FormData4 = 0x06,
    FormData8 = 0x07,
    FormString = 0x08,
    FormBlock = 0x09,
    FormBlock1 = 0x0A,
    FormData1 = 0x0B,
    FormFlag = 0x0C,
    FormSdata = 0x0D,
    FormStrp = 0x0E,
    FormUdata = 0x0F,
    FormRefAddr = 0x10,
    FormRef1 = 0x11,
    FormRef2 = 0x12,
    FormRef4 = 0x13,
    FormRef8 = 0x14,
    FormRefUdata = 0x15,
    FormIndirect = 0x16,
    FormSecOffset = 0x17,
    FormExprloc = 0x18,
    FormFlagPresent = 0x19,
    FormStrx = 0x1A,
    FormAddrx = 0x1B,
    FormRefSup4 = 0x1C,
    FormStrpSup = 0x1D,
    FormData16 = 0x1E,
    FormLineStrp = 0x1F,
    FormRefSig8 = 0x20,
    FormImplicitConst = 0x21,
    FormLoclistx = 0x22,
    FormRnglistx = 0x23,
    FormRefSup8 = 0x24,
    FormStrx1 = 0x25,
    FormStrx2 = 0x26,
    FormStrx3 = 0x27,
    FormStrx4 = 0x28,
    FormAddrx1 = 0x29,
    FormAddrx2 = 0x2A,
    FormAddrx3 = 0x2B,
    FormAddrx4 = 0x2C,
    FormGnuAddrIndex = 0x1F01,
    FormGnuStrIndex = 0x1F02,
    FormGnuRefAlt = 0x1F20,
    FormGnuStrpAlt = 0x1F21,
};

class Cursor {
  public:
    Cursor(std::span<const uint8_t> Bytes, uint64_t Offset)
        : Begin(Bytes.data()), Size(Bytes.size()), At(Offset), Good(Offset <= Bytes.size()) {}

    bool Ok() const { return Good; }
    uint64_t Position() const { return At; }
    uint64_t Left() const { return Good ? Size - At : 0; }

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

} // namespace refhost::dwarf
