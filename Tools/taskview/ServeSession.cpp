#include "ServeSession.h"

#include "Coverage.h"
#include "Render.h"
#include "RenderObjects.h"
#include "ServeProtocol.h"
#include "Text.h"

#include <algorithm>
#include <cstring>

namespace taskview {

namespace {

// The most bytes one 'm' reply carries: two hex digits per byte within the packet size.
constexpr uint32_t MaxReadBytes = (ServePacketSize - 4) / 2;
// Console output goes to GDB in 'O' packets of at most this many text bytes.
constexpr size_t OutputChunk = 512;

ServeReply Reply(std::string Body, ServeReply::Action Next = ServeReply::Stay) {
    ServeReply R;
    R.Packets.push_back(std::move(Body));
    R.Next = Next;
    return R;
}

ServeReply Error() {
    return Reply("E01");
}

// GDB shows the text of 'O' packets on its console.
void AddOutput(const std::string& Text, std::vector<std::string>* Packets) {
    for (size_t At = 0; At < Text.size(); At += OutputChunk)
        Packets->push_back("O" + HexBytes(std::string_view(Text).substr(At, OutputChunk)));
}

std::string XmlEscape(const std::string& Text) {
    std::string Out;
    for (char C : Text) {
        unsigned char U = static_cast<unsigned char>(C);
        if (C == '&')
            Out += "&amp;";
        else if (C == '<')
            Out += "&lt;";
        else if (C == '>')
            Out += "&gt;";
        else if (C == '"')
            Out += "&quot;";
        else if (U < 0x20 || U >= 0x7F)
            Out += '?'; // task names are ASCII; anything else is shown as unknown
        else
            Out += C;
    }
    return Out;
}

// A slice of a document for qXfer. Escaping may double the bytes: keep the reply within the
// packet size either way.
std::string Slice(const std::string& Document, std::string_view Range) {
    return refhost::XferPiece(Document, Range, (ServePacketSize - 8) / 2);
}

std::string Cell(const SessionView& View, size_t Row, const std::string& Column) {
    const refhost::TaskTableModel& T = View.Table;
    if (Row >= T.Rows.size())
        return {};
    for (size_t C = 0; C < T.Columns.size(); ++C)
        if (T.Columns[C] == Column)
            return C < T.Rows[Row].Cells.size() ? T.Rows[Row].Cells[C] : std::string();
    return {};
}

// What qThreadExtraInfo says of a task: its state as the kernel computes it, its priority, what it
// waits for, and the plug-in's status where that says otherwise (a task blocked without timeout
// is in the suspended list).
std::string ExtraInfo(const SessionView& View, size_t Index) {
    std::string Text;
    auto Add = [&](const std::string& Part) {
        if (!Part.empty())
            Text += (Text.empty() ? "" : ", ") + Part;
    };
    std::string Kernel = Index < View.Insight.Tasks.size() ? View.Insight.Tasks[Index].KernelState : "";
    // A task past the plug-in's bound has no row in its table.
    const bool InTable = Index >= View.Insight.Tasks.size() || !View.Insight.Tasks[Index].PastBound;
    std::string Status = InTable ? Cell(View, Index, "Status") : "";
    Add(Kernel.empty() ? Status : Kernel);
    // A multicore kernel's running tasks say which core runs them.
    if (Index < View.Insight.Tasks.size() && View.Insight.Tasks[Index].Core)
        Text += " on core " + std::to_string(*View.Insight.Tasks[Index].Core);
    std::string Priority = InTable ? Cell(View, Index, "Priority") : "";
    if (!Priority.empty())
        Add("priority " + Priority);
    if (Index < View.Insight.Tasks.size()) {
        std::string Waits = WaitText(View.Insight.Tasks[Index].Waits);
        if (!Waits.empty())
            Add("waits for " + Waits);
    }
    // "Blocked (D)" against "Blocked" and "Executing" against "Running" say the same.
    auto Word = [](const std::string& State) { return State.substr(0, State.find(' ')); };
    if (!Kernel.empty() && !Status.empty() && Word(Status) != Word(Kernel) &&
        !(Kernel == "Running" && Status == "Executing"))
        Add("plug-in status " + Status);
    return Text;
}

// The tasks past the plug-in's bound that no thread shows.
size_t HiddenPastBound(const SessionView& View, const std::vector<ServeThread>& Threads) {
    return size_t(
        std::count_if(View.Insight.Tasks.begin(), View.Insight.Tasks.end(), [&](const TaskInsight& T) {
            return T.PastBound && std::none_of(Threads.begin(), Threads.end(), [&](const ServeThread& S) {
                       return S.Id == ThreadIdOfTask(T.PastBound->Id);
                   });
        }));
}

// What the CPU's thread says when no thread is the running task's. pxCurrentTCB still names a
// task that deleted itself (it waits for the switch in xTasksWaitingTermination) or that the tick
// interrupt caught while it moved the task between two lists, in none.
std::string RunningInNoThread(const std::optional<SessionView>& View) {
    if (!View || !View->Scheduler || View->Scheduler->RunningTcb == 0)
        return "no task running";
    const uint32_t Tcb = View->Scheduler->RunningTcb;
    const uint32_t Id = View->Scheduler->RunningId;
    const std::string Task =
        "running task " + refhost::Hex(Id) + (Id == Tcb ? "" : " (TCB " + refhost::Hex(Tcb) + ")");
    const std::vector<ListedTask>& Deleted = View->Insight.AwaitingDeletion;
    if (std::any_of(Deleted.begin(), Deleted.end(), [&](const ListedTask& T) { return T.Tcb == Tcb; }))
        return Task + " deleted, awaiting the switch";
    return Task + " caught between lists";
}

} // namespace

SavedServeTarget::SavedServeTarget(const refhost::TargetModel& T, RegisterValues C)
    : Registers(refhost::BuiltinLayout(T.Core)), Cpu(std::move(C)) {
    Memory.Regions = T.Regions;
    Memory.ReadOnly = T.ReadOnly;
}

uint32_t SavedServeTarget::ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
    // Up to the end of the image holding Addr; a read that starts outside every image fails.
    return Memory.ReadSpan(Addr, Count, Buffer);
}

