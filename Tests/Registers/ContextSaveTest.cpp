// The PendSV handler's code tells the old ARM_CM3 ports (V4.0.1 to V5.0.0), which save the
// critical nesting count below R4: the decoder over handler code, every register of built kernels
// with each handler, when the code is read, and the real fixtures' handlers.
#include "PendSvHandlers.h"
#include "RegisterTestSupport.h"
#include "Tests/Prerequisite.h"

#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace regtest;
using refhost::SlotReadMemory;

namespace {

using namespace pendsv;

ContextSave Decode(const Code& Bytes) {
    // Exactly as long as the code, so that AddressSanitizer sees a read past its end.
    std::vector<uint8_t> Exact(Bytes.begin(), Bytes.end());
    return DecodeContextSave(Exact.empty() ? nullptr : Exact.data(), int(Exact.size()));
}

TEST(ContextSave, HandlerCodeTellsTheSave) {
    struct Case {
        const char* What;
        Code Bytes;
        ContextSave Expected;
    };
    const Case Cases[] = {
        {"V4.0: stm, subs r0, #4", V40, SaveNestingBelowR4},
        {"V4.0 with subs r0, r0, #4", V40Head + SubsR0R0Imm3 + V40Tail, SaveNestingBelowR4},
        {"V4.0 with sub.w", V40Head + SubW + V40Tail, SaveNestingBelowR4},
        {"V4.0 with subs.w", V40Head + SubsW + V40Tail, SaveNestingBelowR4},
        {"V4.0 with subw", V40Head + Subw + V40Tail, SaveNestingBelowR4},
        {"V4.5: stmdb r0!, sub.w", V45, SaveNestingBelowR4},
        {"V4.5 with subs r0, #4", V45Head + SubsR0Imm8 + V45Tail, SaveNestingBelowR4},
        {"V4.5 with subw", V45Head + Subw + V45Tail, SaveNestingBelowR4},
        {"V4.8: stmdb r0!, {r1, r4-r11}", V48, SaveNestingBelowR4},
        {"V5.1.2", V512, SaveR4ToR11},
        {"V5.1.2 at its whole 64 bytes", V512 + Code(30, 0x00), SaveR4ToR11},
        {"stm without the sub (the sub before it makes room)", V40Head + V40Tail, SaveR4ToR11},
        {"sub r0, #8 after the stm", V40Head + Code{0x08, 0x38} + V40Tail, SaveR4ToR11},
        {"sub.w r1, r1, #4 after the stm", V40Head + Code{0xa1, 0xf1, 0x04, 0x01} + V40Tail, SaveR4ToR11},
        {"sub.w r0, r1, #4 after the stm", V40Head + Code{0xa1, 0xf1, 0x04, 0x00} + V40Tail, SaveR4ToR11},
        {"stmdb r1!, {r4-r11} then sub", Code{0x21, 0xe9, 0xf0, 0x0f} + SubsR0Imm8, SaveR4ToR11},
        {"ARM_CM4F: stmdb r0!, {r4-r11, r14}", Code{0x20, 0xe9, 0xf0, 0x4f} + SubsR0Imm8, SaveR4ToR11},
        {"stmdb r0, {r1, r4-r11} without writeback", Code{0x00, 0xe9, 0xf2, 0x0f}, SaveR4ToR11},
        {"the sub after bl", StmdbR4ToR11 + BlSwitch + SubsR0Imm8, SaveR4ToR11},
        {"the sub after bx lr", StmdbR4ToR11 + BxLr + SubsR0Imm8, SaveR4ToR11},
        {"the sub after pop {pc}", StmdbR4ToR11 + PopPc + SubsR0Imm8, SaveR4ToR11},
        {"the sub after pop.w {pc}", StmdbR4ToR11 + PopWPc + SubsR0Imm8, SaveR4ToR11},
        {"the sub after blx r3", StmdbR4ToR11 + BlxR3 + SubsR0Imm8, SaveR4ToR11},
        {"the sub after ldr pc", StmdbR4ToR11 + LdrPc + SubsR0Imm8, SaveR4ToR11},
        {"the sub after mov pc, lr", StmdbR4ToR11 + MovPcLr + SubsR0Imm8, SaveR4ToR11},
        {"the sub after b.w", StmdbR4ToR11 + BranchW + SubsR0Imm8, SaveR4ToR11},
        {"the sub after b", StmdbR4ToR11 + Branch + SubsR0Imm8, SaveR4ToR11},
        {"the old save after bl", BlSwitch + V48, SaveR4ToR11},
        {"the old save after bx lr", BxLr + V40, SaveR4ToR11},
        {"no code", {}, SaveR4ToR11},
        {"one byte", {0x20}, SaveR4ToR11},
        {"stmdb r0!, {r1, r4-r11} cut in half", {0x20, 0xe9, 0xf2}, SaveR4ToR11},
        {"zeros", Code(64, 0x00), SaveR4ToR11},
        {"erased flash", Code(64, 0xff), SaveR4ToR11},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(Decode(C.Bytes), C.Expected) << C.What;
    EXPECT_EQ(DecodeContextSave(nullptr, 64), SaveR4ToR11);
    EXPECT_EQ(DecodeContextSave(V48.data(), -4), SaveR4ToR11);
}

// Every prefix of each handler, decoded from a buffer of its exact length: an old save counts
// once the instruction that tells it is whole, and never before.
TEST(ContextSave, EveryTruncationOfEveryHandler) {
    struct Case {
        const char* What;
        Code Bytes;
        size_t TellsFrom; // the shortest prefix that tells an old save; 0: none does
    };
    const Case Cases[] = {
        {"V4.0", V40, V40Head.size() + SubsR0Imm8.size()},
        {"V4.0 with subw", V40Head + Subw + V40Tail, V40Head.size() + Subw.size()},
        {"V4.5", V45, V45Head.size() + SubW.size()},
        {"V4.8", V48, 16},
        {"V5.1.2", V512, 0},
    };
    for (const Case& C : Cases)
        for (size_t Length = 0; Length <= C.Bytes.size(); ++Length) {
            Code Prefix(C.Bytes.begin(), C.Bytes.begin() + std::ptrdiff_t(Length));
            ContextSave Expected =
                C.TellsFrom != 0 && Length >= C.TellsFrom ? SaveNestingBelowR4 : SaveR4ToR11;
            EXPECT_EQ(Decode(Prefix), Expected) << C.What << ", first " << Length << " bytes";
        }
}

constexpr uint32_t HandlerAddr = 0x00001000;

// The program's handler: its symbol (with the Thumb bit, as ELF symbols of Thumb code have it)
// and Readable bytes of its code in memory, padded to 64.
std::function<void(refhost::TargetModel&)> Handler(const char* Name, const Code& Bytes,
                                                   size_t Readable = 64) {
    return [=](refhost::TargetModel& Model) {
        Model.AddFunction(Name, HandlerAddr | 1);
        Code Padded = Bytes;
        Padded.resize(64, 0x00);
        Padded.resize(Readable);
        if (!Padded.empty()) {
            ASSERT_TRUE(Model.AddRegion(HandlerAddr, Padded));
        }
    };
}

// Built kernels: every register of two tasks (one with the core's alignment word), and the reads
// of the first request (the handler's code, then the context) and of the second (the context).
TEST(ContextSave, BuiltKernelsReadBackEveryRegister) {
    struct Case {
        const char* What;
        const char* Core;
        std::function<void(refhost::TargetModel&)> Program;
        bool Nesting;        // the task's saved context holds the count
        size_t HandlerReads; // on the first request
    };
    const Case Cases[] = {
        {"V4.0", "Cortex-M3", Handler("xPortPendSVHandler", V40), true, 1},
        {"V4.5", "Cortex-M3", Handler("xPortPendSVHandler", V45), true, 1},
        {"V4.8", "Cortex-M3", Handler("xPortPendSVHandler", V48), true, 1},
        {"V4.8 as PendSV_Handler", "ARM Cortex-M3 r2p0", Handler("PendSV_Handler", V48), true, 1},
        {"V4.0, only 32 bytes readable", "Cortex-M3", Handler("xPortPendSVHandler", V40, 32), true, 2},
        {"V5.1.2", "Cortex-M3", Handler("xPortPendSVHandler", V512), false, 1},
        {"no handler symbol", "Cortex-M3", {}, false, 0},
        {"unreadable handler code", "Cortex-M3", Handler("xPortPendSVHandler", V48, 0), false, 2},
        {"handler code of 16 bytes", "Cortex-M3", Handler("xPortPendSVHandler", V48, 16), false, 2},
        {"Cortex-M0 with the V4.0 handler", "Cortex-M0", Handler("xPortPendSVHandler", V40), false, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        PortFrame Plain = C.Nesting ? Cm3NestingFrame(1, 0) : Cm3Frame(1);
        PortFrame Aligned = C.Nesting ? Cm3NestingFrame(2, 3, true) : Cm3Frame(2, true);
        SnapshotTarget Target(C.Core, {{"Plain", Plain.Words}, {"Aligned", Aligned.Words}}, C.Program);
        ExpectEveryRegister(Target, "Plain", C.Core, Plain, 1 + C.HandlerReads);
        ExpectEveryRegister(Target, "Aligned", C.Core, Aligned, 1);
        ExpectEveryRegister(Target, "Plain", C.Core, Plain, 1);
    }
}

// The code is read at the first Cortex-M3 request after LoadSymbols or Reset and kept until the
// next of them; LoadSymbols itself reads nothing, and other cores never read it.
TEST(ContextSave, ReadOncePerSymbolGeneration) {
    PortFrame Old = Cm3NestingFrame(1, 2);
    SnapshotTarget Target("Cortex-M3", {{"T", Old.Words}}, Handler("xPortPendSVHandler", V48));
    auto HandlerReads = [&] {
        size_t Count = 0;
        for (const refhost::HostCall& Call : Target.Host().Calls())
            Count += Call.Slot == SlotReadMemory && Call.Addr == HandlerAddr;
        return Count;
    };
    Request(Target.Id("T"), "Cortex-M0", "PC", 1);
    EXPECT_EQ(HandlerReads(), 0u) << "another core";
    ExpectEveryRegister(Target, "T", "Cortex-M3", Old, 2);
    ExpectEveryRegister(Target, "T", "Cortex-M3", Old, 1);

    // A program with the modern handler at the same place, told at the next LoadSymbols only.
    Target.Host().ClearCalls();
    Code Modern = V512;
    Modern.resize(64, 0x00);
    ASSERT_TRUE(Target.Host().Target().Write(HandlerAddr, Modern.data(), uint32_t(Modern.size())));
    ExpectEveryRegister(Target, "T", "Cortex-M3", Old, 1);
    Target.Host().ClearCalls();
    ASSERT_EQ(LoadSymbols(), 0);
    EXPECT_EQ(Target.Host().CountCalls(SlotReadMemory), 0u) << "LoadSymbols reads no memory";
    PortFrame AsModern = Cm3Frame(0);
    RegAnswer A = Request(Target.Id("T"), "Cortex-M3", "R4,SP", 2);
    EXPECT_EQ(HandlerReads(), 1u);
    EXPECT_EQ(A.Values[0], Old.Words[0]) << "R4 is the count's word now";
    EXPECT_EQ(A.Values[1], Target.TopOfStack("T") + 64);

    // Reset forgets it as well.
    ASSERT_TRUE(Target.Host().Target().Write(HandlerAddr, V40.data(), uint32_t(V40.size())));
    ASSERT_EQ(Reset(), 0);
    ASSERT_EQ(LoadSymbols(), 0);
    ASSERT_EQ(BuildSnapshot(), 0);
    ExpectEveryRegister(Target, "T", "Cortex-M3", Old, 2);
}

// The real ARM_CM3 builds (V10, V11) have the modern save, and the modern bytes above are the
// start of a real handler.
TEST(ContextSave, RealHandlersDecodeAsTheModernSave) {
    for (const char* Name : {"cm3-v10-lean", "cm3-v11-states"}) {
        SCOPED_TRACE(Name);
        const std::string Elf = refhost::FixturePath(Name) + "/firmware.elf";
        if (!std::filesystem::exists(Elf))
            FR_MISSING("no fixture " << Elf);
        std::string Error;
        std::optional<refhost::TargetModel> Program = refhost::LoadElfTarget(Elf, {}, "", &Error);
        ASSERT_TRUE(Program && Program->ReadOnly) << Error;
        auto Found = Program->Functions.find("xPortPendSVHandler");
        ASSERT_NE(Found, Program->Functions.end());
        Code Bytes(64);
        ASSERT_EQ(Program->Read(Found->second & ~1u, 64, Bytes.data()), 64u);
        EXPECT_EQ(Decode(Bytes), SaveR4ToR11);
        if (std::string(Name) == "cm3-v11-states") {
            EXPECT_EQ(Code(Bytes.begin(), Bytes.begin() + std::ptrdiff_t(V512.size())), V512);
        }
    }
}

} // namespace
