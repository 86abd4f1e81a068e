#pragma once
// ELF core files of a stopped target: reading one as a target's memory and CPU registers, and
// writing one with a thread per task that stock GDB loads beside the program's ELF file.
//
// A core is an ET_CORE ELF32 ARM file: PT_LOAD segments hold memory, the PT_NOTE segment holds a
// NT_PRSTATUS note per thread (its pr_pid and pr_reg: r0-r15, the status word, orig_r0), after
// each an optional NT_ARM_VFP note (d0-d31, fpscr), and a NT_GDB_TDESC note with the target
// description GDB had. That is what GDB's gcore writes for a bare-metal ARM target.
#include "Host/Core/CoreFile.h"
