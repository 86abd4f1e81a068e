// Targets from an ELF file: DWARF symbols against the fixtures' saved targets, ARM attributes,
// memory images.
#include "Host/Target/Target.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using refhost::MemoryImage;

// A scratch directory removed at the end of the test.
struct ScratchDir {
    fs::path Path;
    // Call this from inside a running test, because current_test_info() is null otherwise. The
    // test name in the path keeps the directories of different tests apart. The directory is
    // removed before it is created, so files left by a run that ended before the destructor cannot
    // leak into this one.
    ScratchDir() {
        Path = fs::temp_directory_path() /
               ("taskview-elf-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Path);
        fs::create_directories(Path);
    }
    // The error_code overload reports a failed removal through Ec instead of throwing. An
    // exception leaving a destructor would end the whole test program.
    ~ScratchDir() {
        std::error_code Ec;
        fs::remove_all(Path, Ec);
    }
    // Writes Bytes copies of one filler byte and returns the full path. A count of 0 still creates
    // the file, which the empty-image case relies on. The filler is 0x5A, not 0x7F, so a file made
    // here cannot begin with the ELF magic. Out closes on return, so the caller finds the content
    // on disk.
    std::string File(const std::string& Name, size_t Bytes) const {
        fs::path P = Path / Name;
        std::ofstream Out(P, std::ios::binary);
        std::string Data(Bytes, '\x5A');
        Out.write(Data.data(), std::streamsize(Data.size()));
        return P.string();
    }
};

// The fixtures with their firmware: the Cortex-M3 ones, and those of the further ports beside
// them (which name cores by their own rules, so their core is not compared here).
std::vector<fs::path> FixturesWithElf(bool WithPorts = false) {
    return fixtures::ScanFixtures({"firmware.elf"},
                                  WithPorts ? refhost::FixtureRoots() : fixtures::FirstRoot());
}

// The ELF's DWARF gives every kernel variable, function and type that the saved target lists,
// with the same addresses, sizes and member layouts.
TEST(ElfTarget, DwarfAgreesWithEverySavedFixture) {
    // Without this check an empty scan would skip the loop and the test would pass with nothing
    // compared.
    std::vector<fs::path> Dirs = FixturesWithElf(true);
    ASSERT_FALSE(Dirs.empty());
    for (const fs::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        std::string Error;
        auto Saved = refhost::LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(Saved) << Error;
        auto Elf = refhost::LoadElfSymbols((Dir / "firmware.elf").string(), &Error);
        ASSERT_TRUE(Elf) << Error;

        // Only a fixture lying directly in the first root has its core compared.
        if (Dir.parent_path() == fs::path(fixtures::FirstRoot().front())) {
            EXPECT_EQ(Elf->Core, Saved->Core);
        }
        // The comparison runs one way, from the saved target to the ELF. Variables that only the
        // ELF has do not fail the test, and the same holds for the functions and types below.
        for (const auto& [Name, Var] : Saved->Variables) {
            auto It = Elf->Variables.find(Name);
            ASSERT_NE(It, Elf->Variables.end()) << "variable " << Name;
            EXPECT_EQ(It->second, Var) << "variable " << Name << " (addr, size)";
        }
        // The test firmware's own globals, kept beside the kernel's.
        auto Extra = nlohmann::json::parse(Saved->ExtraJson.at("fixture_variables"));
        // These entries are still JSON objects, so address and size are read out and compared one
        // by one rather than as a whole record like the variables above.
        for (const auto& [Name, Var] : Extra.items()) {
            auto It = Elf->Variables.find(Name);
            ASSERT_NE(It, Elf->Variables.end()) << "variable " << Name;
            EXPECT_EQ(It->second.Addr, Var["addr"].get<uint32_t>()) << "address of " << Name;
            EXPECT_EQ(It->second.Size, Var["size"].get<uint32_t>()) << "size of " << Name;
        }
        for (const auto& [Name, Addr] : Saved->Functions) {
            auto It = Elf->Functions.find(Name);
            ASSERT_NE(It, Elf->Functions.end()) << "function " << Name;
            EXPECT_EQ(It->second, Addr) << "function " << Name;
        }
        for (const auto& [Name, Type] : Saved->Types) {
            auto It = Elf->Types.find(Name);
            ASSERT_NE(It, Elf->Types.end()) << "type " << Name;
            EXPECT_EQ(It->second.Size, Type.Size) << "size of " << Name;
            // Both layouts become lists such as "pxNext@0:4" (name, offset, size), so that a
            // mismatch prints the two complete layouts. Unlike the lookups by name above, this is
            // an exact match: a member that only the ELF has fails the test too.
            std::vector<std::string> Want, Got;
            for (const auto& [Member, Info] : Type.Members) {
                Want.push_back(Member + "@" + std::to_string(Info.Offset) + ":" + std::to_string(Info.Size));
            }
            for (const auto& [Member, Info] : It->second.Members)
                Got.push_back(Member + "@" + std::to_string(Info.Offset) + ":" + std::to_string(Info.Size));
            EXPECT_EQ(Got, Want) << "members of " << Name;
        }
    }
}

// Saved PCs of the fixtures' tasks (and one outside the code) with the function and line that
// gdb-multiarch gives for them ('info line *ADDR', 'info symbol ADDR'). The function is the one
// whose code holds the address, inlined code counting as the function it was inlined into.
TEST(ElfTarget, SavedPcsMapToTheFunctionAndLineGdbGives) {
    struct Case {
        const char* Fixture;
        uint32_t Pc;
        const char* Function; // "" when no function of the debug information holds it
        const char* File;     // "" when no line does
        uint32_t Line;
    } Cases[] = {
        {"cm3-v10-lean", 0x0BFE, "vTaskDelay", "tasks.c", 1382},
        {"cm3-v10-lean", 0x0D6A, "vTaskSuspend", "tasks.c", 1790}, // inside the line's range
        {"cm3-v10-lean", 0x2342, "vPortExitCritical", "port.c", 394},
        {"cm3-v10-lean", 0x28F6, "vRegTaskA", "main_states.c", 135},
        {"cm3-v10-lean", 0x000F, "", "", 0}, // the vector table: data, no line
        {"cm3-v11-states", 0x0180, "prvIdleTask", "tasks.c", 5813},
        {"cm3-v11-states", 0x1836, "ulTaskGenericNotifyTake", "tasks.c", 7761},
        {"cm3-v11-states", 0x2820, "xQueueReceive", "queue.c", 1621},
        {"cm3-v11-states", 0x3786, "prvTimerTask", "timers.c", 824},
        {"cm3-v11-states", 0x3C41, "vRegTaskB", "main_states.c", 140}, // the Thumb bit set
        {"cm3-v11-states", 0x2000C850, "", "", 0},                     // RAM
        {"arm9-v11-states", 0x0012, "", "startup_arm9.S", 14},         // assembly: a line, no function
        {"arm9-v11-states", 0x132C, "xTaskResumeAll", "tasks.c", 4167},
        {"arm9-v11-states", 0x17C8, "vTaskSuspend", "tasks.c", 3268},
        {"cm33-v11-ntz", 0x1000029D, "prvIdleTask", "tasks.c", 5813},
        {"cm33-v11-ntz", 0x10003616, "vClearInterruptMask", "portasm.c", 254},
        {"cm33-v11-ntz", 0x10002EA8, "vPortYield", "port.c", 1017},
    };
    // Keyed by the fixture's directory name alone, so names must be unique across the roots: a
    // second fixture of the same name would replace the first. The shared pointer keeps a source
    // map alive after the loaded ELF model it came from goes out of scope at the end of the loop
    // body.
    std::map<std::string, std::shared_ptr<const refhost::SourceMap>> Maps;
    for (const fs::path& Dir : FixturesWithElf(true)) {
        std::string Error;
        auto Elf = refhost::LoadElfSymbols((Dir / "firmware.elf").string(), &Error);
        ASSERT_TRUE(Elf) << Error;
        ASSERT_TRUE(Elf->Source);
        Maps[Dir.filename().string()] = Elf->Source;
    }
    for (const Case& C : Cases) {
        // The trace prints the address in decimal: the first row shows up as "cm3-v10-lean 3070",
        // which is 0x0BFE.
        SCOPED_TRACE(std::string(C.Fixture) + " " + std::to_string(C.Pc));
        // Has to come before the Maps[...] lookup below, which would otherwise insert a null
        // pointer for an unknown fixture and then dereference it.
        ASSERT_TRUE(Maps.count(C.Fixture));
        std::optional<refhost::SourceLocation> Where = Maps[C.Fixture]->Find(C.Pc);
        if (*C.Function == '\0' && *C.File == '\0') {
            EXPECT_FALSE(Where);
            continue;
        }
        ASSERT_TRUE(Where);
        EXPECT_EQ(Where->Function, C.Function);
        EXPECT_EQ(Where->File(), C.File);
        EXPECT_EQ(Where->Line, C.Line);
    }
}

#if defined(HOST_ELF_DIR)
// One program built with each DWARF version (2 to 5), with inlining and in the 64-bit DWARF
// format: the same variables, functions, types and members, bit fields placed by the means the
// compiler uses for each version (the storage unit's offset up to DWARF 4, the bit offset in
// DWARF 5), and the same code locations.
TEST(ElfTarget, EveryDwarfVersionGivesTheSameAnswers) {
    // The entry lines are gdb-multiarch's ('info line *start'): optimised code starts on a line of
    // the body, in uxElsewhere on one of the inlined prvTwice.
    struct Build {
        const char* File;
        // BitFieldOffset is the byte offset expected for the bit fields uxFlag and uxMode. Their
        // 4-byte storage unit starts at byte 8, while the fields themselves start in byte 10,
        // which covers bits 80 to 87 of the structure. The two line numbers are those expected at
        // the entry addresses of start and uxElsewhere.
        uint32_t BitFieldOffset, StartLine, ElsewhereLine;
    } Builds[] = {{"shapes-dwarf2-O0.elf", 8, 70, 60},    {"shapes-dwarf3-O0.elf", 8, 70, 60},
                  {"shapes-dwarf4-O0.elf", 8, 70, 60},    {"shapes-dwarf5-O0.elf", 10, 70, 60},
                  {"shapes-dwarf4-O2.elf", 8, 71, 57},    {"shapes-dwarf5-O2.elf", 10, 71, 57},
                  {"shapes-dwarf4-64-O0.elf", 8, 70, 60}, {"shapes-dwarf5-64-O0.elf", 10, 70, 60}};
    // xEmptyOne has size 0 and must still be listed, so a loader may not drop variables for having
    // no size. The pointers are 4 bytes, as on a 32-bit target.
    const std::map<std::string, uint32_t> VariableSizes = {
        {"xHead", 88},      {"xNodes", 352},  {"pxConstHead", 4}, {"xLaterOne", 8},
        {"uWordTable", 56}, {"xEmptyOne", 0}, {"pvHook", 4}};
    // The first string is the type's size, the others are its members as name@offset:size in name
    // order, with B standing for the build's bit field offset. In xNode, xNamed covers bytes 16 to
    // 27 and uxGrid 28 to 87, so cTail, with no size of its own, sits at 88, the very end. A list
    // holding just a size leaves the members unchecked.
    const std::map<std::string, std::vector<std::string>> Layouts = {
        {"xNode",
         {"88", "cTail@88:0", "pxNext@0:4", "ucBytes@8:6", "usLow@8:2", "uxFlag@B:4", "uxGrid@28:60",
          "uxMode@B:4", "uxValue@4:4", "xNamed@16:12"}},
        {"ConstNode_t", {"88"}}, // the same layout through a typedef of a const typedef
        {"NodeArray_t", {"352"}},
        {"Later_t", {"8", "eState@4:4", "pxSelf@0:4"}}, // a typedef of a tag completed later
        {"uWord", {"4", "ucByte@0:4", "ulWord@0:4"}},
        {"xEmpty", {"0", "iZero@0:0"}},
        {"eState", {"4"}},
        {"VolatileCount_t", {"4"}},
    };
    // Holds the first -O0 build, the reference that the later -O0 builds are compared with.
    std::optional<refhost::TargetModel> First;
    for (const Build& B : Builds) {
        SCOPED_TRACE(B.File);
        std::string Error;
        auto Elf = refhost::LoadElfSymbols(std::string(HOST_ELF_DIR) + "/" + B.File, &Error);
        ASSERT_TRUE(Elf) << Error;
        EXPECT_EQ(Elf->Core, "");
        for (const auto& [Name, Size] : VariableSizes) {
            ASSERT_TRUE(Elf->Variables.count(Name)) << Name;
            EXPECT_EQ(Elf->Variables[Name].Size, Size) << Name;
        }
        for (const auto& [Name, Want] : Layouts) {
            ASSERT_TRUE(Elf->Types.count(Name)) << Name;
            const refhost::TypeInfo& T = Elf->Types[Name];
            // Builds the same strings as in Layouts. For the two bit fields the offset becomes "B"
            // only if it is the one expected of this build. With 8 expected, offset 8 gives
            // "uxFlag@B:4" and matches, while 9 gives "uxFlag@9:4", so the failure shows the wrong
            // number.
            std::vector<std::string> Got = {std::to_string(T.Size)};
            for (const auto& [Member, Info] : T.Members)
                Got.push_back(
                    Member + "@" +
                    (Member == "uxFlag" || Member == "uxMode"
                         ? std::string(Info.Offset == B.BitFieldOffset ? "B" : std::to_string(Info.Offset))
                         : std::to_string(Info.Offset)) +
                    ":" + std::to_string(Info.Size));
            // The expected list names only a size, so the members found are cut off before
            // comparing. ConstNode_t and NodeArray_t are checked this way.
            if (Want.size() == 1)
                Got.resize(1);
            EXPECT_EQ(Got, Want) << Name;
        }
        ASSERT_TRUE(Elf->Source);
        for (const char* Function : {"start", "uxElsewhere"}) {
            ASSERT_TRUE(Elf->Functions.count(Function)) << Function;
            // Looks up the function's own entry address. In the -O2 builds the line found for
            // uxElsewhere is 57, inside prvTwice, yet the function name must still be uxElsewhere.
            std::optional<refhost::SourceLocation> Where = Elf->Source->Find(Elf->Functions[Function]);
            ASSERT_TRUE(Where) << Function;
            EXPECT_EQ(Where->Function, Function);
            EXPECT_EQ(Where->File(), "shapes.c");
            EXPECT_EQ(Where->Line, std::string(Function) == "start" ? B.StartLine : B.ElsewhereLine);
        }
        // Every address of uxElsewhere's code is uxElsewhere's, inlined prvTwice included, on the
        // lines of the two functions.
        const uint32_t Begin = Elf->Functions["uxElsewhere"];
        // Walks byte by byte from the entry until an address no longer belongs to uxElsewhere,
        // collecting the lines met. If the entry itself were attributed to another function the
        // set would stay empty, which the check after the loop catches.
        std::set<uint32_t> Lines;
        for (uint32_t Pc = Begin; Elf->Source->Find(Pc) && Elf->Source->Find(Pc)->Function == "uxElsewhere";
             ++Pc)
            Lines.insert(Elf->Source->Find(Pc)->Line);
        EXPECT_FALSE(Lines.empty());
        for (uint32_t Line : Lines)
            EXPECT_TRUE((Line >= 56 && Line <= 58) || (Line >= 60 && Line <= 62)) << Line;
        // Addresses are compared among the unoptimised builds only, since optimisation may move
        // code and data. The first such build is stored and then compared with itself, which
        // passes trivially.
        if (std::string(B.File).find("-O0") != std::string::npos) {
            if (!First)
                First = Elf;
            EXPECT_EQ(Elf->Variables, First->Variables); // the same layout in every -O0 build
            EXPECT_EQ(Elf->Functions, First->Functions);
        }
    }
}
#endif

#if defined(DWARF_PROGRAMS)
// The programs built by clang (DWARF 4 and 5 at -O0 and -O2, and 200 units sharing one
// abbreviation table) give every variable, function and type that llvm-dwarfdump and the symbol
// table give, and no other.
TEST(ElfTarget, AgreesWithAnIndependentReader) {
    // Tested before the list is used, so that programs that were not built are reported by name
    // rather than as a file that fails to open.
    const std::string Missing = DWARF_PROGRAMS_MISSING;
    if (!Missing.empty())
        FR_MISSING("the test programs were not built; missing:" << Missing);
    std::vector<std::string> Programs;
    std::string List = DWARF_PROGRAMS;
    // Splits the list at '|'. For the last name find() gives npos, which min() turns into the
    // list's length, and Start then lands one past the end and stops the loop. With "a|b", Start
    // takes the values 0 and 2, then 4, which is past the length of 3. An empty list gives no
    // names.
    for (size_t Start = 0, End = 0; Start < List.size(); Start = End + 1) {
        End = std::min(List.find('|', Start), List.size());
        Programs.push_back(List.substr(Start, End - Start));
    }
    // Two DWARF versions at two optimisation levels make four programs, and the one with 200 units
    // is the fifth.
    ASSERT_EQ(Programs.size(), 5u);
    for (const std::string& Program : Programs) {
        SCOPED_TRACE(Program);
        std::ifstream In(Program + ".json");
        ASSERT_TRUE(In) << "no " << Program << ".json";
        nlohmann::json Truth = nlohmann::json::parse(In);
        std::string Error;
        auto Elf = refhost::LoadElfSymbols(Program, &Error);
        ASSERT_TRUE(Elf) << Error;

        // Both readers' answers are flattened into text under keys such as "variable x" or "type
        // x". The prefix keeps a function and a type of the same name from overwriting each other.
        std::map<std::string, std::string> Want, Got;
        for (const auto& [Name, Var] : Truth["variables"].items())
            Want["variable " + Name] = std::to_string(Var["addr"].get<uint32_t>()) + ":" +
                                       std::to_string(Var["size"].get<uint32_t>());
        for (const auto& [Name, Addr] : Truth["functions"].items())
            Want["function " + Name] = std::to_string(Addr.get<uint32_t>());
        // The layout is one string, so the order of members matters. A JSON object iterates in key
        // order and the loader's members come in name order, so equal layouts give equal strings.
        for (const auto& [Name, Type] : Truth["types"].items()) {
            std::string Layout = std::to_string(Type["size"].get<uint32_t>());
            for (const auto& [Member, Info] : Type["members"].items())
                Layout += " " + Member + "@" + std::to_string(Info["offset"].get<uint32_t>()) + ":" +
                          std::to_string(Info["size"].get<uint32_t>());
            Want["type " + Name] = Layout;
        }
        for (const auto& [Name, Var] : Elf->Variables)
            Got["variable " + Name] = std::to_string(Var.Addr) + ":" + std::to_string(Var.Size);
        for (const auto& [Name, Addr] : Elf->Functions)
            Got["function " + Name] = std::to_string(Addr);
        for (const auto& [Name, Type] : Elf->Types) {
            std::string Layout = std::to_string(Type.Size);
            for (const auto& [Member, Info] : Type.Members)
                Layout += " " + Member + "@" + std::to_string(Info.Offset) + ":" + std::to_string(Info.Size);
            Got["type " + Name] = Layout;
        }
        // Guards against a nearly empty truth file, with which the comparison would prove next to
        // nothing.
        EXPECT_GT(Truth["variables"].size(), 5u);
        // Compared entry by entry, so that a difference names what differs.
        for (const auto& [What, Answer] : Want) {
            auto It = Got.find(What);
            if (It == Got.end())
                ADD_FAILURE() << What << ": not found (wanted " << Answer << ")";
            else
                EXPECT_EQ(It->second, Answer) << What;
        }
        // The opposite direction: an entry that only the loader reports is an error. Values were
        // already compared in the loop above, so presence is enough here.
        for (const auto& [What, Answer] : Got)
            EXPECT_TRUE(Want.count(What))
                << What << ": found (" << Answer << ") where the other reader has none";
    }
}
#endif

TEST(ElfTarget, TakesMemoryImagesAndAnExplicitCore) {
    std::vector<fs::path> Dirs = FixturesWithElf();
    ASSERT_FALSE(Dirs.empty());
    // The scan asks only for firmware.elf, but this test also reads ram.bin, so the first fixture
    // found has to contain both.
    const fs::path& Dir = Dirs.front();
    std::string Error;
    auto Target =
        refhost::LoadElfTarget((Dir / "firmware.elf").string(),
                               {MemoryImage{0x20000000, (Dir / "ram.bin").string()}}, "Cortex-M0", &Error);
    ASSERT_TRUE(Target) << Error;
    // The fixtures of the first root are Cortex-M3 ones, so this result shows that the core passed
    // in wins over the one the ELF would give.
    EXPECT_EQ(Target->Core, "Cortex-M0");
    ASSERT_EQ(Target->Regions.size(), 1u);
    EXPECT_EQ(Target->Regions[0].Addr, 0x20000000u);
    EXPECT_EQ(Target->Regions[0].Bytes.size(), fs::file_size(Dir / "ram.bin"));
}

// A 32-bit little-endian ARM ELF header and nothing else: no sections, so no debug information.
std::string BareElf(const ScratchDir& Scratch, uint8_t Class) {
    // 52 bytes is the size of a 32-bit ELF header. The values set below fit in one byte, so
    // writing the low byte of each little-endian field is enough. The section table's offset and
    // count stay 0. Class 2 marks the file as 64-bit but leaves the rest in the 32-bit layout, so
    // it suits only a reader that checks the class first.
    std::vector<uint8_t> H(52, 0);
    const uint8_t Ident[] = {0x7F, 'E', 'L', 'F', Class, 1, 1};
    std::copy(std::begin(Ident), std::end(Ident), H.begin());
    H[16] = 2;  // e_type: executable
    H[18] = 40; // e_machine: ARM
    H[20] = 1;  // e_version
    H[40] = 52; // e_ehsize
    // The name depends on the class, so the two variants can live in one scratch directory.
    fs::path P = Scratch.Path / (Class == 1 ? "bare32.elf" : "bare64.elf");
    std::ofstream Out(P, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(H.data()), std::streamsize(H.size()));
    return P.string();
}

// A bare ELF header followed by two sections: the section names and an empty .debug_info.
std::string NoUnitsElf(const ScratchDir& Scratch) {
    // The explicit length is needed because the text contains NUL bytes: built from the literal
    // alone, the string would end at the first one and be empty. The 23 bytes are the leading NUL,
    // ".shstrtab" with its NUL (10) and ".debug_info" with its NUL (12). The names therefore start
    // at offsets 1 and 11, the values used in the section headers below.
    const std::string Names = std::string("\0.shstrtab\0.debug_info\0", 23);
    // The names follow the 52-byte header and the section headers follow the names, at 52 + 23 =
    // 75. With three headers of 40 bytes the file is 195 bytes long.
    const uint32_t NamesAt = 52, Headers = NamesAt + uint32_t(Names.size());
    // The whole file at its final size (section 0 stays empty), filled in place.
    std::vector<uint8_t> B(Headers + 3 * 40, 0);
    const uint8_t Ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(Ident), std::end(Ident), B.begin());
    // Writes the low Bytes bytes of V at offset At, lowest byte first: Put(18, 40, 2) stores 28 00
    // in hex. Nothing checks the bounds, so the field must lie within B, and Bytes may be at most
    // 4.
    auto Put = [&](size_t At, uint32_t V, int Bytes) {
        for (int I = 0; I < Bytes; ++I)
            B[At + I] = uint8_t(V >> (8 * I));
    };
    Put(16, 2, 2), Put(18, 40, 2), Put(20, 1, 4), Put(40, 52, 2);
    std::copy(Names.begin(), Names.end(), B.begin() + NamesAt);
    Put(32, Headers, 4);                                      // e_shoff
    Put(46, 40, 2), Put(48, 3, 2), Put(50, 1, 2);             // e_shentsize, e_shnum, e_shstrndx
    // Headers + 40 is the header of section 1. Its fields at 0 and 4 are the name offset and the
    // type, and those at 16 and 20 on the next line are the file offset and the size.
    Put(Headers + 40 + 0, 1, 4), Put(Headers + 40 + 4, 3, 4); // .shstrtab: SHT_STRTAB
    Put(Headers + 40 + 16, NamesAt, 4), Put(Headers + 40 + 20, uint32_t(Names.size()), 4);
    // Offset and size stay 0. The section exists but holds no compilation unit, which must give a
    // different message from a file with no such section.
    Put(Headers + 80 + 0, 11, 4), Put(Headers + 80 + 4, 1, 4); // .debug_info: SHT_PROGBITS, no bytes
    fs::path P = Scratch.Path / "nounits.elf";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(P, std::ios::binary)
        .write(reinterpret_cast<const char*>(B.data()), std::streamsize(B.size()));
    return P.string();
}

