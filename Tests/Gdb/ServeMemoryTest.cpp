// taskview --serve's reads of a live target, in front of the fake server serving the
// cm3-v11-states fixture's memory and its program's code: code from the ELF file only once the
// flash is found to hold it (by qCRC or by reading), RAM in lines held while the target stays
// stopped and updated by GDB's writes, failed reads not asked twice a stop, the thread list after a
// stop from the last snapshot while no task came or went, and none of it stale.
#include "FakeGdbServer.h"
#include "ServeLive.h"
#include "ServeProtocol.h"
#include "ServeSession.h"

#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace taskview;
using namespace gdbtest;
namespace fs = std::filesystem;

namespace {

fs::path Fixture() {
    return fs::path(refhost::FixturePath("cm3-v11-states"));
}

struct Rig {
    refhost::TargetModel Symbols;
    std::unique_ptr<FakeGdbServer> Real;
    std::unique_ptr<LiveServeTarget> Behind;
    std::unique_ptr<ServeSession> Session;

    size_t Reads() const { return Real->CountPackets('m'); }
    // 'm' packets below Limit (the code's) or exactly Packet.
    size_t ReadsBelow(uint32_t Limit) const {
        size_t Count = 0;
        for (const std::string& P : Real->Packets())
            if (P.size() > 1 && P[0] == 'm' && std::stoul(P.substr(1), nullptr, 16) < Limit)
                ++Count;
        return Count;
    }
    // 'm' packets that hold the PendSV handler's code, which the plug-in reads once to tell the
    // port's saved context.
    size_t HandlerReads() const {
        const uint32_t Handler = Symbols.Functions.at("xPortPendSVHandler") & ~1u;
        size_t Count = 0;
        for (const std::string& P : Real->Packets()) {
            size_t Comma = P.find(',');
            if (P.size() < 2 || P[0] != 'm' || Comma == std::string::npos)
                continue;
            const unsigned long Addr = std::stoul(P.substr(1), nullptr, 16);
            const unsigned long Length = std::stoul(P.substr(Comma + 1), nullptr, 16);
            Count += Addr <= Handler && Handler - Addr < Length;
        }
        return Count;
    }
    size_t Sent(const std::string& Packet) const {
        size_t Count = 0;
        for (const std::string& P : Real->Packets())
            Count += P == Packet;
        return Count;
    }
    std::string Ask(const std::string& Packet) {
        ServeReply R = Session->Handle(Packet);
        return R.Packets.empty() ? std::string() : R.Packets.back();
    }
    std::string Output(const std::string& Packet) {
        std::string Text;
        for (const std::string& P : Session->Handle(Packet).Packets)
            if (P.size() > 1 && P[0] == 'O') {
                std::string Part;
                ParseHexBytes(std::string_view(P).substr(1), &Part);
                Text += Part;
            }
        return Text;
    }
};

// The fake server holds the fixture's RAM and the program's code (with Flip, one byte of it
// changed, as in a target running other firmware).
std::unique_ptr<Rig> MakeRig(FakeBehaviour Behaviour = {}, bool CodeFromFile = true, bool Flip = false,
                             const fs::path& Dir = Fixture(), uint32_t Cores = 1) {
    auto R = std::make_unique<Rig>();
    std::string Error;
    const std::string Elf = (Dir / "firmware.elf").string();
    std::optional<refhost::TargetModel> Saved = refhost::LoadSavedTarget(Dir.string(), &Error);
    std::optional<refhost::TargetModel> Symbols = refhost::LoadElfTarget(Elf, {}, "", &Error);
    if (!Saved || !Symbols || !Symbols->ReadOnly)
        return nullptr;
    refhost::TargetModel Memory;
    Memory.Regions = Saved->Regions;
    for (refhost::Region Section : Symbols->ReadOnly->Sections()) {
        if (Flip && Section.Bytes.size() > 0x100)
            Section.Bytes[0x100] ^= 0xFF;
        Memory.AddRegion(Section.Addr, Section.Bytes);
    }
    R->Real = std::make_unique<FakeGdbServer>(Memory, Behaviour);
    ProgramMemory Program = ReadProgramMemory(Elf, Symbols->ReadOnly);
    Program.CodeFromFile = CodeFromFile;
    refhost::GdbSessionOptions Options;
    Options.Cores = Cores;
    R->Behind = LiveServeTarget::Open(R->Real->Address(), Options, Saved->Core, std::move(Program), &Error);
    if (!R->Behind)
        return nullptr;
    R->Symbols = std::move(*Symbols);
    R->Session =
        std::make_unique<ServeSession>(refhost::LinkedPluginExports(), "linked", R->Symbols, *R->Behind);
    return R;
}

std::string CodeHex(const Rig& R, uint32_t Addr, uint32_t Count) {
    std::vector<uint8_t> Bytes(Count);
    if (R.Symbols.ReadOnly->Read(Addr, Count, Bytes.data()) != Count)
        return {};
    return HexBytes(std::string(Bytes.begin(), Bytes.end()));
}

} // namespace

