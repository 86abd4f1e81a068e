// Units, entries and attribute forms of .debug_info; address ranges (.debug_ranges and
// .debug_rnglists); indexed strings and addresses.
#include "Host/Target/Dwarf.h"

#include "Host/Target/ByteCursor.h"

#include <algorithm>
#include <map>

namespace refhost::dwarf {

namespace {

// Version 5 unit headers carry one of these codes; it decides which extra header bytes lie before
// the first entry. Older headers have no such byte, so the constructor takes them as UnitCompile,
// which adds none.
enum : uint8_t {
    UnitCompile = 1,
    UnitType = 2,
    UnitPartial = 3,
    UnitSkeleton = 4,
    UnitSplitCompile = 5,
    UnitSplitType = 6,
};

// The location operations StaticAddress accepts. OpAddr is followed by the address itself, the
// other two by a ULEB index into .debug_addr.
enum : uint8_t {
    OpAddr = 0x03,
    OpAddrx = 0xA1,
    OpGnuAddrIndex = 0xFB,
};

// Entry kinds of a version 5 range list. The kind fixes how many operands follow and how they are
// encoded, so CodeRanges has to know a kind even just to step past it.
enum : uint8_t {
    RleEndOfList = 0,
    RleBaseAddressx = 1,
    RleStartxEndx = 2,
    RleStartxLength = 3,
    RleOffsetPair = 4,
    RleBaseAddress = 5,
    RleStartEnd = 6,
    RleStartLength = 7,
};

// Chains of references (abstract origins, specifications) are short in real programs; a cycle in
// a corrupt one must not loop.
constexpr int MaxChain = 16;
// Attributes per byte of .debug_info: an attribute takes at least one byte but for those whose
// value the abbreviation holds (flags, implicit constants); real programs have fewer than one
// per byte. The bound keeps a corrupt abbreviation of thousands of such attributes, used by
// thousands of one-byte entries, from costing each lookup of an attribute thousands of steps.
constexpr uint64_t MaxAttributesPerByte = 8;
// Address range lists of one entry: far beyond any real function's pieces.
constexpr size_t MaxRanges = 1024;

} // namespace

// Reads the abbreviation table at Offset: up to its end marker, the first entry it cannot read or
// Limit bytes (taking the entries it read whole). Returns the bytes it passed over.
uint64_t ReadAbbrevTable(std::span<const uint8_t> Section, uint64_t Offset, uint64_t Limit,
                         AbbrevTable* Table) {
    if (Offset >= Section.size())
        return 0;
    // The cursor sees nothing past Offset + Limit, so a table that reaches its allowance stops
    // like one cut off by the section's end.
    Cursor C(Section.subspan(0, size_t(std::min<uint64_t>(Section.size(), Offset + Limit))), Offset);
    while (C.Ok()) {
        uint64_t Code = C.Uleb();
        if (!C.Ok() || Code == 0)
            break;
        Abbrev A;
        A.Code = Code;
        uint64_t TagValue = C.Uleb();
        // A tag too wide for 16 bits becomes 0 rather than being truncated: 0x1002E would
        // otherwise turn into 0x2E and pass for a subprogram.
        A.Tag = uint16_t(TagValue > 0xFFFF ? 0 : TagValue);
        A.HasChildren = C.U8() != 0;
        // The specifications of all entries share one vector, and an entry keeps only its start
        // and count there. Sorting the entries later therefore leaves the specifications where
        // they are.
        A.FirstSpec = uint32_t(Table->Specs.size());
        while (C.Ok()) {
            uint64_t Name = C.Uleb(), FormValue = C.Uleb();
            if (Name == 0 && FormValue == 0)
                break;
            // An implicit constant is stored here in the abbreviation, not in .debug_info. It must
            // be consumed now, or the next name and form pair would be read from the middle of it.
            int64_t Implicit = FormValue == FormImplicitConst ? C.Sleb() : 0;
            Table->Specs.push_back(
                {uint16_t(Name > 0xFFFF ? 0 : Name), uint16_t(FormValue > 0xFFFF ? 0 : FormValue), Implicit});
        }
        if (!C.Ok()) {
            // Specifications of the entry that was cut short are dropped, so that Specs holds only
            // those that belong to an entry.
            Table->Specs.resize(A.FirstSpec);
            break;
        }
        A.SpecCount = uint32_t(Table->Specs.size() - A.FirstSpec);
        Table->Entries.push_back(A);
    }
    // Codes are mostly 1, 2, 3 ... in order; sorted, a code is found by its place or a search.
    std::stable_sort(Table->Entries.begin(), Table->Entries.end(),
                     [](const Abbrev& X, const Abbrev& Y) { return X.Code < Y.Code; });
    return C.Position() - Offset;
}

const Abbrev* AbbrevTable::Find(uint64_t Code) const {
    // With codes 1, 2, 3 the entry for code 3 is simply at index 2. With codes 1, 2, 5 a lookup of
    // 5 exceeds the count and goes to the binary search. Code 0 fails the first test, so Code - 1
    // is not taken of it.
    if (Code >= 1 && Code <= Entries.size() && Entries[Code - 1].Code == Code)
        return &Entries[Code - 1];
    auto It = std::lower_bound(Entries.begin(), Entries.end(), Code,
                               [](const Abbrev& A, uint64_t C) { return A.Code < C; });
    return It != Entries.end() && It->Code == Code ? &*It : nullptr;
}

namespace {} // namespace

// Fills Form, Value, Data and Size but not Name, which is left to the caller. Data points at the
// bytes read and is not owned by the attribute. When the result is false, the contents of A mean
// nothing.
bool ReadForm(Cursor* C, uint16_t FormValue, int64_t ImplicitConst, const FormContext& U, Attribute* A) {
    // An indirect form stores the real form code in front of the value, and that code may be
    // indirect again. Five codes are followed at most. An implicit constant is refused here
    // because its value would have to come from the abbreviation, which has none for an indirect
    // form.
    for (int Indirections = 0; FormValue == FormIndirect; ++Indirections) {
        uint64_t Next = C->Uleb();
        if (Indirections > 4 || Next > 0xFFFF || Next == FormImplicitConst)
            return false;
        FormValue = uint16_t(Next);
    }
    // The resolved form is recorded, never FormIndirect, since the queries on Debug choose by it
    // how to interpret the value.
    A->Form = FormValue;
    switch (FormValue) {
    case FormAddr:
        A->Value = C->Fixed(U.AddrSize);
        break;
    case FormData1:
    case FormRef1:
    case FormFlag:
    case FormStrx1:
    case FormAddrx1:
        A->Value = C->Fixed(1);
        break;
    case FormData2:
    case FormRef2:
    case FormStrx2:
    case FormAddrx2:
        A->Value = C->Fixed(2);
        break;
    case FormStrx3:
    case FormAddrx3:
        A->Value = C->Fixed(3);
        break;
    case FormData4:
    case FormRef4:
    case FormRefSup4:
    case FormStrx4:
    case FormAddrx4:
        A->Value = C->Fixed(4);
        break;
    case FormData8:
    case FormRef8:
    case FormRefSig8:
    case FormRefSup8:
        A->Value = C->Fixed(8);
        break;
    case FormData16:
        A->Size = 16;
        A->Data = C->Skip(16);
        break;
    case FormSdata:
        // The sign is kept in two's complement: -1 is stored as 2^64 - 1, and Signed turns it back
        // into -1.
        A->Value = uint64_t(C->Sleb());
        break;
    case FormUdata:
    case FormRefUdata:
    case FormStrx:
    case FormAddrx:
    case FormLoclistx:
    case FormRnglistx:
    case FormGnuAddrIndex:
    case FormGnuStrIndex:
        A->Value = C->Uleb();
        break;
    case FormImplicitConst:
        A->Value = uint64_t(ImplicitConst);
        break;
    case FormFlagPresent:
        A->Value = 1;
        break;
    case FormRefAddr:
        // Version 2 gave this form the size of an address; from version 3 on it has the size of an
        // offset. The wrong choice would misplace every attribute after it.
        A->Value = C->Fixed(U.Version <= 2 ? U.AddrSize : U.OffsetSize);
        break;
    case FormSecOffset:
    case FormStrp:
    case FormLineStrp:
    case FormStrpSup:
    case FormGnuRefAlt:
    case FormGnuStrpAlt:
        A->Value = C->Fixed(U.OffsetSize);
        break;
    case FormBlock1:
    case FormBlock2:
    case FormBlock4:
    case FormBlock:
    case FormExprloc: {
        uint64_t Size = FormValue == FormBlock1   ? C->Fixed(1)
                        : FormValue == FormBlock2 ? C->Fixed(2)
                        : FormValue == FormBlock4 ? C->Fixed(4)
                                                  : C->Uleb();
        // The length comes from the input, so it is checked against the bytes left before it is
        // narrowed to 32 bits and used to skip.
        if (Size > C->Left())
            return false;
        A->Size = uint32_t(Size);
        A->Data = C->Skip(Size);
        break;
    }
    case FormString: {
        std::string_view Text = C->Cstr();
        A->Data = reinterpret_cast<const uint8_t*>(Text.data());
        A->Size = uint32_t(Text.size());
        break;
    }
    default:
        return false;
    }
    // Unit-relative references become .debug_info offsets.
    if (FormValue == FormRef1 || FormValue == FormRef2 || FormValue == FormRef4 || FormValue == FormRef8 ||
        FormValue == FormRefUdata)
        A->Value += U.UnitOffset;
    // The cases above do not check their reads; a value that ran past the end is reported here.
    return C->Ok();
}

namespace {

// The bytes a value of the form takes when they are the same for every value, else -1.
int FixedFormSize(uint16_t FormValue, const FormContext& U) {
    switch (FormValue) {
    case FormFlagPresent:
    case FormImplicitConst:
        return 0;
    case FormData1:
    case FormRef1:
    case FormFlag:
    case FormStrx1:
    case FormAddrx1:
        return 1;
    case FormData2:
    case FormRef2:
    case FormStrx2:
    case FormAddrx2:
        return 2;
    case FormStrx3:
    case FormAddrx3:
        return 3;
    case FormData4:
    case FormRef4:
    case FormRefSup4:
    case FormStrx4:
    case FormAddrx4:
        return 4;
    case FormData8:
    case FormRef8:
    case FormRefSig8:
    case FormRefSup8:
        return 8;
    case FormData16:
        return 16;
    case FormAddr:
        return U.AddrSize;
    case FormRefAddr:
        return U.Version <= 2 ? U.AddrSize : U.OffsetSize;
    case FormSecOffset:
    case FormStrp:
    case FormLineStrp:
    case FormStrpSup:
    case FormGnuRefAlt:
    case FormGnuStrpAlt:
        return U.OffsetSize;
    default:
        return -1;
    }
}

// The bytes the attributes of an entry of that abbreviation take when they are the same for
// every entry, else -1.
int64_t FixedEntrySize(const AbbrevTable& Table, const Abbrev& A, const FormContext& U) {
    int64_t Total = 0;
    for (uint32_t I = 0; I < A.SpecCount; ++I) {
        int Size = FixedFormSize(Table.Specs[A.FirstSpec + I].Form, U);
        if (Size < 0)
            return -1;
        Total += Size;
    }
    return Total;
}

// Only forms whose Value is a .debug_info offset after ReadForm. Type signatures and references
// into a supplementary file also refer to entries, but their values are not offsets in this
// section.
bool IsReference(uint16_t FormValue) {
    return FormValue == FormRef1 || FormValue == FormRef2 || FormValue == FormRef4 || FormValue == FormRef8 ||
           FormValue == FormRefUdata || FormValue == FormRefAddr;
}

} // namespace

// Walks the chain of unit headers and hands each readable unit to ReadUnit. Cutting the section to
// 0x7FFFFFFF bytes keeps the top bit of each entry offset free for HasChild; a unit that crosses
// the cut fails the length check and ends the walk.
Debug::Debug(const Sections& Sec) : S(Sec) {
    // Entries are indexed by 31-bit offsets: far beyond any program's debug information.
    if (S.Info.size() >= HasChild)
        S.Info = S.Info.first(HasChild - 1);
    Cursor C(S.Info, 0);
    while (C.Left() > 0) {
        uint64_t Offset = C.Position();
        uint8_t OffsetSize = 4;
        uint64_t Length = C.Fixed(4);
        // This value is the escape to the 64-bit format: the real length follows in 8 bytes, and
        // offsets inside the unit are 8 bytes wide too.
        if (Length == 0xFFFFFFFF) {
            OffsetSize = 8;
            Length = C.Fixed(8);
        } else if (Length >= 0xFFFFFFF0) {
            break; // reserved lengths
        }
        // Checking the length against what is left keeps End inside the section and the sum below
        // from overflowing. Without a usable length the start of the next unit is unknown, so the
        // walk stops.
        if (!C.Ok() || Length > C.Left())
            break;
        // The length does not count its own field: a 32-bit unit at offset 0 with length 0x40 ends
        // at 0x44.
        uint64_t End = C.Position() + Length;
        // A second cursor, confined to this unit, reads the header, so a short unit cannot borrow
        // bytes from the next one.
        Cursor H(S.Info.subspan(0, End), C.Position());
        uint16_t Version = uint16_t(H.Fixed(2));
        uint8_t Type = UnitCompile, AddrSize = 0;
        uint64_t AbbrevOffset = 0;
        // Version 5 put the address size before the abbreviation offset; older versions have them
        // the other way round.
        if (Version >= 5) {
            Type = H.U8();
            AddrSize = H.U8();
            AbbrevOffset = H.Fixed(OffsetSize);
            if (Type == UnitSkeleton || Type == UnitSplitCompile)
                H.Skip(8); // dwo_id
            else if (Type == UnitType || Type == UnitSplitType)
                H.Skip(8 + OffsetSize); // type signature and offset
        } else {
            AbbrevOffset = H.Fixed(OffsetSize);
            AddrSize = H.U8();
        }
        // A unit this reader cannot read is passed over; the next one starts at its end.
        if (H.Ok() && Version >= 2 && Version <= 5 && (AddrSize == 2 || AddrSize == 4 || AddrSize == 8)) {
            Unit U;
            U.Offset = Offset;
            U.End = End;
            U.Version = Version;
            U.AddrSize = AddrSize;
            U.OffsetSize = OffsetSize;
            ReadUnit(U, AbbrevOffset, H.Position());
        }
        C = Cursor(S.Info, End);
    }
}

// Indexes the entries of one unit in a single pass. It appends them to Dies in section order,
// which Target's binary search relies on, and links them into a tree through the stack. When
// something cannot be read, the entries before it stay.
void Debug::ReadUnit(Unit U, uint64_t AbbrevOffset, uint64_t DiesStart) {
    // The table lives in a std::map node, so the pointer kept in the unit stays valid while tables
    // for later units are added.
    const AbbrevTable& Abbrevs = AbbrevsAt(AbbrevOffset);
    U.Abbrevs = &Abbrevs;
    U.Die = uint32_t(Dies.size());
    const FormContext Forms = U.Forms();

    // The open entries with children: each with its last child so far, to link the next one.
    struct Open {
        int32_t Die, LastChild;
    };
    std::vector<Open> Stack;
    constexpr int64_t Unknown = -2;
    // One slot for each abbreviation: -2 is not computed yet, -1 is variable, and 0 or more is the
    // fixed byte count. Each size is thus worked out once per unit, however many entries use it.
    std::vector<int64_t> EntrySizes(Abbrevs.Entries.size(), Unknown); // by abbreviation
    Cursor C(S.Info.subspan(0, U.End), DiesStart);
    while (C.Left() > 0) {
        uint64_t DieOffset = C.Position();
        uint64_t Code = C.Uleb();
        if (!C.Ok())
            break;
        if (Code == 0) { // the end of a list of children
            // Null codes in front of the unit's first entry are passed over as padding.
            if (Stack.empty())
                continue;
            Stack.pop_back();
            // The list that just closed was that of the unit's own entry, so the tree is complete
            // and the remaining bytes of the unit are ignored.
            if (Stack.empty())
                break;
            continue;
        }
        const Abbrev* It = Abbrevs.Find(Code);
        // Without its abbreviation the length of this entry is unknown, and so is the position of
        // everything after it.
        if (It == nullptr)
            break;
        if (Stack.empty() && Dies.size() > U.Die)
            break; // a second top-level entry: not part of the unit's tree
        // The count runs over all units, not just this one: a section of 1000 bytes allows 8000
        // attributes in total.
        if (AttributesRead + It->SpecCount > MaxAttributesPerByte * S.Info.size())
            break;
        AttributesRead += It->SpecCount;
        // Most entries' attributes are of fixed sizes: those are passed over in one step.
        int64_t& Fixed = EntrySizes[size_t(It - Abbrevs.Entries.data())];
        if (Fixed == Unknown)
            Fixed = FixedEntrySize(Abbrevs, *It, Forms);
        bool Read = true;
        if (Fixed >= 0)
            Read = Fixed == 0 || C.Skip(uint64_t(Fixed)) != nullptr;
        // Runs only for entries of variable size. The decoded value is thrown away; only the
        // cursor's advance matters here.
        for (uint32_t I = 0; Fixed < 0 && I < It->SpecCount && Read; ++I) {
            const AttrSpec& Spec = Abbrevs.Specs[It->FirstSpec + I];
            Attribute A;
            Read = ReadForm(&C, Spec.Form, Spec.ImplicitConst, Forms, &A);
        }
        if (!Read)
            break;
        const int32_t Index = int32_t(Dies.size());
        // The offset fits 31 bits because the constructor cut the section. The sibling is filled
        // in when the next entry under the same parent arrives.
        Dies.push_back({uint32_t(DieOffset), NoDie});
        if (!Stack.empty()) {
            Open& Parent = Stack.back();
            // Entries are stored in reading order, so a first child always directly follows its
            // parent and one bit is enough to record it. Say entry 0 has children 1 and 3, and 2
            // is a child of 1: reading 1 marks 0, reading 2 marks 1, and reading 3 sets the
            // sibling of 1 to 3.
            if (Parent.LastChild == NoDie)
                Dies[size_t(Parent.Die)].Offset |= HasChild;
            else
                Dies[size_t(Parent.LastChild)].Sibling = Index;
            Parent.LastChild = Index;
        }
        // An abbreviation may announce children and the list still be empty. The entry is then
        // opened and closed again without HasChild being set, so At reports no child.
        if (It->HasChildren)
            Stack.push_back({Index, NoDie});
        else if (Stack.empty())
            break; // a unit entry without children: the unit is that one entry
    }
    // A unit without entries is not listed. Each listed unit therefore has its own first index,
    // which UnitOf's search depends on.
    if (Dies.size() == U.Die)
        return; // not even the unit's own entry
    U.DieEnd = uint32_t(Dies.size());
    // The unit has to be in the list before its bases are read, because Find looks it up there
    // through UnitOf.
    UnitList.push_back(U);
    ReadUnitBases(&UnitList.back());
}

// Returns the table at Offset, reading it on first use. A table that turns out empty is kept as
// well, so a bad offset is not tried again.
const AbbrevTable& Debug::AbbrevsAt(uint64_t Offset) {
    if (auto It = AbbrevTables.find(Offset); It != AbbrevTables.end())
        return It->second;
    // Tables of real programs lie apart (or are shared through one offset), so that reading each
    // once reads the section once. Only corrupt units begin tables inside the bytes of others or
    // run over them; those bytes are read once more at most in all, the section's size, and a
    // table that finds that spent is cut short.
    const uint64_t Size = S.Abbrev.size();
    auto Next = AbbrevSpans.upper_bound(Offset);
    bool Inside = Next != AbbrevSpans.begin() && Offset < std::prev(Next)->second;
    // Free is the stretch from Offset to the next known span, or to the section's end, that no
    // table has covered yet. In a section of 100 bytes with a span [0, 40), offset 40 gets 60 free
    // bytes and offset 10 gets none.
    uint64_t Free = Inside || Offset >= Size ? 0 : (Next == AbbrevSpans.end() ? Size : Next->first) - Offset;
    AbbrevTable& Table = AbbrevTables[Offset];
    // The allowance is the free stretch plus what is left of the overlap budget, so OverlapBytes
    // cannot pass Size.
    uint64_t Read = ReadAbbrevTable(S.Abbrev, Offset, Free + (Size - OverlapBytes), &Table);
    if (Free > 0)
        AbbrevSpans.emplace(Offset, Offset + std::min(Read, Free));
    // Only bytes beyond the free stretch are charged. With 20 free bytes and 25 read, the span
    // recorded is 20 bytes long and 5 go to the overlap.
    OverlapBytes += Read - std::min(Read, Free);
    return Table;
}

// Fills in the bases that indexed forms are resolved against. Until this has run, strings and
// addresses given by index cannot be looked up for the unit.
void Debug::ReadUnitBases(Unit* U) {
    const int32_t D = int32_t(U->Die);
    if (std::optional<Attribute> A = Find(D, AtStrOffsetsBase))
        U->StrOffsetsBase = A->Value;
    else
        U->StrOffsetsBase = U->OffsetSize == 8 ? 16 : 8; // the first table's header
    if (std::optional<Attribute> A = Find(D, AtAddrBase))
        U->AddrBase = A->Value;
    else
        U->AddrBase = 8;
    if (std::optional<Attribute> A = Find(D, AtRnglistsBase))
        U->RngListsBase = A->Value;
    // The base address of the unit's range lists is its low_pc; it may be an indexed address,
    // which needs AddrBase above.
    U->BaseAddress = 0;
    if (std::optional<Attribute> A = Find(D, AtLowPc)) {
        if (A->Form == FormAddr)
            U->BaseAddress = A->Value;
        else if (auto Indexed = IndexedAddress(*U, A->Value))
            U->BaseAddress = *Indexed;
    }
}

// Finds the last unit whose first entry is not after D: with units starting at 0, 40 and 90, entry
// 55 belongs to the one at 40. D must be the index of an existing entry; there is no answer for an
// empty list.
const Unit& Debug::UnitOf(int32_t D) const {
    auto It = std::upper_bound(UnitList.begin(), UnitList.end(), uint32_t(D),
                               [](uint32_t Index, const Unit& U) { return Index < U.Die; });
    return *std::prev(It);
}

Die Debug::At(int32_t Index) const {
    const Entry& E = Dies[size_t(Index)];
    Die D;
    // The stored offset carries the child flag in its top bit, which has to be masked off before
    // use as a position.
    D.Offset = E.Offset & ~HasChild;
    D.Sibling = E.Sibling;
    D.Child = (E.Offset & HasChild) != 0 ? Index + 1 : NoDie;
    const Unit& U = UnitOf(Index);
    D.Unit = uint32_t(&U - UnitList.data());
    Cursor C(S.Info, D.Offset);
    // The tag is not in the index; the entry's code is read again from the section and looked up
    // in the unit's abbreviations.
    if (const Abbrev* A = U.Abbrevs->Find(C.Uleb()))
        D.Tag = A->Tag;
    return D;
}

std::optional<Attribute> Debug::Find(int32_t D, uint16_t Name) const {
    // This check also covers NoDie, so the result of Target can be passed straight in.
    if (D < 0 || size_t(D) >= Dies.size())
        return std::nullopt;
    const Unit& U = UnitOf(D);
    const FormContext Forms = U.Forms();
    Cursor C(S.Info.subspan(0, U.End), Dies[size_t(D)].Offset & ~HasChild);
    const Abbrev* Entry = U.Abbrevs->Find(C.Uleb());
    if (Entry == nullptr)
        return std::nullopt;
    // Attributes have no directory, so each one before the wanted one must be decoded just to find
    // where the next begins. A form that cannot be read hides everything after it.
    for (uint32_t I = 0; I < Entry->SpecCount; ++I) {
        const AttrSpec& Spec = U.Abbrevs->Specs[Entry->FirstSpec + I];
        Attribute A;
        A.Name = Spec.Name;
        if (!ReadForm(&C, Spec.Form, Spec.ImplicitConst, Forms, &A))
            return std::nullopt;
        if (A.Name == Name)
            return A;
    }
    return std::nullopt;
}

// The attribute may come from an entry in another unit. Indexed strings and addresses depend on
// their unit's bases, so String and Address should then be given the entry returned in Owner, not
// the one asked about. Owner is left untouched when nothing is found.
std::optional<Attribute> Debug::FindIntegrated(int32_t D, uint16_t Name, int32_t* Owner) const {
    // At most 17 entries are looked at: the starting one and MaxChain links. A reference that
    // leads to no entry makes D NoDie and also ends the loop.
    for (int Chain = 0; D != NoDie && Chain <= MaxChain; ++Chain) {
        if (std::optional<Attribute> A = Find(D, Name)) {
            if (Owner)
                *Owner = D;
            return A;
        }
        std::optional<Attribute> Link = Find(D, AtAbstractOrigin);
        if (!Link)
            Link = Find(D, AtSpecification);
        if (!Link)
            return std::nullopt;
        D = Target(Link);
    }
    return std::nullopt;
}

// ReadForm has already added the unit's offset, so a ref4 of 0x2A in a unit at 0x200 arrives as
// 0x22A and one search over all units suffices. The match must be exact: an offset into the middle
// of an entry gives NoDie.
int32_t Debug::Target(const std::optional<Attribute>& A) const {
    if (!A || !IsReference(A->Form) || A->Value >= HasChild)
        return NoDie;
    auto It =
        std::lower_bound(Dies.begin(), Dies.end(), uint32_t(A->Value),
                         [](const Entry& E, uint32_t Offset) { return (E.Offset & ~HasChild) < Offset; });
    if (It == Dies.end() || (It->Offset & ~HasChild) != A->Value)
        return NoDie;
    return int32_t(It - Dies.begin());
}

namespace {

std::string_view StringAt(std::span<const uint8_t> Section, uint64_t Offset) {
    if (Offset >= Section.size())
        return {};
    Cursor C(Section, Offset);
    std::string_view Text = C.Cstr();
    return C.Ok() ? Text : std::string_view();
}

} // namespace

std::optional<std::string_view> Debug::StringOf(const Unit& U, const Attribute& A) const {
    uint64_t Offset = 0;
    switch (A.Form) {
    case FormString:
        return std::string_view(reinterpret_cast<const char*>(A.Data), A.Size);
    case FormStrp:
        Offset = A.Value;
        break;
    case FormLineStrp:
        if (A.Value >= S.LineStr.size())
            return std::nullopt;
        return StringAt(S.LineStr, A.Value);
    case FormStrx:
    case FormStrx1:
    case FormStrx2:
    case FormStrx3:
    case FormStrx4:
    case FormGnuStrIndex: {
        // Bounding the index keeps the product below from wrapping: with 8-byte offsets, index
        // 2^61 would come back to 0 and select the first string. An index equal to the bound
        // passes and is left to the cursor to refuse.
        if (A.Value > (S.StrOffsets.size() / U.OffsetSize))
            return std::nullopt;
        Cursor C(S.StrOffsets, U.StrOffsetsBase + A.Value * U.OffsetSize);
        Offset = C.Fixed(U.OffsetSize);
        if (!C.Ok())
            return std::nullopt;
        break;
    }
    default:
        return std::nullopt;
    }
    if (Offset >= S.Str.size())
        return std::nullopt;
    return StringAt(S.Str, Offset);
}

std::optional<std::string_view> Debug::String(int32_t D, const std::optional<Attribute>& A) const {
    if (!A || D < 0 || size_t(D) >= Dies.size())
        return std::nullopt;
    return StringOf(UnitOf(D), *A);
}

// Accepts constant forms only, so that addresses, section offsets and references are not taken for
// numbers. CodeRanges relies on this to tell a size from an address.
std::optional<uint64_t> Debug::Unsigned(const std::optional<Attribute>& A) const {
    if (!A)
        return std::nullopt;
    switch (A->Form) {
    case FormData1:
    case FormData2:
    case FormData4:
    case FormData8:
    case FormUdata:
    case FormSdata:
    case FormImplicitConst:
        return A->Value;
    default:
        return std::nullopt;
    }
}

std::optional<int64_t> Debug::Signed(const std::optional<Attribute>& A) const {
    std::optional<uint64_t> V = Unsigned(A);
    if (!V)
        return std::nullopt;
    return int64_t(*V);
}

// As in StringOf, the index is bounded before it is multiplied, and the cursor decides whether the
// slot really lies in the section.
std::optional<uint64_t> Debug::IndexedAddress(const Unit& U, uint64_t Index) const {
    if (Index > S.Addr.size() / U.AddrSize)
        return std::nullopt;
    Cursor C(S.Addr, U.AddrBase + Index * U.AddrSize);
    uint64_t V = C.Fixed(U.AddrSize);
    return C.Ok() ? std::optional<uint64_t>(V) : std::nullopt;
}

// D matters only for its unit, whose address size and base resolve the indexed forms.
std::optional<uint64_t> Debug::Address(int32_t D, const std::optional<Attribute>& A) const {
    if (!A || D < 0 || size_t(D) >= Dies.size())
        return std::nullopt;
    const Unit& U = UnitOf(D);
    switch (A->Form) {
    case FormAddr:
        return A->Value;
    case FormAddrx:
    case FormAddrx1:
    case FormAddrx2:
    case FormAddrx3:
    case FormAddrx4:
    case FormGnuAddrIndex:
        return IndexedAddress(U, A->Value);
    default:
        return std::nullopt;
    }
}

bool Debug::Flag(const std::optional<Attribute>& A) const {
    return A.has_value() && (A->Form == FormFlagPresent || (A->Form == FormFlag && A->Value != 0));
}

std::optional<uint64_t> Debug::StaticAddress(int32_t D) const {
    std::optional<Attribute> A = Find(D, AtLocation);
    // A location given as an offset or index of a location list has no Data and is refused here.
    // Inline strings and 16-byte constants do have Data but are not expressions.
    if (!A || A->Data == nullptr || A->Form == FormString || A->Form == FormData16 || A->Size == 0)
        return std::nullopt;
    Cursor C(std::span<const uint8_t>(A->Data, A->Size), 0);
    const Unit& U = UnitOf(D);
    uint8_t Op = C.U8();
    std::optional<uint64_t> Addr;
    if (Op == OpAddr)
        Addr = C.Fixed(U.AddrSize);
    else if (Op == OpAddrx || Op == OpGnuAddrIndex)
        Addr = IndexedAddress(U, C.Uleb());
    // Exactly one operation: anything after it computes something else than the address.
    if (!C.Ok() || C.Left() != 0)
        return std::nullopt;
    return Addr;
}

std::vector<std::pair<uint64_t, uint64_t>> Debug::CodeRanges(int32_t D) const {
    std::vector<std::pair<uint64_t, uint64_t>> Ranges;
    if (D < 0 || size_t(D) >= Dies.size())
        return Ranges;
    const Unit& U = UnitOf(D);
    if (std::optional<uint64_t> Low = Address(D, Find(D, AtLowPc))) {
        std::optional<Attribute> High = Find(D, AtHighPc);
        std::optional<uint64_t> End = Address(D, High);
        if (!End) // DWARF 4 on: a constant high_pc is the size
            if (std::optional<uint64_t> Size = Unsigned(High))
                End = *Low + *Size;
        if (End && *End > *Low)
            Ranges.push_back({*Low, *End});
        return Ranges;
    }
    std::optional<Attribute> A = Find(D, AtRanges);
    if (!A)
        return Ranges;
    // The largest address of this size, 0xFFFFFFFF for 4 bytes. Eight bytes are handled apart
    // because shifting a 64-bit value by 64 is undefined.
    const uint64_t AddrMask = U.AddrSize == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * U.AddrSize)) - 1;
    uint64_t Base = U.BaseAddress;
    if (U.Version < 5) {
        Cursor C(S.Ranges, A->Value);
        if (A->Value >= S.Ranges.size())
            return Ranges;
        while (C.Ok() && Ranges.size() < MaxRanges) {
            uint64_t Begin = C.Fixed(U.AddrSize), End = C.Fixed(U.AddrSize);
            // A pair of zeros ends the list, so it has to be tested before the pair is taken as a
            // range.
            if (!C.Ok() || (Begin == 0 && End == 0))
                break;
            // The new base applies to the pairs after it. With a base of 0x1000, the pair 0x10 and
            // 0x30 gives [0x1010, 0x1030).
            if (Begin == AddrMask)
                Base = End; // a base address selection entry
            else if (End > Begin)
                Ranges.push_back({Base + Begin, Base + End});
        }
        return Ranges;
    }
    uint64_t Offset = A->Value;
    if (A->Form == FormRnglistx) {
        Cursor Index(S.RngLists, U.RngListsBase + A->Value * U.OffsetSize);
        if (A->Value > S.RngLists.size() / U.OffsetSize)
            return Ranges;
        // The slot holds an offset relative to the same base. With a base of 0xC and 4-byte
        // offsets, index 2 reads the slot at 0x14; if that holds 0x30, the list starts at 0x3C.
        Offset = U.RngListsBase + Index.Fixed(U.OffsetSize);
        if (!Index.Ok())
            return Ranges;
    }
    if (Offset >= S.RngLists.size())
        return Ranges;
    Cursor C(S.RngLists, Offset);
    // A list longer than MaxRanges is cut there, and the caller gets the ranges collected so far.
    while (C.Ok() && Ranges.size() < MaxRanges) {
        uint8_t Kind = C.U8();
        uint64_t Begin = 0, End = 0;
        std::optional<uint64_t> X, Y;
        switch (Kind) {
        case RleEndOfList:
            return Ranges;
        case RleBaseAddressx:
            Base = IndexedAddress(U, C.Uleb()).value_or(0);
            continue;
        case RleStartxEndx:
            X = IndexedAddress(U, C.Uleb());
            Y = IndexedAddress(U, C.Uleb());
            // Both operands are read before this test, so skipping an unresolvable entry leaves
            // the cursor at the next one.
            if (!X || !Y)
                continue;
            Begin = *X, End = *Y;
            break;
        case RleStartxLength:
            X = IndexedAddress(U, C.Uleb());
            // The length is read even when the start could not be resolved, for the same reason;
            // it becomes an end address only once X is known.
            End = C.Uleb();
            if (!X)
                continue;
            Begin = *X, End += *X;
            break;
        case RleOffsetPair:
            Begin = Base + C.Uleb();
            End = Base + C.Uleb();
            break;
        case RleBaseAddress:
            Base = C.Fixed(U.AddrSize);
            continue;
        case RleStartEnd:
            Begin = C.Fixed(U.AddrSize);
            End = C.Fixed(U.AddrSize);
            break;
        case RleStartLength:
            Begin = C.Fixed(U.AddrSize);
            End = Begin + C.Uleb();
            break;
        default:
            return Ranges; // an unknown entry kind: its operands cannot be skipped
        }
        // Operands cut short are not recorded, and neither are empty or reversed ranges.
        if (C.Ok() && End > Begin)
            Ranges.push_back({Begin, End});
    }
    return Ranges;
}

} // namespace refhost::dwarf
