/*
 * Loads target directories, saves them and loads them again, checking that nothing
 * ExpectSameTarget compares is lost and that bad input yields no target but an error text. The
 * input is either a fixture directory found by a scan or a small target.json that a test writes
 * itself. A round trip runs from LoadSavedTarget through SaveTarget into a TempDir and back, so
 * that directory has to live until the second load is done. The register tests put CPU state into
 * a loaded fixture before saving it.
 */
#include "Host/Target/Target.h"
#include "Tests/FixtureScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace refhost {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end of the test.
struct TempDir {
    fs::path Path;
    // The path is made of the test's name, the random seed and Suffix. Two directories alive at
    // once in one test need different suffixes, or the second would delete the first one's files;
    // a loop may reuse the name because each directory is gone before the next is made.
    explicit TempDir(const std::string& Suffix = "") {
        Path = fs::temp_directory_path() /
               ("refhost-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + Suffix);
        // Removes what an interrupted run may have left under the same name.
        fs::remove_all(Path);
        fs::create_directories(Path);
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal without throwing; an exception
        // leaving a destructor would end the program.
        std::error_code Ec;
        fs::remove_all(Path, Ec);
    }
};

// A failed ASSERT leaves only this function, not the test that called it.
void ExpectSameTarget(const TargetModel& A, const TargetModel& B) {
    EXPECT_EQ(A.Name, B.Name);
    EXPECT_EQ(A.Kernel, B.Kernel);
    EXPECT_EQ(A.Core, B.Core);
    EXPECT_EQ(A.Variables, B.Variables);
    EXPECT_EQ(A.Functions, B.Functions);
    // Equal counts, together with the lookup of each name of A in B, make the two sets of names
    // equal.
    ASSERT_EQ(A.Types.size(), B.Types.size());
    for (const auto& [Name, Type] : A.Types) {
        ASSERT_TRUE(B.Types.count(Name)) << Name;
        const TypeInfo& Other = B.Types.at(Name);
        EXPECT_EQ(Type.Size, Other.Size) << Name;
        ASSERT_EQ(Type.Members.size(), Other.Members.size()) << Name;
        for (const auto& [Member, Info] : Type.Members) {
            // A member missing from B makes at() throw, which the test framework reports as a
            // failure.
            EXPECT_EQ(Info.Offset, Other.Members.at(Member).Offset) << Name << "." << Member;
            EXPECT_EQ(Info.Size, Other.Members.at(Member).Size) << Name << "." << Member;
        }
    }
    ASSERT_EQ(A.Regions.size(), B.Regions.size());
    for (size_t I = 0; I < A.Regions.size(); ++I) {
        EXPECT_EQ(A.Regions[I].Addr, B.Regions[I].Addr);
        // Compared inside EXPECT_TRUE so that a mismatch prints the region's index and not its
        // bytes.
        EXPECT_TRUE(A.Regions[I].Bytes == B.Regions[I].Bytes) << "region " << I;
    }
    EXPECT_EQ(A.ExtraJson, B.ExtraJson);
    EXPECT_EQ(A.CpuRegisters, B.CpuRegisters);
    EXPECT_EQ(A.CoreRegisters, B.CoreRegisters);
}

TEST(SavedTarget, EveryFixtureLoadsAndSurvivesARoundTrip) {
    std::vector<fs::path> Dirs = fixtures::ScanFixtures({}, fixtures::RootsWithMulticore());
    // Without this check an empty scan would pass, as the loop would have nothing to test.
    ASSERT_FALSE(Dirs.empty());
    for (const fs::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        std::string Error;
        std::optional<TargetModel> T = LoadSavedTarget(Dir.string(), &Error);
        ASSERT_TRUE(T) << Error;
        // The name has to be stored in the saved files as well: the second load reads from a
        // directory with another name, and ExpectSameTarget still wants this one.
        EXPECT_EQ(T->Name, Dir.filename().string());
        EXPECT_FALSE(T->Core.empty());
        // One running task's pointer, or one per core in a multicore kernel.
        const char* Current = T->Variables.count("pxCurrentTCB") ? "pxCurrentTCB" : "pxCurrentTCBs";
        EXPECT_TRUE(T->Variables.count(Current));
        EXPECT_TRUE(T->Functions.count("vTaskSwitchContext"));
        EXPECT_TRUE(T->Types.count("xLIST"));
        ASSERT_FALSE(T->Regions.empty());
        // pxCurrentTCB (core 0's in a multicore kernel) points into the saved memory.
        uint32_t Running = T->Read32(T->Variables.at(Current).Addr);
        // All 4 bytes at the pointer must lie in one region.
        EXPECT_NE(T->FindRegion(Running, 4), nullptr);

        TempDir Out;
        ASSERT_TRUE(SaveTarget(*T, Out.Path.string(), &Error)) << Error;
        std::optional<TargetModel> Again = LoadSavedTarget(Out.Path.string(), &Error);
        ASSERT_TRUE(Again) << Error;
        ExpectSameTarget(*T, *Again);
    }
}

TEST(SavedTarget, CpuRegistersAreKeptWhenKnownAndAbsentOtherwise) {
    std::string Error;
    std::optional<TargetModel> T = LoadSavedTarget(fixtures::ScanFixtures().at(0).string(), &Error);
    ASSERT_TRUE(T) << Error;
    EXPECT_TRUE(T->CpuRegisters.empty()); // the fixtures record no CPU state
    TempDir Without("-without");
    ASSERT_TRUE(SaveTarget(*T, Without.Path.string(), &Error)) << Error;
    {
        // The raw text is searched because a loaded target would show empty registers whether the
        // key was absent or held an empty object. The inner scope closes the file before its
        // directory is removed.
        std::ifstream Json(Without.Path / "target.json");
        std::string Text((std::istreambuf_iterator<char>(Json)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Text.find("\"registers\""), std::string::npos);
    }

    // The values include both ends of the 32-bit range, 0 and 0xFFFFFFFF.
    T->CpuRegisters = {{"R0", 0}, {"PC", 0x3ED6}, {"XPSR", 0x21000000}, {"S31", 0xFFFFFFFF}};
    TempDir With("-with");
    ASSERT_TRUE(SaveTarget(*T, With.Path.string(), &Error)) << Error;
    std::optional<TargetModel> Again = LoadSavedTarget(With.Path.string(), &Error);
    ASSERT_TRUE(Again) << Error;
    ExpectSameTarget(*T, *Again);
    // Registers belong in CpuRegisters alone; a second copy in ExtraJson would be the same state
    // kept twice.
    EXPECT_EQ(Again->ExtraJson.count("registers"), 0u);

    // Names in any case are kept upper-case.
    TempDir Lower("-lower");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the load. A target.json with nothing but registers is accepted.
    std::ofstream(Lower.Path / "target.json") << R"({"registers": {"pc": 16, "fpscr": 7}})";
    Again = LoadSavedTarget(Lower.Path.string(), &Error);
    ASSERT_TRUE(Again) << Error;
    EXPECT_EQ(Again->CpuRegisters, (std::map<std::string, uint32_t>{{"FPSCR", 7}, {"PC", 16}}));
}

// A multicore target keeps one set per core; core 0's is the CPU's registers, as the single
// object of a single-core target holds them.
TEST(SavedTarget, EachCoresRegistersAreKeptInCoreOrder) {
    std::string Error;
    std::optional<TargetModel> T = LoadSavedTarget(fixtures::ScanFixtures().at(0).string(), &Error);
    ASSERT_TRUE(T) << Error;
    // Core 1 has no registers but keeps its place; if the empty set were dropped, core 2's
    // registers would come back as core 1's.
    T->SetCoreRegisters({{{"PC", 0x100}, {"SP", 0x2000}}, {}, {{"PC", 0x300}, {"FPSCR", 5}}});
    EXPECT_EQ(T->CpuRegisters, (std::map<std::string, uint32_t>{{"PC", 0x100}, {"SP", 0x2000}}));
    EXPECT_EQ(T->CoresWithRegisters(), 3u);
    TempDir Dir;
    ASSERT_TRUE(SaveTarget(*T, Dir.Path.string(), &Error)) << Error;
    std::optional<TargetModel> Again = LoadSavedTarget(Dir.Path.string(), &Error);
    ASSERT_TRUE(Again) << Error;
    ExpectSameTarget(*T, *Again);
    EXPECT_TRUE(Again->RegistersOfCore(1).empty());
    EXPECT_EQ(Again->RegistersOfCore(2).at("FPSCR"), 5u);
    // A core number past the last set gives an empty set, not a failure.
    EXPECT_TRUE(Again->RegistersOfCore(3).empty());

    TempDir Lower("-lower");
    std::ofstream(Lower.Path / "target.json") << R"({"registers": [{"pc": 1}, {"Pc": 2}]})";
    Again = LoadSavedTarget(Lower.Path.string(), &Error);
    ASSERT_TRUE(Again) << Error;
    EXPECT_EQ(Again->RegistersOfCore(0).at("PC"), 1u);
    EXPECT_EQ(Again->RegistersOfCore(1).at("PC"), 2u);
    // The single object of a single-core target is core 0's.
    T->SetCoreRegisters({});
    T->CpuRegisters = {{"PC", 7}};
    EXPECT_EQ(T->RegistersOfCore(0).at("PC"), 7u);
    EXPECT_TRUE(T->RegistersOfCore(1).empty());
    EXPECT_EQ(T->CoresWithRegisters(), 1u);
}

TEST(SavedTarget, MalformedTargetsAreRefusedWithAReason) {
    // Builds an array of 65 empty objects. An empty set is valid for a core, as the test above
    // shows, so the number of cores is what gets this one refused.
    std::string TooManyCores = R"({"registers": [)";
    for (int Core = 0; Core < 65; ++Core)
        TooManyCores += Core == 0 ? "{}" : ", {}";
    TooManyCores += "]}";
    // Each text is meant to break one rule. 4294967296 is one more than a 32-bit word can hold. In
    // the overlap case a.bin has 4 bytes and is placed at 0 and at 2, so addresses 2 and 3 are
    // claimed twice.
    struct Case {
        const char* Name;
        const char* Json;
    } Cases[] = {
        {"not json", "{"},
        {"not an object", "[1, 2]"},
        {"negative address", R"({"variables": {"x": {"addr": -4, "size": 4}}})"},
        {"address above 32 bits", R"({"functions": {"f": 4294967296}})"},
        {"member without size", R"({"types": {"T": {"size": 4, "members": {"m": {"offset": 0}}}}})"},
        {"image outside the directory", R"({"memory": [{"addr": 0, "file": "../escape.bin"}]})"},
        {"missing image", R"({"memory": [{"addr": 0, "file": "absent.bin"}]})"},
        {"overlapping images", R"({"memory": [{"addr": 0, "file": "a.bin"}, {"addr": 2, "file": "a.bin"}]})"},
        {"name not a string", R"({"name": 5})"},
        {"registers not an object", R"({"registers": [1]})"},
        {"register value not a word", R"({"registers": {"PC": 4294967296}})"},
        {"register value negative", R"({"registers": {"PC": -1}})"},
        {"register value a string", R"({"registers": {"PC": "0x100"}})"},
        {"register name not plain", R"({"registers": {"P C": 1}})"},
        {"a core's registers not an object", R"({"registers": [{"PC": 1}, 2]})"},
        {"a core's register malformed", R"({"registers": [{"PC": 1}, {"PC": -1}]})"},
        {"more cores than kept", TooManyCores.c_str()},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TempDir Dir;
        std::ofstream(Dir.Path / "target.json") << C.Json;
        // Written for every case, so that the overlapping images are refused for their addresses
        // and not for a missing file.
        std::ofstream(Dir.Path / "a.bin", std::ios::binary) << "abcd";
        // Declared inside the loop, so that text from an earlier case cannot satisfy the check for
        // a reason.
        std::string Error;
        EXPECT_FALSE(LoadSavedTarget(Dir.Path.string(), &Error));
        EXPECT_FALSE(Error.empty());
    }
    std::string Error;
    EXPECT_FALSE(LoadSavedTarget("/nonexistent/target", &Error));
    // The reason names the file that could not be read, even when the whole directory is absent.
    EXPECT_NE(Error.find("target.json"), std::string::npos);
}

} // namespace
} // namespace refhost
