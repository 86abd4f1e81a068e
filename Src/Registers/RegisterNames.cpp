// Register names: their canonical form, their place in an entry table, and the small text
// routines the register read uses. No state: requests may run on several host threads at once.
#include "Registers/Registers.h"

#include <string.h>

namespace {

int FoldLower(unsigned char C) {
    return (C >= 'A' && C <= 'Z') ? C - 'A' + 'a' : C;
}

// The aliases of the registers with a role, in the order they are tried.
struct RegAlias {
    const char* Name;
    const char* Canonical;
};
constexpr RegAlias RegAliases[] = {{"R13", "SP"}, {"R14", "LR"}, {"LR", "LR"}, {"R15", "PC"}};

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
    size_t Length = strnlen(Source, (size_t)(DestSize - 1));
    memcpy(Dest, Source, Length);
    Dest[Length] = '\0';
}

namespace {

// The first three bytes of a short text as one word, its first byte lowest.
constexpr uint32_t ShortKey(const char* Text) {
    return Text[0] == '\0'   ? 0u
           : Text[1] == '\0' ? (uint32_t)(unsigned char)Text[0]
                             : (uint32_t)(unsigned char)Text[0] | (uint32_t)(unsigned char)Text[1] << 8 |
                                   (uint32_t)(unsigned char)Text[2] << 16;
}

// The alias a canonical copy stands for, or null. The copy is upper-cased and was not cut (an
// alias has at most 3 characters), so comparing it exactly is comparing the name without case.
const char* AliasOfCopy(const char* Copy, int Length) {
    if (Length < 2 || Length > 3)
        return nullptr;
    constexpr uint32_t AliasKeys[] = {ShortKey(RegAliases[0].Name), ShortKey(RegAliases[1].Name),
                                      ShortKey(RegAliases[2].Name), ShortKey(RegAliases[3].Name)};
    static_assert(sizeof(AliasKeys) / sizeof(AliasKeys[0]) == sizeof(RegAliases) / sizeof(RegAliases[0]));
    uint32_t Key = ShortKey(Copy);
    for (size_t i = 0; i < sizeof(AliasKeys) / sizeof(AliasKeys[0]); ++i)
        if (AliasKeys[i] == Key)
            return RegAliases[i].Canonical;
    return nullptr;
}

} // namespace

const char* CanonicalRegName(const char* Name, char* Out, int OutSize) {
    if (Name == nullptr)
        return nullptr;
    if (Out == nullptr || OutSize < RegNameBufferSize) {
        // Without a full buffer the aliases are compared on the name itself. Every alias begins
        // with R or L; other names skip the comparisons.
        int First = FoldLower((unsigned char)Name[0]);
        if (First == 'r' || First == 'l')
            for (const RegAlias& Alias : RegAliases)
                if (CompareNoCase(Name, Alias.Name) == 0)
                    return Alias.Canonical;
        if (Out == nullptr || OutSize < 1)
            return nullptr;
    }
    // One pass: copy at most the buffer's characters, upper-casing ASCII letters.
    int Limit = (OutSize < RegNameBufferSize ? OutSize : RegNameBufferSize) - 1;
    int Length = 0;
    for (; Length < Limit && Name[Length] != '\0'; ++Length) {
        char C = Name[Length];
        Out[Length] = (C >= 'a' && C <= 'z') ? (char)(C - 'a' + 'A') : C;
    }
    Out[Length] = '\0';
    if (OutSize >= RegNameBufferSize)
        if (const char* Alias = AliasOfCopy(Out, Length))
            return Alias;
    return Out;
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
