// taskview as a user runs it: golden output for the demo and every fixture, the fixtures' truth
// for what the plug-in shows, every way of loading a target agreeing, and the error cases.
//
// Regenerate the golden files with TASKVIEW_UPDATE_GOLDEN=1 ctest -R Taskview (or running this
// program), then review the diff.
#include "Host/Core/Core.h"
#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "ManyTasksSupport.h"
#include "Render.h"
#include "TaskMatch.h"
#include "TaskviewRun.h"
#include "Tests/FixtureScan.h"
#include "Tests/Prerequisite.h"
#include "Ticks.h"
#include "TwoTaskKernel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tvtest::ElfArguments;
using tvtest::Quote;
using tvtest::ReadAll;
using tvtest::RunResult;
using tvtest::Taskview;

void WriteAll(const fs::path& Path, const std::string& Text) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Text.data(), std::streamsize(Text.size()));
}

// A scratch directory per test, removed at its end.
struct Scratch {
    fs::path Path;
    Scratch() {
        const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
        Path = fs::temp_directory_path() /
               ("taskview-" + std::to_string(getpid()) + "-" + Info->test_suite_name() + "-" + Info->name());
        fs::remove_all(Path);
        fs::create_directories(Path);
    }
    ~Scratch() {
        std::error_code Ec;
        fs::remove_all(Path, Ec);
    }
    fs::path operator/(const std::string& Name) const { return Path / Name; }
};

// Runs taskview with the given arguments; NO_COLOR is left as the caller's environment has it
// (the output goes to files, never a terminal, so there is no colour either way).
// Output against its golden file; TASKVIEW_UPDATE_GOLDEN=1 writes the file instead.
void ExpectGolden(const std::string& Output, const std::string& Name) {
    fs::path Golden = fs::path(TASKVIEW_GOLDEN_DIR) / Name;
    const char* Update = std::getenv("TASKVIEW_UPDATE_GOLDEN");
    if (Update != nullptr && std::string(Update) == "1") {
        WriteAll(Golden, Output);
        return;
    }
    ASSERT_TRUE(fs::exists(Golden)) << Golden << " is missing: run with TASKVIEW_UPDATE_GOLDEN=1";
    EXPECT_EQ(Output, ReadAll(Golden))
        << "differs from " << Golden << " (TASKVIEW_UPDATE_GOLDEN=1 regenerates it; review the diff)";
}

std::string Without(const std::string& Text, const std::string& LinePrefix) {
    std::istringstream In(Text);
    std::string Line, Out;
    while (std::getline(In, Line))
        if (Line.rfind(LinePrefix, 0) != 0)
            Out += Line + "\n";
    return Out;
}

TEST(Taskview, DemoMatchesItsGoldenOutput) {
    RunResult Text = Taskview({});
    ASSERT_EQ(Text.Status, 0) << Text.Err;
    EXPECT_EQ(Text.Err, "");
    ExpectGolden(Text.Out, "demo.txt");
    RunResult Json = Taskview({"--json"});
    ASSERT_EQ(Json.Status, 0) << Json.Err;
    ExpectGolden(Json.Out, "demo.json");
}

// The README shows excerpts of the demo's output: each run of lines between "[...]" markers must
// still be a run of lines of the demo's golden output, in order.
TEST(Taskview, ReadmeDemoIsTheDemoOutput) {
    std::string Readme = ReadAll(fs::path(TASKVIEW_SOURCE_DIR) / "README.md");
    size_t Section = Readme.find("\n## Demo\n");
    ASSERT_NE(Section, std::string::npos) << "README.md has no Demo section";
    size_t Begin = Readme.find("```\n", Section);
    ASSERT_NE(Begin, std::string::npos);
    Begin += 4;
    size_t End = Readme.find("```\n", Begin);
    ASSERT_NE(End, std::string::npos);
    std::string Golden = ReadAll(fs::path(TASKVIEW_GOLDEN_DIR) / "demo.txt");
    std::string Block = Readme.substr(Begin, End - Begin);
    size_t At = 0, From = 0;
    while (From < Block.size()) {
        size_t Marker = Block.find("[...]\n", From);
        std::string Excerpt =
            Block.substr(From, Marker == std::string::npos ? std::string::npos : Marker - From);
        size_t Found = Golden.find(Excerpt, At);
        ASSERT_NE(Found, std::string::npos) << "README excerpt not in the demo output:\n" << Excerpt;
        At = Found + Excerpt.size();
        if (Marker == std::string::npos)
            break;
        From = Marker + 6;
    }
}

TEST(Taskview, EveryFixtureMatchesItsGoldenOutput) {
    std::vector<fs::path> Dirs = fixtures::ScanFixtures({}, fixtures::RootsWithMulticore());
    ASSERT_FALSE(Dirs.empty());
    for (const fs::path& Dir : Dirs) {
        SCOPED_TRACE(Dir.string());
        const std::string Name = Dir.filename().string();
        RunResult Text = Taskview({Dir.string()});
        ASSERT_EQ(Text.Status, 0) << Text.Err;
        ExpectGolden(Text.Out, Name + ".txt");
        RunResult Json = Taskview({Dir.string(), "--json"});
        ASSERT_EQ(Json.Status, 0) << Json.Err;
        ExpectGolden(Json.Out, Name + ".json");
    }
}

// What the task table's cells must say of a task, from the kernel's own account of it.
std::string PriorityText(uint32_t P) {
    const char* Names[] = {"Idle (0)", "Low (1)", "Normal (2)", "High (3)", "Highest (4)"};
    return P < 5 ? Names[P] : std::to_string(P);
}

uint32_t First(const json& V) {
    return V.is_array() ? V.at(0).get<uint32_t>() : V.get<uint32_t>();
}

std::string HexText(uint32_t V) {
    char T[16];
    std::snprintf(T, sizeof T, "%X", V);
    return T;
}

std::string StackText(const json& Task) {
    const uint32_t Limit = 128000000;
    uint32_t Top = Task["top_of_stack"], Base = Task["stack_base"];
    uint32_t End = Task["end_of_stack"].is_null() ? 0 : Task["end_of_stack"].get<uint32_t>();
    uint32_t Free = Top - Base, Used = End - Top, Size = Free + Used;
    Free = Free > Limit ? 0 : Free;
    Used = Used > Limit ? 0 : Used;
    Size = Size > Limit ? 0 : Size;
    return Used == 0 ? std::to_string(Free) + " / N/A" : std::to_string(Free) + " / " + std::to_string(Size);
}

// The plug-in reads the ready lists (lowest priority first), the delayed and overflow delayed
// lists and the suspended list; tasks elsewhere (pending ready, awaiting termination) are not
// shown.
int ListRank(const std::string& List) {
    if (List == "ready")
        return 0;
    if (List == "delayed" || List == "overflow")
        return 1;
    if (List == "suspended")
        return 2;
    return -1;
}

// Whether a task runs: it is the running task, or a multicore kernel runs it on a core.
bool Runs(const json& Task, uint32_t CurrentTcb) {
    return Task["tcb"].get<uint32_t>() == CurrentTcb || Task.value("run_state", -1) >= 0;
}

// A task's registers in the truth that are its own saved context's, not those of a core it runs on.
bool SavedRegisters(const json& Task) {
    return Task.contains("registers") && !Task["registers"].contains("live_on_core");
}

std::string StatusText(const json& Task, uint32_t CurrentTcb) {
    if (Runs(Task, CurrentTcb))
        return "Executing";
    switch (ListRank(Task["list"])) {
    case 0:
        return "Ready";
    case 1:
        if (Task["event_container"].get<uint32_t>() != 0)
            return "Blocked (E)";
        return Task["state_item_value"].get<uint32_t>() != 0 ? "Blocked (D)" : "Blocked";
    default:
        return "Suspended";
    }
}

