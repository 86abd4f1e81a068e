// What reading the kernel's objects and heap of a live target costs, as users meet it: QEMU runs
// the kernel-object fixture's firmware to the point where the fixture was saved, and the counting
// proxy between QEMU and taskview records every memory read. taskview --gdb reads each 256-byte
// line it needs once (the cache joins neighbouring missing lines into one request and reads the
// program's RAM ahead, so that a request carries several lines, and nothing else is read ahead),
// every object and heap block it reports lies in a line it read,
// and what it reports is the kernel's own account, as are the core and the saved target it kept;
// taskview --serve reads it all at the stop, so that GDB's monitor commands cost no further reads,
// and they print what they print of the same stop saved.
//
// Every program runs under `timeout`; QEMU is stopped by its process id.
#include "CountingProxy.h"
#include "LineSupport.h"
#include "RunSupport.h"

#include "Host/Gdb/Gdb.h"
#include "Tests/Prerequisite.h"
#include "Tests/Tools/ObjectsTruth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace gdbtest;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int LimitMs = 90000;
constexpr uint64_t Ram = 0x20000000; // mps2-an386's SRAM, where the kernel keeps its objects

fs::path ObjectsFixture() {
    return fs::path(OBJECT_FIXTURES) / "cm4f-v11-objects";
}

// Every address taskview reports an object or a heap block at: each object's handle (what its
// structure starts with) and each block's header.
std::map<uint64_t, std::string> ReportedAddresses(const json& Ours) {
    std::map<uint64_t, std::string> Where;
    for (const char* Kind : {"queues", "timers", "event_groups", "stream_buffers"})
        for (const json& O : Ours[Kind])
            Where[O["handle"].get<uint64_t>()] = Kind;
    for (const json& B : Ours["heap"]["blocks"])
        Where[B["addr"].get<uint64_t>()] = "heap block";
    return Where;
}

// gdb-multiarch in batch mode on the fixture's program, with Commands after `target remote Remote`.
ToolRun RunGdb(const fs::path& Elf, const std::string& Remote, const std::vector<std::string>& Commands) {
    std::vector<std::string> Args = {"gdb-multiarch",      "-nx",        "-batch", "-ex",
                                     "set pagination off", Elf.string(), "-ex",    "target remote " + Remote};
    for (const std::string& C : Commands)
        Args.insert(Args.end(), {"-ex", C});
    return RunProgram(Args, LimitMs);
}

const std::vector<std::string> MonitorCommands = {"monitor objects", "monitor queues", "monitor timers",
                                                  "monitor heap"};

// What the monitor commands printed (GDB writes it to its standard error in batch mode): from the
// first table on.
std::string MonitorTables(const ToolRun& Gdb) {
    const size_t At = Gdb.Err.find("Queues, semaphores and mutexes");
    return At == std::string::npos ? "" : Gdb.Err.substr(At);
}

// QEMU with the fixture's firmware run to snapshot_here by a GDB of its own and left halted there,
// with the counting proxy in front of its stub.
struct Board {
    fs::path Dir = ObjectsFixture(), Elf = Dir / "firmware.elf";
    std::unique_ptr<Qemu> Machine;
    uint16_t Port = 0;
    std::unique_ptr<CountingProxy> Proxy;
    std::string Failure; // why the board could not be brought up

    explicit Board(const std::string& Tag) {
        Port = FreePort();
        Machine = std::make_unique<Qemu>(FixtureBoard(ReadText(Dir / "notes.txt")), Elf.string(), Port,
                                         Scratch(Tag + "-qemu.log").string());
        Failure = AwaitStub(*Machine);
        if (!Failure.empty())
            return;
        const ToolRun Gdb = RunGdb(Elf, "127.0.0.1:" + std::to_string(Port),
                                   {"break snapshot_here", "continue", "delete", "disconnect"});
        if (Gdb.Status != 0 || Gdb.Out.find("snapshot_here") == std::string::npos) {
            Failure = "GDB did not bring the target to snapshot_here:\n" + Gdb.Out + Gdb.Err;
            return;
        }
        Proxy = std::make_unique<CountingProxy>("127.0.0.1", Port);
        if (!Proxy->Listening())
            Failure = "the counting proxy does not listen";
    }
};

