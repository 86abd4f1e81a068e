// Symbols and types of a program from its DWARF debug information, read with libdw.
#include "Host/ElfTarget.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace refhost {

namespace {

// The open file, its ELF handle and its DWARF handle, released in reverse order.
struct ElfFile {
    // -1 marks a file not opened, since 0 is a valid descriptor.
    int Fd = -1;
    Elf* Handle = nullptr;
    Dwarf* Debug = nullptr;
    ElfFile() = default;
    // A copy would release the same handles a second time.
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    ~ElfFile() {
        // The DWARF handle reads through the ELF handle, and that one was begun on the descriptor,
        // so each must go before what it rests on. The tests let an early return destroy a partly
        // opened file.
        if (Debug)
            dwarf_end(Debug);
        if (Handle)
            elf_end(Handle);
        if (Fd >= 0)
            close(Fd);
    }
};

// The text belongs to libdw and lasts until dwarf_end, so whoever keeps a name must copy it. Null
// means the entry has none.
const char* NameOf(Dwarf_Die* Die) {
    Dwarf_Attribute Attr;
    // Definitions may carry their name only on the declaration they complete.
    return dwarf_attr_integrate(Die, DW_AT_name, &Attr) ? dwarf_formstring(&Attr) : nullptr;
}

// Looks at the entry's own attributes only. Following the link to the declaration, as NameOf does,
// would find the flag there and make a completed definition look like a declaration.
bool IsDeclaration(Dwarf_Die* Die) {
    Dwarf_Attribute Attr;
    bool Flag = false;
    return dwarf_attr(Die, DW_AT_declaration, &Attr) && dwarf_formflag(&Attr, &Flag) == 0 && Flag;
}

// False also for void, which DWARF expresses by leaving the type attribute out.
bool TypeOf(Dwarf_Die* Die, Dwarf_Die* Type) {
    Dwarf_Attribute Attr;
    return dwarf_attr_integrate(Die, DW_AT_type, &Attr) && dwarf_formref_die(&Attr, Type);
}

// Size of a type in bytes; arrays whole, typedefs and qualifiers followed. 0 when unknown.
uint32_t SizeOfType(Dwarf_Die* Type) {
    Dwarf_Word Size = 0;
    // The size is unknown for an incomplete type, such as a struct that is only declared or an
    // array without a bound.
    if (dwarf_aggregate_size(Type, &Size) != 0 || Size > 0xFFFFFFFFu)
        return 0;
    return uint32_t(Size);
}

bool IsAggregate(int Tag) {
    return Tag == DW_TAG_structure_type || Tag == DW_TAG_union_type || Tag == DW_TAG_class_type;
}

// A static storage address: a location that is exactly one DW_OP_addr (or its indexed forms).
bool StaticAddress(Dwarf_Die* Die, uint32_t* Addr) {
    Dwarf_Attribute Attr;
    if (!dwarf_attr(Die, DW_AT_location, &Attr))
        return false;
    Dwarf_Op* Ops = nullptr;
    size_t Count = 0;
    // An empty expression means the variable was optimized away, and a longer one computes
    // something from its operands, as for thread-local storage; neither gives one fixed address.
    if (dwarf_getlocation(&Attr, &Ops, &Count) != 0 || Count != 1)
        return false;
    Dwarf_Addr Value = 0;
    if (Ops[0].atom == DW_OP_addr) {
        Value = Ops[0].number;
    } else if (Ops[0].atom == DW_OP_addrx || Ops[0].atom == DW_OP_GNU_addr_index) {
        Dwarf_Attribute Indexed;
        // The indexed forms hold a position in the unit's address table, not an address, so the
        // value has to be fetched through an attribute.
        if (dwarf_getlocation_attr(&Attr, &Ops[0], &Indexed) != 0 || dwarf_formaddr(&Indexed, &Value) != 0)
            return false;
    } else {
        return false;
    }
    // Refused rather than cut to 32 bits, which would give a plausible but wrong address.
    if (Value > 0xFFFFFFFFu)
        return false;
    *Addr = uint32_t(Value);
    return true;
}

// DW_AT_data_member_location as a constant or as DW_OP_plus_uconst; DW_AT_data_bit_offset for
// bit fields; 0 when absent (union members).
uint32_t MemberOffset(Dwarf_Die* Member) {
    Dwarf_Attribute Attr;
    Dwarf_Word Value = 0;
    if (dwarf_attr(Member, DW_AT_data_member_location, &Attr)) {
        // The constant form is tried first; it fails for an expression, which is then accepted
        // only as a single addition to the start of the struct.
        if (dwarf_formudata(&Attr, &Value) == 0)
            return uint32_t(Value);
        Dwarf_Op* Ops = nullptr;
        size_t Count = 0;
        if (dwarf_getlocation(&Attr, &Ops, &Count) == 0 && Count == 1 && Ops[0].atom == DW_OP_plus_uconst)
            return uint32_t(Ops[0].number);
        return 0;
    }
    // The bit offset becomes the byte that holds the first bit: 37 gives byte 4, and the remaining
    // 5 bits are dropped.
    if (dwarf_attr(Member, DW_AT_data_bit_offset, &Attr) && dwarf_formudata(&Attr, &Value) == 0)
        return uint32_t(Value / 8);
    return 0;
}

// The members of a struct or union; an unnamed aggregate member contributes its own members.
void CollectMembers(Dwarf_Die* Aggregate, uint32_t Base, int Depth, TypeInfo* Info) {
    // Base is the offset of this aggregate within the outermost one. An unnamed union at offset 8
    // is entered with Base 8, so its member at 4 is recorded at 12, under its own name. Nesting
    // beyond depth 16 is left out without an error.
    Dwarf_Die Child;
    if (Depth > 16 || dwarf_child(Aggregate, &Child) != 0)
        return;
    do {
        // In a do-while loop, continue goes to the condition, so the walk still moves on to the
        // next sibling.
        if (dwarf_tag(&Child) != DW_TAG_member)
            continue;
        uint32_t Offset = Base + MemberOffset(&Child);
        Dwarf_Die Type;
        bool HasType = TypeOf(&Child, &Type);
        const char* Name = dwarf_diename(&Child);
        if (Name == nullptr) {
            Dwarf_Die Peeled;
            // Peeling removes typedefs and qualifiers, so the tag tested is that of the real type.
            // Unnamed members that are no aggregate, such as padding bit fields, are dropped.
            if (HasType && dwarf_peel_type(&Type, &Peeled) == 0 && IsAggregate(dwarf_tag(&Peeled)))
                CollectMembers(&Peeled, Offset, Depth + 1, Info);
            continue;
        }
        Info->Members.emplace(Name, MemberInfo{Offset, HasType ? SizeOfType(&Type) : 0});
    } while (dwarf_siblingof(&Child, &Child) == 0);
}

// Enumerations and basic types get a size and no members.
TypeInfo DescribeType(Dwarf_Die* Type) {
    TypeInfo Info;
    Info.Size = SizeOfType(Type);
    if (IsAggregate(dwarf_tag(Type)))
        CollectMembers(Type, 0, 0, &Info);
    return Info;
}

// What one pass over the units finds. Tags and typedef names are kept apart until the end, so
// that a typedef of a struct declared but not defined in its unit can take another unit's
// definition of that struct.
struct Symbols {
    // Not owned. Variables and functions go straight into it during the walk, while types wait in
    // the maps below.
    TargetModel* Target = nullptr;
    std::map<std::string, TypeInfo> Tags;
    std::map<std::string, TypeInfo> Typedefs;
    std::map<std::string, std::string> TypedefOfDeclaredTag; // typedef name -> tag name
};

// Records a variable that has a fixed address, with size 0 when its type is unknown. A name
// without an address is not recorded, so a later unit's definition can still supply it.
void AddVariable(Symbols* S, Dwarf_Die* Die) {
    const char* Name = NameOf(Die);
    uint32_t Addr = 0;
    if (Name == nullptr || IsDeclaration(Die) || !StaticAddress(Die, &Addr))
        return;
    if (S->Target->Variables.count(Name)) // a file-static namesake in a later unit
        return;
    Dwarf_Die Type;
    S->Target->AddVariable(Name, Addr, TypeOf(Die, &Type) ? SizeOfType(&Type) : 0);
}

// A subprogram without a low address, for instance one that exists only inlined, has no single
// entry point and is left out. As with variables, the first definition of a name wins.
void AddFunction(Symbols* S, Dwarf_Die* Die) {
    const char* Name = NameOf(Die);
    Dwarf_Addr Low = 0;
    if (Name == nullptr || IsDeclaration(Die) || dwarf_lowpc(Die, &Low) != 0 || Low > 0xFFFFFFFFu)
        return;
    if (S->Target->Functions.count(Name))
        return;
    // Thumb code addresses carry bit 0 in some tables; the function starts at the even address.
    S->Target->AddFunction(Name, uint32_t(Low) & ~1u);
}

// Skipping declarations leaves the name free for the unit that defines it; after that the first
// definition stays.
void AddTag(Symbols* S, Dwarf_Die* Die) {
    const char* Name = dwarf_diename(Die);
    if (Name == nullptr || IsDeclaration(Die) || S->Tags.count(Name))
        return;
    S->Tags.emplace(Name, DescribeType(Die));
}

void AddTypedef(Symbols* S, Dwarf_Die* Die) {
    const char* Name = dwarf_diename(Die);
    Dwarf_Die Type, Peeled;
    if (Name == nullptr || S->Typedefs.count(Name) || S->TypedefOfDeclaredTag.count(Name))
        return;
    if (!TypeOf(Die, &Type) || dwarf_peel_type(&Type, &Peeled) != 0)
        return; // a typedef of void names nothing with a size
    // With "typedef struct Node NodeT;" in a unit that only declares Node, the pair NodeT and Node
    // is noted here, and LoadElfSymbols looks Node up after every unit has been walked.
    if (IsAggregate(dwarf_tag(&Peeled)) && IsDeclaration(&Peeled)) {
        if (const char* Tag = dwarf_diename(&Peeled))
            S->TypedefOfDeclaredTag.emplace(Name, Tag);
        return;
    }
    // Members come from the peeled type, because the typedef's direct target may itself be a
    // typedef or a qualified type.
    TypeInfo Info = DescribeType(&Peeled);
    Info.Size = SizeOfType(&Type); // a typedef of an array or pointer has its own size
    S->Typedefs.emplace(Name, std::move(Info));
}

// Visits the unit's direct children only. Local variables, and names inside a C++ namespace, lie
// deeper and are not collected.
void WalkUnit(Symbols* S, Dwarf_Die* Unit) {
    Dwarf_Die Child;
    if (dwarf_child(Unit, &Child) != 0)
        return;
    do {
        switch (dwarf_tag(&Child)) {
        case DW_TAG_variable:
            AddVariable(S, &Child);
            break;
        case DW_TAG_subprogram:
            AddFunction(S, &Child);
            break;
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
        case DW_TAG_class_type:
        case DW_TAG_enumeration_type:
            AddTag(S, &Child);
            break;
        case DW_TAG_typedef:
            AddTypedef(S, &Child);
            break;
        default:
            break;
        }
    } while (dwarf_siblingof(&Child, &Child) == 0);
}

// Finds the ARM attributes section by name and has its contents decoded. Any failure gives an
// empty string, so the symbols still load without a core name.
std::string ArmCore(Elf* Handle) {
    size_t Strings = 0;
    if (elf_getshdrstrndx(Handle, &Strings) != 0)
        return "";
    for (Elf_Scn* Section = elf_nextscn(Handle, nullptr); Section; Section = elf_nextscn(Handle, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr)
            continue;
        const char* Name = elf_strptr(Handle, Strings, Header.sh_name);
        if (Name == nullptr || std::strcmp(Name, ".ARM.attributes") != 0)
            continue;
        Elf_Data* Data = elf_getdata(Section, nullptr);
        if (Data == nullptr || Data->d_buf == nullptr)
            return "";
        return CoreFromArmAttributes(static_cast<const uint8_t*>(Data->d_buf), Data->d_size);
    }
    return "";
}

// The result type is a template parameter because a bare std::nullopt would not deduce as the
// optional that callers return; they name it explicitly.
template <typename T> T Fail(std::string* Error, const std::string& Text, T Result) {
    if (Error)
        *Error = Text;
    return Result;
}

} // namespace