void ExpectRegistersMatchTruth(const json& Shown, const json& Truth, const std::string& Name) {
    SCOPED_TRACE("registers of " + Name);
    ASSERT_TRUE(Shown.is_object());
    for (const auto& [Reg, Value] : Truth.items())
        if (((Reg.size() >= 2 && Reg.size() <= 5 &&
              (Reg[0] == 'R' || Reg[0] == 'S' || Reg == "LR" || Reg == "FPSCR" || Reg == "CPSR")) ||
             Reg == "PSPLIM" || Reg == "EXC_RETURN" || Reg == "PC") &&
            Value.is_number() && Reg != "SP") {
            ASSERT_TRUE(Shown.contains(Reg)) << Reg;
            EXPECT_EQ(Shown[Reg].get<uint32_t>(), Value.get<uint32_t>()) << Reg;
        }
    uint32_t Pc = Shown.at("PC");
    EXPECT_GE(Pc, Truth["PC_range"][0].get<uint32_t>());
    EXPECT_LE(Pc, Truth["PC_range"][1].get<uint32_t>());
    if (Truth.contains("CPSR")) {
        // ARM7 to ARM10: the status word is the CPSR, its T bit the Thumb state.
        EXPECT_EQ((Shown.at("CPSR").get<uint32_t>() >> 5) & 1, Truth["Thumb"].get<bool>() ? 1u : 0u);
        EXPECT_FALSE(Shown.contains("XPSR"));
    } else {
        uint32_t Xpsr = Shown.at("XPSR");
        EXPECT_EQ((Xpsr >> 24) & 1, Truth["XPSR_thumb"].get<bool>() ? 1u : 0u);
        // The task's own stack pointer above its saved context, including the word the core
        // stacked to realign the stack on exception entry (flagged by xPSR bit 9).
        EXPECT_EQ((Xpsr & 0x200) != 0, Truth.value("XPSR_stack_realigned", false));
    }
    EXPECT_EQ(Shown.at("SP").get<uint32_t>(), Truth["SP"].get<uint32_t>());
    bool Fpu = Truth.value("fpu_frame", false);
    EXPECT_EQ(Shown.contains("S0"), Fpu);
}

TEST(Taskview, FixturesShowWhatTheKernelReports) {
    for (const fs::path& Dir : fixtures::ScanFixtures({}, fixtures::RootsWithMulticore())) {
        SCOPED_TRACE(Dir.string());
        if (!fs::exists(Dir / "truth.json"))
            continue;
        json Truth = json::parse(ReadAll(Dir / "truth.json"));
        RunResult R = Taskview({Dir.string(), "--json"});
        ASSERT_EQ(R.Status, 0) << R.Err;
        json Shown = json::parse(R.Out);
        const uint32_t CurrentTcb = Truth["current_tcb"];

        std::vector<json> Visible;
        for (const json& T : Truth["tasks"])
            if (ListRank(T["list"]) >= 0)
                Visible.push_back(T);
        ASSERT_EQ(Shown["tasks"].size(), Visible.size());

        int LastRank = 0;
        uint32_t LastReadyPriority = 0;
        for (const json& Task : Shown["tasks"]) {
            const std::string Name = Task["name"];
            SCOPED_TRACE(Name);
            auto It = std::find_if(Visible.begin(), Visible.end(),
                                   [&](const json& T) { return T["name"] == Name; });
            ASSERT_NE(It, Visible.end()) << "a task the kernel does not have";
            const json& T = *It;
            const uint32_t Tcb = T["tcb"];
            const uint32_t Id = T["tcb_number"].is_null() ? Tcb : T["tcb_number"].get<uint32_t>();
            const json& Cells = Task["cells"];
            EXPECT_EQ(Task["id"].get<uint32_t>(), Id);
            EXPECT_EQ(Task["running"].get<bool>(), Runs(T, CurrentTcb));
            EXPECT_EQ(Cells["Name"], Name);
            EXPECT_EQ(Cells["ID"], HexText(Id));
            EXPECT_EQ(Cells["Priority"], PriorityText(T["priority"]));
            EXPECT_EQ(Cells["Status"], StatusText(T, CurrentTcb));
            EXPECT_EQ(Cells["Timeout"], std::to_string(T["state_item_value"].get<uint32_t>()));
            EXPECT_EQ(Cells["Mutex Count"],
                      std::to_string(T["mutexes_held"].is_null() ? 0u : T["mutexes_held"].get<uint32_t>()));
            uint32_t RunTime = T["run_time_counter"].is_null() ? 0 : T["run_time_counter"].get<uint32_t>();
            EXPECT_EQ(Cells["Run Count"], RunTime ? std::to_string(RunTime) : "N/A");
            EXPECT_EQ(Cells["Notified Value"], std::to_string(First(T["notified_value"])));
            EXPECT_EQ(Cells["Notify State"], std::to_string(First(T["notify_state"])));
            EXPECT_EQ(Cells["Stack Info (Free / Size)"], StackText(T));
            // Ticks left from the kernel's tick count: a wake tick in the overflow list lies past
            // the counter's wrap.
            const uint64_t Wake = T["state_item_value"].get<uint32_t>(),
                           Now = Truth["tick_count"].get<uint32_t>();
            const json& Left = Task["insight"]["ticks_left"];
            if (T["list"] == "delayed")
                EXPECT_EQ(Left, Wake >= Now ? Wake - Now : 0);
            else if (T["list"] == "overflow")
                EXPECT_EQ(Left, (uint64_t(1) << 32) - Now + Wake);
            else
                EXPECT_TRUE(Left.is_null()) << Left;

            // Ready tasks first, by rising priority; then the delayed ones; then the suspended.
            int Rank = ListRank(T["list"]);
            EXPECT_GE(Rank, LastRank);
            if (Rank == 0) {
                EXPECT_GE(T["priority"].get<uint32_t>(), LastReadyPriority);
                LastReadyPriority = T["priority"];
            }
            LastRank = Rank;
            if (SavedRegisters(T))
                ExpectRegistersMatchTruth(Task["registers"], T["registers"], Name);
        }
        uint32_t CurrentId = 0;
        for (const json& T : Visible)
            if (T["tcb"].get<uint32_t>() == CurrentTcb)
                CurrentId = T["tcb_number"].is_null() ? CurrentTcb : T["tcb_number"].get<uint32_t>();
        EXPECT_EQ(Shown["current_thread_id"].get<uint32_t>(), CurrentId);
        EXPECT_EQ(Shown["tick_count"], Truth["tick_count"]);
        EXPECT_EQ(Shown["warnings"], json::array()) << "the saved memory holds the whole kernel";
        json Target = json::parse(ReadAll(Dir / "target.json"));
        ASSERT_EQ(Shown["switch_addresses"].size(), 1u);
        EXPECT_EQ(Shown["switch_addresses"][0]["address"], Target["functions"]["vTaskSwitchContext"]);
    }
}

// The text of a task's registers says what --json says: every "NAME 0xVALUE" pair of
// taskview --regs, and no other register.
TEST(Taskview, TextRegistersAreTheJsonRegisters) {
    for (const fs::path& Dir : fixtures::ScanFixtures({}, fixtures::RootsWithMulticore())) {
        if (!fs::exists(Dir / "truth.json"))
            continue;
        SCOPED_TRACE(Dir.string());
        json Shown = json::parse(Taskview({Dir.string(), "--json"}).Out);
        json Truth = json::parse(ReadAll(Dir / "truth.json"));
        for (const json& T : Truth["tasks"]) {
            if (!SavedRegisters(T))
                continue;
            const std::string Name = T["name"];
            SCOPED_TRACE(Name);
            RunResult Text = Taskview({Dir.string(), "--regs", Name});
            ASSERT_EQ(Text.Status, 0) << Text.Err;
            std::istringstream In(Text.Out.substr(Text.Out.find('\n') + 1));
            std::map<std::string, uint32_t> Pairs;
            std::string Reg, Value;
            while (In >> Reg >> Value)
                Pairs[Reg] = uint32_t(std::stoul(Value, nullptr, 16));
            std::map<std::string, uint32_t> FromJson;
            for (const json& Task : Shown["tasks"])
                if (Task["name"] == Name)
                    for (const auto& [R, V] : Task["registers"].items())
                        FromJson[R] = V.get<uint32_t>();
            EXPECT_FALSE(FromJson.empty());
            EXPECT_EQ(Pairs, FromJson);
        }
    }
}

