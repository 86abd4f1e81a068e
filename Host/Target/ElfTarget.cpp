// Symbols, types and code locations of a program from its DWARF debug information, the way a
// debugger learns them.
#include "Host/Target/ElfTarget.h"

#include "Host/Target/ByteCursor.h"
#include "Host/Target/Dwarf.h"
#include "Host/Target/ElfFile.h"
#include "Host/Target/ReadOnlyImage.h"
#include "Host/Text/Text.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_map>

namespace refhost {

namespace {

using dwarf::Debug;
using dwarf::NoDie;

// Type chains (typedefs of qualified typedefs of arrays ...) are a few links long in real
// programs; corrupt ones may loop.
constexpr int MaxTypeDepth = 64;
// Unnamed struct or union members nest a few levels at most, and a type has at most a few
// hundred members; corrupt types whose unnamed members name the type itself again would
// otherwise be walked an exponential number of times.
constexpr int MaxMemberDepth = 16;
constexpr int MaxMemberVisits = 4096;
// Function ranges of a program: well beyond the functions of any firmware.
constexpr size_t MaxFunctionRanges = size_t(1) << 18;

enum : uint8_t { OpPlusUconst = 0x23 };
constexpr uint32_t NoPath = 0xFFFFFFFF; // a row naming a file its table does not list
enum : uint8_t { EncodingSigned = 0x05, EncodingSignedChar = 0x06 };

std::optional<std::string_view> NameOf(const Debug& D, int32_t Die) {
    int32_t Owner = NoDie;
    // Definitions may carry their name only on the declaration they complete.
    std::optional<dwarf::Attribute> A = D.FindIntegrated(Die, dwarf::AtName, &Owner);
    return D.String(Owner, A);
}

bool IsDeclaration(const Debug& D, int32_t Die) {
    return D.Flag(D.Find(Die, dwarf::AtDeclaration));
}

int32_t TypeOf(const Debug& D, int32_t Die) {
    return D.Target(D.FindIntegrated(Die, dwarf::AtType));
}

bool IsAggregate(uint16_t Tag) {
    return Tag == dwarf::TagStructureType || Tag == dwarf::TagUnionType || Tag == dwarf::TagClassType;
}

bool IsQualifierOrTypedef(uint16_t Tag) {
    switch (Tag) {
    case dwarf::TagTypedef:
    case dwarf::TagConstType:
    case dwarf::TagVolatileType:
    case dwarf::TagRestrictType:
    case dwarf::TagAtomicType:
    case dwarf::TagImmutableType:
    case dwarf::TagPackedType:
    case dwarf::TagSharedType:
        return true;
    default:
        return false;
    }
}

// The type under typedefs and qualifiers; NoDie when the chain ends in nothing (void) or loops.
int32_t PeelType(const Debug& D, int32_t Type) {
    for (int Depth = 0; Type != NoDie && Depth < MaxTypeDepth; ++Depth) {
        if (!IsQualifierOrTypedef(D.At(Type).Tag))
            return Type;
        Type = TypeOf(D, Type);
    }
    return NoDie;
}

uint64_t SaturatingProduct(uint64_t A, uint64_t B) {
    if (A != 0 && B > std::numeric_limits<uint64_t>::max() / A)
        return std::numeric_limits<uint64_t>::max();
    return A * B;
}

std::optional<uint64_t> AggregateSize(const Debug& D, int32_t Type, int Depth);

// Whether a subrange's bounds are signed: by the encoding of its index type, signed when unknown.
bool HasSignedBounds(const Debug& D, int32_t Subrange) {
    int32_t Index = TypeOf(D, Subrange);
    std::optional<uint64_t> Encoding =
        Index == NoDie ? std::nullopt : D.Unsigned(D.Find(Index, dwarf::AtEncoding));
    return !Encoding || *Encoding == EncodingSigned || *Encoding == EncodingSignedChar;
}

std::optional<int64_t> Bound(const Debug& D, int32_t Subrange, uint16_t Name, bool Signed) {
    std::optional<dwarf::Attribute> A = D.FindIntegrated(Subrange, Name);
    if (Signed)
        return D.Signed(A);
    std::optional<uint64_t> V = D.Unsigned(A);
    return V ? std::optional<int64_t>(int64_t(*V)) : std::nullopt;
}

// The default lower bound of an array index in the unit's language: 1 for the Fortran, Ada,
// COBOL, Pascal, Modula and PL/I families, else 0.
std::optional<int64_t> DefaultLowerBound(const Debug& D, int32_t Die) {
    const dwarf::Unit& U = D.Units()[D.At(Die).Unit];
    std::optional<uint64_t> Language = D.Unsigned(D.Find(int32_t(U.Die), dwarf::AtLanguage));
    if (!Language)
        return std::nullopt;
    switch (*Language) {
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x17:
    case 0x22:
    case 0x23:
    case 0x2E:
        return 1;
    default:
        return 0;
    }
}

std::optional<uint64_t> SubrangeCount(const Debug& D, int32_t Subrange) {
    if (std::optional<dwarf::Attribute> Count = D.FindIntegrated(Subrange, dwarf::AtCount))
        return D.Unsigned(Count);
    bool Signed = HasSignedBounds(D, Subrange);
    std::optional<int64_t> Upper = Bound(D, Subrange, dwarf::AtUpperBound, Signed); // none: flexible
    std::optional<int64_t> Lower = D.FindIntegrated(Subrange, dwarf::AtLowerBound)
                                       ? Bound(D, Subrange, dwarf::AtLowerBound, Signed)
                                       : DefaultLowerBound(D, Subrange);
    if (!Upper || !Lower || *Lower > *Upper)
        return std::nullopt;
    return uint64_t(*Upper) - uint64_t(*Lower) + 1;
}

// An array's size: its element's size (or stride) times the counts of all its dimensions.
std::optional<uint64_t> ArraySize(const Debug& D, int32_t Array, int Depth) {
    std::optional<uint64_t> Element = AggregateSize(D, TypeOf(D, Array), Depth + 1);
    if (!Element)
        return std::nullopt;
    uint64_t Total = 1;
    bool Any = false;
    for (int32_t Child = D.At(Array).Child; Child != NoDie; Child = D.At(Child).Sibling) {
        if (D.At(Child).Tag != dwarf::TagSubrangeType)
            continue;
        std::optional<uint64_t> Count = SubrangeCount(D, Child);
        if (!Count)
            return std::nullopt;
        Total = SaturatingProduct(Total, *Count);
        Any = true;
    }
    if (!Any)
        return std::nullopt;
    uint64_t Stride = *Element;
    if (std::optional<dwarf::Attribute> Bytes = D.FindIntegrated(Array, dwarf::AtByteStride)) {
        std::optional<uint64_t> V = D.Unsigned(Bytes);
        if (!V)
            return std::nullopt;
        Stride = *V;
    } else if (std::optional<dwarf::Attribute> Bits = D.FindIntegrated(Array, dwarf::AtBitStride)) {
        std::optional<uint64_t> V = D.Unsigned(Bits);
        if (!V || *V % 8 != 0)
            return std::nullopt;
        Stride = *V / 8;
    }
    return SaturatingProduct(Total, Stride);
}

// Size of a type in bytes: its byte_size, arrays whole, pointers the address size, anything else
// the size of the type it refers to (typedefs, qualifiers).
std::optional<uint64_t> AggregateSize(const Debug& D, int32_t Type, int Depth) {
    if (Type == NoDie || Depth > MaxTypeDepth)
        return std::nullopt;
    if (std::optional<dwarf::Attribute> Size = D.FindIntegrated(Type, dwarf::AtByteSize))
        return D.Unsigned(Size);
    switch (D.At(Type).Tag) {
    case dwarf::TagArrayType:
        return ArraySize(D, Type, Depth);
    case dwarf::TagPointerType:
    case dwarf::TagReferenceType:
    case dwarf::TagRvalueReferenceType:
    case dwarf::TagPtrToMemberType:
        return D.Units()[D.At(Type).Unit].AddrSize;
    default:
        return AggregateSize(D, TypeOf(D, Type), Depth + 1);
    }
}

// Sizes already worked out, by type entry: members of the same types recur in every struct.
using SizeCache = std::unordered_map<int32_t, uint32_t>;

// 0 when unknown or beyond 32 bits.
uint32_t SizeOfType(const Debug& D, SizeCache* Cache, int32_t Type) {
    if (auto It = Cache->find(Type); It != Cache->end())
        return It->second;
    std::optional<uint64_t> Size = AggregateSize(D, Type, 0);
    uint32_t Bytes = Size && *Size <= 0xFFFFFFFFu ? uint32_t(*Size) : 0;
    Cache->emplace(Type, Bytes);
    return Bytes;
}

// DW_AT_data_member_location as a constant or as DW_OP_plus_uconst; DW_AT_data_bit_offset for
// bit fields; 0 when absent (union members).
uint32_t MemberOffset(const Debug& D, int32_t Member) {
    if (std::optional<dwarf::Attribute> A = D.Find(Member, dwarf::AtDataMemberLocation)) {
        if (std::optional<uint64_t> V = D.Unsigned(A))
            return uint32_t(*V);
        if (A->Data != nullptr && A->Size >= 2 && A->Data[0] == OpPlusUconst) {
            Cursor C(std::span<const uint8_t>(A->Data, A->Size), 1);
            uint64_t V = C.Uleb();
            if (C.Ok() && C.Left() == 0)
                return uint32_t(V);
        }
        return 0;
    }
    if (std::optional<uint64_t> Bits = D.Unsigned(D.Find(Member, dwarf::AtDataBitOffset)))
        return uint32_t(*Bits / 8);
    return 0;
}

// The members of a struct or union; an unnamed aggregate member contributes its own members.
void CollectMembers(const Debug& D, SizeCache* Cache, int32_t Aggregate, uint32_t Base, int Depth,
                    int* Visits, TypeInfo* Info) {
    if (Depth > MaxMemberDepth)
        return;
    for (int32_t Child = D.At(Aggregate).Child; Child != NoDie && (*Visits)++ < MaxMemberVisits;
         Child = D.At(Child).Sibling) {
        if (D.At(Child).Tag != dwarf::TagMember)
            continue;
        uint32_t Offset = Base + MemberOffset(D, Child);
        int32_t Type = TypeOf(D, Child);
        std::optional<std::string_view> Name = NameOf(D, Child);
        if (!Name) {
            int32_t Peeled = PeelType(D, Type);
            if (Peeled != NoDie && IsAggregate(D.At(Peeled).Tag))
                CollectMembers(D, Cache, Peeled, Offset, Depth + 1, Visits, Info);
            continue;
        }
        Info->Members.emplace(std::string(*Name),
                              MemberInfo{Offset, Type != NoDie ? SizeOfType(D, Cache, Type) : 0});
    }
}

TypeInfo DescribeType(const Debug& D, SizeCache* Cache, int32_t Type) {
    TypeInfo Info;
    Info.Size = SizeOfType(D, Cache, Type);
    int Visits = 0;
    if (IsAggregate(D.At(Type).Tag))
        CollectMembers(D, Cache, Type, 0, 0, &Visits, &Info);
    return Info;
}

// How a named type is described when it is first wanted: the members of one entry, the size of
// another (a typedef's own type, which may be an array of the struct, or the struct itself).
uint64_t TypeKey(int32_t Members, int32_t Size) {
    return uint64_t(uint32_t(Members)) << 32 | uint32_t(Size);
}

dwarf::Sections DebugSections(const ElfFile& File);

// The program's file and debug information, kept for the types described on demand.
class ElfTypes final : public TypeSource {
  public:
    explicit ElfTypes(ElfFile F) : File(std::move(F)), D(DebugSections(File)) {}

