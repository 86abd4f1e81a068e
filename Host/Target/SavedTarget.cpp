/*
 * Converts between a TargetModel and a directory holding target.json plus raw memory images, and
 * finds such directories for the tests. Loading reads the JSON text under a size cap, parses it
 * without exceptions, then checks each section as it goes into a fresh model, which is returned
 * only when every section passed. Saving runs the other way: images first, then the JSON that
 * names them. Top-level keys the loader does not know travel through ExtraJson as text, so a load
 * and a save keep them. Failures put a message in the optional Error string and come back as false
 * or an empty optional.
 */
#include "Host/Target/SavedTarget.h"
#include "Host/Text/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace refhost {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The result is false on every path, so a caller can report and leave in one return statement. A
// null Error drops the message.
bool Fail(std::string* Error, const std::string& Text) {
    if (Error)
        *Error = Text;
    return false;
}

// A JSON number that fits an unsigned 32-bit word.
bool ToWord(const json& J, uint32_t* Out) {
    // True for signed and unsigned integers alike; 1.0, "16" and true are refused here.
    if (!J.is_number_integer())
        return false;
    // The unsigned case goes first because a value above the signed 64-bit maximum would come out
    // negative from the int64_t read below. 4294967295 passes, 4294967296 does not.
    if (J.is_number_unsigned()) {
        uint64_t V = J.get<uint64_t>();
        if (V > 0xFFFFFFFFu)
            return false;
        *Out = uint32_t(V);
        return true;
    }
    // A negative number must fail here: the cast alone would turn -1 into 0xFFFFFFFF.
    int64_t V = J.get<int64_t>();
    if (V < 0 || V > 0xFFFFFFFFll)
        return false;
    *Out = uint32_t(V);
    return true;
}

// A missing key, a value of the wrong kind and a number out of range all give false and leave *Out
// as it was, so one test covers them for the callers.
bool ReadWordField(const json& Object, const char* Key, uint32_t* Out) {
    if (!Object.is_object())
        return false;
    auto It = Object.find(Key);
    return It != Object.end() && ToWord(*It, Out);
}

// A memory image covers at most the 32-bit address space; target.json stays far below a gigabyte
// even with the types of a large program.
constexpr uint64_t MaxImageBytes = uint64_t(1) << 32;
constexpr uint64_t MaxJsonBytes = uint64_t(1) << 30;

// Image names stay inside the saved target's directory.
bool IsPlainRelative(const std::string& Name) {
    // The root name is tested besides is_absolute because on Windows "C:ram.bin" is relative and
    // still names a drive.
    fs::path P(Name);
    if (Name.empty() || P.is_absolute() || P.has_root_name())
        return false;
    // Whole path components are compared, so "a..b.bin" passes, while "x/../ram.bin" is refused
    // even though it would resolve inside the directory.
    for (const auto& Part : P)
        if (Part == "..")
            return false;
    return true;
}

// Types go into the model one at a time, so a failure leaves the earlier ones there; the caller
// has to drop the model when this returns false.
bool LoadTypes(const json& Types, TargetModel* T, std::string* Error) {
    if (!Types.is_object())
        return Fail(Error, "\"types\" is not an object");
    for (const auto& [Name, Type] : Types.items()) {
        TypeInfo Info;
        // This also fails when Type is not an object, so the member lookup below works on an
        // object.
        if (!ReadWordField(Type, "size", &Info.Size))
            return Fail(Error, "type " + Name + " has no valid size");
        // Members are optional: a type without them keeps its size and an empty member map.
        auto Members = Type.find("members");
        if (Members != Type.end()) {
            if (!Members->is_object())
                return Fail(Error, "members of type " + Name + " are not an object");
            for (const auto& [MemberName, Member] : Members->items()) {
                MemberInfo M;
                if (!ReadWordField(Member, "offset", &M.Offset) || !ReadWordField(Member, "size", &M.Size))
                    return Fail(Error, "member " + Name + "." + MemberName + " is malformed");
                Info.Members[MemberName] = M;
            }
        }
        T->AddType(Name, std::move(Info));
    }
    return true;
}

