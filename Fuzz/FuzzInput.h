// A fuzzer's input read from the front, field by field: bytes, and little-endian 16- and 32-bit
// numbers, the first byte the lowest. Past the end every byte reads as 0, so that every input,
// however short, decodes; the seed corpora are written in this encoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct FuzzInput {
    const uint8_t* Data;
    size_t Size;

    uint32_t Byte() {
        if (Size == 0)
            return 0;
        --Size;
        return *Data++;
    }
    // Each half read in its own statement: the order of the reads is the encoding's.
    uint32_t Short() {
        const uint32_t Low = Byte();
        return Low | Byte() << 8;
    }
    uint32_t Word() {
        const uint32_t Low = Short();
        return Low | Short() << 16;
    }
};

} // namespace fuzz
