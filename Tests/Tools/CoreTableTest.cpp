// The plug-in's one table of cores through every reader of a core name: the plug-in's register
// request (first layout and refinement), the ELF build attributes, the target description GDB is
// given, and taskview's own register request; and a core given to GDB end to end, through
// `taskview --serve -` on a saved target whose core is only named differently.
#include "Session.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"
#include "Src/Registers/Registers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;

std::optional<refhost::CoreFamily> FamilyOfDescription(uint8_t Description) {
    switch (Description) {
    case DescribedAsMProfile:
        return refhost::CoreFamily::MProfile;
    case DescribedAsMProfileFpu:
        return refhost::CoreFamily::MProfileFpu;
    case DescribedAsAProfile:
        return refhost::CoreFamily::AProfile;
    case DescribedAsArm:
        return refhost::CoreFamily::Arm;
    default:
        return std::nullopt;
    }
}

void PutWord(uint32_t Value, std::vector<uint8_t>* Out) {
    for (int Shift = 0; Shift < 32; Shift += 8)
        Out->push_back(static_cast<uint8_t>(Value >> Shift));
}

// An .ARM.attributes section of one "aeabi" subsection whose file attributes are Attributes.
std::vector<uint8_t> AttributeSection(const std::vector<uint8_t>& Attributes) {
    std::vector<uint8_t> File = {1};
    PutWord(static_cast<uint32_t>(5 + Attributes.size()), &File);
    File.insert(File.end(), Attributes.begin(), Attributes.end());
    std::vector<uint8_t> Out = {'A'};
    PutWord(static_cast<uint32_t>(4 + 6 + File.size()), &Out);
    for (char C : std::string("aeabi"))
        Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(0);
    Out.insert(Out.end(), File.begin(), File.end());
    return Out;
}

