// Register names: their canonical form, their place in an entry table, and the small text
// routines the register read uses. No state: requests may run on several host threads at once.
#include "Registers/Registers.h"

#include <limits.h>
#include <string.h>

namespace {

int FoldLower(unsigned char C) {
    return (C >= 'A' && C <= 'Z') ? C - 'A' + 'a' : C;
}

// The aliases of the registers with a role, by the key of the name's canonical copy.
struct RegAlias {
    RegKey Name;
    const char* Canonical;
};
constexpr RegAlias RegAliases[] = {{PackRegName("R13", 3, false), "SP"},
                                   {PackRegName("R14", 3, false), "LR"},
                                   {PackRegName("LR", 2, false), "LR"},
                                   {PackRegName("R15", 3, false), "PC"}};

// The alias a canonical key stands for, or null.
const char* AliasOfKey(RegKey Key) {
    for (const RegAlias& Alias : RegAliases)
        if (SameKey(Alias.Name, Key))
            return Alias.Canonical;
    return nullptr;
}

constexpr int RegNameChars = RegNameBufferSize - 1;
static_assert(RegNameChars <= RegKeyChars, "a canonical name fits its key");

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

RegKey CanonicalRegKey(const char* Name, int Length) {
    if (Name == nullptr)
        return RegKey{0, 0};
    RegKey Key = PackRegName(Name, Length < RegNameChars ? Length : RegNameChars, true);
    // Every alias is "R1x" or "LR": most names skip the comparisons.
    bool MayBeAlias =
        Key.High == 0 && Key.Low < (1u << 24) && ((Key.Low & 0xFF) == 'R' || (Key.Low & 0xFF) == 'L');
    if (MayBeAlias)
        if (const char* Alias = AliasOfKey(Key))
            return PackRegName(Alias, RegNameChars, false);
    return Key;
}

const char* CanonicalRegName(const char* Name, char* Out, int OutSize) {
    if (Name == nullptr)
        return nullptr;
    // The aliases are decided on the name itself, whatever buffer the caller gives.
    int Packed = 0;
    RegKey Key = PackRegName(Name, RegNameChars, true, &Packed);
    if (Name[Packed] == '\0')
        if (const char* Alias = AliasOfKey(Key))
            return Alias;
    if (Out == nullptr || OutSize < 1)
        return nullptr;
    // The copy is the key's characters, as many as the buffer holds.
    int Length = Packed < OutSize - 1 ? Packed : OutSize - 1;
    for (int i = 0; i < Length; ++i)
        Out[i] = (char)(i < 8 ? Key.Low >> (8 * i) : Key.High >> (8 * (i - 8)));
    Out[Length] = '\0';
    return Out;
}

int NextListName(const char* List, int Limit, int* Pos, int* Start) {
    if (List == nullptr || Pos == nullptr || Start == nullptr)
        return 0;
    int p = *Pos;
    while (p < Limit && List[p] == ',')
        ++p;
    *Start = p;
    while (p < Limit && List[p] != '\0' && List[p] != ',')
        ++p;
    *Pos = p;
    return p - *Start;
}

char* NextRegName(char** Cursor) {
    if (Cursor == nullptr || *Cursor == nullptr)
        return nullptr;
    char* List = *Cursor;
    int Pos = 0, Start = 0;
    int Length = NextListName(List, INT_MAX, &Pos, &Start);
    if (Length == 0) {
        *Cursor = List + Start;
        return nullptr;
    }
    if (List[Pos] == ',')
        List[Pos++] = '\0';
    *Cursor = List + Pos;
    return List + Start;
}
