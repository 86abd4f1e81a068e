// ELF core files: what the writer writes reads back, and a core cut short or made hostile is
// refused with its reason, never read past its bytes.
#include "Host/Core/Core.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace refhost;

uint32_t Word(const std::vector<uint8_t>& B, size_t At) {
    return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}

void Put(std::vector<uint8_t>* B, size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I)
        (*B)[At + size_t(I)] = uint8_t(V >> (8 * I));
}

std::map<std::string, uint32_t> General(uint32_t Base) {
    std::map<std::string, uint32_t> R;
    const char* Names[] = {"R0", "R1",  "R2",  "R3",  "R4", "R5", "R6", "R7",  "R8",
                           "R9", "R10", "R11", "R12", "SP", "LR", "PC", "XPSR"};
    for (uint32_t I = 0; I < 17; ++I)
        R[Names[I]] = Base + I;
    return R;
}

std::vector<Region> TwoRegions() {
    std::vector<Region> M;
    M.push_back({0x20000000, std::vector<uint8_t>(64, 0x11)});
    M.push_back({0x20000040, std::vector<uint8_t>(32, 0x22)}); // touches the first: one segment
    M.push_back({0x30000000, std::vector<uint8_t>(16, 0x33)});
    return M;
}

std::vector<uint8_t> SampleCore(const std::string& Core = "Cortex-M4F") {
    std::map<std::string, uint32_t> Fpu = General(0x100);
    for (int S = 0; S < 32; ++S)
        Fpu["S" + std::to_string(S)] = 0x40000000u + uint32_t(S);
    Fpu["FPSCR"] = 0x03000000;
    std::vector<CoreThreadImage> Threads = {
        {7, Fpu, true}, {3, General(0x200), false}, {9, {{"SP", 0x2000}}, false}};
    const CoreFamily Family = *FamilyOfCore(Core);
    std::string Error;
    return *BuildCore(TwoRegions(), Threads, BuiltinDescription(Family), BuiltinDescriptionXml(Family),
                      &Error);
}

TEST(CoreFile, WhatIsWrittenReadsBack) {
    std::string Error;
    std::optional<CoreFile> Core = ParseCore(SampleCore(), &Error);
    ASSERT_TRUE(Core) << Error;
    ASSERT_EQ(Core->Threads.size(), 3u);
    EXPECT_EQ(Core->Threads[0].Pid, 7u);
    EXPECT_EQ(Core->Threads[1].Pid, 3u);
    EXPECT_EQ(Core->Description, BuiltinDescriptionXml(CoreFamily::MProfileFpu));
    std::optional<TargetDescription> Description = ParseTargetDescription(Core->Description, nullptr, &Error);
    ASSERT_TRUE(Description) << Error;

    std::map<std::string, uint32_t> First =
        CoreThreadRegisters(Core->Threads[0], &*Description, "Cortex-M4F");
    std::map<std::string, uint32_t> Expected = General(0x100);
    for (int S = 0; S < 32; ++S)
        Expected["S" + std::to_string(S)] = 0x40000000u + uint32_t(S);
    Expected["FPSCR"] = 0x03000000;
    EXPECT_EQ(First, Expected);
    // Without a floating-point context no VFP note: the general registers alone.
    EXPECT_EQ(CoreThreadRegisters(Core->Threads[1], &*Description, "Cortex-M4F"), General(0x200));
    // Only SP known: the rest written as 0, read back as such.
    EXPECT_EQ(CoreThreadRegisters(Core->Threads[2], nullptr, "Cortex-M4F").at("SP"), 0x2000u);
    EXPECT_EQ(CoreThreadRegisters(Core->Threads[2], nullptr, "Cortex-M4F").at("PC"), 0u);

    TargetModel Target;
    ASSERT_TRUE(AddCoreMemory(&Target, *Core, &Error)) << Error;
    ASSERT_EQ(Target.Regions.size(), 2u);
    EXPECT_EQ(Target.Regions[0].Addr, 0x20000000u);
    EXPECT_EQ(Target.Regions[0].Bytes.size(), 96u);
    EXPECT_EQ(Target.Read32(0x2000003E), 0x22221111u); // across the two regions written as one
    EXPECT_EQ(Target.Read32(0x30000000), 0x33333333u);
}