// A saved LR or PC that is the kernel's stack fill cannot be the task's: --regs prints the
// registers as read and says so under them, and --json says it in the task's
// "registers_implausible" (a key only such tasks have). ARM7 to ARM10 save the return address
// plus 4, whose word of the fill reads as PC 0xA5A5A5A1.
TEST(Taskview, RegsSayAStackFillLrOrPc) {
    constexpr uint32_t Fill = 0xA5A5A5A5;
    struct Port {
        const char* Core;
        refhost::PortFrame (*Frame)(uint32_t Seed);
        size_t LrWord, PcWord;
    };
    const Port Ports[] = {
        // R4-R11, R0-R3, R12, LR, PC, xPSR
        {"Cortex-M3", [](uint32_t Seed) { return refhost::Cm3Frame(Seed); }, 13, 14},
        // ulCriticalNesting, SPSR, R0-R12, R13, R14, the return address plus 4
        {"ARM9", [](uint32_t Seed) { return refhost::Arm7Frame(Seed); }, 16, 17},
    };
    struct Case {
        const char* Task;
        bool LrFill, PcFill;
        const char* Says; // null: nothing
    };
    const Case Cases[] = {
        {"Plain", false, false, nullptr},
        {"LrFill", true, false, "registers implausible: LR is the stack fill pattern (LR unavailable)"},
        {"PcFill", false, true, "registers implausible: PC is the stack fill pattern"},
        {"BothFill", true, true,
         "registers implausible: LR is the stack fill pattern (LR unavailable), PC is the stack fill "
         "pattern"},
    };
    for (const Port& P : Ports) {
        SCOPED_TRACE(P.Core);
        refhost::KernelConfig Config;
        Config.Core = P.Core;
        refhost::KernelBuilder Kernel(Config);
        for (const Case& C : Cases) {
            refhost::TaskSpec Spec;
            Spec.Name = C.Task;
            Spec.SavedContext = P.Frame(uint32_t(Spec.Name.size())).Words;
            if (C.LrFill)
                Spec.SavedContext[P.LrWord] = Fill;
            if (C.PcFill)
                Spec.SavedContext[P.PcWord] = Fill;
            Kernel.AddTask(Spec);
        }
        const fs::path Dir = fs::temp_directory_path() / ("taskview-fill-" + std::to_string(getpid()));
        fs::remove_all(Dir);
        std::string Error;
        ASSERT_TRUE(refhost::SaveTarget(Kernel.Build(), Dir.string(), &Error)) << Error;
        const json Json = json::parse(Taskview({Dir.string(), "--json"}).Out);
        for (const Case& C : Cases) {
            SCOPED_TRACE(C.Task);
            RunResult Regs = Taskview({Dir.string(), "--regs", C.Task});
            ASSERT_EQ(Regs.Status, 0) << Regs.Err;
            EXPECT_NE(Regs.Out.find(C.LrFill ? "LR    0xA5A5A5A5" : "LR    0xC"), std::string::npos)
                << Regs.Out;
            if (C.Says != nullptr) {
                EXPECT_NE(Regs.Out.find(std::string("\n    ") + C.Says + "\n"), std::string::npos)
                    << Regs.Out;
            } else {
                EXPECT_EQ(Regs.Out.find("implausible"), std::string::npos) << Regs.Out;
            }
            for (const json& T : Json["tasks"]) {
                if (T["name"] != C.Task)
                    continue;
                EXPECT_EQ(T.value("registers_implausible", json()), C.Says ? json(C.Says) : json()) << T;
            }
        }
        fs::remove_all(Dir);
    }
}

// The post-mortem way (ELF + memory dumps) shows the same as the saved target, but for the
// target's name and kernel line, which the ELF file does not carry, and for where each saved PC
// is, which only the ELF's line tables tell: that is in the ELF runs' own golden files.
TEST(Taskview, ElfAndSavedTargetGiveTheSameOutput) {
    const std::regex PcLocation("(PC    0x[0-9A-F]{8})  [^\n]*");
    for (const fs::path& Dir : fixtures::ScanFixtures({}, fixtures::RootsWithMulticore())) {
        if (!fs::exists(Dir / "firmware.elf"))
            continue;
        SCOPED_TRACE(Dir.string());
        const std::string Name = Dir.filename().string();
        RunResult Saved = Taskview({Dir.string()});
        RunResult Elf = Taskview(ElfArguments(Dir));
        ASSERT_EQ(Elf.Status, 0) << Elf.Err;
        ExpectGolden(Elf.Out, Name + "-elf.txt");
        EXPECT_EQ(std::regex_replace(Without(Elf.Out, "Target:"), PcLocation, "$1"),
                  Without(Saved.Out, "Target:"));
        std::vector<std::string> JsonArgs = ElfArguments(Dir);
        JsonArgs.push_back("--json");
        RunResult ElfJsonRun = Taskview(JsonArgs);
        ExpectGolden(ElfJsonRun.Out, Name + "-elf.json");
        json ElfJson = json::parse(ElfJsonRun.Out),
             SavedJson = json::parse(Taskview({Dir.string(), "--json"}).Out);
        ElfJson.erase("target");
        SavedJson.erase("target");
        for (json& Task : ElfJson["tasks"]) {
            EXPECT_TRUE(Task.contains("pc_location")) << Task["name"];
            Task.erase("pc_location");
        }
        EXPECT_EQ(ElfJson, SavedJson);
    }
}

// What follows a saved PC, in text and JSON, for each thing the line tables may know of it; a
// target without line tables (saved, demo) shows the PC alone and no pc_location key.
TEST(Taskview, SavedPcShowsWhereItIs) {
    using refhost::SourceLocation;
    struct Case {
        std::optional<SourceLocation> Where;
        bool HasSourceMap;
        std::string Text; // between "PC    0x00003E28" and "XPSR": the location ends the line
        json Json;        // pc_location; absent when the target has no line tables
    } Cases[] = {
        {SourceLocation{"vTaskDelay", "/k/tasks.c", 1521},
         true,
         "  vTaskDelay tasks.c:1521\n    ",
         {{"function", "vTaskDelay"}, {"file", "tasks.c"}, {"path", "/k/tasks.c"}, {"line", 1521}}},
        {SourceLocation{"memcpy", "", 0},
         true,
         "  memcpy\n    ",
         {{"function", "memcpy"}, {"file", nullptr}, {"path", nullptr}, {"line", nullptr}}},
        {SourceLocation{"", "startup.S", 14},
         true,
         "  startup.S:14\n    ",
         {{"function", nullptr}, {"file", "startup.S"}, {"path", "startup.S"}, {"line", 14}}},
        {SourceLocation{},
         true,
         "  (no function or line known here)\n    ",
         {{"function", nullptr}, {"file", nullptr}, {"path", nullptr}, {"line", nullptr}}},
        {std::nullopt, false, "   ", nullptr},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Text);
        taskview::SessionView View;
        View.HasSourceMap = C.HasSourceMap;
        taskview::ThreadView Thread;
        Thread.HasInfo = true;
        Thread.Name = "T";
        Thread.RegsResult = 0;
        Thread.Registers = {{"R0", 1}, {"PC", 0x3E28}, {"XPSR", 0x01000000}};
        Thread.PcLocation = C.Where;
        View.Threads.push_back(Thread);
        std::string Text = taskview::RenderThreadText(View, View.Threads[0], false);
        EXPECT_NE(Text.find("PC    0x00003E28" + C.Text + "XPSR"), std::string::npos) << Text;
        json J = json::parse(taskview::RenderThreadJson(View, View.Threads[0]));
        EXPECT_EQ(J.contains("pc_location"), C.HasSourceMap);
        if (C.HasSourceMap) {
            EXPECT_EQ(J["pc_location"], C.Json);
        }
    }
}

