// The stack scan: how much of a task's stack was never used, and whether the task overflowed it.
#pragma once

#include "InsightInput.h"

#include <cstdint>
#include <optional>
#include <string>

namespace taskview {

// The kernel fills a new task's stack with this byte.
constexpr uint8_t StackFillByte = 0xA5;
// Bytes read per request while scanning a stack.
constexpr uint32_t StackScanBlock = 256;
// No stack is scanned further than this: a corrupt stack start or end cannot make the scan long.
constexpr uint32_t MaxStackScanBytes = 64 * 1024;

struct StackUse {
    bool Readable = false;    // the stack's start could be read
    uint32_t UnusedBytes = 0; // bytes from the start that still hold the fill (the high-water mark)
    bool AtLeast = false;     // the scan ended at its bound, or at a failed read, still in the fill
    std::optional<uint32_t> SizeBytes;
    bool Overflow = false;
    std::string OverflowReason;
};

// The never-used part of a task's stack, scanned upward from its start in blocks, and whether the
// task overflowed it: a saved stack pointer outside the stack, or no fill byte left at its start.
StackUse ScanStack(const ReadMemoryFn& Read, const TaskFacts& Task);

} // namespace taskview
