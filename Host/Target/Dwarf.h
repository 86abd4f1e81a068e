// The DWARF debug information of a program (versions 2 to 5, 32- and 64-bit formats): every
// unit's debugging information entries as a tree, the attribute queries a debugger makes of
// them, address ranges and line tables.
//
// Everything is read from the section bytes handed in and kept as offsets into them; every read
// is bounded by its section, every chain of references by a depth, so that corrupt input ends a
// unit early or gives no answer, never a read outside the sections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refhost::dwarf {

// Tags, attributes and forms used by the readers here.
enum Tag : uint16_t {
    TagArrayType = 0x01,
    TagClassType = 0x02,
    TagEnumerationType = 0x04,
    TagMember = 0x0D,
    TagPointerType = 0x0F,
    TagReferenceType = 0x10,
    TagCompileUnit = 0x11,
    TagStructureType = 0x13,
    TagSubroutineType = 0x15,
    TagTypedef = 0x16,
    TagUnionType = 0x17,
    TagInlinedSubroutine = 0x1D,
    TagPtrToMemberType = 0x1F,
    TagSubrangeType = 0x21,
    TagConstType = 0x26,
    TagEnumerator = 0x28,
    TagPackedType = 0x2D,
    TagSubprogram = 0x2E,
    TagVariable = 0x34,
    TagVolatileType = 0x35,
    TagRestrictType = 0x37,
    TagSharedType = 0x40,
    TagRvalueReferenceType = 0x42,
    TagAtomicType = 0x47,
    TagImmutableType = 0x4B,
};

enum Attr : uint16_t {
    AtLocation = 0x02,
    AtName = 0x03,
    AtByteSize = 0x0B,
    AtStmtList = 0x10,
    AtLowPc = 0x11,
    AtHighPc = 0x12,
    AtLanguage = 0x13,
    AtCompDir = 0x1B,
    AtLowerBound = 0x22,
    AtUpperBound = 0x2F,
    AtAbstractOrigin = 0x31,
    AtBitStride = 0x2E,
    AtCount = 0x37,
    AtDataMemberLocation = 0x38,
    AtDeclaration = 0x3C,
    AtEncoding = 0x3E,
    AtSpecification = 0x47,
    AtType = 0x49,
    AtRanges = 0x55,
    AtEntryPc = 0x52,
    AtByteStride = 0x51,
    AtDataBitOffset = 0x6B,
    AtStrOffsetsBase = 0x72,
    AtAddrBase = 0x73,
    AtRnglistsBase = 0x74,
};

struct Sections {
    std::span<const uint8_t> Info, Abbrev, Str, LineStr, StrOffsets, Addr, Ranges, RngLists, Line;
};

struct Attribute {
    uint16_t Name = 0, Form = 0;
    uint64_t Value = 0;            // constants, addresses, indexes, offsets; references resolved
                                   // to .debug_info offsets
    const uint8_t* Data = nullptr; // blocks, expressions and inline strings
    uint32_t Size = 0;
};

struct Unit {
    uint64_t Offset = 0, End = 0; // in .debug_info, header included
    uint16_t Version = 0;
    uint8_t AddrSize = 4, OffsetSize = 4;
    uint32_t Die = 0; // index of the unit's own entry
    uint64_t StrOffsetsBase = 0, AddrBase = 0, RngListsBase = 0, BaseAddress = 0;
};

constexpr int32_t NoDie = -1;

struct Die {
    uint64_t Offset = 0;
    uint16_t Tag = 0;
    uint32_t Unit = 0;
    uint32_t FirstAttr = 0, AttrCount = 0;
    int32_t Child = NoDie, Sibling = NoDie;
};

// One row of a line table: the state after an instruction that appends a row.
struct LineRow {
    uint64_t Addr = 0;
    uint32_t File = 0; // index into LineTable::Files
    uint32_t Line = 0;
    bool IsStmt = false, EndSequence = false;
};

struct LineTable {
    std::vector<std::string> Files; // paths as the table gives them, directories joined with '/'
    std::vector<LineRow> Rows;      // in program order; each sequence ends with EndSequence
};

// One abbreviation table of .debug_abbrev: its entries by code, their attribute specifications.
struct AttrSpec {
    uint16_t Name, Form;
    int64_t ImplicitConst;
};

struct Abbrev {
    uint64_t Code = 0;
    uint16_t Tag = 0;
    bool HasChildren = false;
    uint32_t FirstSpec = 0, SpecCount = 0; // in AbbrevTable::Specs
};

struct AbbrevTable {
    std::vector<Abbrev> Entries; // sorted by code
    std::vector<AttrSpec> Specs;
    const Abbrev* Find(uint64_t Code) const;
};

class Debug {
  public:
    // Reads every unit of .debug_info. Units whose header or entries cannot be read end where
    // the reading stopped; what came before them is kept.
    explicit Debug(const Sections& S);

    const std::vector<Unit>& Units() const { return UnitList; }
    const Die& At(int32_t Index) const { return Dies[size_t(Index)]; }

    // The entry's own attribute, or null.
    const Attribute* Find(int32_t Die, uint16_t Name) const;
    // The attribute, else the one of the entry it is an instance (DW_AT_abstract_origin) or the
    // completion (DW_AT_specification) of, followed a bounded number of times.
    // Owner, when given, receives the entry the attribute was found on.
    const Attribute* FindIntegrated(int32_t Die, uint16_t Name, int32_t* Owner = nullptr) const;
    // The entry a reference attribute names, or NoDie.
    int32_t Target(const Attribute* A) const;

    std::optional<std::string_view> String(int32_t Die, const Attribute* A) const;
    std::optional<uint64_t> Unsigned(const Attribute* A) const; // constant forms
    std::optional<int64_t> Signed(const Attribute* A) const;
    std::optional<uint64_t> Address(int32_t Die, const Attribute* A) const; // addr and addrx forms
    bool Flag(const Attribute* A) const;

    // The address of a location that is exactly one DW_OP_addr (or DW_OP_addrx).
    std::optional<uint64_t> StaticAddress(int32_t Die) const;
    // The [begin, end) ranges of an entry's code: low_pc with high_pc, or DW_AT_ranges.
    std::vector<std::pair<uint64_t, uint64_t>> CodeRanges(int32_t Die) const;
    // The line table of a unit (DW_AT_stmt_list of its entry); empty when it has none.
    LineTable Lines(const Unit& U) const;

  private:
    void ReadUnit(uint64_t Offset, uint64_t End, uint16_t Version, uint8_t AddrSize, uint8_t OffsetSize,
                  uint64_t AbbrevOffset, uint64_t DiesStart);
    void ReadUnitBases(Unit* U);
    std::optional<uint64_t> IndexedAddress(const Unit& U, uint64_t Index) const;
    std::string_view StringAt(std::span<const uint8_t> Section, uint64_t Offset) const;

    const AbbrevTable& AbbrevsAt(uint64_t Offset);

    Sections S;
    // Each abbreviation table read once, by its offset in .debug_abbrev; units share them.
    std::map<uint64_t, AbbrevTable> AbbrevTables;
    // The [begin, end) spans of .debug_abbrev the tables above were read from, and the bytes read
    // for tables that begin inside another's span.
    std::map<uint64_t, uint64_t> AbbrevSpans;
    uint64_t OverlapBytes = 0;
    std::vector<Unit> UnitList;
    std::vector<Die> Dies; // in .debug_info order, so sorted by Offset
    std::vector<Attribute> Attrs;
};

} // namespace refhost::dwarf
