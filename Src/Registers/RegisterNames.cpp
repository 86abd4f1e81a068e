// Register names: their canonical form, their place in an entry table, and the small text
// routines the register read uses. No state: requests may run on several host threads at once.
#include "Registers/Registers.h"

#include <string.h>

namespace {

int FoldLower(unsigned char C) {
    return (C >= 'A' && C <= 'Z') ? C - 'A' + 'a' : C;
}

struct KnownTable {
    const char* const* RegNames;
    uint16_t NumEntries;
};

const KnownTable KnownTables[] = {
    {FrameCortexM, FrameCortexMEntries},
    {FrameCortexM4, FrameCortexM4Entries},
    {FrameArm, FrameArmEntries},
    {FrameCortexA, FrameCortexAEntries},
    {FrameCortexM4Fpu, FrameCortexM4FpuEntries},
    {FrameCortexM0ExcReturn, FrameCortexM0ExcReturnEntries},
    {FrameCortexAPort, FrameCortexAPortEntries},
    {FrameCortexAPortFpu, FrameCortexAPortFpuEntries},
};

// The number of names of an entry table; 0 for a table that is not one of ours, whose length
// nothing vouches for.
int TableLength(const char* const* RegNames) {
    for (const KnownTable& Table : KnownTables)
        if (Table.RegNames == RegNames)
            return Table.NumEntries;
    return 0;
}

// The aliases of the registers with a role, in the order they are tried.
struct RegAlias {
    const char* Name;
    const char* Canonical;
};
const RegAlias RegAliases[] = {{"R13", "SP"}, {"R14", "LR"}, {"LR", "LR"}, {"R15", "PC"}};

} // namespace

int CompareNoCase(const char* A, const char* B) {
    if (A == nullptr || B == nullptr)
        return A == B ? 0 : (A == nullptr ? -1 : 1);
    for (;; ++A, ++B) {
        int FoldedA = FoldLower((unsigned char)*A);
        int FoldedB = FoldLower((unsigned char)*B);
        if (FoldedA != FoldedB || FoldedA == 0)
            return FoldedA - FoldedB;
    }
}

void CopyStringBounded(char* Dest, const char* Source, int DestSize) {
    if (Dest == nullptr || Source == nullptr || DestSize < 1)
        return;
    // Stops at the limit rather than measuring all of a long source.
    int Length = 0;
    while (Length < DestSize - 1 && Source[Length] != '\0')
        ++Length;
    memcpy(Dest, Source, (size_t)Length);
    Dest[Length] = '\0';
}

const char* CanonicalRegName(const char* Name, char* Out, int OutSize) {
    if (Name == nullptr)
        return nullptr;
    for (const RegAlias& Alias : RegAliases)
        if (CompareNoCase(Name, Alias.Name) == 0)
            return Alias.Canonical;
    if (Out == nullptr || OutSize < 1)
        return nullptr;
    CopyStringBounded(Out, Name, OutSize < RegNameBufferSize ? OutSize : RegNameBufferSize);
    for (char* p = Out; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
    return Out;
}

int FindRegOffset(const FrameLayout* Frame, const char* Name) {
    if (Frame == nullptr || Name == nullptr || Frame->NumEntries < 1)
        return -1;
    int Length = TableLength(Frame->RegNames);
    int NumEntries = Frame->NumEntries;
    // A record whose count exceeds its table is searched within the table only.
    if (NumEntries < Length)
        Length = NumEntries;
    for (int i = 0; i < Length; ++i)
        if (strcmp(Frame->RegNames[i], Name) == 0)
            return 4 * (NumEntries - 1 - i);
    return -1;
}

char* NextRegName(char** Cursor) {
    if (Cursor == nullptr || *Cursor == nullptr)
        return nullptr;
    char* p = *Cursor;
    while (*p == ',')
        ++p;
    if (*p == '\0') {
        *Cursor = p;
        return nullptr;
    }
    char* Name = p;
    while (*p != '\0' && *p != ',')
        ++p;
    if (*p == ',')
        *p++ = '\0';
    *Cursor = p;
    return Name;
}
