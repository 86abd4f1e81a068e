// Reading a saved context from the target: the first read, and the decisions that widen it
// (Cortex-M4 floating-point context, Cortex-M0 17-word context, ARMv7-A port contexts).
#include "RegisterTestSupport.h"

#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace regtest;
using refhost::ReferenceHost;
using refhost::SlotReadMemory;
using refhost::TargetModel;

namespace {

constexpr uint32_t RamBase = 0x20000000;
// 0x400 bytes into the 0x1000-byte RAM, which leaves 0xC00 bytes above it, more than the largest
// context here (83 words, 332 bytes) needs.
constexpr uint32_t Top = 0x20000400; // the saved top of stack

// A target whose RAM holds Words at Top and a recognisable filler elsewhere.
TargetModel StackTarget(const std::vector<uint32_t>& Words) {
    TargetModel Target;
    std::vector<uint8_t> Ram(0x1000);
    for (size_t I = 0; I < Ram.size(); I += 4) {
        // Nonzero at every offset and different from word to word, for example 0x00F1F500 at
        // offset 0x400, so a word read from beyond a context cannot pass for zeroed buffer space.
        uint32_t Filler = 0x00F1F100u ^ uint32_t(I);
        memcpy(&Ram[I], &Filler, 4);
    }
    for (size_t I = 0; I < Words.size(); ++I)
        for (int K = 0; K < 4; ++K)
            Ram[Top - RamBase + 4 * I + K] = uint8_t(Words[I] >> (8 * K));
    Target.AddRegion(RamBase, Ram);
    return Target;
}

uint32_t WordAt(const uint8_t* Buffer, int Offset) {
    return uint32_t(Buffer[Offset]) | uint32_t(Buffer[Offset + 1]) << 8 | uint32_t(Buffer[Offset + 2]) << 16 |
           uint32_t(Buffer[Offset + 3]) << 24;
}

bool AllZeroFrom(const uint8_t* Buffer, int From) {
    for (int I = From; I < FrameBufferSize; ++I)
        if (Buffer[I] != 0)
            return false;
    return true;
}

struct Read {
    uint32_t Addr, Count;
};

std::vector<Read> Reads(const ReferenceHost& Host) {
    std::vector<Read> Out;
    for (const refhost::HostCall& Call : Host.Calls())
        if (Call.Slot == SlotReadMemory)
            Out.push_back({Call.Addr, Call.Count});
    return Out;
}

// Load must come first in a test: it creates the host that Host() dereferences and installs that
// host's table. Calling it again replaces host, memory and call log, so cases in a loop do not
// affect each other.
class FrameReadTest : public ::testing::Test {
  protected:
    void Load(const std::vector<uint32_t>& Words) {
        HostPtr = std::make_unique<ReferenceHost>(StackTarget(Words));
        PLUGIN_SetAPI(HostPtr->Api());
        HostPtr->ClearCalls();
        // Poison, so that a zero found later was written by the code under test and not left over.
        memset(Buffer, 0xEE, sizeof Buffer);
    }
    ReferenceHost& Host() { return *HostPtr; }

    std::unique_ptr<ReferenceHost> HostPtr;
    uint8_t Buffer[FrameBufferSize];
};

TEST_F(FrameReadTest, ReadFrameFetchesTheContextOnceAndZeroesTheRest) {
    const struct {
        const char* Core;
        int Bytes;
    } Cases[] = {{"Cortex-M3", 64}, {"Cortex-M4", 68}, {"ARM9", 72}, {"Cortex-A9", 76}, {"Cortex-M33", 72}};
    for (const auto& C : Cases) {
        PortFrame P = Cm3Frame(1);
        // Nineteen words cover the longest first read, 76 bytes. For the shorter ones the word
        // after the context is nonzero, so the zero check at C.Bytes would notice a read that went
        // too far.
        P.Words.resize(19, 0x12345678);
        Load(P.Words);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout(C.Core, Top, &Frame), 0);
        EXPECT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), C.Bytes) << C.Core;
        EXPECT_EQ(Frame.ValidBytes, C.Bytes) << C.Core;
        for (int I = 0; I < C.Bytes / 4; ++I)
            EXPECT_EQ(WordAt(Buffer, 4 * I), P.Words[I]) << C.Core << " word " << I;
        EXPECT_TRUE(AllZeroFrom(Buffer, C.Bytes)) << C.Core;
        ASSERT_EQ(Reads(Host()).size(), 1u);
        EXPECT_EQ(Reads(Host())[0].Addr, Top);
        EXPECT_EQ(Reads(Host())[0].Count, uint32_t(C.Bytes));
    }
}