#define REQUIRE_BOARD_TOOLS()                                                                                \
    do {                                                                                                     \
        if (std::string Why = MissingProgram({"qemu-system-arm", "gdb-multiarch", "timeout"}); !Why.empty()) \
            FR_MISSING(Why);                                                                                 \
        if (!fs::exists(ObjectsFixture() / "truth.json"))                                                    \
            FR_MISSING("no fixture at " << ObjectsFixture());                                                \
    } while (0)

} // namespace

TEST(ObjectsLive, EveryObjectAndBlockComesFromOneReadOfItsLine) {
    REQUIRE_BOARD_TOOLS();
    Board B("objects-live");
    ASSERT_TRUE(B.Failure.empty()) << B.Failure;
    CountingProxy& Proxy = *B.Proxy;
    const fs::path Core = Scratch("objects-live.core"), Saved = Scratch("objects-live-saved");
    fs::remove_all(Saved);
    Proxy.Mark("taskview");
    const ToolRun Look =
        RunProgram({TASKVIEW_EXE, "--gdb", Proxy.Address(), "--keep-halted", B.Elf.string(), "--objects",
                    "--heap", "--json", "--save-core", Core.string(), "--save", Saved.string()},
                   LimitMs);
    Proxy.Mark("after");
    ASSERT_EQ(Look.Status, 0) << Look.Err;
    const json Ours = json::parse(Look.Out);
    const json Truth = json::parse(ReadText(B.Dir / "truth.json"));
    {
        SCOPED_TRACE("live: the kernel's own account");
        tvtest::ExpectObjectsOfTruth(Truth, Ours);
        tvtest::ExpectTasksOfTruth(Truth, Ours);
    }

    const WireCounts Wire = Proxy.Phases()["taskview"];
    const LineUse Use = LinesOf(Wire.MemoryRanges);
    EXPECT_TRUE(Use.Again.empty()) << Use.Again.size() << " lines fetched again, the first at 0x" << std::hex
                                   << *Use.Again.begin() * LineBytes;
    EXPECT_LE(Wire.MemoryReads, Use.Lines.size()) << "no more requests than lines";
    // Plain RAM is read ahead: a request carries several neighbouring lines (about four here).
    EXPECT_LE(Wire.MemoryReads * 3, Use.Lines.size()) << Wire.MemoryReads << " requests";
    // Only the program's RAM is read ahead: a request of more than a line lies in its writable
    // sections (.data and .bss touch: one range).
    std::vector<std::pair<uint32_t, uint64_t>> Writable = refhost::LoadWritableSections(B.Elf.string());
    ASSERT_FALSE(Writable.empty());
    std::sort(Writable.begin(), Writable.end());
    std::vector<std::pair<uint64_t, uint64_t>> Sections;
    for (const auto& [Start, End] : Writable)
        if (!Sections.empty() && Start <= Sections.back().second)
            Sections.back().second = std::max(Sections.back().second, End);
        else
            Sections.emplace_back(Start, End);
    for (const auto& [Addr, Length] : Wire.MemoryRanges) {
        const uint64_t At = Addr, End = Addr + Length;
        if (Length > LineBytes) {
            EXPECT_TRUE(std::any_of(Sections.begin(), Sections.end(),
                                    [&](const auto& R) { return At >= R.first && End <= R.second; }))
                << "a read of " << std::dec << Length << " bytes at 0x" << std::hex << Addr;
        }
    }
    const std::map<uint64_t, std::string> Reported = ReportedAddresses(Ours);
    EXPECT_GT(Reported.size(), 30u) << "the fixture's objects and heap blocks";
    for (const auto& [Addr, Kind] : Reported)
        EXPECT_TRUE(Use.Lines.count(Addr / LineBytes))
            << Kind << " at 0x" << std::hex << Addr << " in no line read";
    std::printf("taskview --gdb --objects --heap: %zu m requests for %zu lines (%zu bytes asked)\n",
                Wire.MemoryReads, Use.Lines.size(), Wire.MemoryBytes);

    // The core and the saved target hold only the lines the look read: read back, each is the same
    // account.
    const std::vector<std::string> Kept[] = {{B.Elf.string(), Core.string()}, {Saved.string()}};
    for (std::vector<std::string> Form : Kept) {
        SCOPED_TRACE("what the live look kept: " + Form.back());
        Form.insert(Form.begin(), TASKVIEW_EXE);
        Form.insert(Form.end(), {"--objects", "--heap", "--json"});
        const ToolRun Again = RunProgram(Form, LimitMs);
        ASSERT_EQ(Again.Status, 0) << Again.Err;
        tvtest::ExpectObjectsOfTruth(Truth, json::parse(Again.Out));
    }
    fs::remove(Core);
    fs::remove_all(Saved);
}