TEST(ServeMemory, CodeComesFromTheFileOnceTheFlashHoldsIt) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        GTEST_SKIP() << "no fixture cm3-v11-states";
    struct Row {
        const char* Name;
        bool Crc, CodeFromFile, Flip;
        bool FromFile; // code reads then cost no round trip
    } Rows[] = {
        {"read and compared", false, true, false, true},    {"by qCRC", true, true, false, true},
        {"other firmware, read", false, true, true, false}, {"other firmware, qCRC", true, true, true, false},
        {"--no-elf-code", false, false, false, false},
    };
    for (const Row& Case : Rows) {
        SCOPED_TRACE(Case.Name);
        FakeBehaviour Behaviour;
        Behaviour.AnswerCrc = Case.Crc;
        std::unique_ptr<Rig> R = MakeRig(Behaviour, Case.CodeFromFile, Case.Flip);
        ASSERT_TRUE(R);
        // Before GDB's first '?' nothing is trusted: the read goes to the target.
        const uint32_t Ram = 0x20000000;
        EXPECT_EQ(R->Ask("m3e28,4"), CodeHex(*R, 0x3e28, 4));
        EXPECT_EQ(R->ReadsBelow(Ram), 1u);
        R->Ask("?");
        if (Case.Crc && Case.CodeFromFile) {
            EXPECT_EQ(R->ReadsBelow(Ram) - R->HandlerReads(), 1u) << "qCRC needs no reads";
        }
        size_t Before = R->ReadsBelow(Ram);
        for (int I = 0; I < 3; ++I)
            EXPECT_EQ(R->Ask("m3e24,8"), CodeHex(*R, 0x3e24, 8));
        EXPECT_EQ(R->ReadsBelow(Ram), Before + (Case.FromFile ? 0 : 3));
        EXPECT_EQ(R->Behind->CodeFromFile(), Case.FromFile);
        // The changed byte: the target's, never the file's.
        std::string Flipped = R->Ask("m100,1");
        std::string File = CodeHex(*R, 0x100, 1);
        EXPECT_EQ(Flipped != File, Case.Flip) << Flipped << " " << File;
        // A mismatch is said once, at the first monitor command (GDB takes no output before).
        std::string Said = R->Output("qRcmd," + HexBytes(std::string("tasks")));
        EXPECT_EQ(Said.find("flash differs") != std::string::npos, Case.Flip) << Said;
        EXPECT_EQ(R->Output("qRcmd," + HexBytes(std::string("tasks"))).find("flash differs"),
                  std::string::npos);
    }
}

TEST(ServeMemory, AWriteIntoTheCodeHandsItBackToTheTarget) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        GTEST_SKIP() << "no fixture cm3-v11-states";
    std::unique_ptr<Rig> R = MakeRig();
    ASSERT_TRUE(R);
    R->Ask("?");
    ASSERT_TRUE(R->Behind->CodeFromFile());
    EXPECT_EQ(R->Ask("M3e28,2:00be"), "OK"); // a bkpt planted by hand
    EXPECT_FALSE(R->Behind->CodeFromFile());
    EXPECT_EQ(R->Ask("m3e28,2"), "00be");
}

TEST(ServeMemory, RamLinesHoldUntilTheTargetRunsAndTakeGdbsWrites) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        GTEST_SKIP() << "no fixture cm3-v11-states";
    std::unique_ptr<Rig> R = MakeRig();
    ASSERT_TRUE(R);
    R->Ask("?");
    const uint32_t Tick = R->Symbols.Variables.at("xTickCount").Addr;
    const std::string At = HexNumber(Tick);
    const std::string First = R->Ask("m" + At + ",4");
    size_t Reads = R->Reads();
    EXPECT_EQ(R->Ask("m" + At + ",4"), First);
    EXPECT_EQ(R->Reads(), Reads) << "the line is held";
    // GDB writes, by M and by X: the next read has the new bytes, with no further round trip.
    EXPECT_EQ(R->Ask("M" + At + ",4:78563412"), "OK");
    EXPECT_EQ(R->Ask("m" + At + ",4"), "78563412");
    EXPECT_EQ(R->Ask("X" + At + ",2:" + std::string("\x21\x43", 2)), "OK");
    EXPECT_EQ(R->Ask("m" + At + ",4"), "21433412");
    EXPECT_EQ(R->Reads(), Reads);
    // The target changes it while it runs: after the stop the line is read again.
    R->Real->Write(Tick, {0xEF, 0xBE, 0xAD, 0xDE});
    R->Session->OnStop("T05");
    EXPECT_EQ(R->Ask("m" + At + ",4"), "efbeadde");
    // A read that fails is not asked again within the stop, but is after the next one.
    EXPECT_EQ(R->Ask("m60000000,4")[0], 'E');
    EXPECT_EQ(R->Ask("m60000000,4")[0], 'E');
    EXPECT_EQ(R->Sent("m60000000,4"), 1u);
    R->Session->OnStop("T05");
    R->Ask("m60000000,4");
    EXPECT_EQ(R->Sent("m60000000,4"), 2u);
}