TEST_F(FrameReadTest, ReadFrameFailures) {
    Load(Cm3Frame(1).Words);
    FrameLayout Frame;
    ASSERT_EQ(SelectFrameLayout("Cortex-M3", Top, &Frame), 0);
    Host().ShortRead(1);
    EXPECT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), -1);
    EXPECT_EQ(Frame.ValidBytes, 0);
    Host().ClearFaults();
    Host().ClearCalls();
    Host().FailRead(1);
    EXPECT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), -1);
    // A context that runs past the end of the target's memory.
    FrameLayout Edge;
    // Starts at 0x20000FE0: 32 of the 64 bytes lie inside the region and 32 beyond it.
    ASSERT_EQ(SelectFrameLayout("Cortex-M3", RamBase + 0x1000 - 32, &Edge), 0);
    EXPECT_EQ(ReadFrame(&Edge, Buffer, FrameBufferSize), -1);
    EXPECT_EQ(ReadFrame(nullptr, Buffer, FrameBufferSize), -1);
    EXPECT_EQ(ReadFrame(&Frame, nullptr, FrameBufferSize), -1);
    // A small buffer: no more than it holds is asked for.
    Host().ClearFaults();
    Host().ClearCalls();
    // A positive result smaller than the context is a success here: 8 of 64 bytes, two words. A
    // caller that needs the whole context has to compare the result with its size.
    uint8_t Small[8];
    EXPECT_EQ(ReadFrame(&Frame, Small, sizeof Small), 8);
    EXPECT_EQ(Reads(Host()).back().Count, 8u);
}

TEST_F(FrameReadTest, ReadFrameWithoutHostTableFails) {
    Load(Cm3Frame(1).Words);
    HostApi NoRead = Host().MakeApiCopy();
    NoRead.ReadMemory = nullptr;
    PLUGIN_SetAPI(&NoRead);
    FrameLayout Frame;
    ASSERT_EQ(SelectFrameLayout("Cortex-M3", Top, &Frame), 0);
    EXPECT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), -1);
}

// The floating-point decision by the saved EXC_RETURN at offset 32.
TEST_F(FrameReadTest, FpuDecisionByExcReturn) {
    // The whole word decides, not bit 4 alone, which is clear when floating-point state was
    // stacked. 0xFFFFFFED has it clear and is accepted; 0x000000ED, 0xFFFFFFEF, 0xFFFFFEED and
    // 0x7FFFFFED have it clear as well but differ in other bits, so they count as ordinary data.
    const struct {
        uint32_t ExcReturn;
        bool Fpu;
    } Cases[] = {
        {0xFFFFFFED, true},  {0xFFFFFFE9, true},  {0xFFFFFFE1, true}, // handler return with FP state
        {0xFFFFFFFD, false}, {0xFFFFFFF9, false}, {0xFFFFFFF1, false}, {0x000000ED, false},
        {0xFFFFFFEF, false}, {0xFFFFFEED, false}, {0x7FFFFFED, false},
    };
    for (const auto& C : Cases) {
        PortFrame P = Cm4fFrame(2, C.ExcReturn);
        if (!C.Fpu)
            P.Words.resize(51, 0x0BADF00D);
        Load(P.Words);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout("Cortex-M4F", Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 68);
        EXPECT_EQ(ApplyFpuFrame(&Frame, Buffer), C.Fpu ? 1 : 0) << std::hex << C.ExcReturn;
        EXPECT_EQ(Frame.StackAddr, Top);
        if (C.Fpu) {
            // The 17 words of the first read grow by 34: S16 to S31 between EXC_RETURN and R0, and
            // S0 to S15, FPSCR and a reserved word at the top. That makes 51 words or 204 bytes,
            // and the second read asks for the missing 136 alone.
            EXPECT_EQ(Frame.NumEntries, 51);
            EXPECT_EQ(Frame.RegNames, FrameCortexM4Fpu);
            EXPECT_EQ(Frame.ValidBytes, 204);
            for (int I = 0; I < 51; ++I)
                EXPECT_EQ(WordAt(Buffer, 4 * I), P.Words[I]) << I;
            EXPECT_TRUE(AllZeroFrom(Buffer, 204));
            ASSERT_EQ(Reads(Host()).size(), 2u);
            EXPECT_EQ(Reads(Host())[1].Addr, Top + 68);
            EXPECT_EQ(Reads(Host())[1].Count, 136u);
        } else {
            EXPECT_EQ(Frame.NumEntries, 17);
            EXPECT_EQ(Frame.RegNames, FrameCortexM4);
            EXPECT_EQ(Reads(Host()).size(), 1u);
            EXPECT_TRUE(AllZeroFrom(Buffer, 68));
        }
    }
}

