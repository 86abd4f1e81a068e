// Line tables (.debug_line, versions 2 to 5): the header's directories and files, and the line
// program run into rows.
#include "Host/Target/Dwarf.h"

#include "Host/Target/ByteCursor.h"

#include <algorithm>

namespace refhost::dwarf {

namespace {

enum : uint8_t {
    LnsCopy = 1,
    LnsAdvancePc = 2,
    LnsAdvanceLine = 3,
    LnsSetFile = 4,
    LnsSetColumn = 5,
    LnsNegateStmt = 6,
    LnsSetBasicBlock = 7,
    LnsConstAddPc = 8,
    LnsFixedAdvancePc = 9,
    LnsSetPrologueEnd = 10,
    LnsSetEpilogueBegin = 11,
    LnsSetIsa = 12,
};

enum : uint8_t {
    LneEndSequence = 1,
    LneSetAddress = 2,
    LneDefineFile = 3,
};

// Content types of the entry formats of a version 5 header.
enum : uint64_t {
    LnctPath = 1,
    LnctDirectoryIndex = 2,
};

// Headers list a handful of directories and files; a corrupt count must not make a reader spin.
constexpr uint64_t MaxEntries = 1u << 16;

std::string Join(const std::string& Dir, std::string_view Name) {
    if (Dir.empty() || Name.empty() || Name[0] == '/' || (Name.size() > 1 && Name[1] == ':'))
        return std::string(Name);
    return Dir + (Dir.back() == '/' ? "" : "/") + std::string(Name);
}

struct EntryFormat {
    uint64_t Content, Form;
};

// A version 5 list of entries (directories or files): paths and directory indexes, their values
// read as the unit's attributes are.
bool ReadEntries(Cursor* C, const Debug& D, const Unit& U, uint8_t OffsetSize,
                 std::vector<std::pair<std::string, uint64_t>>* Out) {
    FormContext Forms = U.Forms();
    Forms.OffsetSize = OffsetSize;
    uint8_t FormatCount = C->U8();
    std::vector<EntryFormat> Formats;
    for (uint8_t I = 0; I < FormatCount && C->Ok(); ++I)
        Formats.push_back({C->Uleb(), C->Uleb()});
    uint64_t Count = C->Uleb();
    // Every real entry takes bytes of the header; entries of no bytes describe nothing.
    if (!C->Ok() || Count > MaxEntries || Count > C->Left())
        return false;
    for (uint64_t I = 0; I < Count; ++I) {
        std::string Path;
        uint64_t Dir = 0;
        for (const EntryFormat& F : Formats) {
            Attribute A;
            if (F.Form > 0xFFFF || F.Form == FormImplicitConst ||
                !ReadForm(C, uint16_t(F.Form), 0, Forms, &A))
                return false;
            if (F.Content == LnctPath)
                Path = std::string(D.StringOf(U, A).value_or(""));
            else if (F.Content == LnctDirectoryIndex)
                Dir = A.Value;
        }
        Out->push_back({std::move(Path), Dir});
    }
    return true;
}

struct Header {
    uint16_t Version = 0;
    uint8_t OffsetSize = 4;
    uint8_t MinInstLength = 1, DefaultIsStmt = 1, LineRange = 1, OpcodeBase = 1;
    int8_t LineBase = 0;
    std::vector<uint8_t> OperandCounts; // of the standard opcodes 1 .. OpcodeBase - 1
    uint64_t ProgramStart = 0, End = 0;
};

// The files of a version 2 to 4 header: directory 0 is the unit's compilation directory, file
// numbers start at 1.
bool ReadOldFiles(Cursor* C, const std::string& CompDir, std::vector<std::string>* Files) {
    std::vector<std::string> Dirs = {CompDir};
    while (C->Ok() && Dirs.size() < MaxEntries) {
        std::string_view Dir = C->Cstr();
        if (Dir.empty())
            break;
        Dirs.push_back(Join(CompDir, Dir));
    }
    Files->push_back(""); // file 0 is not used before version 5
    while (C->Ok() && Files->size() < MaxEntries) {
        std::string_view Name = C->Cstr();
        if (Name.empty())
            break;
        uint64_t Dir = C->Uleb();
        C->Uleb(); // modification time
        C->Uleb(); // length
        Files->push_back(Join(Dir < Dirs.size() ? Dirs[Dir] : "", Name));
    }
    return C->Ok();
}

bool ReadHeader(std::span<const uint8_t> Section, uint64_t Offset, const Debug& D, const Unit& U,
                const std::string& CompDir, Header* H, std::vector<std::string>* Files) {
    Cursor C(Section, Offset);
    uint64_t Length = C.Fixed(4);
    if (Length == 0xFFFFFFFF) {
        H->OffsetSize = 8;
        Length = C.Fixed(8);
    } else if (Length >= 0xFFFFFFF0) {
        return false;
    }
    if (!C.Ok() || Length > C.Left())
        return false;
    H->End = C.Position() + Length;
    C = Cursor(Section.subspan(0, H->End), C.Position());
    H->Version = uint16_t(C.Fixed(2));
    if (H->Version < 2 || H->Version > 5)
        return false;
    if (H->Version >= 5) {
        C.U8(); // address size
        C.U8(); // segment selector size
    }
    uint64_t HeaderLength = C.Fixed(H->OffsetSize);
    if (!C.Ok() || HeaderLength > C.Left())
        return false;
    H->ProgramStart = C.Position() + HeaderLength;
    H->MinInstLength = C.U8();
    if (H->Version >= 4)
        C.U8(); // maximum operations per instruction: 1 on every architecture but VLIW ones
    H->DefaultIsStmt = C.U8();
    H->LineBase = int8_t(C.U8());
    H->LineRange = C.U8();
    H->OpcodeBase = C.U8();
    if (!C.Ok() || H->LineRange == 0 || H->OpcodeBase == 0)
        return false;
    for (unsigned I = 1; I < H->OpcodeBase; ++I)
        H->OperandCounts.push_back(C.U8());
    if (H->Version < 5)
        return ReadOldFiles(&C, CompDir, Files);
    std::vector<std::pair<std::string, uint64_t>> Dirs, Names;
    if (!ReadEntries(&C, D, U, H->OffsetSize, &Dirs) || !ReadEntries(&C, D, U, H->OffsetSize, &Names))
        return false;
    for (auto& [Name, Dir] : Names)
        Files->push_back(Join(Dir < Dirs.size() ? Dirs[Dir].first : "", Name));
    return true;
}

struct State {
    uint64_t Addr = 0;
    uint32_t File = 1, Line = 1;
    bool IsStmt = false;
};

void RunProgram(std::span<const uint8_t> Section, const Header& H, uint8_t AddrSize, LineTable* Table) {
    Cursor C(Section.subspan(0, H.End), H.ProgramStart);
    State Reset;
    Reset.IsStmt = H.DefaultIsStmt != 0;
    State R = Reset;
    auto Row = [&](bool End) { Table->Rows.push_back({R.Addr, R.File, R.Line, R.IsStmt, End}); };
    // Every opcode takes at least one byte, so the program ends with its bytes.
    while (C.Left() > 0) {
        uint8_t Op = C.U8();
        if (Op >= H.OpcodeBase) {
            uint8_t Adjusted = uint8_t(Op - H.OpcodeBase);
            R.Addr += uint64_t(Adjusted / H.LineRange) * H.MinInstLength;
            R.Line = uint32_t(int64_t(R.Line) + H.LineBase + Adjusted % H.LineRange);
            Row(false);
            continue;
        }
        switch (Op) {
        case 0: { // extended opcode
            uint64_t Length = C.Uleb();
            if (!C.Ok() || Length == 0 || Length > C.Left())
                return;
            uint64_t Next = C.Position() + Length;
            uint8_t Sub = C.U8();
            if (Sub == LneEndSequence) {
                Row(true);
                R = Reset;
            } else if (Sub == LneSetAddress) {
                R.Addr = C.Fixed(unsigned(std::min<uint64_t>(Length - 1, AddrSize)));
            } else if (Sub == LneDefineFile) {
                std::string_view Name = C.Cstr();
                Table->Files.push_back(std::string(Name));
            }
            C = Cursor(Section.subspan(0, H.End), Next);
            break;
        }
        case LnsCopy:
            Row(false);
            break;
        case LnsAdvancePc:
            R.Addr += C.Uleb() * H.MinInstLength;
            break;
        case LnsAdvanceLine:
            R.Line = uint32_t(int64_t(R.Line) + C.Sleb());
            break;
        case LnsSetFile:
            R.File = uint32_t(C.Uleb());
            break;
        case LnsNegateStmt:
            R.IsStmt = !R.IsStmt;
            break;
        case LnsConstAddPc:
            R.Addr += uint64_t((255 - H.OpcodeBase) / H.LineRange) * H.MinInstLength;
            break;
        case LnsFixedAdvancePc:
            R.Addr += C.Fixed(2);
            break;
        default: // set_column, basic_block, prologue/epilogue marks, set_isa and unknown ones
            for (uint8_t I = 0; I < H.OperandCounts[Op - 1] && C.Ok(); ++I)
                C.Uleb();
            break;
        }
    }
}

} // namespace

LineTable Debug::Lines(const Unit& U) const {
    LineTable Table;
    const int32_t D = int32_t(U.Die);
    std::optional<Attribute> List = Find(D, AtStmtList);
    if (!List || List->Value >= S.Line.size())
        return Table;
    std::string CompDir(String(D, Find(D, AtCompDir)).value_or(""));
    Header H;
    if (!ReadHeader(S.Line, List->Value, *this, U, CompDir, &H, &Table.Files))
        return LineTable();
    RunProgram(S.Line, H, U.AddrSize, &Table);
    return Table;
}

} // namespace refhost::dwarf