// A multicore target's "registers" holds at most this many cores.
constexpr size_t MaxSavedCores = 64;

// One core's registers by name ("R0", "SP", "PC", "XPSR", "S0", "FPSCR"), kept upper-case.
bool LoadRegisterSet(const json& Registers, std::map<std::string, uint32_t>* Into, std::string* Error) {
    // A single-core "registers" value of any kind arrives here unchecked, so null, a number or a
    // string is refused at this point.
    if (!Registers.is_object())
        return Fail(Error, "\"registers\" is not an object");
    for (const auto& [Name, Value] : Registers.items()) {
        // A name needs 1 to 16 characters, each an ASCII letter, a digit or an underscore. The
        // ranges are spelled out so that the locale has no say.
        bool Plain = !Name.empty() && Name.size() <= 16;
        std::string Upper;
        for (char C : Name) {
            Plain = Plain &&
                    ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_');
            // Upper-casing makes "r0" and "R0" the same register; when an object holds both, the
            // one visited later overwrites the other.
            Upper += (C >= 'a' && C <= 'z') ? char(C - 'a' + 'A') : C;
        }
        uint32_t Word = 0;
        // The name is cut to 32 characters in the message, since a refused name can be of any
        // length.
        if (!Plain || !ToWord(Value, &Word))
            return Fail(Error, "register \"" + Name.substr(0, 32) + "\" is malformed");
        (*Into)[Upper] = Word;
    }
    return true;
}

// "registers": the CPU's registers when the target was saved, one object; or, for a multicore
// target, an array of one object per core in core order (an empty object: not known).
bool LoadCpuRegisters(const json& Registers, TargetModel* T, std::string* Error) {
    if (!Registers.is_array())
        return LoadRegisterSet(Registers, &T->CpuRegisters, Error);
    // Checked before the vector below is sized from the file's own count.
    if (Registers.size() > MaxSavedCores)
        return Fail(Error, "\"registers\" holds more than " + std::to_string(MaxSavedCores) + " cores");
    // The sets are gathered apart from the model, so a malformed core leaves the model's registers
    // untouched. The index is the core number, which is why an unknown core needs its empty object
    // as a placeholder.
    std::vector<std::map<std::string, uint32_t>> Cores(Registers.size());
    for (size_t Core = 0; Core < Registers.size(); ++Core)
        if (!LoadRegisterSet(Registers[Core], &Cores[Core], Error))
            return false;
    // This also copies core 0's set into CpuRegisters; assigning CoreRegisters directly would
    // leave the two out of step.
    T->SetCoreRegisters(std::move(Cores));
    return true;
}