TEST_F(FrameReadTest, FpuDecisionOnlyWhereTheCoreRowNamesIt) {
    PortFrame P = Cm4fFrame(3, 0xFFFFFFED);
    Load(P.Words);
    // The record must come from a row that names the decision and hold the Cortex-M4 table.
    FrameLayout M4;
    ASSERT_EQ(SelectFrameLayout("Cortex-M4", Top, &M4), 0);
    ASSERT_EQ(ReadFrame(&M4, Buffer, FrameBufferSize), 68);
    // The word at offset 32 still says floating-point context, so the changed Refinement is what
    // stops both the direct call and the one through RefineFrameLayout.
    FrameLayout Unnamed = M4;
    Unnamed.Refinement = RefineNothing;
    EXPECT_EQ(ApplyFpuFrame(&Unnamed, Buffer), 0);
    EXPECT_EQ(RefineFrameLayout(&Unnamed, Buffer), 0);
    EXPECT_EQ(ApplyFpuFrame(nullptr, Buffer), 0);
    EXPECT_EQ(ApplyFpuFrame(&M4, nullptr), 0);
    FrameLayout M3;
    // A name that holds both cores gets the Cortex-M3 row with its 64 bytes. The same 0xFFFFFFED
    // is in the buffer, yet that row makes no floating-point decision.
    ASSERT_EQ(SelectFrameLayout("Cortex-M3 Cortex-M4", Top, &M3), 0);
    ASSERT_EQ(ReadFrame(&M3, Buffer, FrameBufferSize), 64);
    EXPECT_EQ(RefineFrameLayout(&M3, Buffer), 0);
    EXPECT_EQ(M3.RegNames, FrameCortexM);
    // Applied twice, the decision switches once; Cortex-M7 makes the same decision.
    for (const char* Core : {"Cortex-M4", "Cortex-M7"}) {
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout(Core, Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 68);
        EXPECT_EQ(RefineFrameLayout(&Frame, Buffer), 1) << Core;
        EXPECT_EQ(RefineFrameLayout(&Frame, Buffer), 0) << Core;
        EXPECT_EQ(Frame.NumEntries, 51) << Core;
    }
}

// A short read of the extension: the layout still changes, but only delivered bytes count.
TEST_F(FrameReadTest, ShortFpuExtensionKeepsOnlyWhatWasDelivered) {
    PortFrame P = Cm4fFrame(4, 0xFFFFFFED);
    for (bool Fails : {false, true}) {
        Load(P.Words);
        if (Fails)
            Host().FailRead(2);
        else
            Host().ShortRead(2);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout("Cortex-M4", Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 68);
        // EXC_RETURN from the first read already proves the longer layout, so the switch stands
        // even when the second read fails, unlike the Cortex-M0 and Cortex-A decisions.
        EXPECT_EQ(ApplyFpuFrame(&Frame, Buffer), 1);
        EXPECT_EQ(Frame.NumEntries, 51);
        // ShortRead delivers one byte less than asked, here 135 of 136. ValidBytes is then 203,
        // below 4 * NumEntries = 204, so NumEntries alone does not tell which registers arrived.
        EXPECT_EQ(Frame.ValidBytes, Fails ? 68 : 68 + 135);
        EXPECT_TRUE(AllZeroFrom(Buffer, Fails ? 68 : 68 + 135));
    }
}