bool Holds(const std::vector<std::string>& Names, const std::string& Name) {
    return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

TEST(CoreTable, EveryRowReadsTheSameThroughEveryReader) {
    std::set<std::pair<uint32_t, char>> ElfNames;
    for (int I = 0; I < CoreRowCount; ++I) {
        const CoreRow& Row = CoreRows[I];
        SCOPED_TRACE(Row.Text);
        EXPECT_EQ(FindCoreRow(Row.Text), &Row);
        // With a decoration around it, as debuggers name cores.
        EXPECT_EQ(FindCoreRow((std::string("ARM ") + Row.Text + "F r1p0").c_str()), &Row);
        const bool Layout = Row.FirstLayout != nullptr;

        // The plug-in's register request.
        FrameLayout Frame{};
        ASSERT_EQ(SelectFrameLayout(Row.Text, 0x20001000, &Frame), Layout ? 0 : -1);
        if (Layout) {
            EXPECT_EQ(Frame.RegNames, Row.FirstLayout);
            EXPECT_EQ(Frame.Refinement, Row.Refinement);
            EXPECT_EQ(Frame.StackAddr, 0x20001000u);
        }
        // taskview takes exactly the cores whose saved context the plug-in reads.
        EXPECT_EQ(refhost::IsKnownCore(Row.Text), Layout);

        // The description GDB gets, and that it has a place for every register taskview asks for.
        std::optional<refhost::CoreFamily> Family = refhost::FamilyOfCore(Row.Text);
        EXPECT_EQ(Family, FamilyOfDescription(Row.Description));
        refhost::RegisterLayout Described = refhost::BuiltinLayout(Row.Text);
        EXPECT_EQ(Described.Documents.count("target.xml"), Family ? 1u : 0u);
        const refhost::RegisterMap Map(Described.Description);
        const std::vector<std::string> Asked = taskview::RequestedRegisters(Row.Text);
        EXPECT_TRUE(Holds(Asked, Row.StatusName));
        EXPECT_EQ(Holds(Asked, "S31") && Holds(Asked, "FPSCR"), Row.Fpu);
        EXPECT_EQ(Holds(Asked, "PSPLIM") && Holds(Asked, "EXC_RETURN"), Row.V8m);
        if (Layout && Family) {
            EXPECT_EQ(Described.Description.Find("fpscr") != nullptr, Row.Fpu);
            for (const std::string& Name : Asked)
                if (Name != "PSPLIM" && Name != "EXC_RETURN") {
                    EXPECT_NE(Map.Find(Name), nullptr) << Name;
                }
        }

        // The build attributes that stand for the core: each architecture for one core only.
        for (uint32_t Arch = 0; Arch < 32; ++Arch) {
            if ((Row.ElfArchs & (1u << Arch)) == 0)
                continue;
            EXPECT_TRUE(ElfNames.insert({Arch, Row.ElfProfile}).second) << "Tag_CPU_arch " << Arch;
            std::vector<uint8_t> Attributes = {6, static_cast<uint8_t>(Arch)};
            if (Row.ElfProfile != 0)
                Attributes.insert(Attributes.end(), {7, static_cast<uint8_t>(Row.ElfProfile)});
            std::vector<uint8_t> Section = AttributeSection(Attributes);
            EXPECT_EQ(refhost::CoreFromArmAttributes(Section.data(), Section.size()), Row.Text)
                << "Tag_CPU_arch " << Arch;
        }
    }
    EXPECT_EQ(FindCoreRow("Cortex-R5"), nullptr);
    EXPECT_EQ(FindCoreRow(nullptr), nullptr);
}

std::string ReadAll(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A saved target of a core the plug-in reads like another: the Cortex-M33 fixture named a
// Cortex-M52 gets its description and its registers from taskview --serve.
TEST(CoreTable, ACortexM52TargetGetsADescriptionAndRegisters) {
    const fs::path Fixture = refhost::FixturePath("cm33-v11-ntz");
    ASSERT_TRUE(fs::exists(Fixture / "target.json")) << "no fixture cm33-v11-ntz";
    const fs::path Dir = fs::temp_directory_path() / ("core-table-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::copy(Fixture, Dir);
    nlohmann::json Target = nlohmann::json::parse(ReadAll(Dir / "target.json"));
    Target["core"] = "Cortex-M52";
    std::ofstream(Dir / "target.json") << Target.dump(1);

    std::ofstream(Dir / "in", std::ios::binary)
        << refhost::FramePacket("qXfer:features:read:target.xml:0,3fff") << "+" << refhost::FramePacket("g")
        << "+" << refhost::FramePacket("D") << "+";
    const std::string Command = "timeout -k 5 30 '" + std::string(TASKVIEW_EXE) + "' --serve - '" +
                                Dir.string() + "' <'" + (Dir / "in").string() + "' >'" +
                                (Dir / "out").string() + "' 2>'" + (Dir / "err").string() + "'";
    int Status = std::system(Command.c_str());
    std::string Out = ReadAll(Dir / "out"), Err = ReadAll(Dir / "err");
    fs::remove_all(Dir);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Err;

    refhost::PacketReader Reader(1 << 16);
    Reader.Feed(Out.data(), Out.size());
    std::vector<std::string> Replies;
    while (std::optional<refhost::PacketEvent> E = Reader.Next())
        if (E->What == refhost::PacketEvent::Packet)
            Replies.push_back(E->Body);
    ASSERT_EQ(Replies.size(), 3u) << Out;
    EXPECT_EQ(Replies[0].rfind("l<?xml", 0), 0u) << Replies[0].substr(0, 40);
    EXPECT_NE(Replies[0].find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(Replies[0].find("org.gnu.gdb.arm.vfp"), std::string::npos);
    const refhost::TargetDescription& Fpu = refhost::BuiltinDescription(refhost::CoreFamily::MProfileFpu);
    ASSERT_EQ(Replies[1].size(), 2u * Fpu.RegisterBytes());
    // The stopped thread's PC (register 15) is known.
    EXPECT_NE(Replies[1].substr(2 * Fpu.FindNumber(15)->Offset, 8), "xxxxxxxx") << Replies[1];
    EXPECT_EQ(Replies[2], "OK");
}

} // namespace