// The status word is XPSR on every core but ARM7 to ARM10, whose CPSR it is; a thread whose
// registers are all 0 was written by a writer that did not know them.
TEST(CoreFile, RegisterNamesFollowTheCore) {
    CoreThread Thread;
    for (size_t I = 0; I < CoreGeneralWords; ++I)
        Thread.General[I] = uint32_t(0x10 + I);
    EXPECT_EQ(CoreThreadRegisters(Thread, nullptr, "ARM926EJ-S").at("CPSR"), 0x20u);
    EXPECT_EQ(CoreThreadRegisters(Thread, nullptr, "ARM926EJ-S").count("XPSR"), 0u);
    EXPECT_EQ(CoreThreadRegisters(Thread, nullptr, "Cortex-A9").at("XPSR"), 0x20u);
    EXPECT_EQ(CoreThreadRegisters(Thread, nullptr, "Cortex-M3").at("PC"), 0x1Fu);
    EXPECT_EQ(CoreThreadRegisters(Thread, nullptr, "Cortex-M3").size(), 17u);
    EXPECT_TRUE(CoreThreadRegisters(CoreThread{}, nullptr, "Cortex-M3").empty());

    // A description without floating-point registers leaves a VFP note's values out.
    Thread.Vfp.emplace();
    Thread.Vfp->fill(0);
    std::string Error;
    const TargetDescription& NoFpu = BuiltinDescription(CoreFamily::MProfile);
    EXPECT_EQ(CoreThreadRegisters(Thread, &NoFpu, "Cortex-M3").size(), 17u);
    EXPECT_EQ(CoreThreadRegisters(Thread, nullptr, "Cortex-M3").size(), 17u + 33u);
}