TEST(ServeMemory, TheThreadListAfterAStopComesFromTheLastSnapshotWhileNoTaskCameOrWent) {
    if (!fs::exists(Fixture() / "firmware.elf"))
        GTEST_SKIP() << "no fixture cm3-v11-states";
    std::unique_ptr<Rig> R = MakeRig();
    ASSERT_TRUE(R);
    R->Ask("?");
    const std::string Full = R->Ask("qXfer:threads:read::0,fff");
    ASSERT_EQ(R->Session->Refreshes(), 1u);
    auto Ids = [](const std::string& Xml) {
        std::vector<std::string> Found;
        for (size_t At = Xml.find("id=\""); At != std::string::npos; At = Xml.find("id=\"", At + 1))
            Found.push_back(Xml.substr(At + 4, Xml.find('"', At + 4) - At - 4));
        return Found;
    };
    // After a step: the first list is the last snapshot's threads, without their state...
    R->Session->OnStop("T05");
    const std::string Quick = R->Ask("qXfer:threads:read::0,fff");
    EXPECT_EQ(R->Session->Refreshes(), 1u);
    EXPECT_EQ(Ids(Quick), Ids(Full));
    EXPECT_NE(Quick.find("name=\"Snap\""), std::string::npos) << Quick;
    // ...and the next request (info threads) takes the snapshot.
    EXPECT_EQ(R->Ask("qXfer:threads:read::0,fff"), Full);
    EXPECT_EQ(R->Session->Refreshes(), 2u);
    // The same with qfThreadInfo.
    R->Session->OnStop("T05");
    std::string List = R->Ask("qfThreadInfo");
    EXPECT_EQ(R->Session->Refreshes(), 2u);
    EXPECT_EQ(List.substr(0, 1), "m");
    // A task created while the target ran (uxTaskNumber counts them): the snapshot at once.
    const uint32_t Created = R->Symbols.Variables.at("uxTaskNumber").Addr;
    std::vector<uint8_t> Word(4);
    ASSERT_EQ(R->Symbols.Read(Created, 4, Word.data()), 0u); // RAM is not in the symbols
    std::string Hex = R->Ask("m" + HexNumber(Created) + ",4");
    std::string Bytes;
    ASSERT_TRUE(ParseHexBytes(Hex, &Bytes));
    Bytes[0] = static_cast<char>(Bytes[0] + 1);
    R->Real->Write(Created, std::vector<uint8_t>(Bytes.begin(), Bytes.end()));
    R->Session->OnStop("T05");
    R->Ask("qXfer:threads:read::0,fff");
    EXPECT_EQ(R->Session->Refreshes(), 3u);
}

TEST(ServeMemory, MemoryMapsAndCrcs) {
    // The qCRC check value of "123456789" for this CRC.
    const std::string Check = "123456789";
    EXPECT_EQ(RemoteCrc(reinterpret_cast<const uint8_t*>(Check.data()), Check.size()), 0x0376E6E7u);
    struct Row {
        const char* Xml;
        AddressRanges Ram;
    } Rows[] = {
        {"<memory-map><memory type=\"flash\" start=\"0x0\" length=\"0x40000\"><property name=\"blocksize\">"
         "0x400</property></memory><memory type=\"ram\" start=\"0x20000000\" length=\"0x10000\"/>"
         "<memory type='ram' start='536936448' length='4096'/></memory-map>",
         {{0x20000000, 0x20010000}, {0x20010000, 0x20011000}}},
        {"<memory type=\"ram\" start=\"0xFFFFF000\" length=\"0x2000\"/>", {}}, // past the top
        {"<memory type=\"ram\" start=\"0x1000\"/>", {}},                       // no length
        {"<memory type=\"ram\" start=\"0x1000\" length=\"0x0\"/>", {}},
        {"<memory xtype=\"ram\" start=\"0x1000\" length=\"0x10\"/>", {}},
        {"<memory type=\"ram\" start=\"0x1000\" length=\"0x10\"", {}}, // cut short
        {"", {}},
    };
    for (const Row& R : Rows)
        EXPECT_EQ(ParseMemoryMapRam(R.Xml), R.Ram) << R.Xml;
}