// Opens the file, its ELF handle and its DWARF handle in turn, walks the units once and then
// settles the types. Every failure returns through ElfFile's destructor, and the model holds its
// own copies of the names by then.
std::optional<TargetModel> LoadElfSymbols(const std::string& Path, std::string* Error) {
    using Result = std::optional<TargetModel>;
    ElfFile File;
    File.Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (File.Fd < 0)
        return Fail<Result>(Error, Path + ": cannot open: " + std::strerror(errno), std::nullopt);
    // libelf requires this call before elf_begin, which fails without it.
    elf_version(EV_CURRENT);
    File.Handle = elf_begin(File.Fd, ELF_C_READ_MMAP, nullptr);
    if (File.Handle == nullptr || elf_kind(File.Handle) != ELF_K_ELF)
        return Fail<Result>(Error, Path + ": not an ELF file", std::nullopt);
    if (gelf_getclass(File.Handle) != ELFCLASS32)
        return Fail<Result>(Error, Path + ": not a 32-bit ELF file", std::nullopt);
    File.Debug = dwarf_begin_elf(File.Handle, DWARF_C_READ, nullptr);
    if (File.Debug == nullptr)
        return Fail<Result>(Error, Path + ": no DWARF debug information (was it built with -g, or stripped?)",
                            std::nullopt);

    TargetModel Target;
    // The name is the file name without directory and last extension: "out/app.elf" gives "app".
    Target.Name = std::filesystem::path(Path).stem().string();
    Target.Core = ArmCore(File.Handle);
    Symbols S;
    S.Target = &Target;
    Dwarf_CU* Unit = nullptr;
    Dwarf_Die UnitDie;
    uint8_t UnitType = 0;
    int Units = 0;
    // Unit is both the position to continue from and the result; starting at null yields the first
    // unit.
    while (dwarf_get_units(File.Debug, Unit, &Unit, nullptr, &UnitType, &UnitDie, nullptr) == 0) {
        ++Units;
        WalkUnit(&S, &UnitDie);
    }
    if (Units == 0)
        return Fail<Result>(Error, Path + ": no DWARF debug information (no compilation units)",
                            std::nullopt);

    // The order settles name clashes: a tag goes first, a complete typedef takes a name still
    // free, and a typedef of a declared tag comes last. If no unit defines that tag, the typedef
    // is left out.
    for (auto& [Name, Info] : S.Tags)
        Target.AddType(Name, Info);
    for (auto& [Name, Info] : S.Typedefs)
        if (!Target.Types.count(Name))
            Target.AddType(Name, Info);
    for (auto& [Name, Tag] : S.TypedefOfDeclaredTag)
        if (auto It = S.Tags.find(Tag); It != S.Tags.end() && !Target.Types.count(Name))
            Target.AddType(Name, It->second);
    return Target;
}

std::optional<TargetModel> LoadElfTarget(const std::string& Path, const std::vector<MemoryImage>& Images,
                                         const std::string& Core, std::string* Error) {
    std::optional<TargetModel> Target = LoadElfSymbols(Path, Error);
    if (!Target)
        return std::nullopt;
    // A core named by the caller overrides the one found in the file; an empty name keeps it.
    if (!Core.empty())
        Target->Core = Core;
    if (!AddMemoryImages(&*Target, Images, Error))
        return std::nullopt;
    return Target;
}

} // namespace refhost