// --save writes a target that shows exactly as its source did.
TEST(Taskview, SavedTargetsShowAsTheirSource) {
    Scratch S;
    std::vector<std::pair<std::string, std::vector<std::string>>> Sources = {{"demo", {}}};
    for (const fs::path& Dir : fixtures::ScanFixtures())
        Sources.push_back({Dir.filename().string(), {Dir.string()}});
    for (auto& [Name, Args] : Sources) {
        SCOPED_TRACE(Name);
        RunResult Original = Taskview(Args);
        ASSERT_EQ(Original.Status, 0) << Original.Err;
        std::vector<std::string> SaveArgs = Args;
        SaveArgs.push_back("--save");
        SaveArgs.push_back((S / Name).string());
        RunResult Saving = Taskview(SaveArgs);
        ASSERT_EQ(Saving.Status, 0) << Saving.Err;
        EXPECT_EQ(Saving.Out, Original.Out);
        RunResult Reloaded = Taskview({(S / Name).string()});
        ASSERT_EQ(Reloaded.Status, 0) << Reloaded.Err;
        EXPECT_EQ(Reloaded.Out, Original.Out);
    }
}

TEST(Taskview, RegsShowsOneTask) {
    RunResult Full = Taskview({"--json"});
    ASSERT_EQ(Full.Status, 0);
    json All = json::parse(Full.Out);
    ASSERT_GE(All["tasks"].size(), 2u);
    const json& Task = All["tasks"][1];
    const std::string Name = Task["name"];
    const uint32_t Id = Task["id"];
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%x", Id);
    for (const std::string& Which : {Name, std::to_string(Id), std::string(Hex)}) {
        SCOPED_TRACE(Which);
        RunResult Json = Taskview({"--regs", Which, "--json"});
        ASSERT_EQ(Json.Status, 0) << Json.Err;
        EXPECT_EQ(json::parse(Json.Out), Task);
        RunResult Text = Taskview({"--regs=" + Which});
        ASSERT_EQ(Text.Status, 0) << Text.Err;
        // The same block as in the full view.
        EXPECT_NE(Taskview({}).Out.find(Text.Out), std::string::npos) << Text.Out;
        EXPECT_EQ(Text.Out.rfind(Name + " (ID ", 0), 0u) << Text.Out;
    }
}

// The task pxCurrentTCB names is running once the scheduler runs; before, it has never run, and
// its registers are the initial frame the port built for its start.
TEST(Taskview, RegsBeforeTheSchedulerStartsShowTheFirstTaskToRun) {
    struct Case {
        uint32_t SchedulerRunning;
        const char* Heading;
        const char* Tasks;
    } Cases[] = {
        {0, "Second (ID 0x2, first to run when the scheduler starts: its initial frame)\n",
         "Tasks: 2, scheduler not started, first to run (*): Second (ID 0x2)\n"},
        {1, "Second (ID 0x2, running)\n", "Tasks: 2, running (*): Second (ID 0x2)\n"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.SchedulerRunning);
        refhost::KernelBuilder Builder;
        twotasks::AddTwoTasks(Builder);
        Builder.SetSchedulerRunning(C.SchedulerRunning);
        Scratch S;
        std::string Error;
        ASSERT_TRUE(refhost::SaveTarget(Builder.Build(), (S / "target").string(), &Error)) << Error;
        RunResult Regs = Taskview({(S / "target").string(), "--regs", "Second"});
        ASSERT_EQ(Regs.Status, 0) << Regs.Err;
        EXPECT_EQ(Regs.Out.rfind(C.Heading, 0), 0u) << Regs.Out;
        EXPECT_EQ(Regs.Out.find("switched out"), std::string::npos) << Regs.Out;
        if (C.SchedulerRunning == 0) {
            char Pc[16];
            std::snprintf(Pc, sizeof Pc, "0x%08X", refhost::FrameRegister(2, "PC"));
            EXPECT_NE(Regs.Out.find(Pc), std::string::npos) << Regs.Out;
        }
        RunResult Table = Taskview({(S / "target").string()});
        ASSERT_EQ(Table.Status, 0) << Table.Err;
        EXPECT_NE(Table.Out.find(C.Tasks), std::string::npos) << Table.Out;
        EXPECT_NE(Table.Out.find("\n" + std::string(C.Heading)), std::string::npos) << Table.Out;
    }
}

// --save writes only into a new or empty directory unless --force, which replaces the saved
// target and leaves the directory's other files.
TEST(Taskview, SaveRefusesAFullDirectoryWithoutForce) {
    Scratch S;
    fs::create_directories(S / "empty");
    fs::create_directories(S / "full");
    WriteAll(S / "full" / "notes.txt", "mine\n");
    const std::string Full = (S / "full").string();
    RunResult Refused = Taskview({"--save", Full});
    EXPECT_EQ(Refused.Status, 2);
    EXPECT_EQ(Refused.Err, "taskview: --save " + Full +
                               ": the directory exists and is not empty; --force writes into it\n");
    EXPECT_FALSE(fs::exists(S / "full" / "target.json"));

    const std::string Demo = Taskview({}).Out;
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"--save", (S / "empty").string()}, {"--save", Full, "--force"}}) {
        SCOPED_TRACE(Args[1]);
        RunResult Saved = Taskview(Args);
        ASSERT_EQ(Saved.Status, 0) << Saved.Err;
        EXPECT_EQ(Taskview({Args[1]}).Out, Demo);
    }
    EXPECT_EQ(ReadAll(S / "full" / "notes.txt"), "mine\n");
}

// Colour on a terminal (a pseudo-terminal through script(1)) unless NO_COLOR is set and not
// empty.
TEST(Taskview, NoColorTurnsColourOffOnlyWhenNotEmpty) {
    Scratch S;
    struct Case {
        std::string Env;
        bool Colour;
    } Cases[] = {{"env -u NO_COLOR", true}, {"env NO_COLOR=", true}, {"env NO_COLOR=1", false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Env);
        const std::string Command = "script -qec " +
                                    Quote(C.Env + " " + Quote(TASKVIEW_EXE) + " --regs IDLE") +
                                    " /dev/null >" + Quote((S / "out").string()) + " 2>&1 </dev/null";
        ASSERT_EQ(std::system(Command.c_str()), 0) << ReadAll(S / "out");
        const std::string Out = ReadAll(S / "out");
        EXPECT_NE(Out.find("IDLE (ID "), std::string::npos) << Out;
        EXPECT_EQ(Out.find("\x1b[") != std::string::npos, C.Colour) << Out;
    }
}