TEST_F(FrameReadTest, Cortex0ExcReturnLayoutProbe) {
    struct Case {
        const char* Name;
        std::vector<uint32_t> Words;
        const char* Core;
        bool Switches;
        size_t Reads;
    };
    // The newer context puts EXC_RETURN first, which shifts the rest by one word: its status word
    // sits at offset 64, just past the 64 bytes of the first read. The older one has R4 at offset
    // 0 and ends with its status word at offset 60.
    PortFrame New = Cm0ExcReturnFrame(5);
    PortFrame NewMsp = Cm0ExcReturnFrame(5, 0xFFFFFFF9);
    PortFrame Old = Cm3Frame(5);
    // An old context whose R4 happens to look like EXC_RETURN: the word above it has no Thumb bit.
    std::vector<uint32_t> OldLookalike = Old.Words;
    // Passes the test on the first word, so the probe reads offset 64 and finds 0x00C0FFEE. Bit
    // 24, the Thumb bit, is clear there, so the word cannot be a task's status word and the layout
    // stays.
    OldLookalike[0] = 0xFFFFFFFD;
    OldLookalike.push_back(0x00C0FFEE);
    // A task does not return to handler mode, so 0xFFFFFFF1 is turned down on the first word and
    // costs no second read.
    PortFrame Handler = Cm0ExcReturnFrame(5, 0xFFFFFFF1);
    const Case Cases[] = {
        {"V11.2 context, PSP", New.Words, "Cortex-M0", true, 2},
        {"V11.2 context, MSP", NewMsp.Words, "Cortex-M0+", true, 2},
        {"V11.2 context on M1", New.Words, "Cortex-M1", true, 2},
        {"old context", Old.Words, "Cortex-M0", false, 1},
        {"old context, R4 like EXC_RETURN", OldLookalike, "Cortex-M0", false, 2},
        {"handler-mode EXC_RETURN", Handler.Words, "Cortex-M0", false, 1},
        {"V11.2-like context on M3", New.Words, "Cortex-M3", false, 1},
    };
    for (const Case& C : Cases) {
        Load(C.Words);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout(C.Core, Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 64);
        EXPECT_EQ(ApplyExcReturnFrame(&Frame, Buffer), C.Switches ? 1 : 0) << C.Name;
        EXPECT_EQ(Frame.RegNames, C.Switches ? FrameCortexM0ExcReturn : FrameCortexM) << C.Name;
        EXPECT_EQ(Frame.NumEntries, C.Switches ? 17 : 16) << C.Name;
        EXPECT_EQ(Frame.ValidBytes, C.Switches ? 68 : 64) << C.Name;
        EXPECT_TRUE(AllZeroFrom(Buffer, Frame.ValidBytes)) << C.Name;
        std::vector<Read> R = Reads(Host());
        ASSERT_EQ(R.size(), C.Reads) << C.Name;
        if (C.Reads == 2) {
            EXPECT_EQ(R[1].Addr, Top + 64) << C.Name;
            EXPECT_EQ(R[1].Count, 4u) << C.Name;
        }
        if (C.Switches) {
            EXPECT_EQ(WordAt(Buffer, 64), C.Words[16]);
        }
    }
}

TEST_F(FrameReadTest, Cortex0ProbeThatFailsKeepsTheOldLayout) {
    for (bool Short : {false, true}) {
        Load(Cm0ExcReturnFrame(6).Words);
        if (Short)
            Host().ShortRead(2);
        else
            Host().FailRead(2);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout("Cortex-M0", Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 64);
        // Without all four probed bytes there is no proof of the newer context, so a failed and a
        // short probe both count as a no. The zeroes from byte 64 show that no part of the probe
        // remains.
        EXPECT_EQ(ApplyExcReturnFrame(&Frame, Buffer), 0);
        EXPECT_EQ(Frame.RegNames, FrameCortexM);
        EXPECT_EQ(Frame.NumEntries, 16);
        EXPECT_TRUE(AllZeroFrom(Buffer, 64));
    }
}