// Segments that overlap with the same bytes (gcore writes the stack again) make one region;
// different bytes, or memory the target already has, are refused.
TEST(CoreFile, OverlappingSegments) {
    std::vector<uint8_t> Bytes = SampleCore();
    std::string Error;
    std::optional<CoreFile> Core = ParseCore(Bytes, &Error);
    ASSERT_TRUE(Core) << Error;
    CoreFile Again = *Core;
    const CoreSegment First = Again.Segments[0];
    Again.Segments.push_back({First.Addr + 8, First.Offset + 8, 16});
    TargetModel Target;
    ASSERT_TRUE(AddCoreMemory(&Target, Again, &Error)) << Error;
    EXPECT_EQ(Target.Regions.size(), 2u);

    CoreFile Clash = *Core;
    Clash.Segments.push_back({First.Addr + 8, Clash.Segments[1].Offset, 16}); // 0x33 over 0x11
    TargetModel Other;
    EXPECT_FALSE(AddCoreMemory(&Other, Clash, &Error));
    EXPECT_EQ(Error, "its memory segments at 0x20000008..0x20000017 and below overlap with different bytes");

    TargetModel Given;
    Given.AddRegion(0x30000008, std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(AddCoreMemory(&Given, *Core, &Error));
    EXPECT_EQ(Error, "its memory at 0x30000000..0x3000000F overlaps the memory at 0x30000008..0x3000000B");
}

// Every damage a core from the field may have, and the reason it is refused with.
TEST(CoreFile, DamagedCoresAreRefused) {
    const std::vector<uint8_t> Good = SampleCore();
    const uint32_t PhOff = Word(Good, 28);
    const size_t Note = PhOff, Load = PhOff + 32; // the note segment's header, the first memory one
    const uint32_t NotesAt = Word(Good, Note + 4);
    struct Case {
        const char* What;
        std::function<void(std::vector<uint8_t>*)> Damage;
        std::string Reason;
    } Cases[] = {
        {"empty", [](auto* B) { B->clear(); }, "not an ELF file"},
        {"not a core", [](auto* B) { (*B)[16] = 2; }, "not a core file (ELF type 2)"},
        {"64-bit", [](auto* B) { (*B)[4] = 2; }, "not a 32-bit little-endian ELF file"},
        {"not ARM", [](auto* B) { (*B)[18] = 62; }, "not an ARM core (ELF machine 62)"},
        {"header cut", [](auto* B) { B->resize(40); }, "its ELF header is cut short"},
        {"no program headers", [](auto* B) { (*B)[44] = (*B)[45] = 0; }, "no program headers"},
        {"small entries", [](auto* B) { (*B)[42] = 16; }, "program headers of 16 bytes, not 32"},
        {"headers past the end", [](auto* B) { Put(B, 28, uint32_t(B->size()) - 8); },
         "its program headers reach past the file's end: is it cut short?"},
        {"cut short", [](auto* B) { B->resize(B->size() - 1); },
         "its memory segment at file offset " + std::to_string(Word(Good, PhOff + 32 * 2 + 4)) +
             " (16 bytes) reaches past the file's end (" + std::to_string(Good.size() - 1) +
             " bytes): is it cut short?"},
        {"past 4 GiB", [&](auto* B) { Put(B, Load + 8, 0xFFFFFFF0u); },
         "its memory segment of 96 bytes at 0xFFFFFFF0 reaches past the 32-bit address space"},
        {"aliased segments", [&](auto* B) { Put(B, PhOff + 32 * 2 + 16, 0x7FFFFFF0u); },
         "its memory segment at file offset " + std::to_string(Word(Good, PhOff + 32 * 2 + 4)) +
             " (2147483632 bytes) reaches past the file's end (" + std::to_string(Good.size()) +
             " bytes): is it cut short?"},
        {"note past its segment", [&](auto* B) { Put(B, NotesAt + 4, 0x10000); },
         "a note at segment offset 0 reaches past its segment"},
        {"name past its segment", [&](auto* B) { Put(B, NotesAt, 0xFFFFFFF0u); },
         "a note at segment offset 0 reaches past its segment"},
        {"short prstatus",
         [&](auto* B) {
             Put(B, NotesAt + 4, 100); // and the note segment ends after it
             Put(B, Note + 16, 12 + 8 + 100);
         },
         "a NT_PRSTATUS note of 100 bytes is not ARM's (148)"},
        {"note header cut", [&](auto* B) { Put(B, Note + 16, Word(*B, Note + 16) + 4); },
         "a note header at segment offset " + std::to_string(Word(Good, Note + 16)) + " is cut short"},
        {"no memory", [&](auto* B) { (*B)[44] = 1; }, "it holds no memory (no PT_LOAD segment with bytes)"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        std::vector<uint8_t> Bytes = Good;
        C.Damage(&Bytes);
        std::string Error;
        EXPECT_FALSE(ParseCore(Bytes, &Error));
        EXPECT_EQ(Error, C.Reason);
    }
}

// Segments that share the file's bytes cannot make a small file hold much memory.
TEST(CoreFile, SegmentsThatShareBytesAreRefused) {
    std::vector<uint8_t> Bytes = SampleCore();
    const uint32_t PhOff = Word(Bytes, 28);
    Put(&Bytes, PhOff + 32 * 2 + 4, Word(Bytes, PhOff + 32 + 4)); // the second at the first's bytes
    Put(&Bytes, PhOff + 32 * 2 + 16, 96);
    std::string Error;
    EXPECT_FALSE(ParseCore(Bytes, &Error));
    EXPECT_EQ(Error, "its memory segments at 0x20000000 and 0x30000000 share the file's bytes at offset " +
                         std::to_string(Word(Bytes, PhOff + 32 + 4)));
}

} // namespace
