// Writes the seed corpus of the whole-plug-in fuzzer: one input per kernel of the kernel builder
// (several configurations and cores) and per saved target of the shared fixtures, each a full
// debugger session. Only the target memory that a clean session reads goes into an input, so that
// the seeds stay small enough to mutate quickly.
//
//   fr_plugin_fuzz_seeds OUTDIR [FIXTURES_DIR]
#include "PluginFuzzInput.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "Tests/Registers/PendSvHandlers.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace pluginfuzz;
using namespace refhost;

namespace {

// One session to be written out. Name becomes the file name in OUTDIR, Target supplies the core
// name, symbol answers and memory, and Flags becomes the first byte of the input. Faults matters
// to WriteOps alone.
struct Seed {
    std::string Name;
    TargetModel Target;
    uint8_t Flags = 0;
    bool Faults = false; // adds failing reads, a bad host table and pokes between refreshes
};

// Holds 21 names, the count that CleanReads passes with it; change both together and stay within
// the 32 slots of its buffers.
constexpr const char* FullRegList =
    "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR,S0,S31,FPSCR,CPSR";

// Returns the entry of whichever TCB type name the target knows, or null if it has neither. The
// pointer points into T.Types, so it lives only as long as T.
const TypeInfo* TcbType(const TargetModel& T) {
    for (const char* Name : {"tskTaskControlBlock", "TaskControlBlock_t"}) {
        auto It = T.Types.find(Name);
        if (It != T.Types.end())
            return &It->second;
    }
    return nullptr;
}

// The host's answer to one lookup key, from the target's debug information.
bool Answer(const TargetModel& T, const LookupKey& Key, uint32_t* Value, uint32_t* Size) {
    std::string Name = Key.Name, Member = Key.Member;
    // A key without a member is tried as a variable, then a function, then a type, and the first
    // table that holds the name wins. A type has no address, so it yields value 0 and its size.
    if (Member.empty()) {
        if (auto V = T.Variables.find(Name); V != T.Variables.end()) {
            *Value = V->second.Addr;
            *Size = V->second.Size;
            return true;
        }
        if (auto F = T.Functions.find(Name); F != T.Functions.end()) {
            *Value = F->second;
            *Size = 2;
            return true;
        }
        if (auto Ty = T.Types.find(Name); Ty != T.Types.end()) {
            *Value = 0;
            *Size = Ty->second.Size;
            return true;
        }
        // A false return makes MakeInput leave the key out, and the harness's host then treats the
        // symbol as unknown.
        return false;
    }
    // One wildcard key is enough for either TCB type name, because the harness registers its
    // answer under both.
    const TypeInfo* Type = Name == TcbAnyName ? TcbType(T) : nullptr;
    if (Name != TcbAnyName) {
        auto It = T.Types.find(Name);
        Type = It != T.Types.end() ? &It->second : nullptr;
    }
    if (Type == nullptr)
        return false;
    auto M = Type->Members.find(Member);
    if (M == Type->Members.end())
        return false;
    *Value = M->second.Offset;
    *Size = M->second.Size;
    return true;
}

// CleanReads runs the walk for the reads it causes, so the visits themselves are dropped.
void IgnoreVisit(const TaskVisit*, void*) {}

// The reads of a clean session: the refresh, every thread's registers, the walk for tools.
std::vector<std::pair<uint32_t, uint32_t>> CleanReads(const TargetModel& T) {
    ReferenceHost Host(T);
    PLUGIN_SetAPI(Host.Api());
    // The harness starts each input with this same value. Setting it here keeps a number left by
    // an earlier seed's kernel from influencing which reads are recorded.
    NumPriorities = 4;
    PluginTable.Reset();
    PluginTable.LoadSymbols();
    PluginTable.Update(0);
    for (int32_t I = 0; I < PluginTable.GetNumThreads(); I++) {
        ThreadInfo Info{};
        PluginTable.GetThreadInfo(I, &Info);
        uint32_t Values[32];
        uint8_t Validity[32];
        PluginTable.GetThreadRegs(Info.Id, T.Core.c_str(), Values, Validity, FullRegList, 21);
    }
    PluginTable.GetCurrentThreadId();
    WalkKernel(Host.Api(), 0, IgnoreVisit, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> Reads;
    // Only non-empty reads that delivered every requested byte count, so each recorded half-open
    // span [Addr, Addr + Count) was readable in the target.
    for (const HostCall& Call : Host.Calls())
        if (Call.Slot == SlotReadMemory && Call.Count != 0 && Call.Result == int64_t(Call.Count))
            Reads.push_back({Call.Addr, Call.Addr + Call.Count});
    // Host is a local and goes away on return, so the records are dropped while it still exists.
    // MakeInput installs a table of its own before it uses the plug-in again.
    PluginTable.Reset();
    return Reads;
}

// The read spans merged where they lie close together in one region of the target.
std::vector<Region> ReadRegions(const TargetModel& T) {
    std::vector<std::pair<uint32_t, uint32_t>> Reads = CleanReads(T);
    // The merge below compares a read with the last span only, which works because the reads come
    // in ascending order of address.
    std::sort(Reads.begin(), Reads.end());
    std::vector<std::pair<uint32_t, uint32_t>> Spans;
    for (const auto& Read : Reads) {
        // A gap of up to 32 bytes is bridged: [0x100, 0x110) and [0x12C, 0x130) become [0x100,
        // 0x130), as 0x12C <= 0x130. FindRegion makes sure the gap is mapped too. Overlapping
        // reads must share a region, because the harness serves a read from the first region that
        // holds its address; a 4-byte region at 0x100 would cut short a 32-byte read there.
        if (!Spans.empty() && Read.first <= Spans.back().second + 32 &&
            T.FindRegion(Spans.back().first,
                         std::max(Spans.back().second, Read.second) - Spans.back().first)) {
            Spans.back().second = std::max(Spans.back().second, Read.second);
            continue;
        }
        Spans.push_back(Read);
    }
    std::vector<Region> Out;
    for (const auto& [Lo, Hi] : Spans) {
        // A region's length is stored as a u16, so a longer span is split: 0x12000 bytes become
        // pieces of 0xFFFF and 0x2001.
        for (uint32_t Start = Lo; Start < Hi; Start += 0xFFFF) {
            uint32_t Length = std::min<uint32_t>(Hi - Start, 0xFFFF);
            Region R{Start, std::vector<uint8_t>(Length)};
            T.Read(Start, Length, R.Bytes.data());
            Out.push_back(std::move(R));
        }
    }
    return Out;
}

// Each opcode must be followed by exactly the arguments RunOp takes for it, or the rest of the
// input is decoded out of step. With faults and 24 threads this comes to 64 operations and 5
// refreshes, within the harness's limits of 256 and 8.
void WriteOps(Writer& W, const Seed& S, int Threads) {
    W.U8(OpLoadSymbols);
    W.U8(OpUpdate);
    W.U8(0);
    W.U8(OpAllThreadInfo);
    W.U8(OpCurrentThreadId);
    // Stopping at 24 bounds the input's length and keeps the index below 0xF0, from where the
    // harness expects an explicit u32 id instead.
    for (int I = 0; I < Threads && I < 24; I++) {
        W.U8(OpThreadRegs);
        W.U8(uint8_t(I));
        W.U8(uint8_t(CoreNameCount)); // the target's own core
        // List 0 has 17 names, hence the count of 17; list 2 in the 64-bit request below has 7.
        W.U8(0);
        W.U8(17);
        W.U8(OpThreadRegs64);
        W.U8(uint8_t(I));
        W.U8(uint8_t(CoreNameCount));
        W.U8(2);
        W.U8(7);
    }
    W.U8(OpSwitchAddresses);
    W.U8(0);
    W.U8(OpGetApi);
    W.U16(64);
    W.U8(0);
    if (S.Faults) {
        // The 37th read from here fails once and the countdown then stays off. If the next refresh
        // makes fewer reads, the count carries on into later ones.
        W.U8(OpFailReads);
        W.U8(37);
        W.U8(OpUpdate);
        W.U8(0);
        // Overwrites bytes 4 to 7 of region 0, the one with the lowest address, as far as it
        // reaches. The change lasts for the rest of the session.
        W.U8(OpPoke);
        W.U8(0);
        W.U16(4);
        W.U32(0xFFFFFFFF);
        W.U8(OpUpdate);
        W.U8(0);
        // The 0 selects the table's count word and 16 is the count put there. The good table has
        // to come back before the closing refresh.
        W.U8(OpSetBadApi);
        W.U8(0);
        W.U8(16);
        W.U8(OpUpdate);
        W.U8(0);
        W.U8(OpSetGoodApi);
    }
    W.U8(OpUpdate);
    W.U8(0);
    W.U8(OpAllThreadInfo);
    W.U8(OpReset);
}

// Writes the parts in the order the harness reads them: flags, core name, answers, regions,
// operations. It runs the plug-in twice, in ReadRegions for the memory and then to count threads,
// so it replaces the plug-in's current table and snapshot.
std::vector<uint8_t> MakeInput(const Seed& S) {
    Writer W;
    W.U8(S.Flags);
    W.U8(uint8_t(S.Target.Core.size()));
    W.Bytes(reinterpret_cast<const uint8_t*>(S.Target.Core.data()), S.Target.Core.size());
    // Collected before writing because the count precedes the entries. Each answer stores its
    // index in LookupKeys, so reordering that table changes the meaning of inputs already saved.
    std::vector<std::pair<uint8_t, std::pair<uint32_t, uint32_t>>> Answers;
    for (size_t K = 0; K < LookupKeyCount; K++) {
        uint32_t Value = 0, Size = 0;
        if (Answer(S.Target, LookupKeys[K], &Value, &Size))
            Answers.push_back({uint8_t(K), {Value, Size}});
    }
    W.U8(uint8_t(Answers.size()));
    for (const auto& [Key, Out] : Answers) {
        W.U8(Key);
        W.U8(AnswerFound);
        W.U32(Out.first);
        W.U32(Out.second);
    }
    std::vector<Region> Regions = ReadRegions(S.Target);
    // The region count is one byte. Regions are in address order, so the highest ones are dropped.
    if (Regions.size() > 255)
        Regions.resize(255);
    W.U8(uint8_t(Regions.size()));
    for (const Region& R : Regions) {
        W.U32(R.Addr);
        W.U16(uint16_t(R.Bytes.size()));
        W.Bytes(R.Bytes.data(), R.Bytes.size());
    }
    ReferenceHost Host(S.Target);
    PLUGIN_SetAPI(Host.Api());
    PluginTable.Reset();
    PluginTable.LoadSymbols();
    PluginTable.Update(0);
    // Has to be taken before Reset, which empties the snapshot.
    int Threads = PluginTable.GetNumThreads();
    PluginTable.Reset();
    WriteOps(W, S, Threads);
    return W.Out;
}

TaskSpec Task(const std::string& Name, uint32_t Priority, TaskList List, uint64_t Wake = 0) {
    TaskSpec T;
    T.Name = Name;
    T.Priority = Priority;
    T.List = List;
    T.StateItemValue = Wake;
    return T;
}

// A kernel with tasks in every list the plug-in reads, and in two it does not.
TargetModel MixedKernel(KernelConfig Config, FrameKind Frame = FrameKind::Auto) {
    KernelBuilder K(Config);
    uint32_t Queue = K.AddEventList("xQueueWaiters");
    TaskSpec Ctrl = Task("Ctrl", 3, TaskList::Ready);
    Ctrl.Frame = Frame;
    uint32_t Running = K.AddTask(Ctrl);
    K.AddTask(Task("Idle", 0, TaskList::Ready));
    K.AddTask(Task("Worker", 2, TaskList::Ready));
    // Rx is in the delayed list and an event list at once, like a task that waits on a queue with
    // a timeout.
    TaskSpec Rx = Task("Rx", 2, TaskList::Delayed, 1500);
    Rx.EventList = Queue;
    K.AddTask(Rx);
    K.AddTask(Task("Sleeper", 1, TaskList::Delayed, 1800));
    K.AddTask(Task("Wrapped", 1, TaskList::OverflowDelayed, 20));
    // Gives the notification and mutex fields distinct non-zero values, so that the seed does not
    // hold only their defaults.
    TaskSpec Held = Task("Held", 1, TaskList::Suspended);
    Held.NotifiedValue = 0xCAFE;
    Held.NotifyState = 2;
    Held.MutexesHeld = 1;
    K.AddTask(Held);
    K.AddTask(Task("Pending", 2, TaskList::Pending));
    K.AddTask(Task("Doomed", 1, TaskList::Termination));
    K.SetRunning(Running);
    return K.Build();
}

// Spreads Count tasks over priorities 0 to 6 with rising wake values and makes the first one the
// running task, whatever list it is in. The RAM is enlarged to hold them all.
TargetModel ManyTasks(int Count, TaskList List) {
    KernelConfig C;
    C.RamSize = 0x80000;
    KernelBuilder K(C);
    uint32_t First = 0;
    for (int I = 0; I < Count; I++) {
        uint32_t Tcb = K.AddTask(Task("t" + std::to_string(I), uint32_t(I % 7), List, 2000 + uint64_t(I)));
        if (First == 0)
            First = Tcb;
    }
    K.SetRunning(First);
    return K.Build();
}

// A multicore kernel: a task running on every core, the last one beyond the ready lists read,
// pinned and scheduled-to-yield tasks and one idle task per core.
TargetModel MulticoreKernel(uint32_t Cores) {
    KernelConfig C;
    C.Cores = Cores;
    // Makes 11 the highest valid priority. The harness accepts at most 10 for NumPriorities, so
    // the last core's task lies above that range.
    C.MaxPriorities = 12;
    C.Core = "Cortex-M33";
    KernelBuilder K(C);
    for (uint32_t Core = 0; Core < Cores; Core++) {
        TaskSpec Idle = Task("IDLE" + std::to_string(Core), 0, TaskList::Ready);
        Idle.Idle = true;
        K.AddTask(Idle);
    }
    for (uint32_t Core = 0; Core < Cores; Core++) {
        TaskSpec Run = Task("Run" + std::to_string(Core), Core + 1 == Cores ? 11 : 3, TaskList::Ready);
        Run.CoreAffinity = 1u << Core;
        // A negative run state is not a core number; -2 marks the task as scheduled to yield,
        // though it is still set as core 1's running task.
        if (Core == 1)
            Run.RunState = -2;
        K.SetRunningOnCore(Core, K.AddTask(Run));
    }
    K.AddTask(Task("Delayed", 2, TaskList::Delayed, 1500));
    K.AddTask(Task("Suspended", 2, TaskList::Suspended));
    K.SetCriticalNesting(0, 1);
    // Core 1 is named outright, so Cores must be at least 2.
    K.SetYieldPending(1, 1);
    return K.Build();
}

// A Cortex-M3 kernel of the old ports, which save the critical nesting count below R4, with the
// program's PendSV handler (its code in memory) under Symbol.
TargetModel OldCm3Kernel(const pendsv::Code& Handler, const char* Symbol) {
    KernelConfig C;
    C.Core = "Cortex-M3";
    KernelBuilder K(C);
    uint32_t Running = 0;
    for (const char* Name : {"Ctrl", "Idle", "Worker"}) {
        TaskSpec T = Task(Name, 2, TaskList::Ready);
        T.SavedContext = Cm3NestingFrame(uint32_t(T.Name.size()), 1, T.Name == "Worker").Words;
        uint32_t Tcb = K.AddTask(T);
        if (Running == 0)
            Running = Tcb;
    }
    K.SetRunning(Running);
    TargetModel T = K.Build();
    pendsv::Code Code = Handler;
    // Brings the handler to a fixed 64 bytes, padded with zeros, so the region covers 0x1000 to
    // 0x103F. The symbol is 0x1001 because bit 0 of a Thumb function's address is set.
    Code.resize(64, 0);
    T.AddFunction(Symbol, 0x1001);
    T.AddRegion(0x1000, Code);
    return T;
}

std::vector<Seed> Seeds(const std::string& FixturesDir) {
    std::vector<Seed> Out;
    auto Add = [&](std::string Name, TargetModel T, uint8_t Flags = 0, bool Faults = false) {
        Out.push_back(Seed{std::move(Name), std::move(T), Flags, Faults});
    };
    Add("kernel-demo", BuildDemoTarget());
    Add("kernel-demo-faults", BuildDemoTarget(), FlagPartialReads | FlagScribbleFailedReads, true);
    KernelConfig C;
    Add("kernel-m4", MixedKernel(C));
    Add("kernel-m4-fpu", MixedKernel(C, FrameKind::CortexM4Fpu), FlagScribbleFailedReads, true);
    C.Core = "Cortex-M3";
    C.TcbTypeNames = KernelConfig::TcbNames::Typedef;
    C.GenericListItem = true;
    C.NotifyKind = KernelConfig::Notify::Enum;
    Add("kernel-m3-typedef-generic-enum", MixedKernel(C));
    // Starts again from the defaults, so that the settings of one variant do not carry over into
    // the next.
    C = KernelConfig{};
    C.Core = "Cortex-M0";
    C.TickSize = 2;
    C.HasTcbNumber = false;
    C.HasMutexesHeld = false;
    C.HasRunTimeCounter = false;
    C.HasEndOfStack = false;
    C.NotifyKind = KernelConfig::Notify::None;
    Add("kernel-m0-lean-tick16", MixedKernel(C), FlagPartialReads);
    C = KernelConfig{};
    C.Core = "ARM9";
    C.TickSize = 8;
    C.NotifyEntries = 3;
    C.MaxPriorities = 32;
    C.NameLen = 80;
    Add("kernel-arm9-tick64-prio32-longname", MixedKernel(C));
    C = KernelConfig{};
    C.Core = "Cortex-A9";
    C.TcbTypeNames = KernelConfig::TcbNames::Tag;
    Add("kernel-a9-tag", MixedKernel(C), 0, true);
    // These counts sit at or above the set limits that the harness checks: 99 suspended, 100
    // delayed and 100 ready.
    Add("kernel-99-suspended", ManyTasks(99, TaskList::Suspended));
    Add("kernel-100-delayed", ManyTasks(100, TaskList::Delayed));
    Add("kernel-120-ready", ManyTasks(120, TaskList::Ready));
    Add("kernel-157-delayed", ManyTasks(157, TaskList::Delayed));
    Add("kernel-smp-2", MulticoreKernel(2));
    Add("kernel-smp-4-faults", MulticoreKernel(4), FlagPartialReads | FlagScribbleFailedReads, true);
    Add("kernel-m3-v4.0-pendsv", OldCm3Kernel(pendsv::V40, "xPortPendSVHandler"));
    Add("kernel-m3-v4.8-pendsv-faults", OldCm3Kernel(pendsv::V48, "PendSV_Handler"),
        FlagPartialReads | FlagScribbleFailedReads, true);

    for (const char* Fixture : {"cm3-v10-lean", "cm3-v11-states"}) {
        std::string Error;
        std::optional<TargetModel> T = LoadSavedTarget(FixturesDir + "/" + Fixture, &Error);
        if (!T) {
            // A fixture that cannot be loaded costs only its two seeds; the others are still
            // written and the exit status stays 0.
            std::fprintf(stderr, "skipping fixture %s: %s\n", Fixture, Error.c_str());
            continue;
        }
        Add(std::string("fixture-") + Fixture, *T);
        Add(std::string("fixture-") + Fixture + "-faults", *T, FlagPartialReads | FlagScribbleFailedReads,
            true);
    }
    return Out;
}

} // namespace

int main(int Argc, char** Argv) {
    if (Argc < 2 || Argc > 3) {
        std::fprintf(stderr, "usage: fr_plugin_fuzz_seeds OUTDIR [FIXTURES_DIR]\n");
        return 2;
    }
    std::filesystem::create_directories(Argv[1]);
    std::string Fixtures = Argc == 3 ? Argv[2] : FixtureRoots().front();
    (void)std::freopen("/dev/null", "w", stdout); // the plug-in's diagnostics, if any
    // Progress goes to stderr because stdout has been redirected. A file of the same name is
    // overwritten, but seeds no longer in the list stay in OUTDIR.
    for (const Seed& S : Seeds(Fixtures)) {
        std::vector<uint8_t> Input = MakeInput(S);
        std::ofstream File(std::filesystem::path(Argv[1]) / S.Name, std::ios::binary);
        File.write(reinterpret_cast<const char*>(Input.data()), std::streamsize(Input.size()));
        std::fprintf(stderr, "%-40s %7zu bytes\n", S.Name.c_str(), Input.size());
    }
    return 0;
}
