// Layout choice, register names, offsets, the list splitter and the stack pointer rule: the
// parts of a register request that need no target.
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The core text is searched for known names, so extra words such as "ARM " in front do no harm,
// while a different case finds nothing. The refinement tells which later step may replace the
// table chosen here.
TEST(SelectFrameLayout, CoreTextsPickTheirTable) {
    struct Case {
        const char* Core;
        const char* const* Table; // null: no table
        int Entries;
        FrameRefinement Refinement;
    };
    // Entries is the number of 32-bit words in the basic context, before any refinement: 16 for
    // Cortex-M3, and 17 for Cortex-M4, whose table also holds EXC_RETURN.
    const Case Cases[] = {
        {"Cortex-M0", FrameCortexM, 16, RefineV6mExcReturn},
        {"Cortex-M0+", FrameCortexM, 16, RefineV6mExcReturn},
        {"ARM Cortex-M1", FrameCortexM, 16, RefineV6mExcReturn},
        {"Cortex-M3", FrameCortexM, 16, RefineV7mContextSave},
        {"Cortex-M4", FrameCortexM4, 17, RefineV7mFpu},
        {"Cortex-M4F", FrameCortexM4, 17, RefineV7mFpu},
        {"Cortex-M7", FrameCortexM4, 17, RefineV7mFpu},
        {"Cortex-M23", FrameV8m, 18, RefineV8mNoFpu},
        {"Cortex-M33", FrameV8m, 18, RefineV8m}, // contains "Cortex-M3", which comes later
        {"Cortex-M33F", FrameV8m, 18, RefineV8m},
        {"Cortex-M35P", FrameV8m, 18, RefineV8m},
        {"Cortex-M52", FrameV8m, 18, RefineV8m},
        {"ARM Cortex-M55", FrameV8m, 18, RefineV8m},
        {"Cortex-M85", FrameV8m, 18, RefineV8m},
        {"Cortex-A5", FrameCortexA, 19, RefineCortexAPort},
        {"Cortex-A53", FrameCortexA, 19, RefineCortexAPort}, // contains "Cortex-A5"
        {"Cortex-A7", FrameCortexA, 19, RefineCortexAPort},
        {"Cortex-A8", FrameCortexA, 19, RefineCortexAPort},
        {"Cortex-A9", FrameCortexA, 19, RefineCortexAPort},
        {"ARM7TDMI", FrameArm7Port, 18, RefineNothing},
        {"ARM8", FrameArm7Port, 18, RefineNothing},
        {"ARM926EJ-S", FrameArm7Port, 18, RefineNothing},
        {"ARM10E", FrameArm7Port, 18, RefineNothing},
        {"Cortex-M3 Cortex-M4", FrameCortexM, 16,
         RefineV7mContextSave},                   // the first core text in order decides
        {"cortex-m3", nullptr, 0, RefineNothing}, // case-sensitive
        {"CORTEX-M4", nullptr, 0, RefineNothing},
        {"cortex-m33", nullptr, 0, RefineNothing},
        {"Cortex-M2", nullptr, 0, RefineNothing},
        {"Cortex-R5", nullptr, 0, RefineNothing},
        {"ARM11", nullptr, 0, RefineNothing},
        {"", nullptr, 0, RefineNothing},
    };
    for (const Case& C : Cases) {
        // The odd starting values show whether a failed call wrote to the record and whether a
        // successful one replaced them.
        FrameLayout Frame{0x1111, 0x2222, nullptr, 7};
        int Result = SelectFrameLayout(C.Core, 0x20001000, &Frame);
        // For a text without a table, the record must keep its starting address and null table.
        // The Entries and Refinement of such a case are placeholders and are not compared.
        if (C.Table == nullptr) {
            EXPECT_EQ(Result, -1) << C.Core;
            EXPECT_EQ(Frame.StackAddr, 0x1111u) << C.Core; // left unset
            EXPECT_EQ(Frame.RegNames, nullptr) << C.Core;
            continue;
        }
        EXPECT_EQ(Result, 0) << C.Core;
        // Compares the pointers, not the names: FindRegOffset searches only the plug-in's own
        // tables, so the record must point at one of them.
        EXPECT_EQ(Frame.RegNames, C.Table) << C.Core;
        EXPECT_EQ(Frame.NumEntries, C.Entries) << C.Core;
        EXPECT_EQ(Frame.StackAddr, 0x20001000u) << C.Core;
        EXPECT_EQ(Frame.Refinement, C.Refinement) << C.Core;
    }
    // A null core text and a null record are each refused with -1 instead of being read or
    // written.
    FrameLayout Frame{};
    EXPECT_EQ(SelectFrameLayout(nullptr, 0, &Frame), -1);
    EXPECT_EQ(SelectFrameLayout("Cortex-M3", 0, nullptr), -1);
}