// Fills T section by section and stops at the first error, so after false T may be partly filled.
// Each section may be absent, but one that is present must have the right shape.
bool LoadModel(const json& Root, const fs::path& Dir, TargetModel* T, std::string* Error) {
    if (!Root.is_object())
        return Fail(Error, "target.json is not an object");
    // The kinds are checked first because value() below throws when a key exists with another
    // type, for example "name": 5. An absent key is fine and gives an empty string.
    for (const char* Key : {"name", "kernel", "core"}) {
        auto It = Root.find(Key);
        if (It != Root.end() && !It->is_string())
            return Fail(Error, std::string("\"") + Key + "\" is not a string");
    }
    T->Name = Root.value("name", "");
    T->Kernel = Root.value("kernel", "");
    T->Core = Root.value("core", "");

    if (auto Vars = Root.find("variables"); Vars != Root.end()) {
        if (!Vars->is_object())
            return Fail(Error, "\"variables\" is not an object");
        for (const auto& [Name, Var] : Vars->items()) {
            uint32_t Addr = 0, Size = 0;
            if (!ReadWordField(Var, "addr", &Addr) || !ReadWordField(Var, "size", &Size))
                return Fail(Error, "variable " + Name + " is malformed");
            T->AddVariable(Name, Addr, Size);
        }
    }
    if (auto Funcs = Root.find("functions"); Funcs != Root.end()) {
        if (!Funcs->is_object())
            return Fail(Error, "\"functions\" is not an object");
        // A function maps straight to its address, with no object around it as a variable has.
        for (const auto& [Name, Addr] : Funcs->items()) {
            uint32_t A = 0;
            if (!ToWord(Addr, &A))
                return Fail(Error, "function " + Name + " has no valid address");
            T->AddFunction(Name, A);
        }
    }
    if (auto Types = Root.find("types"); Types != Root.end() && !LoadTypes(*Types, T, Error))
        return false;
    if (auto Memory = Root.find("memory"); Memory != Root.end()) {
        if (!Memory->is_array())
            return Fail(Error, "\"memory\" is not an array");
        // Entries may come in any address order, since AddRegion sorts them in.
        for (const json& Image : *Memory) {
            uint32_t Addr = 0;
            // An entry that is not an object takes end() here, so the test below refuses it
            // together with one that lacks "file".
            auto File = Image.is_object() ? Image.find("file") : Image.end();
            if (!ReadWordField(Image, "addr", &Addr) || File == Image.end() || !File->is_string())
                return Fail(Error, "a memory image entry is malformed");
            std::string Name = File->get<std::string>();
            if (!IsPlainRelative(Name))
                return Fail(Error, "memory image " + Name + " lies outside the target directory");
            // Whatever the reader leaves in Unread is dropped; the message below names the path
            // instead.
            std::string Unread;
            std::optional<std::vector<uint8_t>> Bytes =
                ReadWholeFile((Dir / Name).string(), MaxImageBytes, &Unread);
            if (!Bytes)
                return Fail(Error, "cannot read memory image " + (Dir / Name).string());
            // With 0x100 bytes at 0x20000000, a second image at 0x20000080 is refused, while one
            // at 0x20000100 fits.
            if (!T->AddRegion(Addr, std::move(*Bytes)))
                return Fail(Error, "memory image " + Name + " is empty, overlaps another or passes 4 GiB");
        }
    }
    if (auto Registers = Root.find("registers");
        Registers != Root.end() && !LoadCpuRegisters(*Registers, T, Error))
        return false;
    // This list has to match the keys handled above. A key that is read there but not named here
    // would be kept a second time in ExtraJson.
    for (const auto& [Key, Value] : Root.items())
        if (Key != "name" && Key != "kernel" && Key != "core" && Key != "variables" && Key != "functions" &&
            Key != "types" && Key != "memory" && Key != "registers")
            T->ExtraJson[Key] = Value.dump();
    return true;
}

} // namespace

std::optional<TargetModel> LoadSavedTarget(const std::string& Dir, std::string* Error) {
    fs::path Base(Dir);
    std::string Unread;
    std::optional<std::string> Text = ReadWholeText((Base / "target.json").string(), MaxJsonBytes, &Unread);
    if (!Text) {
        Fail(Error, "cannot open " + (Base / "target.json").string());
        return std::nullopt;
    }
    // The last argument turns exceptions off; a syntax error gives a discarded value, tested next.
    json Root = json::parse(*Text, nullptr, false);
    if (Root.is_discarded()) {
        Fail(Error, (Base / "target.json").string() + " is not valid JSON");
        return std::nullopt;
    }
    // The model is local, so one left half filled by a failed load never reaches the caller.
    TargetModel T;
    if (!LoadModel(Root, Base, &T, Error))
        return std::nullopt;
    return T;
}