TEST_F(FrameReadTest, CortexAPortContexts) {
    struct Case {
        const char* Name;
        std::vector<uint32_t> Words;
        const char* const* Table;
        uint16_t Entries;
        size_t Reads;
    };
    // The port stores a floating-point flag and the critical nesting count below R0 to R12, LR, PC
    // and the status word: 2 + 14 + 2 = 18 words. With the flag set, 32 double registers and FPSCR
    // add 65, which makes 83.
    PortFrame Plain = Ca9Frame(7, false);
    PortFrame PlainUser = Ca9Frame(7, false, 0x60000010);
    PortFrame Fpu = Ca9Frame(7, true);
    // The table's own layout: R0-R12, LR, PC, status, three zero words.
    std::vector<uint32_t> Table;
    for (uint32_t I = 0; I < 16; ++I)
        Table.push_back(0xAB000000 + I);
    Table.insert(Table.end(), {0, 0, 0});
    std::vector<uint32_t> TableR0One = Table;
    // With R0 = 1 the first word looks like that flag, so the code reads 256 more bytes, finds no
    // matching context and stays with the 19-entry table.
    TableR0One[0] = 1;
    const Case Cases[] = {
        {"ARM_CA9 without FPU", Plain.Words, FrameCortexAPort, 18, 1},
        {"ARM_CA9, user-mode task", PlainUser.Words, FrameCortexAPort, 18, 1},
        {"ARM_CA9 with FPU", Fpu.Words, FrameCortexAPortFpu, 83, 2},
        {"table layout", Table, FrameCortexA, 19, 1},
        {"table layout, R0 = 1", TableR0One, FrameCortexA, 19, 2},
    };
    for (const Case& C : Cases) {
        Load(C.Words);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout("Cortex-A9", Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 76);
        EXPECT_EQ(ApplyCortexAPortFrame(&Frame, Buffer), C.Table == FrameCortexA ? 0 : 1) << C.Name;
        EXPECT_EQ(Frame.RegNames, C.Table) << C.Name;
        EXPECT_EQ(Frame.NumEntries, C.Entries) << C.Name;
        EXPECT_EQ(Frame.ValidBytes, 4 * C.Entries) << C.Name;
        // The 18-word context ends at byte 72 of the 76 already read, so the word after it has to
        // be cleared; the R0 = 1 case must leave none of its 256 extra bytes behind.
        EXPECT_TRUE(AllZeroFrom(Buffer, Frame.ValidBytes)) << C.Name;
        std::vector<Read> R = Reads(Host());
        ASSERT_EQ(R.size(), C.Reads) << C.Name;
        if (C.Reads == 2) {
            EXPECT_EQ(R[1].Addr, Top + 76) << C.Name;
            EXPECT_EQ(R[1].Count, 256u) << C.Name;
        }
    }
    // The widening read of a floating-point context that fails keeps the table's layout.
    Load(Fpu.Words);
    Host().FailRead(2);
    FrameLayout Frame;
    ASSERT_EQ(SelectFrameLayout("Cortex-A9", Top, &Frame), 0);
    ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 76);
    EXPECT_EQ(ApplyCortexAPortFrame(&Frame, Buffer), 0);
    EXPECT_EQ(Frame.RegNames, FrameCortexA);
    EXPECT_TRUE(AllZeroFrom(Buffer, 76));
}