ServeSession::ServeSession(const refhost::PluginExports& P, std::string Path,
                           std::shared_ptr<const refhost::TargetModel> S, ServeTarget& T)
    : Plugin(P), PluginPath(std::move(Path)), Symbols(std::move(S)), Target(T) {}

ServeSession::ServeSession(const refhost::PluginExports& P, std::string Path, refhost::TargetModel S,
                           ServeTarget& T)
    : ServeSession(P, std::move(Path), std::make_shared<const refhost::TargetModel>(std::move(S)), T) {}

ServeSession::~ServeSession() = default;

void ServeSession::Stale(bool Ran) {
    Fresh = false;
    if (Ran)
        Target.DropCache();
    Quick = false;
    QuickListUsed = false;
    XferDocument.clear();
}

std::optional<std::vector<std::optional<uint32_t>>>
ServeSession::ReadVariables(const std::vector<std::string>& Names, bool Exact) {
    // Variables close together come in one read: the kernel's lie together in its data.
    constexpr uint64_t GapBytes = 64;
    struct Word {
        size_t Index;
        uint32_t Addr, Size;
    };
    std::vector<Word> Words;
    for (size_t I = 0; I < Names.size(); ++I) {
        auto Found = Symbols->Variables.find(Names[I]);
        if (Found != Symbols->Variables.end() && Found->second.Size > 0)
            Words.push_back({I, Found->second.Addr, std::min<uint32_t>(Found->second.Size, 4)});
    }
    std::sort(Words.begin(), Words.end(), [](const Word& A, const Word& B) { return A.Addr < B.Addr; });
    std::vector<std::optional<uint32_t>> Values(Names.size());
    for (size_t First = 0; First < Words.size();) {
        const uint64_t Start = Words[First].Addr;
        uint64_t End = Start + Words[First].Size;
        size_t Last = First;
        while (Last + 1 < Words.size() && Words[Last + 1].Addr <= End + GapBytes) {
            ++Last;
            End = std::max<uint64_t>(End, uint64_t(Words[Last].Addr) + Words[Last].Size);
        }
        if (End > 0x100000000ull)
            return std::nullopt;
        std::vector<uint8_t> Bytes(static_cast<size_t>(End - Start));
        const uint32_t Size = static_cast<uint32_t>(Bytes.size());
        const uint32_t Got = Exact ? Target.ReadExact(static_cast<uint32_t>(Start), Size, Bytes.data())
                                   : Target.ReadMemory(static_cast<uint32_t>(Start), Size, Bytes.data());
        if (Got != Size)
            return std::nullopt;
        for (size_t K = First; K <= Last; ++K) {
            uint32_t Value = 0;
            for (uint32_t B = 0; B < Words[K].Size; ++B)
                Value |= static_cast<uint32_t>(Bytes[Words[K].Addr - Start + B]) << (8 * B);
            Values[Words[K].Index] = Value;
        }
        First = Last + 1;
    }
    return Values;
}

std::optional<std::vector<uint32_t>>
ServeSession::TaskSetWords(const std::vector<std::optional<uint32_t>>& Values, size_t From) {
    // uxCurrentNumberOfTasks and uxTaskNumber, which every kernel has; the deleted tasks' count
    // only where vTaskDelete is built in.
    if (Values.size() < From + 3 || !Values[From] || !Values[From + 1])
        return std::nullopt;
    return std::vector<uint32_t>{*Values[From], *Values[From + 1], Values[From + 2].value_or(0)};
}

bool ServeSession::InLastList(uint32_t Id) const {
    return std::any_of(LastList.begin(), LastList.end(), [&](const auto& T) { return T.first == Id; });
}

bool ServeSession::QuickList() {
    // A quick stop answer holds only for the last list (TakeQuickStop).
    if (Fresh || !Quick || QuickListUsed)
        return false;
    QuickListUsed = true;
    return true;
}