// Stops at the first failure and leaves the files written so far in place.
bool SaveTarget(const TargetModel& Target, const std::string& Dir, std::string* Error) {
    fs::path Base(Dir);
    std::error_code Ec;
    // A directory that already exists sets no error, so saving over an earlier save works.
    fs::create_directories(Base, Ec);
    if (Ec)
        return Fail(Error, "cannot create " + Dir + ": " + Ec.message());

    json Root = json::object();
    // Kept entries go in first, so that the model's own sections overwrite an entry with the same
    // key. Text that does not parse is skipped.
    for (const auto& [Key, Text] : Target.ExtraJson) {
        json Value = json::parse(Text, nullptr, false);
        if (!Value.is_discarded())
            Root[Key] = Value;
    }
    Root["name"] = Target.Name;
    Root["kernel"] = Target.Kernel;
    Root["core"] = Target.Core;
    // The explicit empty object matters for a model without variables: a null here would be
    // refused by LoadModel. The same holds for the sections below.
    json& Vars = Root["variables"] = json::object();
    for (const auto& [Name, Var] : Target.Variables)
        Vars[Name] = {{"addr", Var.Addr}, {"size", Var.Size}};
    json& Funcs = Root["functions"] = json::object();
    for (const auto& [Name, Addr] : Target.Functions)
        Funcs[Name] = Addr;
    json& Types = Root["types"] = json::object();
    for (const auto& [Name, Type] : Target.Types) {
        json Members = json::object();
        for (const auto& [MemberName, M] : Type.Members)
            Members[MemberName] = {{"offset", M.Offset}, {"size", M.Size}};
        Types[Name] = {{"size", Type.Size}, {"members", Members}};
    }
    json& Memory = Root["memory"] = json::array();
    for (size_t I = 0; I < Target.Regions.size(); ++I) {
        const Region& R = Target.Regions[I];
        // A single region is saved as ram.bin; two become region0.bin and region1.bin, numbered in
        // address order.
        std::string File = Target.Regions.size() == 1 ? "ram.bin" : "region" + std::to_string(I) + ".bin";
        std::ofstream Out(Base / File, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(R.Bytes.data()), std::streamsize(R.Bytes.size()));
        if (!Out)
            return Fail(Error, "cannot write " + (Base / File).string());
        Memory.push_back({{"addr", R.Addr}, {"file", File}});
    }
    auto RegisterSet = [](const std::map<std::string, uint32_t>& Set) {
        json Registers = json::object();
        for (const auto& [Name, Value] : Set)
            Registers[Name] = Value;
        return Registers;
    };
    // CoreRegisters is tested first because CpuRegisters then only repeats core 0. Empty sets are
    // written as {} to keep the later cores at their numbers. With no registers at all the key is
    // left out.
    if (!Target.CoreRegisters.empty()) {
        json& Cores = Root["registers"] = json::array();
        for (const std::map<std::string, uint32_t>& Set : Target.CoreRegisters)
            Cores.push_back(RegisterSet(Set));
    } else if (!Target.CpuRegisters.empty()) {
        Root["registers"] = RegisterSet(Target.CpuRegisters);
    }
    // Written last, so it is not touched when an image could not be written.
    std::ofstream Out(Base / "target.json", std::ios::trunc);
    Out << Root.dump(2) << "\n";
    if (!Out)
        return Fail(Error, "cannot write " + (Base / "target.json").string());
    return true;
}

std::vector<std::string> FixtureRoots() {
    // A variable that is set but empty counts as unset.
    if (const char* Env = std::getenv("FR_FIXTURES_DIR"); Env != nullptr && *Env != '\0')
        return {Env};
    std::vector<std::string> Roots;
#ifdef FR_FIXTURE_ROOTS
    // The roots are separated by "|".
    std::string List = FR_FIXTURE_ROOTS;
    // Without a further separator End is clamped to the length, and End + 1 then ends the loop.
    // "a||b" gives "a" and "b": the empty piece between the separators is skipped.
    for (size_t Start = 0; Start <= List.size();) {
        size_t End = std::min(List.find('|', Start), List.size());
        if (End > Start)
            Roots.push_back(List.substr(Start, End - Start));
        Start = End + 1;
    }
#endif
    // The list is never empty, which FixturePath relies on when it calls front().
    if (Roots.empty())
        Roots.push_back(".");
    return Roots;
}

// Roots are tried in order and the first hit wins. A name found nowhere still gives a path, so a
// later open can fail with a concrete file name.
std::string FixturePath(const std::string& Name) {
    const std::vector<std::string> Roots = FixtureRoots();
    for (const std::string& Root : Roots)
        if (fs::exists(fs::path(Root) / Name))
            return (fs::path(Root) / Name).string();
    return (fs::path(Roots.front()) / Name).string();
}

} // namespace refhost
