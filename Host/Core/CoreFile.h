// ELF core files: the reader (every offset, size and count checked against the file, which may
// come from the field cut short or hostile), the register mapping and the writer.
#pragma once

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace refhost {

// pr_reg of an ARM NT_PRSTATUS: r0-r15, the status word (cpsr or xpsr), orig_r0.
constexpr size_t CoreGeneralWords = 18;
// NT_ARM_VFP: d0-d31 (8 bytes each), then fpscr.
constexpr size_t CoreVfpBytes = 32 * 8 + 4;
// What a core may make the reader keep: a hostile file cannot make it allocate without bound.
constexpr size_t MaxCoreSegments = 4096;
constexpr size_t MaxCoreThreads = 4096;
constexpr uint64_t MaxCoreFileBytes = uint64_t(1) << 32; // a 32-bit core's offsets reach no further

struct CoreSegment {
    uint32_t Addr = 0;   // p_vaddr
    uint32_t Offset = 0; // its bytes in the file: [Offset, Offset + Size)
    uint32_t Size = 0;   // p_filesz; memory past it (p_memsz) is not in the core
};

struct CoreThread {
    uint32_t Pid = 0;
    std::array<uint32_t, CoreGeneralWords> General{};
    std::optional<std::array<uint8_t, CoreVfpBytes>> Vfp;
};

struct CoreFile {
    std::vector<uint8_t> Bytes;
    std::vector<CoreSegment> Segments; // in file order, each with bytes in the file
    std::vector<CoreThread> Threads;   // in note order
    std::string Description;           // NT_GDB_TDESC's XML; empty without one
};

// Whether the bytes begin an ELF32 file of type ET_CORE.
bool IsElfCore(const std::vector<uint8_t>& Bytes);
// IsElfCore of the file's first bytes; false when it cannot be read.
bool IsElfCoreFile(const std::string& Path);

// Reads the core's headers and notes. Fails with a one-line reason for a file that is not an
// ELF32 little-endian ARM core, a program header, segment or note that reaches past the file's
// end or past the 32-bit address space, a NT_PRSTATUS or NT_ARM_VFP note shorter than ARM's, or
// more segments or threads than the bounds above.
std::optional<CoreFile> ParseCore(std::vector<uint8_t> Bytes, std::string* Error);
// ParseCore of a file; the reason names it.
std::optional<CoreFile> LoadCore(const std::string& Path, std::string* Error);

// Adds the core's memory to the target as regions. Segments that touch or overlap become one
// region (gcore writes the stack below SP again after the section that holds it); bytes that two
// segments give differently, or memory the target already has, fail with the addresses.
bool AddCoreMemory(TargetModel* Target, const CoreFile& Core, std::string* Error);

// A thread's registers by the names the plug-in uses (R0-R12, SP, LR, PC, the status word as
// XPSR, or CPSR on ARM7 to ARM10 by the core name, S0-S31 from d0-d15, FPSCR). Description, when
// given, names the registers as GDB numbers them (pr_reg slots 0-15 are numbers 0-15, the status
// word number 25; NT_ARM_VFP holds the d registers and fpscr it describes); without one pr_reg is
// taken in ARM's order and the VFP note, where present, as d0-d15 and fpscr. A thread whose pr_reg
// is all zeros has no registers: no CPU stops with SP and PC 0, and writers of a thread whose
// registers they do not know (BuildCore, GDB's gcore through a server that has none) write that.
std::map<std::string, uint32_t>
CoreThreadRegisters(const CoreThread& Thread, const TargetDescription* Description, const std::string& Core);

// One thread of a core to write: its pr_pid and its registers by the plug-in's names.
struct CoreThreadImage {
    uint32_t Pid = 0;
    std::map<std::string, uint32_t> Registers; // missing names are written as 0
    bool Signalled = false;                    // the thread that stopped (SIGTRAP in pr_cursig)
};

// The bytes of a core: a NT_PRSTATUS note per thread in the given order (GDB selects the first),
// after each a NT_ARM_VFP note when Description has d registers and the thread has S registers,
// the NT_GDB_TDESC note with DescriptionXml, and a PT_LOAD segment per run of touching regions.
// Fails when there is no memory to write, or it does not fit a 32-bit core's headers.
std::optional<std::vector<uint8_t>> BuildCore(const std::vector<Region>& Memory,
                                              const std::vector<CoreThreadImage>& Threads,
                                              const TargetDescription& Description,
                                              const std::string& DescriptionXml, std::string* Error);

} // namespace refhost