void ServeSession::Refresh() {
    if (Fresh)
        return;
    Fresh = true;
    ++RefreshCount;
    ThreadList.clear();
    ThreadCursor = 0;
    const std::vector<std::string> Names = PluginRegisterNames();
    // The plug-in is given its table and the program's symbols once; a stop only refreshes.
    if (!Plugged)
        Plugged = PluginSession::Open(Plugin, PluginPath, Symbols, &RefreshError);
    View = Plugged ? Plugged->Look(&RefreshError, Target.RefreshMemory(), &Names) : std::nullopt;
    // A live target's running tasks have their cores' registers in GDB, from the real server; the
    // table, which reads no CPU, says where they are rather than that the target has none.
    if (View && Target.Live())
        for (std::vector<ThreadView>* Threads : {&View->Threads, &View->PastBoundThreads})
            for (ThreadView& T : *Threads)
                if (T.Origin == RegisterOrigin::NotSaved)
                    T.Origin = RegisterOrigin::Debugger;

    // Before the scheduler starts the kernel's lists may hold tasks, but the CPU runs none of them.
    bool SchedulerRunning = !View || View->SchedulerStarted();
    std::set<uint32_t> Seen;
    // The tasks that run on a core of a multicore kernel beside the one whose registers are the
    // CPU's: theirs are their own core's, where the target has them.
    std::set<uint32_t> OnOtherCores;
    if (View) {
        // The task whose registers are the CPU's: the current thread (core 0's task on a multicore
        // kernel), else the first running one.
        const bool CurrentRuns =
            std::any_of(View->Threads.begin(), View->Threads.end(), [&](const ThreadView& T) {
                return T.HasInfo && T.Running && T.Id == View->CurrentThreadId;
            });
        // Core 0's running task may lie past the plug-in's bound: then no thread of the plug-in's
        // has the CPU's registers.
        const bool CpuTaskPastBound =
            std::any_of(View->PastBoundThreads.begin(), View->PastBoundThreads.end(),
                        [](const ThreadView& T) { return T.Core.value_or(0) == 0; });
        for (size_t I = 0; I < View->Threads.size(); ++I) {
            const ThreadView& T = View->Threads[I];
            // GDB cannot take two threads with one ID.
            if (!T.HasInfo || !Seen.insert(ThreadIdOfTask(T.Id)).second)
                continue;
            ServeThread Thread;
            Thread.Id = ThreadIdOfTask(T.Id);
            Thread.Name = T.Name;
            Thread.Running = SchedulerRunning && T.Running && !CpuTaskPastBound &&
                             (!CurrentRuns || T.Id == View->CurrentThreadId) &&
                             std::none_of(ThreadList.begin(), ThreadList.end(),
                                          [](const ServeThread& S) { return S.Running; });
            for (const RegisterValue& R : T.Registers)
                Thread.Registers[R.Name] = R.Value;
            // GDB's unwinder aborts on a saved LR of the stack fill: it goes out as unavailable.
            const std::string Implausible = ImplausibleRegistersText(T, View->Core);
            if (auto Lr = Thread.Registers.find("LR");
                !Implausible.empty() && Lr != Thread.Registers.end() && Lr->second == StackFillWord)
                Thread.Registers.erase(Lr);
            for (const auto& [Name, Value] : T.Doubles)
                Thread.Doubles[Name] = Value;
            if (SchedulerRunning && T.Running && !Thread.Running)
                OnOtherCores.insert(Thread.Id);
            if (SchedulerRunning && T.Running && I < View->Insight.Tasks.size() &&
                View->Insight.Tasks[I].Core)
                Thread.Core = static_cast<uint32_t>(*View->Insight.Tasks[I].Core);
            // Created but not started: its stack holds the frame it will start from.
            Thread.Extra = (SchedulerRunning ? "" : "not started, ") + ExtraInfo(*View, I);
            if (T.Id == 0)
                Thread.Extra += (Thread.Extra.empty() ? "" : ", ") + std::string("task ID 0");
            if (!Implausible.empty())
                Thread.Extra += (Thread.Extra.empty() ? "" : ", ") + Implausible;
            ThreadList.push_back(std::move(Thread));
        }
    }
    if (View && SchedulerRunning)
        AddRunningPastBound(*View, &Seen, &OnOtherCores);
    bool AnyRunning =
        std::any_of(ThreadList.begin(), ThreadList.end(), [](const ServeThread& S) { return S.Running; });
    TasksRun = AnyRunning;
    if (!AnyRunning) {
        // The CPU's registers need a thread of their own: the one thread, or one beside the tasks.
        // Where the stop named the running task from pxCurrentTCB alone (TakeQuickStop) and that
        // task is in no list (the tick caught it inside vTaskDelay, between two lists), the CPU's
        // thread keeps the ID the stop named: GDB takes a stop only in a thread its list has.
        uint32_t Id = Quick && !Seen.count(StopId) ? StopId : CpuThreadId;
        while (Seen.count(Id))
            ++Id;
        ServeThread Cpu;
        Cpu.Id = Id;
        Cpu.Name = "CPU";
        Cpu.Running = true;
        Cpu.Extra = ThreadList.empty()  ? "no tasks"
                    : !SchedulerRunning ? "scheduler not started"
                                        : RunningInNoThread(View);
        ThreadList.insert(ThreadList.begin(), std::move(Cpu));
    }
    for (const ServeThread& T : ThreadList)
        if (T.Running)
            RunningId = T.Id;
    LastList.clear();
    for (const ServeThread& T : ThreadList)
        LastList.emplace_back(T.Id, T.Name);
    std::optional<std::vector<std::optional<uint32_t>>> Words = ReadVariables(TaskSetNames(), false);
    LastWords = Words ? TaskSetWords(*Words, 0) : std::nullopt;
    // The stacks the snapshot found are plain RAM for GDB's reads until the target runs.
    if (View) {
        AddressRanges Stacks;
        for (const TaskInsight& T : View->Insight.Tasks)
            if (T.Known && T.Facts.EndOfStack && *T.Facts.EndOfStack >= T.Facts.StackStart)
                Stacks.emplace_back(T.Facts.StackStart, static_cast<uint64_t>(*T.Facts.EndOfStack) + 4);
        Target.KnownRam(Stacks);
    }
    // Tasks the kernel counts that no thread shows: said in the details of the running thread.
    if (View && !View->Coverage.CountMatches()) {
        const std::string Short = std::to_string(View->Coverage.Shown) + " of the " +
                                  std::to_string(*View->Coverage.KernelTaskCount) +
                                  " tasks the kernel counts shown (monitor tasks says why)";
        for (ServeThread& T : ThreadList)
            if (T.Running)
                T.Extra += (T.Extra.empty() ? "" : ", ") + Short;
    }
    if (const size_t Hidden = View ? HiddenPastBound(*View, ThreadList) : 0; Hidden != 0) {
        const std::string Past = std::to_string(Hidden) + (Hidden == 1 ? " task" : " tasks") +
                                 " past the plug-in's bound not shown (monitor tasks lists them)";
        for (ServeThread& T : ThreadList)
            if (T.Running)
                T.Extra += (T.Extra.empty() ? "" : ", ") + Past;
    }
    // GDB will not take a stop whose thread has no PC. A saved target without the CPU's registers
    // therefore stops in the first task that has its registers; the running task is still listed
    // and says so.
    StopId = RunningId;
    // A stop on another core is in the task that runs there.
    for (const ServeThread& T : ThreadList)
        if (StopCore != 0 && T.Core == StopCore && OnOtherCores.count(T.Id))
            StopId = T.Id;
    if (Target.Live())
        for (ServeThread& T : ThreadList)
            if (OnOtherCores.count(T.Id) && T.Core && *T.Core >= Target.Cores())
                T.Extra += (T.Extra.empty() ? "" : ", ") + std::string("CPU registers not read");
    if (!Target.Live())
        for (ServeThread& T : ThreadList)
            if (OnOtherCores.count(T.Id) && !T.Registers.count("PC"))
                T.Extra += (T.Extra.empty() ? "" : ", ") + std::string("CPU registers not saved");
    if (!Target.Live() && !Target.CpuRegisters().count("PC")) {
        for (ServeThread& T : ThreadList)
            if (T.Running)
                T.Extra += (T.Extra.empty() ? "" : ", ") + std::string("CPU registers not saved");
        for (const ServeThread& T : ThreadList)
            if (!T.Running && T.Registers.count("PC")) {
                StopId = T.Id;
                break;
            }
    }
}