// A two-core kernel behind a server that shows each core as a process of its own: core 1's running
// task is served from core 1's thread (g, p and P), a stop on core 1 is in that task, a step of it
// steps core 1 alone, and what GDB asks of core 0's task after a stop on core 1 is core 0's again.
TEST(ServeMulticore, CoreOnesRunningTaskIsServedFromCoreOnesThread) {
    const std::vector<fs::path> Dirs = fixtures::ScanFixtures({"truth.json"}, fixtures::MulticoreRoots());
    if (Dirs.empty())
        FR_MISSING("no multicore fixture");
    const fs::path Dir = Dirs.front();
    const nlohmann::json Truth = nlohmann::json::parse(std::ifstream(Dir / "truth.json"));
    FakeBehaviour Behaviour;
    Behaviour.Processes = 2;
    Behaviour.StopAfterMs = 0;
    Behaviour.StopProcess = 2; // a breakpoint only core 1 reaches
    std::unique_ptr<Rig> R = MakeRig(Behaviour, true, false, Dir, 2);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->Behind->Cores(), 2u);
    auto NameOf = [&](size_t Core) {
        for (const nlohmann::json& Task : Truth["tasks"])
            if (Task["tcb"] == Truth["current_tcbs"][Core])
                return Task["name"].get<std::string>();
        return std::string();
    };
    auto IdOf = [&](const std::string& Name) {
        for (const ServeThread& T : R->Session->Threads())
            if (T.Name == Name)
                return HexNumber(T.Id);
        return std::string();
    };
    const std::string Zero = IdOf(NameOf(0)), One = IdOf(NameOf(1));
    ASSERT_FALSE(Zero.empty());
    ASSERT_FALSE(One.empty());
    // The fake's r0 of core N is 0x1000 + 0x100 * N.
    const std::string R0OfCore[] = {"00100000", "00110000"};
    EXPECT_NE(R->Ask("?").find("thread:" + Zero + ";"), std::string::npos);
    EXPECT_EQ(R->Ask("Hg" + One), "OK");
    EXPECT_EQ(R->Ask("g").substr(0, 8), R0OfCore[1]);
    EXPECT_EQ(R->Ask("p0"), R0OfCore[1]);
    EXPECT_EQ(R->Ask("P0=78563412"), "OK");
    EXPECT_EQ(R->Real->Packets().back(), "P0=78563412");
    std::string Extra;
    ASSERT_TRUE(ParseHexBytes(R->Ask("qThreadExtraInfo," + One), &Extra));
    EXPECT_EQ(Extra.rfind("Running on core 1", 0), 0u) << Extra;
    EXPECT_EQ(R->Ask("Hg" + Zero), "OK");
    EXPECT_EQ(R->Ask("g").substr(0, 8), R0OfCore[0]);

    // A step of core 1's task steps core 1 alone; its stop is in that task.
    EXPECT_EQ(R->Session->Handle("vCont;s:" + One + ";c").Next, ServeReply::Resumed);
    std::optional<std::string> Stepped = R->Behind->WaitForStop(2000);
    ASSERT_TRUE(Stepped);
    EXPECT_EQ(R->Real->Packets().back(), "vCont;s:p02.02");
    EXPECT_NE(R->Session->OnStop(*Stepped).find("thread:" + One + ";"), std::string::npos);
    EXPECT_EQ(R->Ask("g").substr(0, 8), R0OfCore[1]);

    // Both cores run; the stop on core 1 leaves the server's selection there, yet core 0's task
    // reads core 0.
    EXPECT_EQ(R->Session->Handle("c").Next, ServeReply::Resumed);
    std::optional<std::string> Stopped = R->Behind->WaitForStop(2000);
    ASSERT_TRUE(Stopped);
    EXPECT_EQ(R->Real->Packets().back(), "vCont;c");
    EXPECT_NE(R->Session->OnStop(*Stopped).find("thread:" + One + ";"), std::string::npos);
    EXPECT_EQ(R->Ask("g").substr(0, 8), R0OfCore[1]);
    EXPECT_EQ(R->Ask("Hg" + Zero), "OK");
    EXPECT_EQ(R->Ask("g").substr(0, 8), R0OfCore[0]);
    std::string Error;
    EXPECT_TRUE(R->Behind->Leave(true, {}, &Error)) << Error;
    const std::vector<std::string> Packets = R->Real->Packets();
    EXPECT_EQ(std::vector<std::string>(Packets.end() - 2, Packets.end()),
              (std::vector<std::string>{"D;1", "D;2"}));
}
