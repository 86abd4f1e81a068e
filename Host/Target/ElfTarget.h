// A stopped target taken from a program's ELF file and raw memory dumps: the post-mortem case.
//
// Symbols, types and code locations come from the DWARF debug information (Host/Dwarf.h), the
// way a debugger learns them; memory comes from dump files placed at given addresses.
#pragma once

#include "Host/Target/TargetModel.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace refhost {

// The largest ELF file read: far beyond any firmware's with its debug information.
constexpr uint64_t MaxElfFileBytes = uint64_t(1) << 30;

// One --memory ADDR:FILE argument.
struct MemoryImage {
    uint32_t Addr = 0;
    std::string File;
};

// Parses "ADDR:FILE"; ADDR is hexadecimal with a 0x prefix (or 0) and must fit 32 bits. Digits
// without 0x are refused, with the hexadecimal and decimal readings in the reason.
std::optional<MemoryImage> ParseMemoryImage(const std::string& Text, std::string* Error);

// Reads each image file and adds it as a region. Fails naming the file when it cannot be read, is
// empty, reaches past the 32-bit address space or overlaps another image.
bool AddMemoryImages(TargetModel* Target, const std::vector<MemoryImage>& Images, std::string* Error);

// The core name a debugger passes for a program whose .ARM.attributes section holds these bytes:
// Tag_CPU_name when it names a core ("cortex-m4" gives "Cortex-M4"), else Tag_CPU_arch with
// Tag_CPU_arch_profile (v7-M gives "Cortex-M3", v7E-M "Cortex-M4", v6-M "Cortex-M0", v8-M baseline
// "Cortex-M23", v8-M mainline "Cortex-M33", v8.1-M mainline "Cortex-M55"). Empty when
// the section says nothing usable.
std::string CoreFromArmAttributes(const uint8_t* Bytes, size_t Size);

// Whether the core name contains one of the core texts the plug-in has a saved-context layout for.
bool IsKnownCore(const std::string& Core);

// Variables, functions and types of the program's DWARF, and the core from its ARM attributes
// (empty when they name none). No memory. Fails naming the file when it cannot be opened, is not
// a 32-bit little-endian ELF file or has no DWARF debug information (versions 2 to 5).
//   variables: DW_TAG_variable at file scope with a static address; size of its type (arrays whole)
//   functions: DW_TAG_subprogram with a low_pc, the Thumb bit cleared
//   types: every struct, union and enum tag and every typedef name, typedefs followed to the type
//          they name, with the offset and size of each member (members of unnamed struct or union
//          members appear as members of the enclosing type, as a debugger shows them)
//   source: the functions' code ranges (inlined copies count as the function they are in) and
//           the line tables
//   read-only image: the loadable read-only sections (ReadOnlyImage), for reads no memory answers
std::optional<TargetModel> LoadElfSymbols(const std::string& Path, std::string* Error);

// LoadElfSymbols on the file's bytes: no name, and the reason without a file name.
std::optional<TargetModel> ReadElfSymbols(std::vector<uint8_t> Bytes, std::string* Error);

// LoadElfSymbols plus the memory images. Core: the given one, else the one the ELF names.
std::optional<TargetModel> LoadElfTarget(const std::string& Path, const std::vector<MemoryImage>& Images,
                                         const std::string& Core, std::string* Error);

// A target saved without its program's symbols gets them from the program's ELF file: its
// read-only image, and the variables (with what their types come to) and functions the target
// does not list. What the target lists stays as it is. Fails as LoadElfSymbols does.
bool AddProgram(TargetModel* Target, const std::string& Path, std::string* Error);

} // namespace refhost