TEST(ElfTarget, RefusesWhatIsNotAnElfWithDebugInformation) {
    ScratchDir Scratch;
    std::string Text = Scratch.File("notes.txt", 100), Bare = BareElf(Scratch, 1), Wide = BareElf(Scratch, 2);
    std::string Missing = (Scratch.Path / "absent.elf").string();
    // Makes a variant of the bare 32-bit file, which must already be on disk: it keeps the first
    // Keep bytes and overwrites the byte at At. An At past the end changes nothing, which is how a
    // file is cut without being edited.
    auto Edited = [&](const std::string& Name, size_t Keep, size_t At, uint8_t Byte) {
        std::ifstream In(Bare, std::ios::binary);
        std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        Bytes.resize(Keep);
        if (At < Bytes.size())
            Bytes[At] = char(Byte);
        fs::path P = Scratch.Path / Name;
        std::ofstream(P, std::ios::binary).write(Bytes.data(), std::streamsize(Bytes.size()));
        return P.string();
    };
    // Byte 5 of an ELF file gives the byte order, and 2 means big-endian. The second file keeps 30
    // of the 52 header bytes, and its At of 99 lies outside them, so its magic and class stay
    // valid and only the length is wrong.
    std::string BigEndian = Edited("big.elf", 52, 5, 2), Cut = Edited("cut.elf", 30, 99, 0);
    std::string NoUnits = NoUnitsElf(Scratch);
    struct Case {
        std::string Path, Message;
    } Cases[] = {
        {Missing, Missing + ": cannot open: No such file or directory"},
        {Text, Text + ": not an ELF file"},
        {Wide, Wide + ": not a 32-bit ELF file"},
        {BigEndian, BigEndian + ": not a little-endian ELF file"},
        {Cut, Cut + ": not an ELF file (its header is cut short)"},
        {Bare, Bare + ": no DWARF debug information (was it built with -g, or stripped?)"},
        {NoUnits, NoUnits + ": no DWARF debug information (no compilation units)"},
    };
    for (const Case& C : Cases) {
        // A fresh string per case, so that a message left by an earlier case cannot satisfy this
        // one.
        std::string Error;
        EXPECT_FALSE(refhost::LoadElfSymbols(C.Path, &Error)) << C.Path;
        EXPECT_EQ(Error, C.Message);
    }
}