// Offsets above the saved top of stack, per table, of registers a debugger asks for.
TEST(FindRegOffset, OffsetsOnEveryTable) {
    // Entries is passed separately because a table is a bare pointer that does not carry its
    // length.
    struct Case {
        const char* const* Table;
        uint16_t Entries;
        const char* Name;
        int Offset;
    };
    // An offset is the entry's index times 4. In FrameCortexM, R4 to R11 fill the first eight
    // words, so R0 is at 8 * 4 = 32. A D register takes two words: in FrameCortexAPortFpu, D16 is
    // at 4 and D31 at 4 + 15 * 8 = 124, which puts S0 at 132. A name the table lacks gives -1.
    const Case Cases[] = {
        {FrameCortexM, 16, "R4", 0},
        {FrameCortexM, 16, "R11", 28},
        {FrameCortexM, 16, "R0", 32},
        {FrameCortexM, 16, "LR", 52},
        {FrameCortexM, 16, "PC", 56},
        {FrameCortexM, 16, "XPSR", 60},
        {FrameCortexM, 16, "CPSR", -1},
        {FrameCortexM, 16, "S0", -1},
        {FrameCortexM, 16, "SP", -1}, // computed, not stacked
        {FrameCortexM4, 17, "R0", 36},
        {FrameCortexM4, 17, "PC", 60},
        {FrameCortexM4, 17, "XPSR", 64},
        {FrameCortexM4, 17, "EXC_RETURN", 32},
        {FrameCortexM4, 17, "PORTINITIAL_EXEC_RET", -1},
        {FrameCortexM4Fpu, 51, "R4", 0},
        {FrameCortexM4Fpu, 51, "S16", 36},
        {FrameCortexM4Fpu, 51, "S31", 96},
        {FrameCortexM4Fpu, 51, "R0", 100},
        {FrameCortexM4Fpu, 51, "R12", 116},
        {FrameCortexM4Fpu, 51, "PC", 124},
        {FrameCortexM4Fpu, 51, "XPSR", 128},
        {FrameCortexM4Fpu, 51, "S0", 132},
        {FrameCortexM4Fpu, 51, "S15", 192},
        {FrameCortexM4Fpu, 51, "FPSCR", 196},
        {FrameCortexM4Fpu, 51, "RESERVED", 200},
        {FrameArm7Port, 18, "ulCriticalNesting", 0}, // exact lookup finds it; a request never does
        {FrameArm7Port, 18, "CPSR", 4},
        {FrameArm7Port, 18, "XPSR", 4}, // the status word by either name
        {FrameArm7Port, 18, "R0", 8},
        {FrameArm7Port, 18, "R12", 56},
        {FrameArm7Port, 18, "R13", 60},
        {FrameArm7Port, 18, "LR", 64},
        {FrameArm7Port, 18, "PC", 68}, // the return address plus 4
        {FrameArm7Port, 18, "SPSR", -1},
        {FrameCortexA, 19, "R0", 0},
        {FrameCortexA, 19, "LR", 52},
        {FrameCortexA, 19, "PC", 56},
        {FrameCortexA, 19, "XPSR", 60},
        {FrameCortexA, 19, "NUL", 72}, // the first NUL in table order
        {FrameCortexA, 19, "CPSR", -1},
        {FrameCortexM0ExcReturn, 17, "R4", 4},
        {FrameCortexM0ExcReturn, 17, "R7", 16},
        {FrameCortexM0ExcReturn, 17, "R8", 20},
        {FrameCortexM0ExcReturn, 17, "R11", 32},
        {FrameCortexM0ExcReturn, 17, "R0", 36},
        {FrameCortexM0ExcReturn, 17, "PC", 60},
        {FrameCortexM0ExcReturn, 17, "XPSR", 64},
        {FrameCortexAPort, 18, "R0", 8},
        {FrameCortexAPort, 18, "R12", 56},
        {FrameCortexAPort, 18, "LR", 60},
        {FrameCortexAPort, 18, "PC", 64},
        {FrameCortexAPort, 18, "XPSR", 68},
        {FrameCortexAPort, 18, "NUL", -1},
        {FrameCortexAPort, 18, "CPSR", 68},
        {FrameCortexAPortFpu, 83, "D16", 4},
        {FrameCortexAPortFpu, 83, "D31", 124},
        {FrameCortexAPortFpu, 83, "S0", 132},
        {FrameCortexAPortFpu, 83, "S1", 136},
        {FrameCortexAPortFpu, 83, "S31", 256},
        {FrameCortexAPortFpu, 83, "FPSCR", 260},
        {FrameCortexAPortFpu, 83, "ulCriticalNesting", 264},
        {FrameCortexAPortFpu, 83, "R0", 268},
        {FrameCortexAPortFpu, 83, "LR", 320},
        {FrameCortexAPortFpu, 83, "PC", 324},
        {FrameCortexAPortFpu, 83, "XPSR", 328},
        {FrameCortexAPortFpu, 83, "D0", -1}, // a pair of S entries, not an entry
        {FrameV8m, 18, "PSPLIM", 0},
        {FrameV8m, 18, "EXC_RETURN", 4},
        {FrameV8m, 18, "R4", 8},
        {FrameV8m, 18, "R11", 36},
        {FrameV8m, 18, "R0", 40},
        {FrameV8m, 18, "R12", 56},
        {FrameV8m, 18, "LR", 60},
        {FrameV8m, 18, "PC", 64},
        {FrameV8m, 18, "XPSR", 68},
        {FrameV8m, 18, "S0", -1},
        {FrameV8mFpu, 52, "EXC_RETURN", 4},
        {FrameV8mFpu, 52, "R11", 36},
        {FrameV8mFpu, 52, "S16", 40},
        {FrameV8mFpu, 52, "S31", 100},
        {FrameV8mFpu, 52, "R0", 104},
        {FrameV8mFpu, 52, "PC", 128},
        {FrameV8mFpu, 52, "XPSR", 132},
        {FrameV8mFpu, 52, "S0", 136},
        {FrameV8mFpu, 52, "S15", 196},
        {FrameV8mFpu, 52, "FPSCR", 200},
        {FrameV8mFpu, 52, "RESERVED", 204},
        {FrameV8mSecure, 2, "PSPLIM", 0},
        {FrameV8mSecure, 2, "EXC_RETURN", 4},
        {FrameV8mSecure, 2, "R4", -1},
        {FrameV8mSecure, 2, "PC", -1},
    };
    for (const Case& C : Cases) {
        // The count of delivered bytes is 0 here, so these cases also show that an offset comes
        // from the table alone. Whether the word there was really read is a separate question.
        FrameLayout Frame{0x20000000, C.Entries, C.Table, 0};
        EXPECT_EQ(FindRegOffset(&Frame, C.Name), C.Offset) << C.Name << " in a table of " << C.Entries;
    }
}