// ARMv8-M: the layout found by the word that looks like an EXC_RETURN, moved above the words
// below PSPLIM, and what the first read lacked read once; nothing past the layout stays in the
// buffer.
TEST_F(FrameReadTest, V8mContexts) {
    struct Case {
        const char* Name;
        const char* Core;
        V8mFrameSpec Spec;
        const char* const* Table; // null: no register
        uint32_t Below;           // bytes below PSPLIM
        std::vector<Read> More;   // reads after the first, relative to Top
    };
    // Below is 4 bytes for the TrustZone context word plus 16 for PAC, so both together give 20.
    // The further read covers Below plus the layout's length minus the 72 bytes at hand: a
    // TrustZone floating-point context takes 4 + 208 - 72 = 140. The secure-stack layouts fit into
    // the first read even after the move.
    const Case Cases[] = {
        {"no TrustZone", "Cortex-M33", {.SecureSide = true}, FrameV8m, 0, {}},
        {"no TrustZone, FP", "Cortex-M33", {.Fpu = true}, FrameV8mFpu, 0, {{72, 136}}},
        {"TrustZone", "Cortex-M33", {.TrustZone = true}, FrameV8m, 4, {{72, 4}}},
        {"TrustZone, FP", "Cortex-M55", {.Fpu = true, .TrustZone = true}, FrameV8mFpu, 4, {{72, 140}}},
        {"TrustZone, secure stack",
         "Cortex-M33",
         {.TrustZone = true, .SecureStack = true},
         FrameV8mSecure,
         4,
         {}},
        {"PAC", "Cortex-M85", {.Pac = true}, FrameV8m, 16, {{72, 16}}},
        {"PAC, TrustZone, secure stack",
         "Cortex-M85",
         {.TrustZone = true, .SecureStack = true, .Pac = true},
         FrameV8mSecure,
         20,
         {}},
        {"Cortex-M23", "Cortex-M23", {}, FrameV8m, 0, {}},
        {"Cortex-M23, FP state", "Cortex-M23", {.Fpu = true}, nullptr, 0, {}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        PortFrame P = V8mFrame(8, C.Spec);
        std::vector<uint32_t> Words = P.Words;
        // 80 words reach past the longest case, 212 bytes or 53 words, so the memory beyond a
        // layout is nonzero and a leak into the buffer shows.
        Words.resize(80, 0x0BADF00D);
        Load(Words);
        FrameLayout Frame;
        ASSERT_EQ(SelectFrameLayout(C.Core, Top, &Frame), 0);
        ASSERT_EQ(ReadFrame(&Frame, Buffer, FrameBufferSize), 72);
        // The result tells whether the record changed, not just whether the table did: a plain
        // TrustZone context keeps FrameV8m but moves its start by 4 bytes, which counts as 1. 0 is
        // left for the selected layout at its original place.
        EXPECT_EQ(RefineFrameLayout(&Frame, Buffer), C.Table == FrameV8m && C.Below == 0 ? 0 : 1);
        EXPECT_EQ(Frame.RegNames, C.Table);
        std::vector<Read> R = Reads(Host());
        ASSERT_EQ(R.size(), 1 + C.More.size());
        for (size_t I = 0; I < C.More.size(); ++I) {
            EXPECT_EQ(R[1 + I].Addr, Top + C.More[I].Addr);
            EXPECT_EQ(R[1 + I].Count, C.More[I].Count);
        }
        // Cortex-M23 has no floating-point unit, so a context whose EXC_RETURN claims such state
        // is refused: result 1, no table, no entries, and the 72 bytes already read are wiped.
        if (C.Table == nullptr) {
            EXPECT_EQ(Frame.NumEntries, 0);
            EXPECT_EQ(Frame.ValidBytes, 0);
            EXPECT_TRUE(AllZeroFrom(Buffer, 0));
            continue;
        }
        EXPECT_EQ(Frame.StackAddr, Top + C.Below);
        EXPECT_EQ(Frame.ValidBytes, 4 * Frame.NumEntries);
        // The buffer contents move along with StackAddr: with Below = 4, buffer word 0 is stack
        // word 1.
        for (int I = 0; I < Frame.NumEntries; ++I)
            EXPECT_EQ(WordAt(Buffer, 4 * I), P.Words[C.Below / 4 + I]) << I;
        EXPECT_TRUE(AllZeroFrom(Buffer, Frame.ValidBytes));
    }
}

} // namespace
