/*
 * Drives the plug-in through its operation table and turns one stop of the target into a
 * SessionView. Open hands the host's functions to the plug-in and finds the kernel's layout; Look
 * may then run any number of times, each time updating the plug-in, listing its threads and
 * reading their registers. It then puts CPU registers in place of the stale ones of running tasks
 * and adds what taskview reads itself: insight, ticks, heap, objects, coverage. The plug-in's
 * state is shared by all sessions of the process, so Bound records whose it is, and Look hands
 * over again when another session has taken it.
 */
#include "Session.h"

#include "Ticks.h"

#include "Kernel/Kernel.h"
#include "Src/Registers/Registers.h"

#include <algorithm>
#include <cstring>

namespace taskview {

namespace {

// Bounds on what a misbehaving plug-in can make taskview do.
constexpr int32_t MaxThreads = 100000;
// The list's first word is its count, so one word fewer is left for addresses.
constexpr uint32_t MaxSwitchAddresses = SWITCH_ADDR_LIST_WORDS - 1;

// {"R0", "R1"} gives "R0,R1", and no names give an empty string. The order matters: the plug-in's
// values come back by position in this list.
std::string Join(const std::vector<std::string>& Names) {
    std::string List;
    for (const std::string& Name : Names)
        List += (List.empty() ? "" : ",") + Name;
    return List;
}

// GetThreadRegs64 is not asked for here: a table without it is still usable, and ReadUpperDoubles
// tests that slot itself.
bool HasEveryOperation(const PluginApi& Api) {
    return Api.GetNumThreads && Api.GetThreadInfo && Api.GetCurrentThreadId && Api.GetThreadRegs &&
           Api.Reset && Api.LoadSymbols && Api.Update && Api.GetSwitchAddresses;
}

// Values and Validity run parallel to Names. Validity starts at 0xFF and only 0 counts as read, so
// a register the plug-in leaves untouched is omitted rather than shown as 0. When the whole call
// fails, Registers stays as it was and RegsResult keeps the code.
void ReadRegisters(const PluginApi& Api, const std::string& Core, const std::vector<std::string>& Names,
                   ThreadView* Thread) {
    const std::string List = Join(Names);
    std::vector<uint32_t> Values(Names.size(), 0);
    std::vector<uint8_t> Validity(Names.size(), 0xFF);
    Thread->RegsResult = Api.GetThreadRegs(Thread->Id, Core.c_str(), Values.data(), Validity.data(),
                                           List.c_str(), uint32_t(Names.size()));
    if (Thread->RegsResult != 0)
        return;
    for (size_t I = 0; I < Names.size(); ++I)
        if (Validity[I] == 0)
            Thread->Registers.push_back({Names[I], Values[I]});
}

// D16-D31, which only Cortex-A contexts with a floating-point part hold: whole, through the 8-byte
// request, as S0-S31 cover only D0-D15.
void ReadUpperDoubles(const PluginApi& Api, const std::string& Core, ThreadView* Thread) {
    const CoreRow* Row = FindCoreRow(Core.c_str());
    if (Api.GetThreadRegs64 == nullptr || Row == nullptr || Row->Description != DescribedAsAProfile ||
        !Row->Fpu)
        return;
    std::vector<std::string> Names;
    for (int I = 16; I <= 31; ++I)
        Names.push_back("D" + std::to_string(I));
    const std::string List = Join(Names);
    std::vector<uint64_t> Values(Names.size(), 0);
    std::vector<uint8_t> Validity(Names.size(), 0xFF);
    // A failure here just leaves Doubles empty; RegsResult goes on telling only of the 32-bit
    // read.
    if (Api.GetThreadRegs64(Thread->Id, Core.c_str(), Values.data(), Validity.data(), List.c_str(),
                            uint32_t(Names.size())) != 0)
        return;
    for (size_t I = 0; I < Names.size(); ++I)
        if (Validity[I] == 0)
            Thread->Doubles.emplace_back(Names[I], Values[I]);
}

// The running task's registers: the CPU's when known. The context on its stack is the one it saved
// when it last switched out, long before the stop.
void UseCpuRegisters(const CpuState& Cpu, size_t Core, const std::vector<std::string>& Names,
                     ThreadView* Thread) {
    const std::map<std::string, uint32_t>& Registers = Cpu.OfCore(Core);
    // With no CPU registers for this core the thread ends up with none at all: keeping the stack's
    // old context would pass it off as the present one. The origin tells a live target, whose
    // registers were not read, from a saved one that holds no record.
    if (Registers.empty()) {
        Thread->Origin = Cpu.Live ? RegisterOrigin::NotRead : RegisterOrigin::NotSaved;
        Thread->Registers.clear();
        Thread->Doubles.clear();
        return;
    }
    Thread->Origin = Cpu.Live ? RegisterOrigin::Cpu : RegisterOrigin::Recorded;
    // The plug-in's result concerned the stack context, which is no longer shown, so its failure
    // must not mark these registers.
    Thread->RegsResult = 0;
    Thread->Registers.clear();
    Thread->Doubles.clear();
    for (const std::string& Name : Names) {
        std::string Key = Name; // the CPU's registers are kept by upper-case names
        for (char& C : Key)
            C = (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
        // A request for "r0" looks up "R0" but is listed as "r0", the caller's spelling. Names
        // without a CPU value are left out.
        if (auto Found = Registers.find(Key); Found != Registers.end())
            Thread->Registers.push_back({Name, Found->second});
    }
}

// The function and line of a thread's saved PC.
void LocatePc(const refhost::SourceMap& Source, ThreadView* Thread) {
    // A thread without a PC keeps its location untouched; a PC the source map does not know gets
    // an empty one.
    for (const RegisterValue& R : Thread->Registers)
        if (R.Name == "PC") {
            Thread->PcLocation = Source.Find(R.Value).value_or(refhost::SourceLocation());
            return;
        }
}

// The running tasks past the plug-in's bound as threads of taskview's own: the plug-in reads no
// registers of them, but a running task's are its core's CPU registers.
std::vector<ThreadView> PastBoundRunningThreads(const InsightView& Insight, const CpuState& Cpu,
                                                const std::vector<std::string>& Names) {
    std::vector<ThreadView> Threads;
    for (size_t I = 0; I < Insight.Tasks.size(); ++I) {
        const TaskInsight& Task = Insight.Tasks[I];
        if (!Task.PastBound || Task.KernelState != "Running")
            continue;
        ThreadView Thread;
        // The index is the task's place in Insight.Tasks, as the plug-in's own list has no entry
        // for it.
        Thread.Index = int32_t(I);
        Thread.HasInfo = true;
        Thread.Id = Task.PastBound->Id;
        Thread.Name = Task.PastBound->Name;
        Thread.Running = true;
        Thread.PastBound = true;
        Thread.Core = Task.Core;
        // A task with no core noted is taken to run on core 0.
        UseCpuRegisters(Cpu, size_t(Task.Core.value_or(0)), Names, &Thread);
        Threads.push_back(std::move(Thread));
    }
    return Threads;
}

} // namespace

// Once there are per-core records, they alone count. With two of them, core 2 gets the empty map;
// with none, core 0 gets Registers and core 1 the empty map. The empty map is static because a
// reference to it is returned.
const std::map<std::string, uint32_t>& CpuState::OfCore(size_t Core) const {
    static const std::map<std::string, uint32_t> None;
    if (Core < Cores.size())
        return Cores[Core];
    return Core == 0 && Cores.empty() ? Registers : None;
}

const char* RegisterOriginName(RegisterOrigin Origin) {
    switch (Origin) {
    case RegisterOrigin::SavedContext:
        return "saved context";
    case RegisterOrigin::Cpu:
        return "cpu";
    case RegisterOrigin::Recorded:
        return "saved target";
    case RegisterOrigin::NotSaved:
        return "not saved";
    case RegisterOrigin::NotRead:
        return "not read";
    case RegisterOrigin::Debugger:
        return "debugger";
    }
    return "saved context";
}

// What a core's saved context can hold beyond R0-R12, SP, LR and PC, by the plug-in's core table.
std::vector<std::string> RequestedRegisters(const std::string& Core) {
    const CoreRow* Found = FindCoreRow(Core.c_str());
    // An unknown core still gets the 17 common names: R0-R12, SP, LR, PC and XPSR. A
    // floating-point part adds 33 and V8m 2, so a list has at most 52.
    const CoreRow None = {"", nullptr, RefineNothing, DescribedByNone, false, false, "XPSR", 0, 0};
    const CoreRow& Set = Found != nullptr ? *Found : None;
    std::vector<std::string> Names;
    for (int I = 0; I <= 12; ++I)
        Names.push_back("R" + std::to_string(I));
    for (const char* Name : {"SP", "LR", "PC", Set.StatusName})
        Names.push_back(Name);
    if (Set.Fpu) {
        for (int I = 0; I <= 31; ++I)
            Names.push_back("S" + std::to_string(I));
        Names.push_back("FPSCR");
    }
    if (Set.V8m) {
        Names.push_back("PSPLIM");
        Names.push_back("EXC_RETURN");
    }
    return Names;
}

namespace {

// The session the plug-in's state belongs to (one state per process), by the plug-in's SetAPI.
struct BoundSession {
    // The function's address identifies the plug-in, so separate copies of its PluginExports still
    // compare equal.
    void (*SetAPI)(const HostApi*) = nullptr;
    // Only compared, never followed.
    const PluginSession* Session = nullptr;
};
BoundSession Bound;

} // namespace

PluginSession::PluginSession(const refhost::PluginExports& P, std::string Path,
                             std::shared_ptr<const refhost::TargetModel> Target)
    : Plugin(P), PluginPath(std::move(Path)), Host(std::move(Target)),
      Layout(std::make_unique<KernelLayout>()) {}

std::unique_ptr<PluginSession> PluginSession::Open(const refhost::PluginExports& Plugin,
                                                   const std::string& PluginPath,
                                                   std::shared_ptr<const refhost::TargetModel> Target,
                                                   std::string* Error) {
    std::unique_ptr<PluginSession> Session(new PluginSession(Plugin, PluginPath, std::move(Target)));
    // The hand-over, in the order a debugger makes it.
    Plugin.GetVersion(&Session->InterfaceVersion);
    char Name[64] = {};
    Plugin.GetName(Name, sizeof Name);
    Session->PluginName = Name;
    // When this fails, the half-made session is destroyed here. Bound does not name it, so its
    // destructor makes no call into the plug-in.
    if (!Session->HandOver(Error))
        return nullptr;
    // Found once and kept: ThreadIdOf and every Look read the kernel's state by this layout.
    FindKernelLayout(Session->Host.Api(), Session->Layout.get());
    return Session;
}

bool PluginSession::HandOver(std::string* Error) {
    Plugin.SetAPI(Host.Api());
    // Zeroed first, so that a slot the plug-in does not fill is null and HasEveryOperation notices
    // it.
    std::memset(&Api, 0, sizeof Api);
    int GetApiResult = Plugin.GetAPI(&Api, PLUGIN_API_SLOT_COUNT);
    if (GetApiResult != 0 || Api.Count != PLUGIN_API_SLOT_COUNT || !HasEveryOperation(Api)) {
        *Error = PluginPath + ": PLUGIN_GetAPI gave no usable operation table (result " +
                 std::to_string(GetApiResult) + ", count " + std::to_string(Api.Count) + ")";
        Api.Count = 0;
        return false;
    }
    Api.Reset();
    Api.LoadSymbols();
    // Recorded last, so a session counts as the owner only after a complete hand-over.
    Bound = {Plugin.SetAPI, this};
    return true;
}

// Only the session that holds the plug-in's state resets it. An older session destroyed after a
// newer one's hand-over would otherwise wipe the newer one's state.
PluginSession::~PluginSession() {
    if (Bound.SetAPI != Plugin.SetAPI || Bound.Session != this)
        return;
    // Called for its effect, as in Look: what Reset asks of the host must reach this one.
    Host.Api();
    Api.Reset();
    Bound = {};
}

// Works from the kernel's memory alone, without the plug-in's operations, so it needs neither an
// update nor a check of Bound. The source is set for this one read and taken away again, so the
// caller's Memory need not outlive the call.
uint32_t PluginSession::ThreadIdOf(uint32_t Tcb, refhost::MemorySource* Memory) {
    Host.SetMemorySource(Memory);
    const uint32_t Id = ReadToolThreadId(Host.Api(), Layout.get(), Tcb);
    Host.SetMemorySource(nullptr);
    return Id;
}

std::optional<SessionView> PluginSession::Look(std::string* Error, refhost::MemorySource* Memory,
                                               const std::vector<std::string>* Registers,
                                               const CpuState* Cpu) {
    const refhost::TargetModel& Target = Host.Model();
    Host.SetMemorySource(Memory);
    Host.Api(); // the slots reach this host
    // Another session has used the plug-in since: it must get this host and these symbols again
    // before it is asked anything. This is the one step that makes Look return nullopt.
    if ((Bound.SetAPI != Plugin.SetAPI || Bound.Session != this) && !HandOver(Error))
        return std::nullopt;
    // Without a CpuState from the caller, the target's own record serves. Live is false, so
    // running tasks get the origin Recorded, or NotSaved when the record is empty.
    CpuState Recorded{Target.CpuRegisters, false, Target.CoreRegisters};
    const CpuState& Stop = Cpu ? *Cpu : Recorded;
    SessionView View;
    View.TargetName = Target.Name;
    View.Kernel = Target.Kernel;
    View.Core = Target.Core;
    View.InterfaceVersion = InterfaceVersion;
    View.PluginName = PluginName;

    // Must come before the thread calls below, which ask about the stop this update takes in.
    Api.Update(0);
    int32_t Count = Api.GetNumThreads();
    if (Count < 0)
        Count = 0;
    if (Count > MaxThreads)
        Count = MaxThreads;
    for (int32_t I = 0; I < Count; ++I) {
        ThreadView Thread;
        Thread.Index = I;
        ThreadInfo Info;
        std::memset(&Info, 0, sizeof Info);
        // A thread whose details cannot be read still takes its place in the list: further down,
        // Ids and Insight.Tasks are matched to Threads by index.
        if (Api.GetThreadInfo(I, &Info) == 0) {
            Thread.HasInfo = true;
            Thread.Id = Info.Id;
            Thread.Running = Info.IsRunning != 0;
            // Ends a name that fills the whole array, which would otherwise be read past its end.
            Info.Name[sizeof Info.Name - 1] = '\0';
            Thread.Name = Info.Name;
        }
        View.Threads.push_back(std::move(Thread));
    }
    View.CurrentThreadId = Api.GetCurrentThreadId();

    uint32_t Switch[SWITCH_ADDR_LIST_WORDS] = {};
    if (Api.GetSwitchAddresses(Switch) == 0) {
        // The count comes from the plug-in and is cut to what the array holds, keeping Switch[1 +
        // I] inside it.
        uint32_t N = Switch[0] > MaxSwitchAddresses ? MaxSwitchAddresses : Switch[0];
        for (uint32_t I = 0; I < N; ++I) {
            View.SwitchAddresses.push_back(Switch[1 + I]);
            std::string Function;
            for (const auto& [FunctionName, Addr] : Target.Functions)
                if (Addr == Switch[1 + I]) {
                    Function = FunctionName;
                    break;
                }
            // Added even when no function starts at exactly this address, as an empty string, so
            // that both lists keep the same length and order.
            View.SwitchFunctions.push_back(Function);
        }
    }

    const std::vector<std::string> Names = Registers ? *Registers : RequestedRegisters(View.Core);
    // Running threads are read here too: before the scheduler starts this context is what they
    // keep, and afterwards UseCpuRegisters replaces it.
    for (ThreadView& Thread : View.Threads)
        if (Thread.HasInfo) {
            ReadRegisters(Api, View.Core, Names, &Thread);
            ReadUpperDoubles(Api, View.Core, &Thread);
        }

    View.Table = Host.Table();

    std::vector<std::optional<uint32_t>> Ids;
    for (const ThreadView& Thread : View.Threads)
        Ids.push_back(Thread.HasInfo ? std::optional<uint32_t>(Thread.Id) : std::nullopt);
    View.Insight = ComputeInsight(Host, Ids);
    const HostApi* HostTable = Host.Api();
    KernelState State;
    // When the kernel's state cannot be read, Scheduler stays unset.
    if (ReadKernelState(HostTable, Layout.get(), &State) == 0)
        View.Scheduler = SchedulerState{State.SchedulerRunning, State.RunningTcb, State.RunningId};
    // A running task's context on its stack is stale: it gets the CPU registers of its core. Before
    // the scheduler starts no task has run: the CPU is in main() and every task's stack holds the
    // initial frame it will start from.
    const bool Started = View.SchedulerStarted();
    for (size_t I = 0; I < View.Threads.size(); ++I) {
        ThreadView& Thread = View.Threads[I];
        if (!Thread.HasInfo || !Thread.Running || !Started)
            continue;
        // The insight may list fewer tasks than the plug-in, hence the bound check.
        Thread.Core = I < View.Insight.Tasks.size() ? View.Insight.Tasks[I].Core : std::nullopt;
        UseCpuRegisters(Stop, size_t(Thread.Core.value_or(0)), Names, &Thread);
    }
    if (Started)
        View.PastBoundThreads = PastBoundRunningThreads(View.Insight, Stop, Names);
    View.HasSourceMap = Target.Source != nullptr;
    if (Target.Source) {
        // Done after the CPU registers are in place, so that a running task is located by its
        // present PC and not by the one on its stack.
        for (ThreadView& Thread : View.Threads)
            LocatePc(*Target.Source, &Thread);
        for (ThreadView& Thread : View.PastBoundThreads)
            LocatePc(*Target.Source, &Thread);
    }
    const ReadMemoryFn Read = [HostTable](uint32_t Addr, uint32_t Count, uint8_t* Buffer) -> uint32_t {
        int32_t Got = HostTable->ReadMemory(Addr, Count, Buffer);
        // A negative result counts as no bytes, and one above the request is cut to Count, so
        // readers can rely on 0 to Count.
        return Got < 0 ? 0 : std::min(uint32_t(Got), Count);
    };
    ReadTicks(Target, Read, &View.Insight);
    // The order matters from here: ReadObjects needs the heap, and NameWaitTargets needs the
    // objects to complete the insight. Coverage comes last and counts the tasks past the bound as
    // well as the plug-in's threads.
    View.Heap = ReadHeap(Target, Read);
    View.Objects = ReadObjects(Target, Read, View.Insight, View.Heap);
    NameWaitTargets(View.Objects, &View.Insight);
    View.Coverage = CheckCoverage(Target, Read, View.Insight, View.Threads.size() + View.Insight.PastBound());
    return View;
}

// One look with a session of its own, which ends on return and so resets the plug-in. For repeated
// stops, keeping a PluginSession avoids repeating the hand-over.
std::optional<SessionView> RunSession(const refhost::PluginExports& Plugin, const std::string& PluginPath,
                                      refhost::TargetModel Target, std::string* Error,
                                      refhost::MemorySource* Memory,
                                      const std::vector<std::string>* Registers, const CpuState* Cpu) {
    std::unique_ptr<PluginSession> Session = PluginSession::Open(
        Plugin, PluginPath, std::make_shared<const refhost::TargetModel>(std::move(Target)), Error);
    if (!Session)
        return std::nullopt;
    return Session->Look(Error, Memory, Registers, Cpu);
}

// A register that is nullopt equals no pattern, so a missing one is never called implausible. When
// both match, the two findings are joined by a comma behind one prefix; when neither does, the
// text is empty.
std::string ImplausibleRegistersText(std::optional<uint32_t> Lr, std::optional<uint32_t> Pc,
                                     uint32_t FillPc) {
    std::string Text;
    if (Lr == StackFillWord)
        Text = "LR is the stack fill pattern (LR unavailable)";
    if (Pc == FillPc)
        Text += (Text.empty() ? "" : ", ") + std::string("PC is the stack fill pattern");
    return Text.empty() ? Text : "registers implausible: " + Text;
}

namespace {

// The PC a saved context of Core reads from a return word of the stack fill: ARM7 to ARM10 save
// the return address plus 4, and their layout reads PC 4 below the word.
uint32_t StackFillPc(const std::string& Core) {
    // On such a core a filled return word W shows up as PC W - 4, so comparing with W itself would
    // miss it. An unknown core is compared with W.
    const CoreRow* Row = FindCoreRow(Core.c_str());
    return Row != nullptr && Row->FirstLayout == FrameArm7Port ? StackFillWord - 4 : StackFillWord;
}

} // namespace

std::string ImplausibleRegistersText(const ThreadView& Thread, const std::string& Core) {
    // Only a context read from a stack can hold the fill pattern as a leftover; registers from the
    // CPU or a record are not judged.
    if (Thread.Origin != RegisterOrigin::SavedContext)
        return {};
    auto Saved = [&](const char* Name) -> std::optional<uint32_t> {
        for (const RegisterValue& R : Thread.Registers)
            if (R.Name == Name)
                return R.Value;
        return std::nullopt;
    };
    return ImplausibleRegistersText(Saved("LR"), Saved("PC"), StackFillPc(Core));
}

} // namespace taskview