TEST(ObjectsLive, MonitorCommandsThroughServeCostNoReadsAfterTheStop) {
    REQUIRE_BOARD_TOOLS();
    Board B("objects-serve");
    ASSERT_TRUE(B.Failure.empty()) << B.Failure;
    CountingProxy& Proxy = *B.Proxy;
    Process Server(
        {TASKVIEW_EXE, "--serve", "0", "--once", "--keep-halted", "--gdb", Proxy.Address(), B.Elf.string()},
        LimitMs / 1000, "objects-serve-server");
    const std::string Served = ServedAddress(Server);
    ASSERT_FALSE(Served.empty()) << Server.Errors();
    Proxy.Mark("stop");
    std::vector<std::string> Commands = {"info threads", "monitor mark monitors"};
    Commands.insert(Commands.end(), MonitorCommands.begin(), MonitorCommands.end());
    Commands.insert(Commands.end(), {"monitor mark end", "detach"});
    const ToolRun Gdb = RunGdb(B.Elf, Served, Commands);
    EXPECT_EQ(Gdb.Status, 0) << Gdb.Out << Gdb.Err;
    EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
    for (const char* Text :
         {"Queues, semaphores and mutexes (13):", "Software timers (4)", "Event groups (2):",
          "Stream and message buffers (4):", "Heap (heap_4): 49152 bytes, 35336 free now"})
        EXPECT_NE(MonitorTables(Gdb).find(Text), std::string::npos) << Text << "\n" << Gdb.Out << Gdb.Err;
    {
        // The same stop saved by a look of its own (the target stayed halted): the same tables,
        // post-mortem.
        const fs::path Dir = Scratch("objects-serve-saved");
        fs::remove_all(Dir);
        const ToolRun Save = RunProgram({TASKVIEW_EXE, "--gdb", "127.0.0.1:" + std::to_string(B.Port),
                                         "--keep-halted", B.Elf.string(), "--save", Dir.string()},
                                        LimitMs);
        ASSERT_EQ(Save.Status, 0) << Save.Err;
        const ToolRun Saved = RunGdb(B.Elf, "| " TASKVIEW_EXE " --serve - " + Dir.string(), MonitorCommands);
        fs::remove_all(Dir);
        EXPECT_EQ(MonitorTables(Gdb), MonitorTables(Saved));
    }

    std::map<std::string, WireCounts> Phases = Proxy.Phases();
    EXPECT_EQ(Phases["monitors"].MemoryReads, 0u) << "the monitor commands show what the stop read";
    EXPECT_EQ(Phases["monitors"].Requests, 0u) << "nothing else goes to the target for them";
    // Below RAM, the stop compares the target's flash with the program once, in reads of their own.
    const LineUse Stop = LinesOf(Phases["stop"].MemoryRanges, Ram);
    EXPECT_TRUE(Stop.Again.empty()) << Stop.Again.size() << " lines of RAM fetched again at the stop";
    const json Truth = json::parse(ReadText(B.Dir / "truth.json"));
    for (const char* Kind : {"queues", "timers", "event_groups", "stream_buffers"})
        for (const json& O : Truth[Kind])
            EXPECT_TRUE(Stop.Lines.count(O["handle"].get<uint64_t>() / LineBytes))
                << Kind << " " << O["handle"] << " not read at the stop";
    std::printf(
        "taskview --serve, stop with the objects and heap: %zu requests, %zu m (%zu of them of flash) "
        "for %zu lines of RAM\n",
        Phases["stop"].Requests, Phases["stop"].MemoryReads, Phases["stop"].LowReads, Stop.Lines.size());
}