void ServeSession::AddRunningPastBound(const SessionView& Look, std::set<uint32_t>* Seen,
                                       std::set<uint32_t>* OnOtherCores) {
    // A running task's registers are its core's: it is a thread even where the plug-in has no
    // record of it. The other tasks past the bound are not, as the plug-in reads registers only of
    // the tasks in its snapshot.
    for (const ThreadView& Task : Look.PastBoundThreads) {
        const bool OnCpu = Task.Core.value_or(0) == 0;
        if (OnCpu &&
            std::any_of(ThreadList.begin(), ThreadList.end(), [](const ServeThread& S) { return S.Running; }))
            continue;
        ServeThread Thread;
        Thread.Id = ThreadIdOfTask(Task.Id);
        if (!Seen->insert(Thread.Id).second)
            continue;
        Thread.Name = Task.Name;
        Thread.Running = OnCpu;
        if (!OnCpu) {
            // Another core's: its registers as the target recorded them, or live from its core.
            Thread.Core = static_cast<uint32_t>(*Task.Core);
            for (const RegisterValue& R : Task.Registers)
                Thread.Registers[R.Name] = R.Value;
            OnOtherCores->insert(Thread.Id);
        }
        Thread.Extra = ExtraInfo(Look, size_t(Task.Index));
        ThreadList.push_back(std::move(Thread));
    }
}

uint32_t ServeSession::StopThreadId() {
    if (!Fresh && Quick)
        return StopId;
    Refresh();
    return StopId;
}

bool ServeSession::TakeQuickStop() {
    // Only where the last snapshot found a task running, so that the quick answer and the next
    // snapshot's agree: after a reset, say, the first stop takes a whole snapshot.
    if (!Target.Live() || !TasksRun)
        return false;
    // The scheduler's state, the running task and the task-set words, in as few reads as their
    // places allow.
    std::vector<std::string> Names = {"xSchedulerRunning", "pxCurrentTCB"};
    for (const std::string& Name : TaskSetNames())
        Names.push_back(Name);
    std::optional<std::vector<std::optional<uint32_t>>> Values = ReadVariables(Names, true);
    if (!Values || ((*Values)[0] && !*(*Values)[0]) || !(*Values)[1] || !*(*Values)[1])
        return false;
    const uint32_t Tcb = *(*Values)[1];
    if (!Plugged)
        return false;
    // The number read exactly, as the words above were.
    struct ExactReads : refhost::MemorySource {
        ServeTarget& Behind;
        explicit ExactReads(ServeTarget& T) : Behind(T) {}
        uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override {
            return Behind.ReadExact(Addr, Count, Buffer);
        }
    } Reads(Target);
    const uint32_t Id = ThreadIdOfTask(Plugged->ThreadIdOf(Tcb, &Reads));
    // GDB keeps the thread it had when a stop names one its thread list lacks. The answer is the
    // last list's only while no task came or went (a task that deleted itself stays pxCurrentTCB
    // until the switch, though no list the threads come from holds it) and the running task is
    // listed there; else the stop takes the whole snapshot.
    const std::optional<std::vector<uint32_t>> StopWords = TaskSetWords(*Values, 2);
    if (!LastWords || !StopWords || *LastWords != *StopWords || !InLastList(Id))
        return false;
    RunningId = StopId = Id;
    Quick = true;
    return true;
}