// Each of these records or names must give -1, the same answer as for a register that is not in
// the table.
TEST(FindRegOffset, RecordsThatCannotBeSearched) {
    // The table does contain PC, but a count of 0 entries leaves nothing to search.
    FrameLayout Empty{0, 0, FrameCortexM, 0};
    EXPECT_EQ(FindRegOffset(&Empty, "PC"), -1);
    FrameLayout Frame{0, 16, FrameCortexM, 0};
    EXPECT_EQ(FindRegOffset(&Frame, nullptr), -1);
    EXPECT_EQ(FindRegOffset(nullptr, "PC"), -1);
    // A table that is none of the plug-in's own is not searched: nothing vouches for its length.
    const char* const Foreign[] = {"PC"};
    FrameLayout Stranger{0, 1, Foreign, 0};
    EXPECT_EQ(FindRegOffset(&Stranger, "PC"), -1);
    // A count larger than the table: only the table's own names are compared.
    FrameLayout Oversized{0, 60000, FrameCortexM, 0};
    // S0 is not in this table, so the search cannot stop early at a match. It must end after the
    // table's 16 names, although the record claims 60000.
    EXPECT_EQ(FindRegOffset(&Oversized, "S0"), -1);
}

// R13, R14 and R15 become SP, LR and PC in either case; other names are put in upper case and cut
// to ten characters. Blanks are kept, so "PC " stays different from "PC" and will not match a
// table entry.
TEST(CanonicalRegName, AliasesCaseAndCut) {
    struct Case {
        const char* Name;
        const char* Canonical;
    };
    // The cut falls after the tenth character: "exc_return" has exactly ten and survives whole,
    // while "abcdefghijk" has eleven and loses its last.
    const Case Cases[] = {
        {"R13", "SP"},
        {"r13", "SP"},
        {"SP", "SP"},
        {"sp", "SP"},
        {"R14", "LR"},
        {"r14", "LR"},
        {"lr", "LR"},
        {"R15", "PC"},
        {"pc", "PC"},
        {"xpsr", "XPSR"},
        {"s16", "S16"},
        {"cpsr", "CPSR"},
        {"R0", "R0"},
        {"", ""},
        {" PC", " PC"},
        {"PC ", "PC "},
        {"r1_x", "R1_X"},
        {"exc_return", "EXC_RETURN"}, // the longest name a layout answers
        {"psplim", "PSPLIM"},
        {"abcdefghijk", "ABCDEFGHIJ"},
        {"R1234567890", "R123456789"},
        {"portINITIAL_EXEC_RET", "PORTINITIA"},
        {"\xe9t\xe9", "\xe9T\xe9"}, // only ASCII letters change
    };
    for (const Case& C : Cases) {
        char Out[RegNameBufferSize];
        const char* Result = CanonicalRegName(C.Name, Out, sizeof Out);
        ASSERT_NE(Result, nullptr) << C.Name;
        // The check is on the returned pointer, not on Out, because an alias can be answered
        // without using the buffer.
        EXPECT_STREQ(Result, C.Canonical) << C.Name;
    }
    char Out[RegNameBufferSize];
    EXPECT_EQ(CanonicalRegName(nullptr, Out, sizeof Out), nullptr);
    // The aliases need no buffer; other names do.
    EXPECT_STREQ(CanonicalRegName("r15", nullptr, 0), "PC");
    // A null buffer is refused even when the size claims room, and a real buffer is refused when
    // its size is 0, as not even the terminator would fit.
    EXPECT_EQ(CanonicalRegName("R0", nullptr, 10), nullptr);
    EXPECT_EQ(CanonicalRegName("R0", Out, 0), nullptr);
    // A smaller buffer cuts further and is never overrun; a larger one still keeps 9 characters.
    char Small[4] = {'x', 'x', 'x', 'x'};
    // Size 3 leaves room for two characters and the terminator, so "fpscr" becomes "FP". The
    // fourth byte lies outside the stated size and must keep its 'x'.
    EXPECT_STREQ(CanonicalRegName("fpscr", Small, 3), "FP");
    EXPECT_EQ(Small[3], 'x');
    char Large[32];
    // Twelve letters and their terminator would fit in 32 bytes, yet the result stops at ten, so a
    // name is cut the same way whatever larger buffer the caller brings.
    EXPECT_STREQ(CanonicalRegName("abcdefghijkl", Large, sizeof Large), "ABCDEFGHIJ");
}

