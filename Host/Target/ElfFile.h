// A 32-bit little-endian ELF file held in memory: its sections and loadable segments.
//
// Every offset and size is checked against the file's bytes when the file is read, so that what
// SectionBytes hands out always lies inside them, whatever the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace refhost {

struct ElfSection {
    std::string Name;
    uint32_t Type = 0, Flags = 0, Addr = 0, Offset = 0, Size = 0;
};

// A PT_LOAD program header.
struct ElfSegment {
    uint32_t Offset = 0, VirtAddr = 0, PhysAddr = 0, FileSize = 0, MemSize = 0, Flags = 0;
};

struct ElfFile {
    std::vector<uint8_t> Bytes; // the whole file
    uint16_t Machine = 0;
    std::vector<ElfSection> Sections;
    std::vector<ElfSegment> Segments;

    // The contents of the first section of that name; empty when there is none or it has no
    // bytes in the file (SHT_NOBITS).
    std::span<const uint8_t> SectionBytes(const std::string& Name) const;
};

// Reads the file's headers. Fails with "not an ELF file", "not a 32-bit ELF file", "not a
// little-endian ELF file" or a reason why its headers cannot be read. Sections or segments that
// reach past the end of the file are kept out.
std::optional<ElfFile> ParseElf(std::vector<uint8_t> Bytes, std::string* Error);

} // namespace refhost
