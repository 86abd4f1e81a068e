// How the program's PendSV handler saves a task's context: the old ARM_CM3 ports (V4.0.1 to
// V5.0.0) keep the critical nesting count below R4, and only their code tells them apart.
#include "Registers/Registers.h"

#include "HostLink/HostLink.h"
#include "Kernel/Kernel.h"

#include <atomic>

namespace {

// What an instruction means to the decoder.
enum CodeKind : uint8_t {
    KindEnd,          // a call, return or branch: the straight code that saves the context is over
    KindStoreR4ToR11, // stm r0, {r4-r11} or stmdb r0!, {r4-r11}
    KindStoreNesting, // stmdb r0!, {r1, r4-r11}: the count in r1 stored below R4
    KindSubR0By4,     // sub r0, r0, #4, in any of its encodings: room for the count below R4
};

// One instruction pattern: a 16-bit one matches First alone, a 32-bit one both halfwords.
struct CodePattern {
    bool Wide;
    uint16_t FirstMask, First;
    uint16_t SecondMask, Second;
    CodeKind Kind;
};

// The first pattern that matches decides; an instruction that matches none is passed over.
constexpr CodePattern CodePatterns[] = {
    {false, 0xFFFF, 0x1F00, 0, 0, KindSubR0By4},              // subs r0, r0, #4
    {false, 0xFFFF, 0x3804, 0, 0, KindSubR0By4},              // subs r0, #4
    {false, 0xFF00, 0xBD00, 0, 0, KindEnd},                   // pop {..., pc}
    {false, 0xFF07, 0x4700, 0, 0, KindEnd},                   // bx rm, blx rm
    {false, 0xFF87, 0x4687, 0, 0, KindEnd},                   // mov pc, rm
    {false, 0xFF87, 0x4487, 0, 0, KindEnd},                   // add pc, rm
    {false, 0xF800, 0xE000, 0, 0, KindEnd},                   // b
    {true, 0xFFFF, 0xE880, 0xFFFF, 0x0FF0, KindStoreR4ToR11}, // stm r0, {r4-r11}
    {true, 0xFFFF, 0xE920, 0xFFFF, 0x0FF0, KindStoreR4ToR11}, // stmdb r0!, {r4-r11}
    {true, 0xFFFF, 0xE920, 0xFFFF, 0x0FF2, KindStoreNesting}, // stmdb r0!, {r1, r4-r11}
    {true, 0xFFEF, 0xF1A0, 0xFFFF, 0x0004, KindSubR0By4},     // sub.w / subs.w r0, r0, #4
    {true, 0xFFFF, 0xF2A0, 0xFFFF, 0x0004, KindSubR0By4},     // subw r0, r0, #4
    {true, 0xF800, 0xF000, 0xD000, 0xD000, KindEnd},          // bl
    {true, 0xF800, 0xF000, 0xD001, 0xC000, KindEnd},          // blx (immediate)
    {true, 0xF800, 0xF000, 0xD000, 0x9000, KindEnd},          // b.w
    {true, 0xFFD0, 0xE890, 0x8000, 0x8000, KindEnd},          // ldm.w / pop.w {..., pc}
    {true, 0xFFD0, 0xE910, 0x8000, 0x8000, KindEnd},          // ldmdb {..., pc}
    {true, 0xFF70, 0xF850, 0xF000, 0xF000, KindEnd},          // ldr.w pc, ...
    {true, 0xFFF0, 0xE8D0, 0xFFE0, 0xF000, KindEnd},          // tbb, tbh
};

uint16_t LoadHalfword(const uint8_t* Bytes) {
    return (uint16_t)(Bytes[0] | Bytes[1] << 8);
}

// A first halfword of 0b11101, 0b11110 or 0b11111 in its top five bits starts a 32-bit
// instruction.
bool StartsWideInstruction(uint16_t First) {
    return (First >> 11) >= 0x1D;
}

// The kind of an instruction that matches a pattern, or -1.
int KindOf(uint16_t First, uint16_t Second, bool Wide) {
    for (const CodePattern& Pattern : CodePatterns)
        if (Pattern.Wide == Wide && (First & Pattern.FirstMask) == Pattern.First &&
            (Second & Pattern.SecondMask) == Pattern.Second)
            return Pattern.Kind;
    return -1;
}

// The handler's code as far as the first read delivers it; the longer read covers the save and
// the call that follows it in every port, the shorter one a handler that ends early in memory.
constexpr uint32_t HandlerReadBytes = 64;
constexpr uint32_t HandlerShortReadBytes = 32;
const char* const HandlerNames[] = {"xPortPendSVHandler", "PendSV_Handler"};

// The save decided in one symbol generation: the generation in the high word, KnownBit and the
// ContextSave in the low one. Zero: nothing decided yet. One word, so that host threads asking at
// once see a whole answer; two that decide together decide the same.
std::atomic<uint64_t> DecidedSave{0};
constexpr uint64_t KnownBit = 1u << 8;

// The handler's address with the Thumb bit cleared, or 0 when the program has neither name.
uint32_t FindHandler() {
    for (const char* Name : HandlerNames) {
        uint32_t Addr = 0;
        if (HostGetSymbolInfo(Name, nullptr, &Addr, nullptr) == 0 && (Addr & ~1u) != 0)
            return Addr & ~1u;
    }
    return 0;
}

ContextSave ReadContextSave() {
    uint32_t Handler = FindHandler();
    if (Handler == 0)
        return SaveR4ToR11;
    uint8_t Code[HandlerReadBytes] = {};
    uint32_t Length = HandlerReadBytes;
    if (HostReadMemory(Handler, Length, Code) != (int32_t)Length) {
        Length = HandlerShortReadBytes;
        if (HostReadMemory(Handler, Length, Code) != (int32_t)Length)
            return SaveR4ToR11;
    }
    return DecodeContextSave(Code, (int)Length);
}

} // namespace

ContextSave DecodeContextSave(const uint8_t* Code, int Length) {
    if (Code == nullptr)
        return SaveR4ToR11;
    bool SavedR4ToR11 = false;
    for (int Pos = 0; Pos + 2 <= Length;) {
        uint16_t First = LoadHalfword(Code + Pos);
        bool Wide = StartsWideInstruction(First);
        if (Wide && Pos + 4 > Length)
            break;
        uint16_t Second = Wide ? LoadHalfword(Code + Pos + 2) : 0;
        Pos += Wide ? 4 : 2;
        switch (KindOf(First, Second, Wide)) {
        case KindEnd:
            return SaveR4ToR11;
        case KindStoreNesting:
            return SaveNestingBelowR4;
        case KindStoreR4ToR11:
            SavedR4ToR11 = true;
            break;
        case KindSubR0By4:
            // Below the registers already stored: the room for the count. Before them it is part
            // of making room for R4-R11.
            if (SavedR4ToR11)
                return SaveNestingBelowR4;
            break;
        default:
            break;
        }
    }
    return SaveR4ToR11;
}

ContextSave ProgramContextSave() {
    uint32_t Generation = SymbolGeneration.load();
    uint64_t Decided = DecidedSave.load();
    if ((uint32_t)(Decided >> 32) == Generation && (Decided & KnownBit) != 0)
        return (ContextSave)(Decided & 0xFF);
    ContextSave Save = ReadContextSave();
    // A LoadSymbols meanwhile has begun a newer generation: this answer then counts for none.
    DecidedSave.store((uint64_t)Generation << 32 | KnownBit | Save);
    return Save;
}