// Builds a .ARM.attributes section with one "aeabi" file subsection holding Attributes.
std::vector<uint8_t> AttributeSection(const std::vector<uint8_t>& Attributes) {
    // Lengths are stored as four bytes, lowest first, and count themselves. For the four attribute
    // bytes {6, 11, 7, 'M'} the inner length is 5 + 4 = 9 (tag, length, attributes). The outer one
    // is 4 + 6 + 9 = 19 (length, "aeabi" with its NUL, inner part). The leading 'A' is not
    // counted, so the section has 20 bytes.
    auto Word = [](std::vector<uint8_t>* Out, uint32_t V) {
        for (int I = 0; I < 4; ++I)
            Out->push_back(uint8_t(V >> (8 * I)));
    };
    std::vector<uint8_t> Sub = {1};
    Word(&Sub, uint32_t(5 + Attributes.size()));
    Sub.insert(Sub.end(), Attributes.begin(), Attributes.end());
    std::vector<uint8_t> Section = {'A'};
    Word(&Section, uint32_t(4 + 6 + Sub.size()));
    for (char C : std::string("aeabi"))
        Section.push_back(uint8_t(C));
    Section.push_back(0);
    Section.insert(Section.end(), Sub.begin(), Sub.end());
    return Section;
}

// A string attribute is its tag followed by the NUL-terminated text: Text(5, "7-M") gives 5, '7',
// '-', 'M', 0. The tag is written as a single byte, and since tags are variable-length numbers in
// this format it must stay below 128.
std::vector<uint8_t> Text(uint8_t Tag, const std::string& S) {
    std::vector<uint8_t> Out;
    Out.push_back(Tag);
    for (char C : S)
        Out.push_back(uint8_t(C));
    Out.push_back(0);
    return Out;
}