const std::vector<ServeThread>& ServeSession::Threads() {
    Refresh();
    return ThreadList;
}

uint32_t ServeSession::CurrentId() {
    if (!Fresh && Quick)
        return RunningId;
    Refresh();
    return RunningId;
}

const ServeThread* ServeSession::FindThread(uint32_t Id) {
    for (const ServeThread& T : Threads())
        if (T.Id == Id)
            return &T;
    return nullptr;
}

uint32_t ServeSession::Resolve(uint32_t Id) {
    return Id == 0 ? StopThreadId() : Id;
}

bool ServeSession::IsRunningThread(uint32_t Id) {
    return Resolve(Id) == CurrentId();
}

std::optional<uint32_t> ServeSession::OtherCoreOf(uint32_t Id) {
    if (!Target.Live() || Target.Cores() < 2)
        return std::nullopt;
    const ServeThread* T = FindThread(Resolve(Id));
    if (T == nullptr || T->Running || !T->Core || *T->Core == 0 || *T->Core >= Target.Cores())
        return std::nullopt;
    return T->Core;
}

std::optional<uint32_t> ServeSession::ParseThread(std::string_view Text) {
    if (Text == "-1" || Text == "0")
        return 0u;
    uint64_t Value = 0;
    if (!ParseHexNumber(Text, &Value) || Value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<uint32_t>(Value);
}

std::string ServeSession::ThreadsXml(bool FromLastList) {
    std::string Xml = "<?xml version=\"1.0\"?>\n<threads>\n";
    if (FromLastList) {
        // No task came or went: the same threads, without what only a snapshot can say of them.
        for (const auto& [Id, Name] : LastList)
            Xml += "<thread id=\"" + HexNumber(Id) + "\" name=\"" + XmlEscape(Name) + "\"></thread>\n";
        return Xml + "</threads>\n";
    }
    for (const ServeThread& T : Threads())
        Xml += "<thread id=\"" + HexNumber(T.Id) + "\" name=\"" + XmlEscape(T.Name) + "\">" +
               XmlEscape(T.Extra) + "</thread>\n";
    return Xml + "</threads>\n";
}

std::string ServeSession::OnStop(const std::string& RealStop) {
    Stale(true);
    if (RealStop.empty() || (RealStop[0] != 'T' && RealStop[0] != 'S'))
        return RealStop; // the program exited ('W', 'X'): GDB takes it as it is
    std::string Reply = "T" + RealStop.substr(1, 2);
    // Keep what the server said about the stop (registers, watchpoint hits), but the thread is ours.
    if (RealStop[0] == 'T') {
        std::string_view Pairs = std::string_view(RealStop).substr(std::min<size_t>(3, RealStop.size()));
        while (!Pairs.empty()) {
            size_t End = Pairs.find(';');
            std::string_view Pair = Pairs.substr(0, End);
            // Breakpoint reasons go only to a GDB that asked for them, which taskview does not.
            bool Ours = Pair.rfind("thread:", 0) == 0 || Pair.rfind("core:", 0) == 0 ||
                        Pair.rfind("swbreak", 0) == 0 || Pair.rfind("hwbreak", 0) == 0;
            if (!Ours && !Pair.empty())
                Reply += std::string(Pair) + ";";
            if (End == std::string_view::npos)
                break;
            Pairs.remove_prefix(End + 1);
        }
    }
    StopCore = Target.StopCore(RealStop);
    TakeQuickStop();
    // GDB takes the thread a stop reply names as the one its next 'g' reads, without an Hg.
    RegisterThread = 0;
    return Reply + "thread:" + HexNumber(StopThreadId()) + ";";
}

ServeReply ServeSession::LostReply() {
    ServeReply R;
    R.Next = ServeReply::Lost;
    return R;
}

ServeReply ServeSession::Forwarded(const std::string& Packet, uint32_t Core) {
    std::vector<std::string> Output;
    std::optional<std::string> Answer = Target.ForwardToCore(Core, Packet, &Output);
    if (!Answer)
        return Target.Broken() ? LostReply() : Error();
    ServeReply R;
    for (std::string& O : Output)
        R.Packets.push_back("O" + O);
    R.Packets.push_back(*Answer);
    return R;
}

ServeReply ServeSession::ReadRegisters() {
    if (IsRunningThread(RegisterThread)) {
        if (Target.Live())
            return Forwarded("g");
        return Reply(EncodeAllRegisters(Target.Layout(), Target.CpuRegisters()));
    }
    if (std::optional<uint32_t> Core = OtherCoreOf(RegisterThread))
        return Forwarded("g", *Core);
    const ServeThread* T = FindThread(Resolve(RegisterThread));
    if (T == nullptr)
        return Error();
    return Reply(EncodeAllRegisters(Target.Layout(), T->Registers, T->Doubles));
}

ServeReply ServeSession::ReadRegister(std::string_view Args) {
    uint64_t Number = 0;
    if (!ParseHexNumber(Args, &Number))
        return Error();
    // A number the description does not have is refused here: a real server may answer it anyway.
    const refhost::TargetRegister* Slot =
        Number <= 0xFFFF ? Target.Layout().Description.FindNumber(static_cast<uint32_t>(Number)) : nullptr;
    if (Slot == nullptr)
        return Error();
    if (IsRunningThread(RegisterThread)) {
        if (Target.Live())
            return Forwarded("p" + std::string(Args));
        return Reply(EncodeRegister(*Slot, Target.CpuRegisters()));
    }
    if (std::optional<uint32_t> Core = OtherCoreOf(RegisterThread))
        return Forwarded("p" + std::string(Args), *Core);
    const ServeThread* T = FindThread(Resolve(RegisterThread));
    if (T == nullptr)
        return Error();
    return Reply(EncodeRegister(*Slot, T->Registers, T->Doubles));
}

ServeReply ServeSession::WriteRegisters(const std::string& Packet) {
    // A task that is not running keeps its registers on its stack: writing them there behind the
    // kernel's back is not done; GDB shows the error.
    const std::optional<uint32_t> Core =
        IsRunningThread(RegisterThread) ? std::optional<uint32_t>(0) : OtherCoreOf(RegisterThread);
    if (!Core || !Target.Live())
        return Error();
    if (Packet[0] == 'P') {
        // "Pn...=r...": a described register and a value of its size.
        std::string_view NumberText, ValueText;
        uint64_t Number = 0;
        std::string Value;
        if (!SplitAt(std::string_view(Packet).substr(1), '=', &NumberText, &ValueText) ||
            !ParseHexNumber(NumberText, &Number) || Number > 0xFFFF || !ParseHexBytes(ValueText, &Value))
            return Error();
        const refhost::TargetRegister* Slot =
            Target.Layout().Description.FindNumber(static_cast<uint32_t>(Number));
        if (Slot == nullptr || Value.size() != Slot->BitSize / 8)
            return Error();
    }
    return Forwarded(Packet, *Core);
}

ServeReply ServeSession::ReadMemory(std::string_view Args) {
    std::string_view AddrText, CountText;
    uint64_t Addr = 0, Count = 0;
    if (!SplitAt(Args, ',', &AddrText, &CountText) || !ParseHexNumber(AddrText, &Addr) ||
        !ParseHexNumber(CountText, &Count) || Addr > 0xFFFFFFFFu)
        return Error();
    if (Count == 0)
        return Reply("");
    uint32_t Want = static_cast<uint32_t>(std::min<uint64_t>({Count, MaxReadBytes, 0x100000000ull - Addr}));
    std::string Bytes(Want, '\0');
    uint32_t Got =
        Target.ReadMemory(static_cast<uint32_t>(Addr), Want, reinterpret_cast<uint8_t*>(Bytes.data()));
    if (Got == 0)
        return Target.Broken() ? LostReply() : Error();
    Bytes.resize(std::min(Got, Want));
    return Reply(HexBytes(Bytes));
}

ServeReply ServeSession::WriteMemory(const std::string& Packet, bool Binary) {
    std::string_view Head, Data, AddrText, CountText;
    uint64_t Addr = 0, Count = 0;
    if (!SplitAt(std::string_view(Packet).substr(1), ':', &Head, &Data) ||
        !SplitAt(Head, ',', &AddrText, &CountText) || !ParseHexNumber(AddrText, &Addr) ||
        !ParseHexNumber(CountText, &Count) || Addr > 0xFFFFFFFFu || Addr + Count > 0x100000000ull)
        return Error();
    std::string Bytes;
    if (!(Binary ? UnescapeBinary(Data, &Bytes) : ParseHexBytes(Data, &Bytes)) || Bytes.size() != Count)
        return Error();
    if (!Target.Live())
        return Error(); // a saved target is read-only
    if (Count == 0)
        return Reply("OK");
    Stale(false); // the lines take what was written; the snapshot is taken again when asked
    if (!Target.WriteMemory(static_cast<uint32_t>(Addr), Bytes))
        return Target.Broken() ? LostReply() : Error();
    return Reply("OK");
}

ServeReply ServeSession::Breakpoint(const std::string& Packet) {
    // "Ztype,addr,kind" (conditions after ';' are passed on as they are).
    std::string_view Rest = std::string_view(Packet).substr(1), Type, After, AddrText, KindText;
    uint64_t Addr = 0, Kind = 0;
    if (!SplitAt(Rest, ',', &Type, &After) || Type.size() != 1 || Type[0] < '0' || Type[0] > '4' ||
        !SplitAt(After, ',', &AddrText, &KindText) || !ParseHexNumber(AddrText, &Addr))
        return Error();
    KindText = KindText.substr(0, KindText.find(';'));
    if (!ParseHexNumber(KindText, &Kind))
        return Error();
    // A saved target never runs, so no breakpoint can be hit: they are taken and forgotten, and the
    // error comes where it belongs, when GDB asks the target to run.
    if (!Target.Live())
        return Reply("OK");
    ServeReply R = Forwarded(Packet);
    if (R.Next == ServeReply::Stay && !R.Packets.empty() && R.Packets.back() == "OK") {
        auto Key = std::make_tuple(Type[0], Addr, Kind);
        if (Packet[0] == 'Z')
            Inserted.insert(Key);
        else
            Inserted.erase(Key);
    }
    return R;
}

std::vector<std::string> ServeSession::LeftoverRemovals() const {
    std::vector<std::string> Packets;
    for (const auto& [Type, Addr, Kind] : Inserted)
        Packets.push_back(std::string("z") + Type + "," + HexNumber(Addr) + "," + HexNumber(Kind));
    return Packets;
}

ServeReply ServeSession::Resume(bool Step, std::optional<uint32_t> StepThread) {
    if (!Target.Live()) {
        ServeReply R;
        AddOutput("taskview: a saved target cannot run (no continue or step)\n", &R.Packets);
        R.Packets.push_back("E01");
        return R;
    }
    // Only a running task can step: a core steps whatever runs on it.
    const std::optional<uint32_t> StepCore = !Step || !StepThread || IsRunningThread(*StepThread)
                                                 ? std::optional<uint32_t>(0)
                                                 : OtherCoreOf(*StepThread);
    if (!StepCore) {
        ServeReply R;
        AddOutput("taskview: only the running task can step; this task is not running\n", &R.Packets);
        R.Packets.push_back("E01");
        return R;
    }
    Stale(true);
    if (!(*StepCore != 0 ? Target.StepCore(*StepCore) : Target.Resume(Step)))
        return Target.Broken() ? LostReply() : Error();
    ServeReply R;
    AddOutput(Target.TakeNotice(), &R.Packets); // GDB shows output while it waits for the stop
    R.Next = ServeReply::Resumed;
    return R;
}

ServeReply ServeSession::ResumeVCont(std::string_view Actions) {
    bool Step = false;
    std::optional<uint32_t> StepThread;
    while (!Actions.empty()) {
        size_t End = Actions.find(';');
        std::string_view Action = Actions.substr(0, End), Name = Action, ThreadText;
        bool HasThread = SplitAt(Action, ':', &Name, &ThreadText);
        if (Name.empty() || (Name[0] != 'c' && Name[0] != 'C' && Name[0] != 's' && Name[0] != 'S'))
            return Error();
        std::optional<uint32_t> Thread = HasThread ? ParseThread(ThreadText) : std::optional<uint32_t>(0);
        if (!Thread)
            return Error();
        if ((Name[0] == 's' || Name[0] == 'S') && !Step) {
            Step = true;
            StepThread = *Thread;
        }
        if (End == std::string_view::npos)
            break;
        Actions.remove_prefix(End + 1);
    }
    return Resume(Step, StepThread);
}

// taskview's monitor commands beside tasks: the kernel's objects and heap as --objects and --heap
// print them.
std::optional<std::string> ServeSession::MonitorText(const std::string& Command) {
    using Render = std::string (*)(const SessionView&);
    static const std::pair<const char*, Render> Commands[] = {
        {"objects",
         [](const SessionView& V) { return ObjectsText(V.Objects, TaskNamesOf(V), V.Insight.TickCount); }},
        {"queues", [](const SessionView& V) { return QueuesText(V.Objects, TaskNamesOf(V)); }},
        {"timers",
         [](const SessionView& V) { return TimersText(V.Objects, TaskNamesOf(V), V.Insight.TickCount); }},
        {"heap", [](const SessionView& V) { return HeapText(V.Heap); }},
    };
    for (const auto& [Name, Text] : Commands)
        if (Command == Name) {
            Refresh();
            return View ? Text(*View) : "taskview: " + RefreshError + "\n";
        }
    return std::nullopt;
}

ServeReply ServeSession::Monitor(std::string_view Hex) {
    std::string Command;
    if (!ParseHexBytes(Hex, &Command))
        return Error();
    while (!Command.empty() && Command.back() == ' ')
        Command.pop_back();
    ServeReply R;
    AddOutput(Target.TakeNotice(), &R.Packets);
    if (Command == "tasks") {
        Refresh();
        std::string Text = View ? RenderText(*View, false) : "taskview: " + RefreshError + "\n";
        // What GDB's threads leave out (the tasks past the plug-in's bound, which the table lists)
        // and what the view leaves out (a dump cut short) is said above the table.
        if (const size_t Hidden = View ? HiddenPastBound(*View, ThreadList) : 0; Hidden != 0)
            Text =
                "taskview: warning: " + std::to_string(Hidden) +
                (Hidden == 1 ? " task past the plug-in's bound is" : " tasks past the plug-in's bound are") +
                " no thread in GDB; the table lists every task, those after the plug-in's rows\n" + Text;
        if (View)
            for (const std::string& Line :
                 CoverageWarnings(View->Coverage, Target.Live() ? MemoryOrigin::Live : MemoryOrigin::Saved))
                Text = "taskview: warning: " + Line + "\n" + Text;
        AddOutput(Text, &R.Packets);
        R.Packets.push_back("OK");
        return R;
    }
    if (std::optional<std::string> Text = MonitorText(Command)) {
        AddOutput(*Text, &R.Packets);
        R.Packets.push_back("OK");
        return R;
    }
    if (Target.Live()) {
        ServeReply Real = Forwarded("qRcmd," + std::string(Hex));
        Real.Packets.insert(Real.Packets.begin(), R.Packets.begin(), R.Packets.end());
        return Real;
    }
    AddOutput("taskview: a saved target knows the monitor commands tasks, objects, queues, timers and heap\n",
              &R.Packets);
    R.Packets.push_back("OK");
    return R;
}

ServeReply ServeSession::Transfer(std::string_view Args) {
    // "features:read:ANNEX:OFFSET,LENGTH" or "threads:read::OFFSET,LENGTH"
    std::string_view Object, Rest, Operation, Annex, Range;
    if (!SplitAt(Args, ':', &Object, &Rest) || !SplitAt(Rest, ':', &Operation, &Rest) ||
        Operation != "read" || !SplitAt(Rest, ':', &Annex, &Range))
        return Reply("");
    if (Object == "features") {
        auto Found = Target.Layout().Documents.find(std::string(Annex));
        if (Found == Target.Layout().Documents.end())
            return Reply("E00");
        return Reply(Slice(Found->second, Range));
    }
    if (Object == "threads") {
        if (!Annex.empty())
            return Reply("E00");
        // GDB reads the document in pieces: the first piece decides how this request is answered.
        std::string_view OffsetText = Range.substr(0, Range.find(','));
        uint64_t Offset = 0;
        if (ParseHexNumber(OffsetText, &Offset) && Offset == 0) {
            XferQuick = QuickList();
            XferDocument = ThreadsXml(XferQuick);
        }
        return Reply(Slice(XferDocument.empty() ? ThreadsXml(false) : XferDocument, Range));
    }
    return Reply("");
}

ServeReply ServeSession::Query(const std::string& Packet) {
    std::string_view P = Packet;
    if (P.rfind("qSupported", 0) == 0)
        return Reply("PacketSize=" + HexNumber(ServePacketSize) +
                     ";QStartNoAckMode+;qXfer:features:read+;qXfer:threads:read+;vContSupported+");
    if (P == "qAttached" || P.rfind("qAttached:", 0) == 0)
        return Reply("1"); // GDB detaches, never kills, when it quits
    if (P == "qC")
        return Reply("QC" + HexNumber(StopThreadId()));
    if (P == "qfThreadInfo" || P == "qsThreadInfo") {
        if (P == "qfThreadInfo") {
            ThreadCursor = 0;
            CursorQuick = QuickList();
        }
        std::vector<uint32_t> Ids;
        if (CursorQuick)
            for (const auto& T : LastList)
                Ids.push_back(T.first);
        else
            for (const ServeThread& T : Threads())
                Ids.push_back(T.Id);
        if (ThreadCursor >= Ids.size())
            return Reply("l");
        std::string Out = "m";
        for (; ThreadCursor < Ids.size() && Out.size() < ServePacketSize - 16; ++ThreadCursor)
            Out += (Out.size() > 1 ? "," : "") + HexNumber(Ids[ThreadCursor]);
        return Reply(Out);
    }
    if (P.rfind("qThreadExtraInfo,", 0) == 0) {
        std::optional<uint32_t> Id = ParseThread(P.substr(17));
        const ServeThread* T = Id ? FindThread(Resolve(*Id)) : nullptr;
        if (T == nullptr)
            return Error();
        return Reply(HexBytes(T->Extra));
    }
    if (P.rfind("qXfer:", 0) == 0)
        return Transfer(P.substr(6));
    if (P.rfind("qRcmd,", 0) == 0)
        return Monitor(P.substr(6));
    if (P.rfind("qSymbol:", 0) == 0)
        return Reply("OK"); // no symbols needed from GDB
    return Reply("");
}

ServeReply ServeSession::Handle(const std::string& Packet) {
    ServeReply R = Answer(Packet);
    // Whatever the packet was, a server lost on the way (during a refresh, say) ends the session.
    if (Target.Broken())
        return LostReply();
    return R;
}

ServeReply ServeSession::Answer(const std::string& Packet) {
    if (Packet.empty())
        return Reply("");
    std::string_view P = Packet;
    switch (Packet[0]) {
    case '?': {
        // GDB takes no console output before this reply: a warning of the check waits for the
        // first monitor command or resume.
        Target.CheckCode();
        return Reply(OnStop(Target.StopReason()));
    }
    case 'q':
        return Query(Packet);
    case 'Q':
        if (P == "QStartNoAckMode") {
            ServeReply R = Reply("OK");
            R.StartNoAck = true;
            return R;
        }
        return Reply("");
    case 'H': {
        if (Packet.size() < 2 || (Packet[1] != 'g' && Packet[1] != 'c'))
            return Reply("");
        std::optional<uint32_t> Id = ParseThread(P.substr(2));
        // The running task needs no snapshot: stepping costs a few reads a stop, not a refresh.
        if (!Id || (*Id != 0 && *Id != CurrentId() && FindThread(*Id) == nullptr))
            return Error();
        (Packet[1] == 'g' ? RegisterThread : ResumeThread) = *Id;
        return Reply("OK");
    }
    case 'T': {
        std::optional<uint32_t> Id = ParseThread(P.substr(1));
        return Reply(Id && *Id != 0 && (*Id == CurrentId() || FindThread(*Id)) ? "OK" : "E01");
    }
    case 'g':
        return Packet.size() == 1 ? ReadRegisters() : Error();
    case 'p':
        return ReadRegister(P.substr(1));
    case 'G':
    case 'P':
        return WriteRegisters(Packet);
    case 'm':
        return ReadMemory(P.substr(1));
    case 'M':
        return WriteMemory(Packet, false);
    case 'X':
        return WriteMemory(Packet, true);
    case 'Z':
    case 'z':
        return Breakpoint(Packet);
    case 'c':
    case 'C':
        return Resume(false, std::nullopt);
    case 's':
    case 'S':
        return Resume(true, ResumeThread);
    case 'v':
        if (P == "vCont?")
            return Reply("vCont;c;C;s;S");
        if (P.rfind("vCont;", 0) == 0)
            return ResumeVCont(P.substr(6));
        if (P.rfind("vKill", 0) == 0)
            return Reply("OK", ServeReply::Leave);
        return Reply("");
    case 'D': {
        ServeReply R = Reply("OK", ServeReply::Leave);
        R.Detach = true;
        return R;
    }
    case 'k': {
        ServeReply R;
        R.Next = ServeReply::Leave; // 'k' has no reply
        return R;
    }
    default:
        return Reply("");
    }
}

} // namespace taskview
