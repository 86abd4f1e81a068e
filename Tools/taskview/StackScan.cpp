#include "StackScan.h"

#include "Text.h"

#include <algorithm>

namespace taskview {

namespace {

// The largest saved context a port leaves below pxTopOfStack (51 words with a floating-point
// frame) fits in this: without pxEndOfStack the fill cannot reach further than that above the
// saved top.
constexpr uint32_t SavedContextAllowance = 256;

} // namespace

StackUse ScanStack(const ReadMemoryFn& Read, const TaskFacts& Task) {
    StackUse Use;
    const uint64_t Start = Task.StackStart;
    // pxEndOfStack points at the stack's last word.
    std::optional<uint64_t> End;
    if (Task.EndOfStack && *Task.EndOfStack >= Task.StackStart) {
        End = uint64_t(*Task.EndOfStack) + 4;
        Use.SizeBytes = uint32_t(std::min<uint64_t>(*End - Start, 0xFFFFFFFFu));
    }
    uint64_t Span = End ? *End - Start
                        : (Task.TopOfStack >= Task.StackStart ? uint64_t(Task.TopOfStack) - Start : 0) +
                              SavedContextAllowance;
    uint64_t Limit =
        std::min<uint64_t>({Start + std::min<uint64_t>(Span, MaxStackScanBytes), 0x100000000ull});

    uint64_t Pos = Start;
    bool FoundEnd = false, ReadFailed = false;
    while (Pos < Limit && !FoundEnd && !ReadFailed) {
        uint8_t Block[StackScanBlock];
        uint32_t Want = uint32_t(std::min<uint64_t>(StackScanBlock, Limit - Pos));
        uint32_t Got =
            Read(uint32_t(Pos), Want, Block) == Want ? Want : ReadPrefix(Read, uint32_t(Pos), Want, Block);
        ReadFailed = Got < Want;
        uint32_t I = 0;
        while (I < Got && Block[I] == StackFillByte)
            ++I;
        FoundEnd = I < Got;
        Pos += I;
    }
    Use.Readable = Pos > Start || FoundEnd;
    Use.UnusedBytes = uint32_t(Pos - Start);
    // Without a recorded end, the bound is a guess: reaching it leaves the figure a lower bound.
    Use.AtLeast = !FoundEnd && (ReadFailed || !End || Pos < *End);

    if (Task.TopOfStack < Task.StackStart) {
        Use.Overflow = true;
        Use.OverflowReason = "saved stack pointer " + Hex32(Task.TopOfStack) + " below the stack's start " +
                             Hex32(Task.StackStart);
    } else if (Task.EndOfStack && Task.TopOfStack > *Task.EndOfStack) {
        Use.Overflow = true;
        Use.OverflowReason = "saved stack pointer " + Hex32(Task.TopOfStack) + " above the stack's end " +
                             Hex32(*Task.EndOfStack);
    } else if (Use.Readable && Use.UnusedBytes == 0) {
        Use.Overflow = true;
        Use.OverflowReason = "no fill byte left at the stack's start " + Hex32(Task.StackStart);
    }
    return Use;
}

} // namespace taskview