// Keeps the order of the parts, which matters where a case puts other tags ahead of the ones that
// decide the core.
std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> Parts) {
    std::vector<uint8_t> Out;
    for (auto& P : Parts)
        Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

TEST(ElfTarget, CoreFromArmAttributes) {
    // Tag 5 carries a name, tag 6 the architecture number and tag 7 the profile letter. The
    // profile is needed to tell cores apart: architecture 10 gives Cortex-M3 with 'M', Cortex-A9
    // with 'A' and no core with 'R'. A name such as "7-M" is only an architecture, so the numeric
    // tags decide.
    const std::vector<uint8_t> V7M = {6, 10, 7, 'M'}, V7EM = {6, 13, 7, 'M'}, V6M = {6, 11, 7, 'M'};
    struct Case {
        const char* What;
        std::vector<uint8_t> Section;
        std::string Core;
    } Cases[] = {
        {"architecture name, v7-M", AttributeSection(Cat({Text(5, "7-M"), V7M, {9, 2}})), "Cortex-M3"},
        {"v7E-M", AttributeSection(Cat({Text(5, "7E-M"), V7EM})), "Cortex-M4"},
        {"v6-M", AttributeSection(V6M), "Cortex-M0"},
        {"v6S-M", AttributeSection({6, 12, 7, 'M'}), "Cortex-M0"},
        {"v7-A", AttributeSection({6, 10, 7, 'A'}), "Cortex-A9"},
        {"v4T", AttributeSection({6, 2}), "ARM7"},
        {"v5TE", AttributeSection({6, 4}), "ARM9"},
        {"core name wins over the architecture", AttributeSection(Cat({Text(5, "cortex-m4"), V7M})),
         "Cortex-M4"},
        {"core name spelling", AttributeSection(Text(5, "arm926ej-s")), "ARM926EJ-S"},
        {"-mcpu=cortex-m7", AttributeSection(Cat({Text(5, "cortex-m7"), V7EM})), "Cortex-M7"},
        {"-mcpu=cortex-m33", AttributeSection(Cat({Text(5, "cortex-m33"), {6, 17, 7, 'M'}})), "Cortex-M33"},
        {"-mcpu=cortex-m35p", AttributeSection(Text(5, "cortex-m35p")), "Cortex-M35P"},
        {"-mcpu=cortex-m23", AttributeSection(Cat({Text(5, "cortex-m23"), {6, 16, 7, 'M'}})), "Cortex-M23"},
        {"-mcpu=cortex-m55", AttributeSection(Cat({Text(5, "cortex-m55"), {6, 21, 7, 'M'}})), "Cortex-M55"},
        {"-mcpu=cortex-m85", AttributeSection(Cat({Text(5, "cortex-m85"), {6, 21, 7, 'M'}})), "Cortex-M85"},
        {"an unknown named core is kept", AttributeSection(Cat({Text(5, "cortex-r5"), {6, 10, 7, 'R'}})),
         "Cortex-R5"},
        {"string tags before the name are skipped",
         AttributeSection(Cat({Text(4, "x"), {32, 1, 'g', 'n', 'u', 0}, Text(67, "2.09"), V7M})),
         "Cortex-M3"},
        {"v7-R is not a core the plug-in knows", AttributeSection({6, 10, 7, 'R'}), ""},
        {"v8-M baseline", AttributeSection({6, 16, 7, 'M'}), "Cortex-M23"},
        {"v8-M mainline", AttributeSection(Cat({Text(5, "8-M.MAIN"), {6, 17, 7, 'M'}})), "Cortex-M33"},
        {"v8.1-M mainline", AttributeSection({6, 21, 7, 'M'}), "Cortex-M55"},
        {"no attributes", AttributeSection({}), ""},
        {"other vendor only", {'A', 9, 0, 0, 0, 'g', 'n', 'u', 0}, ""},
        {"wrong format version", {'B'}, ""},
        {"empty", {}, ""},
        {"a section longer than its bytes", {'A', 40, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0}, ""},
        {"a tag without its value", AttributeSection({6}), ""},
    };
    // Malformed input is expected to give an empty name, not an error. The "empty" case passes a
    // size of 0 with a data pointer that may be null, so the function must not read before
    // checking the size.
    for (const Case& C : Cases)
        EXPECT_EQ(refhost::CoreFromArmAttributes(C.Section.data(), C.Section.size()), C.Core) << C.What;
}

TEST(ElfTarget, ParsesMemoryArguments) {
    // Addr and File matter only where Ok is true; the refused rows just fill them. The text splits
    // at its first colon, so "0:C:\dump.bin" keeps the drive's colon in the file name. 0xFFFFFFFF
    // is the largest address taken, and 0x100000000 must be refused rather than wrap round to 0.
    struct Case {
        std::string Text;
        bool Ok;
        uint32_t Addr;
        std::string File;
    } Cases[] = {
        {"0x20000000:ram.bin", true, 0x20000000, "ram.bin"},
        {"0X1f:a", true, 0x1F, "a"},
        {"0:dir/ram.bin", true, 0, "dir/ram.bin"},
        // Digits without 0x are never read as decimal.
        {"536870912:dir/ram.bin", false, 0, ""},
        {"20000000:ram.bin", false, 0, ""},
        {"2000A000:ram.bin", false, 0, ""},
        {"0xFFFFFFFF:x", true, 0xFFFFFFFF, "x"},
        {"0:C:\\dump.bin", true, 0, "C:\\dump.bin"},
        {"0x100000000:x", false, 0, ""},
        {"4294967296:x", false, 0, ""},
        {"0x:x", false, 0, ""},
        {"-1:x", false, 0, ""},
        {"0x2000zz00:x", false, 0, ""},
        {"ram.bin", false, 0, ""},
        {"0x20000000:", false, 0, ""},
        {":ram.bin", false, 0, ""},
    };
    for (const Case& C : Cases) {
        std::string Error;
        auto Image = refhost::ParseMemoryImage(C.Text, &Error);
        EXPECT_EQ(Image.has_value(), C.Ok) << C.Text;
        if (Image) {
            EXPECT_EQ(Image->Addr, C.Addr) << C.Text;
            EXPECT_EQ(Image->File, C.File) << C.Text;
        } else {
            // A refusal has to quote the complete argument, so that a user who passed several can
            // see which one was wrong.
            EXPECT_NE(Error.find(C.Text), std::string::npos) << Error;
        }
    }
}

TEST(ElfTarget, PlacesMemoryImagesOrSaysWhyNot) {
    ScratchDir Scratch;
    // The sizes set the boundaries below. A has 256 bytes, so at 0x1000 it ends at 0x10FF: B at
    // 0x1100 just touches it and is accepted, while B at 0x10F0 overlaps it. At 0xFFFFFF00 the
    // last byte of A is 0xFFFFFFFF and still fits, though start plus size is 0 in 32 bits. One
    // address higher it no longer fits.
    std::string A = Scratch.File("a.bin", 0x100), B = Scratch.File("b.bin", 0x10),
                Empty = Scratch.File("e.bin", 0);
    std::string Missing = (Scratch.Path / "none.bin").string(), Dir = Scratch.Path.string();
    struct Case {
        const char* What;
        std::vector<MemoryImage> Images;
        std::string Message; // empty: placed
    } Cases[] = {
        {"two disjoint", {{0x1000, A}, {0x1100, B}}, ""},
        {"at the very top", {{0xFFFFFF00, A}}, ""},
        {"overlapping",
         {{0x1000, A}, {0x10F0, B}},
         B + ": memory at 0x000010F0..0x000010FF overlaps " + A + " (0x00001000..0x000010FF)"},
        {"inside another",
         {{0x1000, A}, {0x1010, B}},
         B + ": memory at 0x00001010..0x0000101F overlaps " + A + " (0x00001000..0x000010FF)"},
        {"past 4 GiB",
         {{0xFFFFFF01, A}},
         A + ": memory file of 256 bytes at 0xFFFFFF01 reaches past the 32-bit address space"},
        {"missing", {{0, Missing}}, Missing + ": no such file"},
        {"a directory", {{0, Dir}}, Dir + ": not a regular file"},
        {"empty", {{0, Empty}}, Empty + ": memory file is empty"},
    };
    for (const Case& C : Cases) {
        // Each case starts from an empty target, so an overlap can only come from the images of
        // that case.
        refhost::TargetModel Target;
        std::string Error;
        bool Ok = refhost::AddMemoryImages(&Target, C.Images, &Error);
        EXPECT_EQ(Ok, C.Message.empty()) << C.What;
        // Also checks that a successful call leaves the error text empty, since such rows have an
        // empty Message.
        EXPECT_EQ(Error, C.Message) << C.What;
        if (Ok) {
            // One region per image: the two adjacent images of the first case must stay two
            // regions and not be merged.
            EXPECT_EQ(Target.Regions.size(), C.Images.size()) << C.What;
        }
    }
}

} // namespace