// Upper and lower case letters compare equal, and the result has the sign of the first difference,
// as with strcmp. A string that is the start of a longer one comes before it.
TEST(CompareNoCase, FoldsAsciiLettersOnly) {
    struct Case {
        const char *A, *B;
        int Sign;
    };
    // The pairs '[' and '{', '@' and '`', and 0xC0 and 0xE0 each differ by 0x20, just like 'A' and
    // 'a'. A fold that set that bit without checking for a letter would make them equal.
    const Case Cases[] = {
        {"SP", "sp", 0},      {"sp", "SP", 0},   {"Sp", "sP", 0}, {"", "", 0},    {"SP", "SPX", -1},
        {"SPX", "SP", 1},     {"a", "B", -1},    {"[", "{", -1},  {"@", "`", -1}, // '[' and '{' stay apart
        {"\xc0", "\xe0", -1},                                                     // no folding beyond ASCII
        {"R13", "R14", -1},   {"pc", "PC ", -1},
    };
    for (const Case& C : Cases) {
        int R = CompareNoCase(C.A, C.B);
        // Reduces the result to -1, 0 or 1, since the table gives only the sign.
        EXPECT_EQ((R > 0) - (R < 0), C.Sign) << '"' << C.A << "\" vs \"" << C.B << '"';
    }
    // The difference is that of the folded bytes, as unsigned bytes.
    EXPECT_EQ(CompareNoCase("A", "c"), 'a' - 'c');
    // As an unsigned byte 0xff is 255, so the result is 255 - 97 = 158. With signed characters it
    // would be -1 - 97 = -98, and the order would turn round.
    EXPECT_EQ(CompareNoCase("\xff", "a"), 0xff - 'a');
    EXPECT_EQ(CompareNoCase(nullptr, nullptr), 0);
    // One null against a string must differ, on either side; which of them comes first is left
    // open.
    EXPECT_NE(CompareNoCase(nullptr, "a"), 0);
    EXPECT_NE(CompareNoCase("a", nullptr), 0);
}