// --regs takes a name, a 0x-prefixed ID, a decimal ID or the ID as the table shows it (hex
// without 0x), says how it matched, and refuses a text that names different tasks.
TEST(Taskview, RegsMatchesANameOrAnIdAndRefusesAmbiguity) {
    taskview::SessionView View;
    auto Add = [&](uint32_t Id, const std::string& Name) {
        taskview::ThreadView T;
        T.Index = int32_t(View.Threads.size());
        T.HasInfo = true;
        T.Id = Id;
        T.Name = Name;
        View.Threads.push_back(T);
    };
    Add(0x11, "IDLE");
    Add(0xB, "Backup");
    Add(0x3, "Worker");
    Add(0x7, "Worker");
    Add(0x20, "1A");
    Add(0x1A, "Net");
    struct Case {
        std::string Text;
        std::string Name; // the task matched; empty: refused
        std::string How;  // or the error
    } Cases[] = {
        {"Backup", "Backup", ""},
        {"1A", "1A", ""}, // a name before an ID
        {"0xb", "Backup", "ID 0xb"},
        {"0X11", "IDLE", "ID 0X11"},
        {"17", "IDLE", "decimal ID 17"},
        {"3", "Worker", "decimal ID 3"}, // the same task in both readings
        {"26", "Net", "decimal ID 26"},
        {"20", "1A", "the table's ID 20 (hexadecimal)"},
        {"b", "Backup", "the table's ID b (hexadecimal)"},
        {"11", "",
         "--regs 11: decimal ID 11 is Backup (ID 0xB), the table's ID 11 is IDLE (ID 0x11); give 0xB or "
         "0x11"},
        {"Worker", "", "--regs Worker: 2 tasks have that name (IDs 0x3, 0x7); give one's ID"},
        {"0x99", "", "--regs 0x99: no task of that name or ID"},
        {"99999999999", "", "--regs 99999999999: no task of that name or ID"},
        {"Idle\x1b", "", "--regs Idle\\x1B: no task of that name or ID"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Text);
        taskview::TaskMatch M = taskview::MatchTask(View, C.Text);
        if (C.Name.empty()) {
            EXPECT_EQ(M.Thread, nullptr);
            EXPECT_EQ(M.Error, C.How);
        } else {
            ASSERT_NE(M.Thread, nullptr) << M.Error;
            EXPECT_EQ(M.Thread->Name, C.Name);
            EXPECT_EQ(M.How, C.How);
        }
    }
    // As a user runs it: the match said on standard error, the result alone on standard output.
    RunResult R = Taskview({"--regs", "11"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "taskview: --regs 11: decimal ID 11\n");
    EXPECT_EQ(R.Out.rfind("Backup (ID 0xB)\n", 0), 0u) << R.Out;
}

// Ticks until a delayed task wakes, as the kernel's tick arithmetic has it: a wake tick past the
// counter's wrap is kept in the overflow delayed list.
TEST(Taskview, TicksLeftFollowTheKernelsWrap) {
    struct Case {
        uint64_t Wake, Now;
        bool Overflow;
        uint32_t TickBytes;
        uint64_t Left;
    } Cases[] = {
        {4294967156u, 4294967121u, false, 4, 35},
        {4294967121u, 4294967121u, false, 4, 0},
        {100, 4294967121u, false, 4, 0}, // passed, not yet woken: due
        {200, 4294967121u, true, 4, 375},
        {4294967200u, 4294967121u, true, 4, 4294967375u}, // a whole wrap away
        {10, 65530, true, 2, 16},
        {0xFFFFFFFFFFFFFFF0u, 5, false, 8, 0xFFFFFFFFFFFFFFEBu},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(taskview::TicksLeft(C.Wake, C.Now, C.Overflow, C.TickBytes), C.Left)
            << C.Wake << " at " << C.Now << (C.Overflow ? " in the overflow list" : "");
}

TEST(Taskview, ColourOnlyAddsEscapes) {
    // The rendering itself: colour must not move a single character of the plain text.
    taskview::SessionView View;
    View.PluginName = "FreeRTOS";
    View.InterfaceVersion = 1;
    View.Core = "Cortex-M4";
    View.Table.Columns = {"Name", "ID"};
    View.Table.Rows = {{"r0", {"Main", "1"}}, {"r1", {"Idle\x1b[2J", "2"}}};
    taskview::ThreadView A, B;
    A.HasInfo = B.HasInfo = true;
    A.Id = 1, A.Name = "Main", A.Running = true, A.RegsResult = 0, A.Registers = {{"R0", 7}, {"S0", 9}};
    B.Index = 1, B.Id = 2, B.Name = "Idle\x1b[2J", B.RegsResult = -1;
    View.Threads = {A, B};
    View.CurrentThreadId = 1;
    std::string Plain = taskview::RenderText(View, false), Coloured = taskview::RenderText(View, true);
    EXPECT_EQ(Plain.find('\x1b'), std::string::npos) << "control bytes of task names are escaped";
    EXPECT_NE(Plain.find("Idle\\x1B[2J"), std::string::npos);
    EXPECT_NE(Coloured.find("\x1b[32m"), std::string::npos);
    std::string Stripped;
    for (size_t I = 0; I < Coloured.size(); ++I) {
        if (Coloured[I] == '\x1b') {
            I = Coloured.find('m', I);
            continue;
        }
        Stripped += Coloured[I];
    }
    EXPECT_EQ(Stripped, Plain);
}

std::string BareElf(const Scratch& S) {
    std::string H(52, '\0');
    const char Ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    H.replace(0, sizeof Ident, Ident, sizeof Ident);
    H[16] = 2, H[18] = 40, H[20] = 1, H[40] = 52;
    WriteAll(S / "bare.elf", H);
    return (S / "bare.elf").string();
}

TEST(Taskview, ErrorsNameTheFileAndWhatIsWrong) {
    Scratch S;
    const std::vector<fs::path> Dirs = fixtures::ScanFixtures();
    const fs::path Fixture = Dirs.empty() ? fs::path() : Dirs.front();
    ASSERT_FALSE(Fixture.empty());
    const std::string Ram = (Fixture / "ram.bin").string(), Elf = (Fixture / "firmware.elf").string();
    fs::create_directories(S / "badjson");
    WriteAll(S / "badjson" / "target.json", "{\"name\": \"x\", ");
    fs::create_directories(S / "nofile");
    fs::create_directories(S / "noimage");
    WriteAll(S / "noimage" / "target.json", R"({"memory": [{"addr": 0, "file": "ram.bin"}]})");
    fs::create_directories(S / "nokernel");
    WriteAll(S / "nokernel" / "target.json",
             R"({"core": "Cortex-M3", "variables": {"x": {"addr": 0, "size": 4}}})");
    fs::create_directories(S / "r5");
    std::string R5 = ReadAll(Fixture / "target.json");
    R5.replace(R5.find("\"Cortex-M3\""), 11, "\"Cortex-R5\"");
    WriteAll(S / "r5" / "target.json", R5);
    fs::copy_file(Fixture / "ram.bin", S / "r5" / "ram.bin");
    WriteAll(S / "text.txt", "hello\n");
    WriteAll(S / "small.bin", std::string(512, '\0'));
    const std::string Bare = BareElf(S), Dir = S.Path.string();
    const std::string Cores =
        "Cortex-M0, Cortex-M1, Cortex-M3, Cortex-M4, Cortex-M7, Cortex-M23, Cortex-M33, "
        "Cortex-M35P, Cortex-M52, Cortex-M55, Cortex-M85, Cortex-A5, Cortex-A7, "
        "Cortex-A8, Cortex-A9, ARM7, ARM8, ARM9, ARM10";

    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Message; // the whole of standard error
    } Cases[] = {
        // Usage errors.
        {{"--frobnicate"}, 2, "unknown option --frobnicate (see taskview --help)"},
        {{"--core"}, 2, "--core needs a value (see taskview --help)"},
        {{"--regs="}, 2, "--regs needs a non-empty value"},
        {{"--force"}, 2, "--force goes with --save DIR"},
        {{"a", "b"}, 2, "more than one target given: a, b"},
        {{"--memory", "0x20000000"}, 2, "--memory 0x20000000: expected ADDR:FILE"},
        {{"--memory", "0x1_0000:x"},
         2,
         "--memory 0x1_0000:x: address must be 0x-prefixed hexadecimal, below 2^32"},
        {{"--memory", "2000a000:x"}, 2, "--memory 2000a000:x: an address needs its 0x: write 0x2000a000"},
        {{"--memory", "0x20000000:" + Ram}, 2, "--memory goes with an ELF target"},
        {{Fixture.string(), "--memory", "0:" + Ram},
         2,
         "--memory goes with an ELF target, not with the saved target " + Fixture.string()},
        {{"--core", "Cortex-R5"}, 2, "--core Cortex-R5: not a core the plug-in knows (" + Cores + ")"},
        {{"--regs", "NoSuchTask"}, 2, "--regs NoSuchTask: no task of that name or ID"},
        {{"--serve"}, 2, "--serve needs PORT, HOST:PORT or - (see taskview --help)"},
        {{"--serve", "65536"}, 2, "--serve 65536: a port is at most 65535"},
        {{"--serve", "localhost"}, 2, "--serve localhost: not PORT, HOST:PORT or -"},
        {{"--serve", "host:0"},
         2,
         "--serve: malformed address \"host:0\" (expected HOST:PORT with a port from 1 to 65535)"},
        {{"--once"}, 2, "--once goes with --serve"},
        {{"--serve", "0", "--json"}, 2, "--serve takes no --json, --regs, --check, --min-stack or --save"},
        {{"--serve", "0", "--keep-halted"}, 2, "--keep-halted goes with --gdb HOST:PORT"},
        {{"--serve", "0", "--gdb", "127.0.0.1:1"},
         2,
         "--gdb needs the program's ELF file: taskview --serve PORT --gdb HOST:PORT FILE.elf"},
        {{"--gdb", "127.0.0.1:1"},
         2,
         "--gdb needs the program's ELF file: taskview --gdb HOST:PORT FILE.elf"},
        {{"--gdb", "127.0.0.1:1", Elf, "--memory", "0:" + Ram},
         2,
         "--memory does not go with --gdb: memory is read from the target"},
        {{"--gdb", "127.0.0.1:1", Elf, "--watch", "1", "--save", Dir + "/saved"},
         2,
         "--save does not go with --watch: it saves one look"},
        {{"--watch", "1"}, 2, "--watch goes with --gdb HOST:PORT"},
        {{"--serve", "0", "--gdb", "127.0.0.1:1", Elf, "--watch", "1"},
         2,
         "--watch does not go with --serve"},
        {{"--min-stack", "64", "--regs", "IDLE"}, 2, "--check does not go with --regs"},
        {{"--min-stack", "64k"}, 2, "--min-stack 64k: not a byte count (decimal or 0x-hex, 32 bits)"},
        // A switch takes no "=VALUE"; after "--" every argument is a target, whatever its name.
        {{"--json=yes"}, 2, "unknown option --json (see taskview --help)"},
        {{"--", "--serve"}, 1, "--serve: no such file or directory"},
        // Targets that cannot be read.
        {{Dir + "/missing"}, 1, Dir + "/missing: no such file or directory"},
        {{Dir + "/nofile"}, 1, "cannot open " + Dir + "/nofile/target.json"},
        {{Dir + "/badjson"}, 1, Dir + "/badjson/target.json is not valid JSON"},
        {{Dir + "/noimage"}, 1, "cannot read memory image " + Dir + "/noimage/ram.bin"},
        {{Dir + "/nokernel"},
         1,
         Dir + "/nokernel/target.json: no FreeRTOS kernel symbols (pxCurrentTCB and tskTaskControlBlock or "
               "TaskControlBlock_t)"},
        {{Dir + "/r5"},
         1,
         Dir + "/r5/target.json: core Cortex-R5 is not one the plug-in knows; pass --core NAME (" + Cores +
             ")"},
        {{Dir + "/text.txt"}, 1, Dir + "/text.txt: neither a saved target directory nor an ELF file"},
        {{Fixture.string(), "--plugin", Dir + "/none.so"},
         1,
         "cannot load " + Dir + "/none.so: " + Dir +
             "/none.so: cannot open shared object file: No such file or directory"},
        {{Fixture.string(), "--plugin", NOT_A_PLUGIN},
         1,
         std::string(NOT_A_PLUGIN) + " lacks one of the four PLUGIN_ exports"},
        {{Fixture.string(), "--save", Dir + "/text.txt/sub"},
         1,
         "cannot create " + Dir + "/text.txt/sub: Not a directory"},
        {{Elf}, 2, Elf + ": an ELF target needs its memory: --memory ADDR:FILE"},
        {{Bare, "--memory", "0:" + Ram},
         1,
         Bare + ": no DWARF debug information (was it built with -g, or stripped?)"},
        {{Elf, "--memory", "0x20000000:" + Ram, "--memory", "0x20001000:" + Dir + "/small.bin"},
         1,
         Dir + "/small.bin: memory at 0x20001000..0x200011FF overlaps " + Ram + " (0x20000000..0x2000" +
             [&] {
                 char T[8];
                 std::snprintf(T, sizeof T, "%04X", unsigned(fs::file_size(Ram) - 1));
                 return std::string(T);
             }() +
             ")"},
        {{Elf, "--memory", "0xFFFFFF00:" + Dir + "/small.bin"},
         1,
         Dir + "/small.bin: memory file of 512 bytes at 0xFFFFFF00 reaches past the 32-bit address space"},
        {{Elf, "--memory", "0x20000000:" + Dir + "/none.bin"}, 1, Dir + "/none.bin: no such file"},
#if defined(HOST_ELF_NO_KERNEL)
        {{HOST_ELF_NO_KERNEL, "--memory", "0:" + Dir + "/small.bin"},
         1,
         std::string(HOST_ELF_NO_KERNEL) +
             ": no FreeRTOS kernel symbols (pxCurrentTCB and tskTaskControlBlock or TaskControlBlock_t)"},
        {{HOST_ELF_KERNEL, "--memory", "0:" + Dir + "/small.bin"},
         1,
         std::string(HOST_ELF_KERNEL) + ": names no core; pass --core NAME (" + Cores + ")"},
#endif
    };
    for (const Case& C : Cases) {
        std::string Line;
        for (const std::string& A : C.Args)
            Line += " " + A;
        SCOPED_TRACE("taskview" + Line);
        RunResult R = Taskview(C.Args);
        EXPECT_EQ(R.Status, C.Status);
        EXPECT_EQ(R.Err, "taskview: " + C.Message + "\n");
        EXPECT_EQ(R.Out, "");
    }
}

// Memory that does not hold the kernel the program describes is never taken silently: a dump at
// the wrong address, of another build or cut short shows with a warning that says what is
// missing, and fails --check; an address without 0x and an empty dump are refused.
TEST(Taskview, MemoryThatMissesTheKernelIsReported) {
    Scratch S;
    const fs::path Lean = fs::path(refhost::FixturePath("cm3-v10-lean"));
    const fs::path Other = fs::path(refhost::FixturePath("cm3-v11-states"));
    ASSERT_TRUE(fs::exists(Lean / "firmware.elf") && fs::exists(Other / "ram.bin"));
    const std::string Elf = (Lean / "firmware.elf").string(), Ram = (Lean / "ram.bin").string();
    // The dump cut to 8000 of its bytes, alone and as the memory file of a saved target.
    WriteAll(S / "cut.bin", ReadAll(Ram).substr(0, 8000));
    fs::create_directories(S / "cut");
    fs::copy_file(Lean / "target.json", S / "cut" / "target.json");
    fs::copy_file(S / "cut.bin", S / "cut" / "ram.bin");
    WriteAll(S / "empty.bin", "");
    const std::string Counted =
        "the kernel counts 15 tasks (uxCurrentNumberOfTasks) but its lists hold 11 (10 "
        "shown, 1 awaiting deletion)";

    struct Case {
        const char* What;
        std::vector<std::string> Args;
        int Status, CheckStatus; // without and with --check
        std::string Message;     // the whole of standard error without --check; empty: none
    } Cases[] = {
        {"the whole dump", {Elf, "--memory", "0x20000000:" + Ram}, 0, 0, ""},
        {"the wrong address",
         {Elf, "--memory", "0x20010000:" + Ram},
         0,
         1,
         "warning: the dump does not cover pxCurrentTCB at 0x20000108, pxReadyTasksLists at 0x200000A4, "
         "pxDelayedTaskList at 0x20000078 and 10 more of the kernel's variables; is the --memory address "
         "right?"},
        {"no 0x",
         {Elf, "--memory", "20000000:" + Ram},
         2,
         2,
         "--memory 20000000:" + Ram +
             ": an address needs its 0x: write 0x20000000 for hexadecimal (decimal 20000000 would be "
             "0x1312D00)"},
        {"another build's dump",
         {Elf, "--memory", "0x20000000:" + (Other / "ram.bin").string()},
         0,
         1,
         "warning: pxDelayedTaskList holds 0x20000070, neither xDelayedTaskList1 nor xDelayedTaskList2; is "
         "the dump whole and of this build?"},
        {"a cut dump",
         {Elf, "--memory", "0x20000000:" + (S / "cut.bin").string()},
         0,
         1,
         "warning: " + Counted + "; is the dump whole and of this build?"},
        {"a saved target with a cut memory file",
         {(S / "cut").string()},
         0,
         1,
         "warning: " + Counted + "; is the saved target whole?"},
        {"an empty dump",
         {Elf, "--memory", "0x20000000:" + (S / "empty.bin").string()},
         1,
         1,
         (S / "empty.bin").string() + ": memory file is empty"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        RunResult R = Taskview(C.Args);
        EXPECT_EQ(R.Status, C.Status);
        EXPECT_EQ(R.Err, C.Message.empty() ? "" : "taskview: " + C.Message + "\n");
        std::vector<std::string> Checked = C.Args;
        Checked.push_back("--check");
        RunResult Check = Taskview(Checked);
        EXPECT_EQ(Check.Status, C.CheckStatus) << Check.Err;
        if (C.Status == 0 && C.CheckStatus != 0) {
            EXPECT_EQ(Check.Err,
                      R.Err + "taskview: --check fails: the memory does not hold the whole kernel\n");
        }
    }
}

// A program that has the kernel's symbols but whose memory holds no kernel: an empty view, no
// crash, and every register request refused for want of tasks.
TEST(Taskview, KernelSymbolsOverEmptyMemoryShowNoTasks) {
#if defined(HOST_ELF_KERNEL)
    Scratch S;
    WriteAll(S / "zero.bin", std::string(4096, '\0'));
    RunResult R =
        Taskview({HOST_ELF_KERNEL, "--memory", "0:" + (S / "zero.bin").string(), "--core", "Cortex-M3"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_NE(R.Out.find("Tasks: 0, running (*): none"), std::string::npos) << R.Out;
#else
    FR_MISSING("needs a 32-bit host C compiler");
#endif
}

// ./scripts/demo.sh --json | python3 -m json.tool: the package check and the build report on
// standard error, standard output is taskview's JSON alone. The script builds the default
// preset's tree, so the test runs only from that build.
TEST(Taskview, DemoScriptKeepsStandardOutputForTheResult) {
    const fs::path Source = fs::canonical(TASKVIEW_SOURCE_DIR);
    const fs::path Exe = fs::canonical(TASKVIEW_EXE);
    if (Exe != Source / "build" / "Tools" / "taskview" / "taskview")
        GTEST_SKIP() << "demo.sh builds " << Source / "build"
                     << "; this is " << Exe;
    Scratch S;
    const std::string Command = "cd " + Quote(Source.string()) + " && ./scripts/demo.sh --json >" +
                                Quote((S / "out").string()) + " 2>" + Quote((S / "err").string());
    ASSERT_EQ(std::system(Command.c_str()), 0) << ReadAll(S / "err");
    const std::string Out = ReadAll(S / "out"), Err = ReadAll(S / "err");
    EXPECT_TRUE(json::accept(Out)) << Out.substr(0, 200);
    EXPECT_EQ(Out, Taskview({"--json"}).Out);
    EXPECT_NE(Err.find("install-deps: "), std::string::npos) << Err;
}

TEST(Taskview, HelpAndVersion) {
    RunResult Help = Taskview({"--help"});
    EXPECT_EQ(Help.Status, 0);
    EXPECT_EQ(Help.Out.rfind("Usage: taskview", 0), 0u);
    RunResult Version = Taskview({"--version"});
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Out.rfind("taskview ", 0), 0u);
    EXPECT_EQ(Version.Out.back(), '\n');
    // Asked for help, taskview gives it, whatever else the command line holds.
    RunResult Asked = Taskview({"--once", "--watch", "1", "--help"});
    EXPECT_EQ(Asked.Status, 0) << Asked.Err;
    EXPECT_EQ(Asked.Out, Help.Out);
}

} // namespace

namespace {

// A saved target of the many-task kernel, removed at the end of the test.
struct SavedManyTasks {
    fs::path Dir = fs::temp_directory_path() / ("taskview-many-" + std::to_string(getpid()));
    SavedManyTasks() {
        fs::remove_all(Dir);
        std::string Error;
        EXPECT_TRUE(refhost::SaveTarget(manytasks::ManyTasksKernel(), Dir.string(), &Error)) << Error;
    }
    ~SavedManyTasks() { fs::remove_all(Dir); }
};

// A kernel of 159 tasks, 120 of them in one ready list the plug-in does not walk: the text table
// lists them after the plug-in's rows with a legend line, --json marks them, --check counts them
// and checks their stacks, and the memory is taken as whole (the kernel's count is met).
TEST(TaskviewPastBound, TasksPastThePluginsBoundAreShownCheckedAndMarked) {
    SavedManyTasks Saved;
    const size_t Total = manytasks::PluginTasks + manytasks::BusyTasks;
    RunResult Text = Taskview({Saved.Dir.string()});
    ASSERT_EQ(Text.Status, 0) << Text.Err;
    EXPECT_EQ(Text.Err, "") << "the kernel's count is met: no coverage warning";
    EXPECT_NE(Text.Out.find("Tasks: 159 (39 in the plug-in's view, 120 past its bound), running (*): Busy007 "
                            "(ID 0x9)\n"),
              std::string::npos)
        << Text.Out;
    // Name and ID (Busy050 is task 0x34) in the plug-in's columns, taskview's own filled in.
    EXPECT_TRUE(
        std::regex_search(Text.Out, std::regex("\n    Busy050 +(- +){5}34 +(- +){3}\\| Ready +184 +ok")))
        << Text.Out;
    EXPECT_TRUE(std::regex_search(Text.Out, std::regex("\n\\*   Busy007 +(- +){5}9 +(- +){3}\\| Running ")));
    EXPECT_TRUE(std::regex_search(Text.Out, std::regex("\n    Busy042 .*\\| Ready +0 +OVERFLOW")));
    size_t Rows = 0;
    for (std::istringstream Lines(Text.Out); std::getline(Lines, Text.Err);)
        Rows += Text.Err.find(" | ") != std::string::npos &&
                Text.Err.find("Kernel State") == std::string::npos &&
                Text.Err.find("----") == std::string::npos;
    EXPECT_EQ(Rows, Total);
    EXPECT_NE(Text.Out.find("Rows with - in the plug-in's columns = the 120 tasks past the plug-in's bound"),
              std::string::npos);

    RunResult Check = Taskview({Saved.Dir.string(), "--check"});
    EXPECT_EQ(Check.Status, 1);
    EXPECT_NE(Check.Out.find("Stack check (at least 0 bytes never used): FAILED\n"
                             "  Busy042: stack overflow: no fill byte left"),
              std::string::npos)
        << Check.Out;

    RunResult Json = Taskview({Saved.Dir.string(), "--json", "--check"});
    EXPECT_EQ(Json.Status, 1);
    const json J = json::parse(Json.Out);
    ASSERT_EQ(J["tasks"].size(), Total);
    size_t Past = 0;
    for (const json& T : J["tasks"]) {
        const std::string Name = T["name"];
        SCOPED_TRACE(Name);
        const bool Busy = Name.rfind("Busy", 0) == 0;
        EXPECT_EQ(T.contains("in_plugin_view"), Busy) << "the key only on the tasks past the bound";
        EXPECT_TRUE(T["insight"].is_object());
        EXPECT_EQ(T["running"], Name == manytasks::RunningTask);
        if (!Busy)
            continue;
        ++Past;
        EXPECT_EQ(T["in_plugin_view"], false);
        EXPECT_TRUE(T["index"].is_null());
        EXPECT_TRUE(T["cells"].is_null());
        EXPECT_EQ(T["id"], 2 + std::stoi(Name.substr(4)));
        EXPECT_EQ(T["insight"]["stack"]["overflow"], Name == manytasks::OverflowedTask);
    }
    EXPECT_EQ(Past, size_t(manytasks::BusyTasks));
    EXPECT_EQ(J["check"]["tasks"], Total);
    ASSERT_EQ(J["check"]["failures"].size(), 1u);
    EXPECT_EQ(J["check"]["failures"][0]["task"], manytasks::OverflowedTask);
    EXPECT_TRUE(J["warnings"].empty());

    // Registers only of the plug-in's tasks and the running one, and --regs says why not of another.
    RunResult Regs = Taskview({Saved.Dir.string(), "--regs", "Busy050"});
    EXPECT_EQ(Regs.Status, 2);
    EXPECT_NE(Regs.Err.find("--regs Busy050: the task Busy050 (ID 0x34) lies past the plug-in's bound"),
              std::string::npos)
        << Regs.Err;

    // A core holds threads of the plug-in's tasks and the running one only, and says so.
    const fs::path Core = Saved.Dir.string() + ".core";
    RunResult Saving = Taskview({Saved.Dir.string(), "--save-core", Core.string()});
    fs::remove(Core);
    EXPECT_EQ(Saving.Status, 0) << Saving.Err;
    EXPECT_NE(Saving.Err.find("119 tasks past the plug-in's bound have no thread in it"), std::string::npos)
        << Saving.Err;
}

// One task past the bound: the ready lists hold 101 tasks, one more than the plug-in keeps of them
// together, and --save-core's warning speaks of that one task.
TEST(Taskview, SaveCoreNamesTheOneTaskPastThePluginsBound) {
    refhost::KernelConfig Config;
    Config.Core = "Cortex-M3";
    Config.RamSize = 0x80000;
    refhost::KernelBuilder Builder(Config);
    for (int I = 0; I < 101; ++I) {
        refhost::TaskSpec Task;
        Task.Name = "Ready" + std::to_string(I);
        Task.Priority = I < 99 ? 1 : 2; // no list of 100 items, which the plug-in would not walk
        Task.StackBytes = 256;
        const uint32_t Tcb = Builder.AddTask(Task);
        if (I == 0)
            Builder.SetRunning(Tcb);
    }
    refhost::TargetModel Model = Builder.Build();
    Model.CpuRegisters = {{"SP", 0x20070000}, {"PC", 0x1000}, {"XPSR", 0x01000000}};
    Scratch S;
    std::string Error;
    ASSERT_TRUE(refhost::SaveTarget(Model, (S / "target").string(), &Error)) << Error;
    RunResult Saving = Taskview({(S / "target").string(), "--save-core", (S / "core").string()});
    EXPECT_EQ(Saving.Status, 0) << Saving.Err;
    EXPECT_NE(Saving.Err.find(": 1 task past the plug-in's bound has no thread in it"), std::string::npos)
        << Saving.Err;
}

// The running task past the plug-in's bound has the CPU's registers wherever taskview shows a
// task's registers: --regs by its name or any reading of its ID, the text view's block, --json and
// its thread in a core (read back, its registers are the CPU's again); another task past the bound
// is refused with one reason however it is named.
TEST(TaskviewPastBound, TheRunningTaskPastTheBoundHasTheCpusRegisters) {
    SavedManyTasks Saved;
    const std::string Heading = "Busy007 (ID 0x9, past the plug-in's bound, running: the CPU's registers as "
                                "saved with the target)\n";
    const std::string Pc = "PC    0x00001000";
    const std::string Refusal =
        ": the task Busy098 (ID 0x64) lies past the plug-in's bound, and the plug-in reads registers only of "
        "the tasks in its snapshot\n";
    struct Case {
        const char* Name;
        bool Shown; // else refused
    } Cases[] = {{"Busy007", true},  {"0x9", true},   {"9", true},
                 {"Busy098", false}, {"0x64", false}, {"100", false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const RunResult Regs = Taskview({Saved.Dir.string(), "--regs", C.Name});
        if (C.Shown) {
            EXPECT_EQ(Regs.Status, 0) << Regs.Err;
            EXPECT_EQ(Regs.Out.rfind(Heading, 0), 0u) << Regs.Out;
            EXPECT_NE(Regs.Out.find(Pc), std::string::npos) << Regs.Out;
        } else {
            EXPECT_EQ(Regs.Status, 2);
            EXPECT_EQ(Regs.Err, "taskview: --regs " + std::string(C.Name) + Refusal);
        }
    }
    // Digits that are two tasks' IDs in its two readings name neither, also past the bound.
    EXPECT_EQ(
        Taskview({Saved.Dir.string(), "--regs", "34"}).Err,
        "taskview: --regs 34: decimal ID 34 is Busy032 (ID 0x22), the table's ID 34 is Busy050 (ID 0x34); "
        "give 0x22 or 0x34\n");

    const RunResult Text = Taskview({Saved.Dir.string()});
    const size_t Block = Text.Out.find("\n" + Heading);
    ASSERT_NE(Block, std::string::npos) << Text.Out;
    EXPECT_NE(Text.Out.find(Pc, Block), std::string::npos);
    EXPECT_GT(Block, Text.Out.find("Saved registers\n"));

    const json J = json::parse(Taskview({Saved.Dir.string(), "--json"}).Out);
    for (const json& T : J["tasks"]) {
        if (T["name"] != manytasks::RunningTask)
            continue;
        EXPECT_EQ(T["registers_from"], "saved target");
        EXPECT_EQ(T["registers"]["PC"], 0x1000);
        EXPECT_EQ(T["in_plugin_view"], false);
    }

    const fs::path Core = Saved.Dir.string() + ".core";
    const RunResult Saving = Taskview({Saved.Dir.string(), "--save-core", Core.string()});
    EXPECT_NE(Saving.Err.find("LWP 9          ID 0x9          Busy007 (running)\n"), std::string::npos)
        << Saving.Err;
    std::string Error;
    const std::optional<refhost::CoreFile> Read = refhost::LoadCore(Core.string(), &Error);
    fs::remove(Core);
    ASSERT_TRUE(Read) << Error;
    ASSERT_FALSE(Read->Threads.empty());
    EXPECT_EQ(Read->Threads.front().Pid, 9u) << "the running thread first";
    const std::map<std::string, uint32_t> Registers =
        refhost::CoreThreadRegisters(Read->Threads.front(), nullptr, "Cortex-M3");
    EXPECT_EQ(Registers.at("PC"), 0x1000u);
    EXPECT_EQ(Registers.at("SP"), 0x20070000u);
}

} // namespace
