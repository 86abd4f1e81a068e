// The DWARF debug information of a program (versions 2 to 5, 32- and 64-bit formats): every
// unit's debugging information entries as a tree, the attribute queries a debugger makes of
// them, address ranges and line tables.
//
// Reading the units indexes their entries (where each lies, its first child and next sibling:
// 8 bytes an entry); an entry's attributes are decoded from the section bytes when asked for.
// Every read is bounded by its section, every chain of references by a depth, so that corrupt
// input ends a unit early or gives no answer, never a read outside the sections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refhost {
class Cursor;
}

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
    TagBaseType = 0x24,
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

// The attribute form codes of DWARF 2 to 5 and the GNU extensions, for .debug_info and the
// entry formats of version 5 line table headers.
enum Form : uint16_t {
    FormAddr = 0x01,
    FormBlock2 = 0x03,
    FormBlock4 = 0x04,
    FormData2 = 0x05,
    FormData4 = 0x06,
    FormData8 = 0x07,
    FormString = 0x08,
    FormBlock = 0x09,
    FormBlock1 = 0x0A,
    FormData1 = 0x0B,
    FormFlag = 0x0C,
    FormSdata = 0x0D,
    FormStrp = 0x0E,
    FormUdata = 0x0F,
    FormRefAddr = 0x10,
    FormRef1 = 0x11,
    FormRef2 = 0x12,
    FormRef4 = 0x13,
    FormRef8 = 0x14,
    FormRefUdata = 0x15,
    FormIndirect = 0x16,
    FormSecOffset = 0x17,
    FormExprloc = 0x18,
    FormFlagPresent = 0x19,
    FormStrx = 0x1A,
    FormAddrx = 0x1B,
    FormRefSup4 = 0x1C,
    FormStrpSup = 0x1D,
    FormData16 = 0x1E,
    FormLineStrp = 0x1F,
    FormRefSig8 = 0x20,
    FormImplicitConst = 0x21,
    FormLoclistx = 0x22,
    FormRnglistx = 0x23,
    FormRefSup8 = 0x24,
    FormStrx1 = 0x25,
    FormStrx2 = 0x26,
    FormStrx3 = 0x27,
    FormStrx4 = 0x28,
    FormAddrx1 = 0x29,
    FormAddrx2 = 0x2A,
    FormAddrx3 = 0x2B,
    FormAddrx4 = 0x2C,
    FormGnuAddrIndex = 0x1F01,
    FormGnuStrIndex = 0x1F02,
    FormGnuRefAlt = 0x1F20,
    FormGnuStrpAlt = 0x1F21,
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

// What the forms of a unit's attributes depend on.
struct FormContext {
    uint16_t Version = 0;
    uint8_t AddrSize = 4, OffsetSize = 4;
    uint64_t UnitOffset = 0; // unit-relative references are made .debug_info offsets with it
};

// Reads one attribute value of the given form: the one decoder of forms, for .debug_info and
// the entry formats of version 5 line table headers. False for a form this reader does not know
// (after which what follows cannot be read) or a value cut short.
bool ReadForm(Cursor* C, uint16_t Form, int64_t ImplicitConst, const FormContext& Context, Attribute* A);

struct Unit {
    uint64_t Offset = 0, End = 0; // in .debug_info, header included
    uint16_t Version = 0;
    uint8_t AddrSize = 4, OffsetSize = 4;
    uint32_t Die = 0;    // index of the unit's own entry
    uint32_t DieEnd = 0; // index past its last entry
    const struct AbbrevTable* Abbrevs = nullptr;
    uint64_t StrOffsetsBase = 0, AddrBase = 0, RngListsBase = 0, BaseAddress = 0;
    FormContext Forms() const { return {Version, AddrSize, OffsetSize, Offset}; }
};

constexpr int32_t NoDie = -1;

struct Die {
    uint64_t Offset = 0;
    uint16_t Tag = 0;
    uint32_t Unit = 0;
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
    // The entry of that index (its tag read from its abbreviation); Index must be one of an entry.
    Die At(int32_t Index) const;

    // The entry's own attribute, or nothing.
    std::optional<Attribute> Find(int32_t Die, uint16_t Name) const;
    // The attribute, else the one of the entry it is an instance (DW_AT_abstract_origin) or the
    // completion (DW_AT_specification) of, followed a bounded number of times.
    // Owner, when given, receives the entry the attribute was found on.
    std::optional<Attribute> FindIntegrated(int32_t Die, uint16_t Name, int32_t* Owner = nullptr) const;
    // The entry a reference attribute names, or NoDie.
    int32_t Target(const std::optional<Attribute>& A) const;

    std::optional<std::string_view> String(int32_t Die, const std::optional<Attribute>& A) const;
    std::optional<uint64_t> Unsigned(const std::optional<Attribute>& A) const; // constant forms
    std::optional<int64_t> Signed(const std::optional<Attribute>& A) const;
    // addr and addrx forms
    std::optional<uint64_t> Address(int32_t Die, const std::optional<Attribute>& A) const;
    bool Flag(const std::optional<Attribute>& A) const;

    // The address of a location that is exactly one DW_OP_addr (or DW_OP_addrx).
    std::optional<uint64_t> StaticAddress(int32_t Die) const;
    // The [begin, end) ranges of an entry's code: low_pc with high_pc, or DW_AT_ranges.
    std::vector<std::pair<uint64_t, uint64_t>> CodeRanges(int32_t Die) const;
    // The line table of a unit (DW_AT_stmt_list of its entry); empty when it has none.
    LineTable Lines(const Unit& U) const;

    // A string of a form of strings (string, strp, line_strp, strx) read in the unit's context.
    std::optional<std::string_view> StringOf(const Unit& U, const Attribute& A) const;

  private:
    void ReadUnit(Unit U, uint64_t AbbrevOffset, uint64_t DiesStart);
    void ReadUnitBases(Unit* U);
    const Unit& UnitOf(int32_t Die) const;
    std::optional<uint64_t> IndexedAddress(const Unit& U, uint64_t Index) const;

    const AbbrevTable& AbbrevsAt(uint64_t Offset);

    Sections S;
    // Each abbreviation table read once, by its offset in .debug_abbrev; units share them.
    std::map<uint64_t, AbbrevTable> AbbrevTables;
    // The [begin, end) spans of .debug_abbrev the tables above were read from, and the bytes read
    // for tables that begin inside another's span.
    std::map<uint64_t, uint64_t> AbbrevSpans;
    uint64_t OverlapBytes = 0;
    uint64_t AttributesRead = 0; // of the entries indexed
    std::vector<Unit> UnitList;
    // Every entry read, in .debug_info order (so sorted by offset): where it lies, with the top
    // bit set when the next entry is its first child, and the index of its next sibling.
    struct Entry {
        uint32_t Offset;
        int32_t Sibling;
    };
    static constexpr uint32_t HasChild = 0x80000000u;
    std::vector<Entry> Dies;
};

} // namespace refhost::dwarf