// Size is that of the whole destination, terminator included: "hello" fits in 6, is cut to "hell"
// in 5, and leaves an empty string in 1.
TEST(CopyStringBounded, CutsAndTerminates) {
    struct Case {
        const char* Source;
        int Size;
        const char* Expected;
    };
    const Case Cases[] = {
        {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"}, {"hello", 1, ""}, {"", 4, ""},
    };
    for (const Case& C : Cases) {
        char Dest[16];
        // The fill lets the check on Dest[C.Size] notice a write just past the stated size. The
        // largest Size in the table is 10, so that index stays inside the 16 bytes.
        memset(Dest, 'x', sizeof Dest);
        CopyStringBounded(Dest, C.Source, C.Size);
        EXPECT_STREQ(Dest, C.Expected) << C.Source << "/" << C.Size;
        EXPECT_EQ(Dest[C.Size], 'x') << "wrote past the destination";
    }
    char Dest[4] = {'a', 'b', 'c', 0};
    CopyStringBounded(Dest, nullptr, 4);
    CopyStringBounded(Dest, "zz", 0);
    CopyStringBounded(Dest, "zz", -3);
    // Checked once for the three calls above: a null source, a size of 0 and a negative size must
    // each leave the destination as it was, without even a terminator written.
    EXPECT_STREQ(Dest, "abc");
    CopyStringBounded(nullptr, "zz", 4); // nothing to do, no crash
}

// Each call returns the next name and moves the cursor on, and null means the list is finished.
// Commas at the start, at the end or in a row give no empty names. Blanks are part of a name, so a
// list of one blank holds one name.
TEST(NextRegName, SplitsAtRunsOfCommasKeepingBlanks) {
    struct Case {
        const char* List;
        std::vector<std::string> Names;
    };
    const Case Cases[] = {
        {"PC,LR,SP", {"PC", "LR", "SP"}},
        {"PC,,LR", {"PC", "LR"}},
        {",,PC,,,LR,,", {"PC", "LR"}},
        {"", {}},
        {",", {}},
        {",,,,", {}},
        {" PC , LR", {" PC ", " LR"}},
        {" ", {" "}},
        {"R0", {"R0"}},
        {"a,b,c,d,e", {"a", "b", "c", "d", "e"}},
    };
    for (const Case& C : Cases) {
        // The splitter takes writable text, so the literal is copied first, together with its
        // terminator (the + 1), which marks the end of the list.
        std::vector<char> Copy(C.List, C.List + strlen(C.List) + 1);
        char* Cursor = Copy.data();
        std::vector<std::string> Names;
        for (char* Name = NextRegName(&Cursor); Name != nullptr; Name = NextRegName(&Cursor))
            Names.push_back(Name);
        EXPECT_EQ(Names, C.Names) << '"' << C.List << '"';
        // A further call after the end must give null again and not walk past the terminator.
        EXPECT_EQ(NextRegName(&Cursor), nullptr) << "stays at the end";
    }
    // Both a missing cursor and a cursor that points at no text count as a finished list.
    EXPECT_EQ(NextRegName(nullptr), nullptr);
    char* NullCursor = nullptr;
    EXPECT_EQ(NextRegName(&NullCursor), nullptr);
}

// The position lives in the caller's cursor alone. With one shared position, as strtok keeps it,
// the second list would displace the first and the next call on A would not give R1.
TEST(NextRegName, TwoListsSplitInTurnDoNotDisturbEachOther) {
    char A[] = "R0,R1,R2";
    char B[] = "PC,,LR";
    char* CursorA = A;
    char* CursorB = B;
    EXPECT_STREQ(NextRegName(&CursorA), "R0");
    EXPECT_STREQ(NextRegName(&CursorB), "PC");
    EXPECT_STREQ(NextRegName(&CursorA), "R1");
    EXPECT_STREQ(NextRegName(&CursorB), "LR");
    EXPECT_STREQ(NextRegName(&CursorA), "R2");
    // B has only two names, since its double comma gives no empty one, so it ends here while A has
    // just given its third.
    EXPECT_EQ(NextRegName(&CursorB), nullptr);
    EXPECT_EQ(NextRegName(&CursorA), nullptr);
}

// Writes the lowest byte first, as a little-endian target stores it, whatever the host's own byte
// order: 0x21000200 becomes 00 02 00 21.
void PutWord(uint8_t* Buffer, int Offset, uint32_t Value) {
    for (int K = 0; K < 4; ++K)
        Buffer[Offset + K] = uint8_t(Value >> (8 * K));
}

// The stack pointer: the top of stack plus the context, and 4 more on Cortex-M when the stacked
// xPSR says the core pushed an alignment word above its frame.
TEST(FrameStackPointer, ContextSizeAndAlignmentWord) {
    // Entries gives the size of the whole context and ValidBytes how much of it was delivered. The
    // two differ when a later part of the context could not be read.
    struct Case {
        const char* const* Table;
        uint16_t Entries;
        uint16_t ValidBytes;
        uint32_t StatusWord; // at the table's XPSR (Cortex-M, Cortex-A) or CPSR (ARM) offset
        uint32_t Expected;   // above the top of stack
    };
    // The two words differ only in bit 9 (0x200), which the core sets in the stacked xPSR when it
    // pushed an alignment word.
    constexpr uint32_t Aligned = 0x21000200;
    constexpr uint32_t Plain = 0x21000000;
    // The size is Entries times 4, even when less was delivered. With FrameCortexM4Fpu and 68
    // valid bytes, the xPSR at offset 128 was not read, so its set bit must not count: the result
    // is 51 * 4 = 204, not 208. FrameV8mFpu with 72 bytes is alike, its xPSR being at 132.
    const Case Cases[] = {
        {FrameCortexM, 16, 64, Plain, 64},
        {FrameCortexM, 16, 64, Aligned, 68},
        {FrameCortexM4, 17, 68, Plain, 68},
        {FrameCortexM4, 17, 68, Aligned, 72},
        {FrameCortexM4Fpu, 51, 204, Plain, 204},
        {FrameCortexM4Fpu, 51, 204, Aligned, 208},
        {FrameCortexM4Fpu, 51, 68, Aligned, 204}, // the extension with the xPSR was not delivered
        {FrameCortexM0ExcReturn, 17, 68, Plain, 68},
        {FrameCortexM0ExcReturn, 17, 68, Aligned, 72},
        {FrameArm7Port, 18, 72, Aligned, 72}, // no alignment word outside Cortex-M
        {FrameV8m, 18, 72, Plain, 72},
        {FrameV8m, 18, 72, Aligned, 76},
        {FrameV8mFpu, 52, 208, Plain, 208},
        {FrameV8mFpu, 52, 208, Aligned, 212},
        {FrameV8mFpu, 52, 72, Aligned, 208}, // the extension with the xPSR was not delivered
        {FrameCortexA, 19, 76, Aligned, 76},
        {FrameCortexAPort, 18, 72, Aligned, 72},
        {FrameCortexAPortFpu, 83, 332, Aligned, 332},
    };
    for (const Case& C : Cases) {
        uint8_t Buffer[FrameBufferSize] = {};
        FrameLayout Frame{0x20003000, C.Entries, C.Table, C.ValidBytes};
        // On the ARM table this finds CPSR, so the set bit sits in the status word there too and
        // shows that only Cortex-M tables act on it.
        int Offset = FindRegOffset(&Frame, "XPSR");
        ASSERT_GE(Offset, 0);
        PutWord(Buffer, Offset, C.StatusWord);
        // The expected value is counted from the saved top of stack: 0x20003000 + 68 = 0x20003044
        // for a Cortex-M3 context with an alignment word.
        EXPECT_EQ(FrameStackPointer(&Frame, Buffer), 0x20003000 + C.Expected)
            << C.Entries << " entries, status " << std::hex << C.StatusWord;
    }
    // The sum wraps like the target's own address arithmetic.
    FrameLayout High{0xFFFFFFF0, 16, FrameCortexM, 64};
    uint8_t Zero[FrameBufferSize] = {};
    // 0xFFFFFFF0 + 64 is 0x100000030, of which 32 bits keep 0x30. The zeroed buffer has bit 9
    // clear, so no alignment word is added.
    EXPECT_EQ(FrameStackPointer(&High, Zero), 0x30u);
}

} // namespace
