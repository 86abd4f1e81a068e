// The program's read-only image: which sections of an ELF file it takes, and how a target model
// and a live source answer reads from it.
#include "Host/Target/Target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace refhost {
namespace {

namespace fs = std::filesystem;

struct Section {
    const char* Name;
    uint32_t Type, Flags, Addr;
    std::vector<uint8_t> Bytes; // for SHT_NOBITS only its size counts
};

// A 32-bit little-endian ARM ELF file with the given sections (and its section name table).
std::vector<uint8_t> ElfWith(const std::vector<Section>& Sections) {
    std::vector<uint8_t> B(52, 0);
    auto Put = [&](size_t At, uint32_t V, int Bytes) {
        for (int I = 0; I < Bytes; ++I)
            B[At + I] = uint8_t(V >> (8 * I));
    };
    const uint8_t Ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(Ident), std::end(Ident), B.begin());
    Put(16, 2, 2), Put(18, 40, 2), Put(20, 1, 4), Put(40, 52, 2);
    std::string Names(1, '\0');
    std::vector<uint32_t> NameAt, DataAt;
    for (const Section& S : Sections) {
        NameAt.push_back(uint32_t(Names.size()));
        Names += S.Name + std::string(1, '\0');
        DataAt.push_back(uint32_t(B.size()));
        if (S.Type != 8)
            B.insert(B.end(), S.Bytes.begin(), S.Bytes.end());
    }
    const uint32_t NamesName = uint32_t(Names.size());
    Names += std::string(".shstrtab\0", 10);
    const uint32_t NamesAt = uint32_t(B.size());
    B.insert(B.end(), Names.begin(), Names.end());
    const uint32_t Headers = uint32_t(B.size());
    const uint32_t Count = uint32_t(Sections.size()) + 2;
    Put(32, Headers, 4), Put(46, 40, 2), Put(48, Count, 2), Put(50, Count - 1, 2);
    B.resize(Headers + 40 * Count, 0);
    for (size_t I = 0; I < Sections.size(); ++I) {
        const size_t H = Headers + 40 * (I + 1);
        Put(H, NameAt[I], 4), Put(H + 4, Sections[I].Type, 4), Put(H + 8, Sections[I].Flags, 4);
        Put(H + 12, Sections[I].Addr, 4), Put(H + 16, DataAt[I], 4);
        Put(H + 20, uint32_t(Sections[I].Bytes.size()), 4);
    }
    const size_t H = Headers + 40 * (Count - 1);
    Put(H, NamesName, 4), Put(H + 4, 3, 4), Put(H + 16, NamesAt, 4), Put(H + 20, uint32_t(Names.size()), 4);
    return B;
}

constexpr uint32_t ProgBits = 1, NoBits = 8, Write = 1, Alloc = 2, Exec = 4;