    TypeInfo Describe(uint64_t Key) const override {
        std::lock_guard<std::mutex> Hold(Lock);
        TypeInfo Info = DescribeType(D, &Sizes, int32_t(Key >> 32));
        Info.Size = SizeOfType(D, &Sizes, int32_t(uint32_t(Key)));
        return Info;
    }

    const ElfFile File; // D refers to its bytes
    const Debug D;
    mutable SizeCache Sizes;
    mutable std::mutex Lock;
};

// What one pass over the units finds. Tags and typedef names are kept apart until the end, so
// that a typedef of a struct declared but not defined in its unit can take another unit's
// definition of that struct.
struct Symbols {
    TargetModel* Target = nullptr;
    std::unordered_map<std::string, uint64_t> Tags;          // TypeKey
    std::unordered_map<std::string, uint64_t> Typedefs;      // TypeKey
    std::map<std::string, std::string> TypedefOfDeclaredTag; // typedef name -> tag name
    SizeCache* Sizes = nullptr;
};

// What a variable's type is, under typedefs, qualifiers and arrays: the name of the struct, union
// or base type it comes to, with a '*' for each pointer on the way ("QueueDefinition*" for a
// QueueHandle_t); empty when it comes to nothing named.
std::string TypeShape(const Debug& D, int32_t Type) {
    std::string Pointers;
    for (int Depth = 0; Type != NoDie && Depth < MaxTypeDepth; ++Depth) {
        const uint16_t Tag = D.At(Type).Tag;
        if (Tag == dwarf::TagPointerType)
            Pointers += '*';
        else if (IsAggregate(Tag) || Tag == dwarf::TagBaseType) {
            std::optional<std::string_view> Name = NameOf(D, Type);
            return Name ? std::string(*Name) + Pointers : std::string();
        } else if (!IsQualifierOrTypedef(Tag) && Tag != dwarf::TagArrayType)
            return std::string();
        Type = TypeOf(D, Type);
    }
    return std::string();
}

void AddVariable(const Debug& D, Symbols* S, int32_t Die) {
    std::optional<std::string_view> Name = NameOf(D, Die);
    if (!Name || IsDeclaration(D, Die))
        return;
    std::optional<uint64_t> Addr = D.StaticAddress(Die);
    if (!Addr || *Addr > 0xFFFFFFFFu)
        return;
    std::string Key(*Name);
    if (S->Target->Variables.count(Key)) // a file-static namesake in a later unit
        return;
    int32_t Type = TypeOf(D, Die);
    S->Target->AddVariable(Key, uint32_t(*Addr), Type != NoDie ? SizeOfType(D, S->Sizes, Type) : 0);
    if (std::string Shape = TypeShape(D, Type); !Shape.empty())
        S->Target->VariableTypes.emplace(Key, std::move(Shape));
}

void AddFunction(const Debug& D, Symbols* S, int32_t Die) {
    std::optional<std::string_view> Name = NameOf(D, Die);
    if (!Name || IsDeclaration(D, Die))
        return;
    std::optional<uint64_t> Low = D.Address(Die, D.Find(Die, dwarf::AtLowPc));
    if (!Low || *Low > 0xFFFFFFFFu)
        return;
    std::string Key(*Name);
    if (S->Target->Functions.count(Key))
        return;
    // Thumb code addresses carry bit 0 in some tables; the function starts at the even address.
    S->Target->AddFunction(Key, uint32_t(*Low) & ~1u);
}

void AddTag(const Debug& D, Symbols* S, int32_t Die) {
    std::optional<std::string_view> Name = NameOf(D, Die);
    if (!Name || IsDeclaration(D, Die) || S->Tags.count(std::string(*Name)))
        return;
    S->Tags.emplace(std::string(*Name), TypeKey(Die, Die));
}

void AddTypedef(const Debug& D, Symbols* S, int32_t Die) {
    std::optional<std::string_view> Found = NameOf(D, Die);
    if (!Found)
        return;
    std::string Name(*Found);
    if (S->Typedefs.count(Name) || S->TypedefOfDeclaredTag.count(Name))
        return;
    int32_t Type = TypeOf(D, Die);
    int32_t Peeled = PeelType(D, Type);
    if (Type == NoDie || Peeled == NoDie)
        return; // a typedef of void names nothing with a size
    if (IsAggregate(D.At(Peeled).Tag) && IsDeclaration(D, Peeled)) {
        if (std::optional<std::string_view> Tag = NameOf(D, Peeled))
            S->TypedefOfDeclaredTag.emplace(Name, std::string(*Tag));
        return;
    }
    S->Typedefs.emplace(Name, TypeKey(Peeled, Type)); // a typedef of an array has its own size
}

void WalkUnit(const Debug& D, Symbols* S, const dwarf::Unit& U) {
    for (int32_t Child = D.At(int32_t(U.Die)).Child; Child != NoDie; Child = D.At(Child).Sibling) {
        switch (D.At(Child).Tag) {
        case dwarf::TagVariable:
            AddVariable(D, S, Child);
            break;
        case dwarf::TagSubprogram:
            AddFunction(D, S, Child);
            break;
        case dwarf::TagStructureType:
        case dwarf::TagUnionType:
        case dwarf::TagClassType:
        case dwarf::TagEnumerationType:
            AddTag(D, S, Child);
            break;
        case dwarf::TagTypedef:
            AddTypedef(D, S, Child);
            break;
        default:
            break;
        }
    }
}

// The functions' code ranges and the line tables of every unit.
SourceMap MapSource(const Debug& D) {
    SourceMap Map;
    std::map<std::string, uint32_t> PathIndex;
    std::set<uint64_t> TablesRead; // .debug_line offsets
    for (uint32_t UnitIndex = 0; UnitIndex < D.Units().size(); ++UnitIndex) {
        const dwarf::Unit& U = D.Units()[UnitIndex];
        for (int32_t Child = D.At(int32_t(U.Die)).Child; Child != NoDie; Child = D.At(Child).Sibling) {
            if (D.At(Child).Tag != dwarf::TagSubprogram)
                continue;
            std::optional<std::string_view> Name = NameOf(D, Child);
            if (!Name)
                continue;
            for (auto [Begin, End] : D.CodeRanges(Child))
                if (End <= 0xFFFFFFFFu && Map.Functions.size() < MaxFunctionRanges)
                    Map.Functions.push_back({uint32_t(Begin), uint32_t(End), std::string(*Name), UnitIndex});
        }
        // Units share no line table; one that names another's table again adds nothing.
        std::optional<dwarf::Attribute> List = D.Find(int32_t(U.Die), dwarf::AtStmtList);
        if (!List || !TablesRead.insert(List->Value).second)
            continue;
        dwarf::LineTable Lines = D.Lines(U);
        std::vector<uint32_t> Paths; // the table's file numbers as indexes into Map.Paths
        for (const std::string& Path : Lines.Files) {
            auto [It, Added] = PathIndex.emplace(Path, uint32_t(Map.Paths.size()));
            if (Added)
                Map.Paths.push_back(Path);
            Paths.push_back(It->second);
        }
        SourceMap::Sequence Run;
        for (const dwarf::LineRow& Row : Lines.Rows) {
            if (Row.EndSequence) {
                if (!Run.Rows.empty() && Row.Addr > Run.Begin && Row.Addr <= 0xFFFFFFFFu) {
                    Run.End = uint32_t(Row.Addr);
                    Run.Unit = UnitIndex;
                    std::stable_sort(Run.Rows.begin(), Run.Rows.end(),
                                     [](const auto& A, const auto& B) { return A.Addr < B.Addr; });
                    Map.Sequences.push_back(std::move(Run));
                }
                Run = SourceMap::Sequence();
                continue;
            }
            if (Row.Addr > 0xFFFFFFFFu)
                continue;
            if (Run.Rows.empty())
                Run.Begin = uint32_t(Row.Addr);
            uint32_t Path = Row.File < Paths.size() ? Paths[Row.File] : NoPath;
            Run.Rows.push_back({uint32_t(Row.Addr), Path, Row.Line, Row.IsStmt});
        }
    }
    return Map;
}

template <typename T> T Fail(std::string* Error, const std::string& Text, T Result) {
    if (Error)
        *Error = Text;
    return Result;
}

dwarf::Sections DebugSections(const ElfFile& File) {
    dwarf::Sections S;
    S.Info = File.SectionBytes(".debug_info");
    S.Abbrev = File.SectionBytes(".debug_abbrev");
    S.Str = File.SectionBytes(".debug_str");
    S.LineStr = File.SectionBytes(".debug_line_str");
    S.StrOffsets = File.SectionBytes(".debug_str_offsets");
    S.Addr = File.SectionBytes(".debug_addr");
    S.Ranges = File.SectionBytes(".debug_ranges");
    S.RngLists = File.SectionBytes(".debug_rnglists");
    S.Line = File.SectionBytes(".debug_line");
    return S;
}

bool HasSection(const ElfFile& File, const char* Name) {
    for (const ElfSection& S : File.Sections)
        if (S.Name == Name)
            return true;
    return false;
}

} // namespace

std::optional<TargetModel> ReadElfSymbols(std::vector<uint8_t> Bytes, std::string* Error) {
    using Result = std::optional<TargetModel>;
    std::string Problem;
    std::optional<ElfFile> File = ParseElf(std::move(Bytes), &Problem);
    if (!File)
        return Fail<Result>(Error, Problem, std::nullopt);
    if (!HasSection(*File, ".debug_info"))
        return Fail<Result>(Error, "no DWARF debug information (was it built with -g, or stripped?)",
                            std::nullopt);
    auto Types = std::make_shared<ElfTypes>(std::move(*File));
    const Debug& D = Types->D;
    if (D.Units().empty())
        return Fail<Result>(Error, "no DWARF debug information (no compilation units)", std::nullopt);

    TargetModel Target;
    std::span<const uint8_t> Attributes = Types->File.SectionBytes(".ARM.attributes");
    Target.Core = CoreFromArmAttributes(Attributes.data(), Attributes.size());
    Symbols S;
    S.Target = &Target;
    S.Sizes = &Types->Sizes; // no other thread has the types yet
    for (const dwarf::Unit& U : D.Units())
        WalkUnit(D, &S, U);
    Target.Types.SetSource(Types);
    for (auto& [Name, Key] : S.Tags)
        Target.Types.AddLater(Name, Key);
    for (auto& [Name, Key] : S.Typedefs)
        Target.Types.AddLater(Name, Key); // a tag of that name is kept
    for (auto& [Name, Tag] : S.TypedefOfDeclaredTag)
        if (auto It = S.Tags.find(Tag); It != S.Tags.end())
            Target.Types.AddLater(Name, It->second);
    Target.Source = std::make_shared<const SourceMap>(MapSource(D));
    Target.ReadOnly = std::make_shared<const ReadOnlyImage>(Types->File);
    return Target;
}

std::optional<TargetModel> LoadElfSymbols(const std::string& Path, std::string* Error) {
    std::string Unread;
    std::optional<std::vector<uint8_t>> Bytes = ReadWholeFile(Path, MaxElfFileBytes, &Unread);
    if (!Bytes)
        return Fail<std::optional<TargetModel>>(Error, Unread, std::nullopt);
    std::string Problem;
    std::optional<TargetModel> Target = ReadElfSymbols(std::move(*Bytes), &Problem);
    if (!Target)
        return Fail<std::optional<TargetModel>>(Error, Path + ": " + Problem, std::nullopt);
    Target->Name = std::filesystem::path(Path).stem().string();
    return Target;
}

std::optional<TargetModel> LoadElfTarget(const std::string& Path, const std::vector<MemoryImage>& Images,
                                         const std::string& Core, std::string* Error) {
    std::optional<TargetModel> Target = LoadElfSymbols(Path, Error);
    if (!Target)
        return std::nullopt;
    if (!Core.empty())
        Target->Core = Core;
    if (!AddMemoryImages(&*Target, Images, Error))
        return std::nullopt;
    return Target;
}

bool AddProgram(TargetModel* Target, const std::string& Path, std::string* Error) {
    std::optional<TargetModel> Program = LoadElfSymbols(Path, Error);
    if (!Program)
        return false;
    Target->ReadOnly = Program->ReadOnly;
    for (const auto& [Name, Where] : Program->Variables)
        Target->Variables.emplace(Name, Where);
    for (const auto& [Name, Shape] : Program->VariableTypes)
        if (auto It = Target->Variables.find(Name);
            It != Target->Variables.end() && It->second == Program->Variables[Name])
            Target->VariableTypes.emplace(Name, Shape);
    for (const auto& [Name, Addr] : Program->Functions)
        Target->Functions.emplace(Name, Addr);
    return true;
}

} // namespace refhost
