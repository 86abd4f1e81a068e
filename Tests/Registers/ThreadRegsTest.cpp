// The register read of a task from the snapshot: port contexts read back register by register,
// the register list, slot widths, the validity bytes of every failure and the reads it makes.
#include "RegisterTestSupport.h"

#include "Host/Harness/Harness.h"
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace regtest;
using refhost::SlotReadMemory;

namespace {

TEST(ThreadRegs, PortContextsReadBackEveryRegister) {
    struct Case {
        const char* Port;
        const char* Core;
        PortFrame Frame;
        size_t Reads;
    };
    // The core text does not settle the layout, the saved words do. Cortex-M0 appears with a
    // context that takes one read and with one that takes two. On Cortex-M4F, EXC_RETURN
    // 0xFFFFFFFD has bit 4 set, which means no floating-point frame and one read; 0xFFFFFFED has
    // it clear, and the second read fetches the rest. The alignment word changes SP but not the
    // number of reads.
    const Case Cases[] = {
        {"ARM_CM3", "Cortex-M3", Cm3Frame(1), 1},
        {"ARM_CM3, alignment word", "Cortex-M3", Cm3Frame(2, true), 1},
        {"ARM_CM0 before V11.2", "Cortex-M0", Cm3Frame(3), 1},
        {"ARM_CM0 before V11.2, alignment word", "Cortex-M0+", Cm3Frame(4, true), 1},
        {"ARM_CM0 V11.2", "Cortex-M0", Cm0ExcReturnFrame(5), 2},
        {"ARM_CM0 V11.2, MSP, alignment word", "Cortex-M0", Cm0ExcReturnFrame(6, 0xFFFFFFF9, true), 2},
        {"ARM_CM0 V11.2 on Cortex-M1", "Cortex-M1", Cm0ExcReturnFrame(7), 2},
        {"ARM_CM4F, no FP context", "Cortex-M4F", Cm4fFrame(8, 0xFFFFFFFD), 1},
        {"ARM_CM4F, no FP context, alignment word", "Cortex-M4F", Cm4fFrame(9, 0xFFFFFFFD, true), 1},
        {"ARM_CM4F, FP context", "Cortex-M4F", Cm4fFrame(10, 0xFFFFFFED), 2},
        {"ARM_CM4F, FP context, alignment word", "Cortex-M4", Cm4fFrame(11, 0xFFFFFFED, true), 2},
        {"ARM_CA9, no FP context", "Cortex-A9", Ca9Frame(12, false), 1},
        {"ARM_CA9, FP context", "Cortex-A9", Ca9Frame(13, true), 2},
        {"ARM_CA9 on Cortex-A7, Thumb task", "Cortex-A7", Ca9Frame(14, false, 0x6000003F), 1},
        {"ARM_CM7", "Cortex-M7", Cm4fFrame(15, 0xFFFFFFFD), 1},
        {"ARM_CM7, FP context, alignment word", "Cortex-M7", Cm4fFrame(16, 0xFFFFFFE9, true), 2},
        {"ARM7_LPC2000 on ARM9", "ARM926EJ-S", Arm7Frame(17), 1},
        {"ARM7_LPC2000, Thumb task", "ARM7TDMI", Arm7Frame(18, 0x6000003F), 1},
        {"ARM7_LPC2000 on ARM10", "ARM1020E", Arm7Frame(19, 0x8000001F), 1},
        {"ARM_CM33_NTZ, secure side", "Cortex-M33", V8mFrame(20, {.SecureSide = true, .Psplim = 0x20000100}),
         1},
        {"ARM_CM33_NTZ, secure side, FP, aligned", "Cortex-M33",
         V8mFrame(21, {.Fpu = true, .AlignWord = true, .SecureSide = true}), 2},
        {"ARM_CM33_NTZ, non-secure", "Cortex-M33", V8mFrame(22, {.AlignWord = true}), 1},
        {"ARM_CM55_NTZ, FP", "Cortex-M55", V8mFrame(23, {.Fpu = true, .Psplim = 0x20000200}), 2},
        {"ARM_CM23_NTZ", "Cortex-M23", V8mFrame(24, {}), 1},
        {"ARM_CM33 TrustZone", "Cortex-M33", V8mFrame(25, {.TrustZone = true, .Psplim = 0x20000300}), 2},
        {"ARM_CM33 TrustZone, FP, aligned", "Cortex-M33",
         V8mFrame(26, {.Fpu = true, .AlignWord = true, .TrustZone = true}), 2},
        {"ARM_CM33 TrustZone, in secure code", "Cortex-M33",
         V8mFrame(27, {.TrustZone = true, .SecureStack = true, .Psplim = 0x20000400}), 1},
        {"ARM_CM85 PAC", "Cortex-M85", V8mFrame(28, {.Pac = true}), 2},
        {"ARM_CM85 PAC, FP, TrustZone", "Cortex-M85",
         V8mFrame(29, {.Fpu = true, .TrustZone = true, .Pac = true}), 2},
        {"ARM_CM85 PAC, TrustZone, in secure code", "Cortex-M85",
         V8mFrame(30, {.TrustZone = true, .SecureStack = true, .Pac = true}), 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Port);
        // A new target for each case resets the plug-in and rebuilds the snapshot, so nothing
        // learned about the previous core is carried over.
        SnapshotTarget Target(C.Core, {{"T", C.Frame.Words}});
        ExpectEveryRegister(Target, "T", C.Core, C.Frame, C.Reads);
    }
}

// Two tasks of one Cortex-M4F target, one with and one without a floating-point context, asked
// in turn: the decision is made per task.
TEST(ThreadRegs, FpuDecisionPerTask) {
    // The two EXC_RETURN values differ only in bit 4, so that bit alone has to separate the tasks.
    PortFrame WithFpu = Cm4fFrame(20, 0xFFFFFFE9);
    PortFrame Without = Cm4fFrame(21, 0xFFFFFFF9);
    SnapshotTarget Target("Cortex-M4F", {{"Fpu", WithFpu.Words}, {"Int", Without.Words}});
    // The second round asks for the Fpu task after the Int task as well. A layout kept from the
    // other task would look for R0 at 100 instead of 36, or the reverse.
    for (int Round = 0; Round < 2; ++Round) {
        ExpectEveryRegister(Target, "Fpu", "Cortex-M4F", WithFpu, 2);
        ExpectEveryRegister(Target, "Int", "Cortex-M4F", Without, 1);
        RegAnswer A = Request(Target.Id("Int"), "Cortex-M4F", "S0,FPSCR,PC", 3);
        // The 17-entry layout has no S0 or FPSCR. Their slots are marked and PC behind them is
        // still answered.
        EXPECT_EQ(A.Validity, (std::vector<uint8_t>{0xFF, 0xFF, 0}));
    }
}

// The tables' own entries that answer no request, and names no layout has.
TEST(ThreadRegs, NamesWithoutValue) {
    struct Case {
        const char* Core;
        PortFrame Frame;
        const char* List;
    };
    // Some of these names belong to words that are in the context. "ulCriticalNesting" is an entry
    // of the ARM7 table, but a requested name is cut to ten characters and so never equals it.
    // "R0123456789" shows that the cut name must match whole: it is not taken for R0.
    const Case Cases[] = {
        {"Cortex-M4", Cm4fFrame(30, 0xFFFFFFFD), "portINITIAL_EXEC_RET"},
        {"Cortex-M4", Cm4fFrame(30, 0xFFFFFFFD), "PORTINITIAL_EXEC_RET"},
        {"Cortex-M4", Cm4fFrame(30, 0xFFFFFFED), "portinitial_exec_ret"},
        {"Cortex-M3", Cm3Frame(31), "CPSR"},
        {"Cortex-M3", Cm3Frame(31), "SPSR"},
        {"Cortex-M3", Cm3Frame(31), "S0"},
        {"Cortex-M3", Cm3Frame(31), "FOO"},
        {"Cortex-M3", Cm3Frame(31), " PC"},
        {"Cortex-M3", Cm3Frame(31), "PC "},
        {"Cortex-M3", Cm3Frame(31), "R0123456789"},
        {"Cortex-M0", Cm0ExcReturnFrame(32), "portINITIAL_EXEC_RET"},
        {"Cortex-A9", Ca9Frame(33, false), "NUL"},
        {"Cortex-A9", Ca9Frame(33, false), "ulCriticalNesting"},
        {"Cortex-A9", Ca9Frame(33, true), "D16"},
        {"Cortex-A9", Ca9Frame(33, false), "SPSR"},
        {"Cortex-A9", Ca9Frame(33, true), "D0"}, // a D register fills only an 8-byte slot
        {"ARM9", Arm7Frame(34), "ulCriticalNesting"},
        {"ARM9", Arm7Frame(34), "SPSR"},
        {"ARM9", Arm7Frame(34), "S0"},
        {"Cortex-M33", V8mFrame(35, {.TrustZone = true}), "xSecureContext"},
        {"Cortex-M33", V8mFrame(35, {}), "S16"},
        {"Cortex-M33", V8mFrame(35, {.Fpu = true}), "D8"},
        {"Cortex-M3", Cm3Frame(36), "EXC_RETURN"},
    };
    for (const Case& C : Cases) {
        SnapshotTarget Target(C.Core, {{"T", C.Frame.Words}});
        RegAnswer A = Request(Target.Id("T"), C.Core, C.List, 1);
        // A name without a value is not a failed request: the result is 0, the validity byte says
        // 0xFF and the slot keeps the caller's bytes.
        EXPECT_EQ(A.Result, 0) << C.List;
        EXPECT_EQ(A.Validity[0], 0xFF) << C.List;
        EXPECT_EQ(A.Values[0], UntouchedSlot(4)) << C.List;
    }
}

// The register list against a Cortex-M3 task.
TEST(ThreadRegs, RegisterLists) {
    PortFrame F = Cm3Frame(40);
    SnapshotTarget Target("Cortex-M3", {{"T", F.Words}});
    // 64 is the 16 words of this context, which was built without an alignment word.
    const uint32_t Sp = Target.TopOfStack("T") + 64;
    // at() throws on a name the frame lacks, so a misspelt expectation cannot pass as a register
    // without value.
    auto R = [&](const char* Name) -> std::optional<uint32_t> { return F.Regs.at(Name); };
    const std::optional<uint32_t> None;
    // Commas use up characters but no slots, so 497 of them push the last name up to the length
    // limit while it still belongs to slot 0.
    std::string Commas497(497, ',');
    std::string Cut = Commas497 + ",PC";               // 500 characters: cut to "...,P"
    std::string Fits = Commas497 + "PC";               // 499 characters: PC survives
    std::string Long = std::string(2000, 'x') + ",PC"; // one long name, cut, then nothing
    struct Case {
        std::string List;
        uint32_t Count;
        std::vector<std::optional<uint32_t>> Slots;
    };
    // Slots go to names, not to commas. An unknown name keeps its slot, so R1 after FOO stays in
    // slot 2, while an empty name takes none, so LR after ",," is in slot 1. Names beyond the
    // count are dropped, and slots beyond the names are marked 0xFF.
    const Case Cases[] = {
        {"PC,LR,SP", 3, {R("PC"), R("LR"), Sp}},
        {"pc,lr,r13", 3, {R("PC"), R("LR"), Sp}},
        {"R15,R14,R13", 3, {R("PC"), R("LR"), Sp}},
        {"R0,FOO,R1", 3, {R("R0"), None, R("R1")}},
        {"PC,,LR", 3, {R("PC"), R("LR"), None}},
        {",,PC,LR,,", 2, {R("PC"), R("LR")}},
        {"R0,R1,R2,R3", 2, {R("R0"), R("R1")}},
        {"PC,PC", 2, {R("PC"), R("PC")}},
        {"xpsr,r12", 2, {R("XPSR"), R("R12")}},
        {"", 3, {None, None, None}},
        {",", 1, {None}},
        {",,,,", 2, {None, None}},
        {"SP", 5, {Sp, None, None, None, None}},
        {Fits, 1, {R("PC")}},
        {Cut, 1, {None}},
        {Long, 2, {None, None}},
    };
    for (const Case& C : Cases) {
        RegAnswer A = Request(Target.Id("T"), "Cortex-M3", C.List.c_str(), C.Count);
        // Long lists are labelled by their last ten characters, which is where they differ.
        std::string Label = C.List.size() > 40 ? C.List.substr(C.List.size() - 10) : C.List;
        ASSERT_EQ(A.Result, 0) << Label;
        // Guards the loop below, which indexes Slots up to Count.
        ASSERT_EQ(C.Slots.size(), C.Count);
        for (uint32_t I = 0; I < C.Count; ++I) {
            if (C.Slots[I]) {
                EXPECT_EQ(A.Validity[I], 0) << Label << " slot " << I;
                EXPECT_EQ(A.Values[I], *C.Slots[I]) << Label << " slot " << I;
            } else {
                EXPECT_EQ(A.Validity[I], 0xFF) << Label << " slot " << I;
                EXPECT_EQ(A.Values[I], UntouchedSlot(4)) << Label << " slot " << I;
            }
        }
    }
}

TEST(ThreadRegs, SlotWidths) {
    PortFrame F = Cm3Frame(41);
    SnapshotTarget Target("Cortex-M3", {{"T", F.Words}});
    for (int Width : {4, 8}) {
        RegAnswer A = Request(Target.Id("T"), "Cortex-M3", "R0,FOO,PC", 3, Width);
        ASSERT_EQ(A.Result, 0);
        EXPECT_EQ(A.Values[0], F.Regs.at("R0")) << Width; // an 8-byte slot has its upper half zero
        // An unknown name leaves the whole slot alone, the upper half of a wide one included.
        EXPECT_EQ(A.Values[1], UntouchedSlot(Width)) << Width;
        EXPECT_EQ(A.Values[2], F.Regs.at("PC")) << Width;
    }
    // A worker width above 8 zeroes the rest of the slot.
    std::vector<uint8_t> Bytes(24, CallerByte);
    uint8_t Validity[2];
    // Two slots of 12 bytes fill the 24 exactly: R1 starts at byte 0 and R2 at byte 12.
    ASSERT_EQ(ReadThreadRegs(Target.Id("T"), "Cortex-M3", Bytes.data(), Validity, "R1,R2", 2, 12), 0);
    uint32_t R2 = 0;
    memcpy(&R2, &Bytes[12], 4);
    EXPECT_EQ(R2, F.Regs.at("R2"));
    for (int K = 4; K < 12; ++K)
        EXPECT_EQ(Bytes[K], 0) << K;
    // A width of 0 leaves no room for a value, so the request is refused.
    EXPECT_EQ(ReadThreadRegs(Target.Id("T"), "Cortex-M3", Bytes.data(), Validity, "R1", 2, 0), -1);
}

// Every failure: result -1, all validity bytes 0xFF, no value written.
TEST(ThreadRegs, FailuresLeaveEveryValidityByteUnset) {
    PortFrame F = Cm3Frame(42);
    SnapshotTarget Target("Cortex-M3", {{"T", F.Words}});
    const uint32_t Id = Target.Id("T");
    enum Fault { NoFault, FailFirstRead, ShortFirstRead, NoReadSlot };
    struct Case {
        const char* Name;
        uint32_t Id;
        const char* Core;
        const char* List;
        bool NullValues;
        Fault HostFault;
    };
    // An empty list alone is answered with 0, as RegisterLists shows. With a failed read it is an
    // error, so the context is read even when no register is asked for.
    const Case Cases[] = {
        {"unknown id", Id + 1000, "Cortex-M3", "PC,LR", false, NoFault},
        {"null core", Id, nullptr, "PC,LR", false, NoFault},
        {"lower-case core", Id, "cortex-m3", "PC,LR", false, NoFault},
        {"Cortex-R5", Id, "Cortex-R5", "PC,LR", false, NoFault},
        {"ARM11", Id, "ARM11", "PC,LR", false, NoFault},
        {"null list", Id, "Cortex-M3", nullptr, false, NoFault},
        {"null values", Id, "Cortex-M3", "PC,LR", true, NoFault},
        {"failed read", Id, "Cortex-M3", "PC,LR", false, FailFirstRead},
        {"short read", Id, "Cortex-M3", "PC,LR", false, ShortFirstRead},
        {"empty list, failed read", Id, "Cortex-M3", "", false, FailFirstRead},
        {"no ReadMemory slot", Id, "Cortex-M3", "PC,LR", false, NoReadSlot},
    };
    for (const Case& C : Cases) {
        // A fault armed for an earlier case must not hit this one.
        Target.Host().ClearFaults();
        Target.Host().ClearCalls();
        // The case without ReadMemory changes this copy, which leaves the host's own table intact
        // for the cases that follow.
        HostApi Api = Target.Host().MakeApiCopy();
        if (C.HostFault == FailFirstRead)
            Target.Host().FailRead(1);
        if (C.HostFault == ShortFirstRead)
            Target.Host().ShortRead(1);
        if (C.HostFault == NoReadSlot) {
            Api.ReadMemory = nullptr;
            PLUGIN_SetAPI(&Api);
        }
        std::vector<uint8_t> Values(8, CallerByte);
        // Neither byte starts as 0xFF, so finding 0xFF proves that the call wrote it, even when
        // the value pointer was null.
        uint8_t Validity[2] = {0x11, 0x22};
        int Result = GetThreadRegs(C.Id, C.Core, C.NullValues ? nullptr : Values.data(), Validity, C.List, 2);
        EXPECT_EQ(Result, -1) << C.Name;
        EXPECT_EQ(Validity[0], 0xFF) << C.Name;
        EXPECT_EQ(Validity[1], 0xFF) << C.Name;
        EXPECT_EQ(Values, std::vector<uint8_t>(8, CallerByte)) << C.Name;
        // Puts the host's table back before Api goes out of scope; otherwise the next case would
        // still run on the changed one.
        PLUGIN_SetAPI(Target.Host().Api());
    }
    // Null validity or a count of 0: -1, nothing written.
    std::vector<uint8_t> Values(8, CallerByte);
    EXPECT_EQ(GetThreadRegs(Id, "Cortex-M3", Values.data(), nullptr, "PC", 2), -1);
    EXPECT_EQ(GetThreadRegs64(Id, "Cortex-M3", Values.data(), nullptr, "PC", 1), -1);
    uint8_t Validity = 0x11;
    EXPECT_EQ(GetThreadRegs(Id, "Cortex-M3", Values.data(), &Validity, "PC", 0), -1);
    // With no slots there is no validity byte that belongs to the request, so this one keeps its
    // value, unlike in the failures above.
    EXPECT_EQ(Validity, 0x11);
    EXPECT_EQ(Values, std::vector<uint8_t>(8, CallerByte));
}

TEST(ThreadRegs, NoSnapshotNoAnswer) {
    PortFrame F = Cm3Frame(43);
    SnapshotTarget Target("Cortex-M3", {{"T", F.Words}});
    // Taken before the snapshot is freed, because Target.Id finds the task by walking it.
    const uint32_t Id = Target.Id("T");
    FreeSnapshot();
    Target.Host().ClearCalls();
    RegAnswer A = Request(Id, "Cortex-M3", "PC", 1);
    EXPECT_EQ(A.Result, -1);
    EXPECT_EQ(A.Validity[0], 0xFF);
    // The request is refused from the plug-in's own state, without asking the target.
    EXPECT_EQ(Target.Host().CountCalls(SlotReadMemory), 0u);
}

// The floating-point extension that falls short: the layout is the 51-entry one (SP), but the
// registers in the missing part have no value.
TEST(ThreadRegs, ShortFpuExtension) {
    PortFrame F = Cm4fFrame(44, 0xFFFFFFED);
    SnapshotTarget Target("Cortex-M4", {{"T", F.Words}});
    const uint32_t Top = Target.TopOfStack("T");
    // R4 at 0 and S16 at 36 lie in the first 68 bytes, the 17-entry context. R0, PC, S15, FPSCR
    // and RESERVED, at 100 to 200, come with the second read. SP is computed.
    const char* List = "R4,S16,R0,PC,S15,FPSCR,RESERVED,SP";
    struct Case {
        const char* Name;
        bool Fail;
        std::vector<uint8_t> Validity;
    };
    // After the short read 68 + 135 = 203 bytes are valid: FPSCR ends at 200 and is whole,
    // RESERVED would need byte 203. After the failed read just the first 68 bytes count.
    const Case Cases[] = {
        // ShortRead delivers 135 of the 136 bytes: only RESERVED, at 200, is cut.
        {"short", false, {0, 0, 0, 0, 0, 0, 0xFF, 0}},
        {"failed", true, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
    };
    for (const Case& C : Cases) {
        Target.Host().ClearFaults();
        Target.Host().ClearCalls();
        // The fault is placed on the second read; the first must succeed, as it brings the
        // EXC_RETURN that shows there is an extension.
        if (C.Fail)
            Target.Host().FailRead(2);
        else
            Target.Host().ShortRead(2);
        RegAnswer A = Request(Target.Id("T"), "Cortex-M4", List, 8);
        Target.Host().ClearFaults();
        ASSERT_EQ(A.Result, 0) << C.Name;
        EXPECT_EQ(A.Validity, C.Validity) << C.Name;
        EXPECT_EQ(A.Values[0], F.Regs.at("R4")) << C.Name;
        // 51 words make 204 bytes. The size follows from the layout, so SP has a value even when
        // the upper words never arrived.
        EXPECT_EQ(A.Values[7], Top + 204) << C.Name;
    }
}

TEST(ThreadRegs, RunningTaskAnswersFromItsSavedContext) {
    PortFrame Saved = Cm3Frame(45);
    refhost::KernelConfig Config;
    Config.Core = "Cortex-M3";
    refhost::KernelBuilder Builder(Config);
    refhost::TaskSpec Spec;
    Spec.Name = "Run";
    Spec.SavedContext = Saved.Words;
    Builder.SetRunning(Builder.AddTask(Spec));
    // This constructor records no stack tops, so Target.TopOfStack would throw here; the test uses
    // only the Id.
    SnapshotTarget Target(Builder.Build());
    // Makes sure the task really is the running one, or the answers below would prove nothing
    // about that case.
    ASSERT_EQ(GetCurrentThreadId(), Target.Id("Run"));
    RegAnswer A = Request(Target.Id("Run"), "Cortex-M3", "PC,R0", 2);
    ASSERT_EQ(A.Result, 0);
    // For a running task this is the PC stored when it was last switched out, not the one in the
    // core.
    EXPECT_EQ(A.Values[0], Saved.Regs.at("PC"));
    EXPECT_EQ(A.Values[1], Saved.Regs.at("R0"));
}

TEST(ThreadRegs, LargeCountWithFewNames) {
    PortFrame F = Cm3Frame(46);
    SnapshotTarget Target("Cortex-M3", {{"T", F.Words}});
    RegAnswer A = Request(Target.Id("T"), "Cortex-M3", "PC,SP", 4096, 8);
    ASSERT_EQ(A.Result, 0);
    EXPECT_EQ(A.Validity[0], 0);
    EXPECT_EQ(A.Validity[1], 0);
    // Stops at the first wrong slot, where an EXPECT could print thousands of failures.
    for (size_t I = 2; I < A.Validity.size(); ++I)
        ASSERT_EQ(A.Validity[I], 0xFF) << I;
    EXPECT_EQ(A.Values[4095], UntouchedSlot(8));
}

// Contexts whose words are not known to be registers answer nothing, SP included: a task stopped
// in TrustZone secure code, an ARMv8-M context without an EXC_RETURN where the ports save it,
// floating-point state on a core without FPU, and a context kept in the TCB (the MPU ports).
TEST(ThreadRegs, ContextsWithoutRegisters) {
    const char* const List = "R0,R4,PC,LR,XPSR,S0,SP";
    struct Case {
        const char* Name;
        const char* Core;
        std::vector<uint32_t> Words;
        std::vector<uint8_t> Validity;
    };
    const uint8_t N = 0xFF;
    // A Cortex-M3 context has R5 at offset 4, where the ARMv8-M layout expects EXC_RETURN, so none
    // of its words can be given a name. The secure stack case still has a value for SP: its
    // context is three words, 12 bytes above the top of stack.
    const Case Cases[] = {
        {"secure stack",
         "Cortex-M33",
         V8mFrame(50, {.TrustZone = true, .SecureStack = true}).Words,
         {N, N, N, N, N, N, 0}},
        {"Cortex-M3 context on Cortex-M33", "Cortex-M33", Cm3Frame(51).Words, {N, N, N, N, N, N, N}},
        {"FP context on Cortex-M23", "Cortex-M23", V8mFrame(52, {.Fpu = true}).Words, {N, N, N, N, N, N, N}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::vector<uint32_t> Words = C.Words;
        // The filler gives a larger read something to fetch, so a refusal comes from the saved
        // words and not from running out of stack. A context of more than 60 words would be cut
        // here.
        Words.resize(60, 0x00C0FFEE); // a stack that goes on above the context
        SnapshotTarget Target(C.Core, {{"T", Words}});
        RegAnswer A = Request(Target.Id("T"), C.Core, List, 7);
        ASSERT_EQ(A.Result, 0);
        EXPECT_EQ(A.Validity, C.Validity);
        if (C.Validity[6] == 0) {
            EXPECT_EQ(A.Values[6], Target.TopOfStack("T") + 12);
        }
    }
    // The MPU ports: pxTopOfStack points into the TCB's own copy of the context.
    refhost::KernelConfig Config;
    Config.Core = "Cortex-M33";
    refhost::KernelBuilder Builder(Config);
    refhost::TaskSpec Spec;
    Spec.Name = "Mpu";
    Spec.SavedContext = V8mFrame(53, {}).Words;
    uint32_t Tcb = Builder.AddTask(Spec);
    refhost::TargetModel Model = Builder.Build();
    // Done on the finished model, before SnapshotTarget builds its snapshot, so the snapshot
    // records a top of stack inside the TCB.
    Model.Write32(Tcb, Tcb + 4); // pxTopOfStack is the TCB's first member
    SnapshotTarget Target(std::move(Model));
    Target.Host().ClearCalls();
    RegAnswer A = Request(Target.Id("Mpu"), "Cortex-M33", List, 7);
    EXPECT_EQ(A.Result, 0);
    EXPECT_EQ(A.Validity, std::vector<uint8_t>(7, N));
    // The request succeeds without a single read: what the snapshot holds is enough to leave every
    // slot without a value.
    EXPECT_EQ(Target.Host().CountCalls(SlotReadMemory), 0u);
}

// The D registers fill 8-byte slots whole: D16-D31 where the layout saves them as such, D0-D15
// from the S pairs (S2k the low word).
TEST(ThreadRegs, DoubleRegistersInWideSlots) {
    PortFrame Ca9 = Ca9Frame(60, true);
    // The seed must be the one given to Ca9Frame above, or these doubles would not be those in the
    // context.
    std::map<std::string, uint64_t> Doubles = Ca9Doubles(60);
    PortFrame V8m = V8mFrame(61, {.Fpu = true});
    PortFrame M4 = Cm4fFrame(62, 0xFFFFFFED);
    // D7, for example, is S15 in the upper half and S14 in the lower. The cast comes before the
    // shift, because shifting a 32-bit value by 32 is undefined.
    auto Pair = [](const PortFrame& F, int K) {
        return uint64_t(F.Regs.at("S" + std::to_string(2 * K + 1))) << 32 |
               F.Regs.at("S" + std::to_string(2 * K));
    };
    struct Case {
        const char* Core;
        PortFrame Frame;
        std::vector<std::pair<std::string, std::optional<uint64_t>>> Regs;
    };
    // A D register needs its exact number: D32 does not exist, and D01 is not another spelling of
    // D1. The Cortex-M frames hold S0 to S31 alone, which make D0 to D15, so D16 has no value
    // there. PC in the same list shows that plain registers still work in wide slots.
    const Case Cases[] = {
        {"Cortex-A9",
         Ca9,
         {{"D0", Doubles.at("D0")},
          {"d7", Doubles.at("D7")},
          {"D15", Doubles.at("D15")},
          {"D16", Doubles.at("D16")},
          {"D31", Doubles.at("D31")},
          {"D32", std::nullopt},
          {"D01", std::nullopt},
          {"PC", Ca9.Regs.at("PC")}}},
        {"Cortex-M33",
         V8m,
         {{"D0", Pair(V8m, 0)},
          {"D7", Pair(V8m, 7)},
          {"D8", Pair(V8m, 8)},
          {"D15", Pair(V8m, 15)},
          {"D16", std::nullopt}}},
        {"Cortex-M4F", M4, {{"D3", Pair(M4, 3)}, {"D12", Pair(M4, 12)}, {"D16", std::nullopt}}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Core);
        SnapshotTarget Target(C.Core, {{"T", C.Frame.Words}});
        std::string List;
        for (const auto& [Name, Value] : C.Regs)
            List += Name + ",";
        // The width of 8 is essential here: in a 4-byte slot a D register gets no value, as
        // NamesWithoutValue shows.
        RegAnswer A = Request(Target.Id("T"), C.Core, List.c_str(), uint32_t(C.Regs.size()), 8);
        ASSERT_EQ(A.Result, 0);
        for (size_t I = 0; I < C.Regs.size(); ++I) {
            const auto& [Name, Value] = C.Regs[I];
            EXPECT_EQ(A.Validity[I], Value ? 0 : 0xFF) << Name;
            if (Value) {
                EXPECT_EQ(A.Values[I], *Value) << Name;
            }
        }
    }
}

// Short and failed reads of what the first read lacked: the layout stands (SP), and only the
// registers whose bytes were delivered have values.
TEST(ThreadRegs, ShortExtensionsAnswerOnlyDeliveredBytes) {
    // The names sit on both sides of the points where a read can end: S23 is the last word of the
    // first 72 bytes and S24 the first one after them.
    const char* const List = "PSPLIM,R4,S23,S24,R0,PC,S0,RESERVED,XPSR,SP";
    struct Case {
        const char* Name;
        V8mFrameSpec Spec;
        bool Fail;
        std::vector<uint8_t> Validity;
        uint32_t Sp;
    };
    const uint8_t N = 0xFF;
    // With FP the context is 52 words, 208 bytes, so the second read asks for 136; one byte less
    // costs just the reserved word at 204. With TrustZone one more saved word makes it 19 words,
    // 76 bytes, and the missing word is the xPSR. Both faults then give the same answer, because a
    // partly delivered word has no value.
    const Case Cases[] = {
        // 72 bytes come first: PSPLIM to S23; the second read brings S24 to the reserved word.
        {"FP, short", {.Fpu = true}, false, {0, 0, 0, 0, 0, 0, 0, N, 0, 0}, 208},
        {"FP, failed", {.Fpu = true}, true, {0, 0, 0, N, N, N, N, N, N, 0}, 208},
        // With TrustZone the first read ends one word short of the xPSR.
        {"TrustZone, short", {.TrustZone = true}, false, {0, 0, N, N, 0, 0, N, N, N, 0}, 76},
        {"TrustZone, failed", {.TrustZone = true}, true, {0, 0, N, N, 0, 0, N, N, N, 0}, 76},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        PortFrame F = V8mFrame(70, C.Spec);
        SnapshotTarget Target("Cortex-M33", {{"T", F.Words}});
        // Armed after the target is built, because building the snapshot reads target memory too
        // and would use up the fault.
        if (C.Fail)
            Target.Host().FailRead(2);
        else
            Target.Host().ShortRead(2);
        RegAnswer A = Request(Target.Id("T"), "Cortex-M33", List, 10);
        Target.Host().ClearFaults();
        ASSERT_EQ(A.Result, 0);
        EXPECT_EQ(A.Validity, C.Validity);
        EXPECT_EQ(A.Values[1], F.Regs.at("R4"));
        // Without the xPSR an alignment word could not be detected. These contexts have none, so
        // SP is the plain context size above the top of stack in every case.
        EXPECT_EQ(A.Values[9], Target.TopOfStack("T") + C.Sp);
    }
}

} // namespace