// Code at 0x100, constants at 0x200, data at 0x2000 (writable: the target's, not the file's),
// bss, and a section that takes no memory.
std::string ProgramFile(const fs::path& Dir) {
    const std::vector<Section> Sections = {
        {".text", ProgBits, Alloc | Exec, 0x100, std::vector<uint8_t>(0x40, 0xC0)},
        {".rodata", ProgBits, Alloc, 0x200, {'F', 'u', 'l', 'l', 'Q', 0, 'x', 'y'}},
        {".data", ProgBits, Alloc | Write, 0x2000, std::vector<uint8_t>(0x10, 0xDA)},
        {".bss", NoBits, Alloc | Write, 0x2010, std::vector<uint8_t>(0x10)},
        {".comment", ProgBits, 0, 0, std::vector<uint8_t>(8, 'c')},
    };
    const std::vector<uint8_t> Bytes = ElfWith(Sections);
    fs::create_directories(Dir);
    const fs::path P = Dir / "program.elf";
    std::ofstream(P, std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
    return P.string();
}

fs::path Scratch() {
    return fs::temp_directory_path() /
           ("readonly-image-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
}

TEST(ReadOnlyImage, TakesTheAllocatedSectionsThatAreNotWritable) {
    std::string Error;
    auto Image = LoadReadOnlyImage(ProgramFile(Scratch()), &Error);
    ASSERT_TRUE(Image) << Error;
    ASSERT_EQ(Image->Sections().size(), 2u);
    EXPECT_EQ(Image->Sections()[0].Addr, 0x100u);
    EXPECT_EQ(Image->Sections()[1].Addr, 0x200u);
    struct Case {
        uint32_t Addr, Count;
        bool Covered;
    } Cases[] = {
        {0x100, 0x40, true}, {0x13F, 1, true},  {0x13F, 2, false},  // past the end of .text
        {0x200, 6, true},    {0x0FF, 2, false}, {0x2000, 4, false}, // .data is the target's
        {0x2010, 4, false},  {0x0, 4, false},   {0x200, 0, false},  {0xFFFFFFFF, 2, false},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(Image->Covers(C.Addr, C.Count), C.Covered) << std::hex << C.Addr << "+" << C.Count;
    EXPECT_FALSE(LoadReadOnlyImage((Scratch() / "absent.elf").string(), &Error));
    EXPECT_NE(Error.find("absent.elf"), std::string::npos) << Error;
    fs::remove_all(Scratch());
}

// A model answers from its regions first and from the image only where no region lies: what
// the target's memory holds wins over the file.
TEST(ReadOnlyImage, AnswersTheModelsReadsWhereNoRegionLies) {
    std::string Error;
    TargetModel T;
    T.ReadOnly = LoadReadOnlyImage(ProgramFile(Scratch()), &Error);
    ASSERT_TRUE(T.ReadOnly) << Error;
    ASSERT_TRUE(T.AddRegion(0x130, std::vector<uint8_t>(0x20, 0x77))); // a dump over the end of .text
    char Name[6] = {};
    EXPECT_EQ(T.Read(0x200, 6, reinterpret_cast<uint8_t*>(Name)), 6u);
    EXPECT_STREQ(Name, "FullQ");
    uint8_t B[0x40] = {};
    EXPECT_EQ(T.Read(0x134, 4, B), 4u);
    EXPECT_EQ(B[0], 0x77);
    EXPECT_EQ(T.Read(0x12E, 4, B), 0u) << "a block the dump holds in part is not taken from the file";
    EXPECT_EQ(T.Read(0x120, 4, B), 4u);
    EXPECT_EQ(B[0], 0xC0);
    EXPECT_EQ(T.Read(0x2000, 4, B), 0u);
    EXPECT_EQ(T.Read32(0x100), 0xC0C0C0C0u);

    // ReadSpan: as far as the image holding the first byte reaches.
    EXPECT_EQ(T.ReadSpan(0x120, 0x40, B), 0x10u) << "the file's bytes stop where the dump begins";
    EXPECT_EQ(T.ReadSpan(0x140, 0x40, B), 0x10u) << "the dump's bytes reach its end";
    EXPECT_EQ(T.ReadSpan(0x204, 0x40, B), 4u);
    EXPECT_EQ(T.ReadSpan(0x208, 4, B), 0u);
    fs::remove_all(Scratch());
}

TEST(ReadOnlyImage, AnswersALiveTargetsReadsInsideItWithoutAsking) {
    struct Counting : MemorySource {
        int Reads = 0;
        uint32_t Read(uint32_t, uint32_t Count, uint8_t* Buffer) override {
            ++Reads;
            std::fill(Buffer, Buffer + Count, 0x55);
            return Count;
        }
    } Live;
    std::string Error;
    ReadOnlyFirst Source(Live, LoadReadOnlyImage(ProgramFile(Scratch()), &Error));
    uint8_t B[8] = {};
    EXPECT_EQ(Source.Read(0x200, 5, B), 5u);
    EXPECT_EQ(B[0], 'F');
    EXPECT_EQ(Live.Reads, 0);
    EXPECT_EQ(Source.Read(0x13E, 4, B), 4u) << "a read past the section's end goes to the target";
    EXPECT_EQ(B[0], 0x55);
    EXPECT_EQ(Source.Read(0x2000, 4, B), 4u);
    EXPECT_EQ(Live.Reads, 2);
    fs::remove_all(Scratch());
}

} // namespace
} // namespace refhost
