// taskview --serve: what GDB's packets get, one GDB connection at a time, over what is behind the
// server (a live target through its GDB server, or a saved target).
//
// Every task the plug-in lists is a thread, with the plug-in's task ID as its thread ID (the TCB
// number, or the TCB's address in kernels without one; task ID 0 is ZeroTaskThreadId), so the same
// task keeps its ID from stop to stop. The running task's registers are the CPU's (on a multicore
// kernel core 0's task; the other cores' running tasks have their own core's where the server gives
// each core a thread, and a stop on such a core is in its task); the others' come from the
// plug-in's register read. The running task is a thread also when it lies past the plug-in's bound
// (taskview's own walk found it); the other tasks there are not, as the plug-in reads no registers
// of them, and the running thread's details and monitor tasks say so. Before the scheduler starts
// the CPU is a thread of its own (current), beside the created tasks, each "not started" with the
// frame it will start from; with no task, the CPU is the one thread. The snapshot is taken again
// after each stop, the first time GDB asks about threads; the running task's thread alone comes
// from pxCurrentTCB, so that a step costs a few reads.
#pragma once

#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"
#include "ServeRegisters.h"
#include "Session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace taskview {

// The thread ID of the CPU when there are no tasks to show.
constexpr uint32_t CpuThreadId = 1;
// GDB's thread ID of a task: its task ID, but for the task numbered 0 (old kernels number the
// first task 0), as 0 is no thread in the protocol. 0x7FFFFFFF is neither a TCB number a kernel
// reaches nor an aligned TCB address, so it stands for no other task.
constexpr uint32_t ZeroTaskThreadId = 0x7FFFFFFF;
constexpr uint32_t ThreadIdOfTask(uint32_t TaskId) {
    return TaskId == 0 ? ZeroTaskThreadId : TaskId;
}

// Ranges [first, second) of target addresses.
using AddressRanges = std::vector<std::pair<uint32_t, uint64_t>>;

// What stands behind the server.
class ServeTarget {
  public:
    virtual ~ServeTarget() = default;
    virtual bool Live() const = 0;
    // The register description toward GDB.
    virtual const RegisterLayout& Layout() const = 0;
    // Where the plug-in's refresh reads (null: the target model's own regions).
    virtual refhost::MemorySource* RefreshMemory() = 0;
    // GDB's own reads: served from what the refresh fetched where it covers them, else read as
    // asked. Returns the bytes delivered from Addr on.
    virtual uint32_t ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) = 0;
    // A read of just these bytes, fresh from the target (the few words a stop needs).
    virtual uint32_t ReadExact(uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
        return ReadMemory(Addr, Count, Buffer);
    }
    // The task stacks a snapshot found: plain RAM until the target runs.
    virtual void KnownRam(const AddressRanges&) {}
    // Checks, once, whether the program's code may be read from its file (a new GDB is there).
    virtual void CheckCode() {}
    // A message for GDB's console that has not been shown yet (empty: none); shown once.
    virtual std::string TakeNotice() { return {}; }
    virtual bool WriteMemory(uint32_t Addr, const std::string& Bytes) = 0;
    // A request about the CPU itself (registers, breakpoints, monitor commands) answered by the real
    // server; console output it sends on the way lands in Output. Nullopt when it cannot be asked.
    virtual std::optional<std::string> Forward(const std::string& Packet,
                                               std::vector<std::string>* Output) = 0;
    // The CPU's registers where no server can be asked (a saved target's record of them).
    virtual RegisterValues CpuRegisters() const = 0;
    // Why the target is stopped, as a stop reply ("S05", "T05...").
    virtual std::string StopReason() = 0;
    // Lets the CPU run ("c") or step ("s"); the stop reply comes through WaitForStop.
    virtual bool Resume(bool Step) = 0;
    // A multicore target's cores that the server behind gives registers of (1: the CPU alone),
    // and the requests that act on one of them: Forward to Core's CPU, a step of Core alone, and
    // the core whose CPU a stop reply names.
    virtual uint32_t Cores() const { return 1; }
    virtual std::optional<std::string> ForwardToCore(uint32_t Core, const std::string& Packet,
                                                     std::vector<std::string>* Output) {
        return Core == 0 ? Forward(Packet, Output) : std::nullopt;
    }
    virtual bool StepCore(uint32_t Core) { return Core == 0 && Resume(true); }
    virtual uint32_t StopCore(const std::string&) { return 0; }
    // The stop reply of a running target; nullopt while it runs on or when the server failed.
    virtual std::optional<std::string> WaitForStop(int TimeoutMs) = 0;
    // Halts a running target; its stop reply.
    virtual std::optional<std::string> Interrupt() = 0;
    // Forgets cached memory (the target ran or was written).
    virtual void DropCache() = 0;
    // GDB leaves: Removals (z packets for what GDB left inserted) are sent first; with Detach
    // (GDB's 'D') the target runs on unless it is to be kept halted; without, it is left as it was
    // found.
    virtual bool Leave(bool Detach, const std::vector<std::string>& Removals, std::string* Error) = 0;
    // Whether the server behind is lost, and why.
    virtual bool Broken() const = 0;
    virtual std::string Failure() const = 0;
};

// A saved target: memory from its images and the program's read-only image (GDB unwinds stacks by
// reading the code, which a dump does not hold), read-only; it cannot run.
class SavedServeTarget : public ServeTarget {
  public:
    explicit SavedServeTarget(const refhost::TargetModel& Target, RegisterValues Cpu = {});
    bool Live() const override { return false; }
    const RegisterLayout& Layout() const override { return Registers; }
    refhost::MemorySource* RefreshMemory() override { return nullptr; }
    uint32_t ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;
    bool WriteMemory(uint32_t, const std::string&) override { return false; }
    std::optional<std::string> Forward(const std::string&, std::vector<std::string>*) override {
        return std::nullopt;
    }
    RegisterValues CpuRegisters() const override { return Cpu; }
    std::string StopReason() override { return "S05"; }
    bool Resume(bool) override { return false; }
    std::optional<std::string> WaitForStop(int) override { return std::nullopt; }
    std::optional<std::string> Interrupt() override { return StopReason(); }
    void DropCache() override {}
    bool Leave(bool, const std::vector<std::string>&, std::string*) override { return true; }
    bool Broken() const override { return false; }
    std::string Failure() const override { return {}; }

  private:
    refhost::TargetModel Memory; // the images, and the code where it lies outside them
    RegisterLayout Registers;
    RegisterValues Cpu;
};

struct ServeReply {
    enum Action {
        Stay,    // send Packets, then read the next packet
        Resumed, // send Packets; the target runs: wait for its stop (or GDB's interrupt)
        Leave,   // send Packets, then end this GDB connection
        Lost,    // the server behind is lost: tell GDB, end the connection, exit with 1
    };
    std::vector<std::string> Packets; // reply bodies, in order
    Action Next = Stay;
    bool StartNoAck = false; // no acknowledgements after these packets
    bool Detach = false;     // Leave through GDB's 'D': the target may run on
};

struct ServeThread {
    uint32_t Id = 0;
    std::string Name;
    bool Running = false;
    RegisterValues Registers; // the plug-in's saved registers (not for the running task)
    DoubleValues Doubles;     // its D16-D31, on Cortex-A
    std::string Extra;        // for qThreadExtraInfo
    // The core a multicore kernel's running task runs on.
    std::optional<uint32_t> Core;
};

class ServeSession {
  public:
    // Symbols is the program's model, shared read-only for the whole connection.
    ServeSession(const refhost::PluginExports& Plugin, std::string PluginPath,
                 std::shared_ptr<const refhost::TargetModel> Symbols, ServeTarget& Target);
    ServeSession(const refhost::PluginExports& Plugin, std::string PluginPath, refhost::TargetModel Symbols,
                 ServeTarget& Target);
    ~ServeSession();

    ServeReply Handle(const std::string& Packet);
    // The stop reply toward GDB for the real one, naming the running task's thread.
    std::string OnStop(const std::string& RealStop);
    // The threads of the current stop (the snapshot is taken if it has not been since the stop).
    const std::vector<ServeThread>& Threads();
    // Snapshots taken so far (one per stop at most).
    size_t Refreshes() const { return RefreshCount; }

  private:
    ServeReply Answer(const std::string& Packet);
    void Refresh();
    // The running tasks past the plug-in's bound as threads of their own (their IDs into Seen;
    // those of cores other than the CPU's into OnOtherCores too).
    void AddRunningPastBound(const SessionView& Look, std::set<uint32_t>* Seen,
                             std::set<uint32_t>* OnOtherCores);
    // After a stop of a live target: the running task's thread from the kernel's state alone
    // (ReadKernelState), so that a stop that GDB asks nothing else about (a step) costs a few
    // reads. False when it cannot tell.
    bool TakeQuickStop();
    // The values of the program's variables (up to 4 bytes each; nullopt for one the build lacks),
    // read exactly (Exact) or through the cache; nullopt when a read fails.
    std::optional<std::vector<std::optional<uint32_t>>> ReadVariables(const std::vector<std::string>& Names,
                                                                      bool Exact);
    // The variables that change when a task is created or deleted.
    static std::vector<std::string> TaskSetNames() {
        return {"uxCurrentNumberOfTasks", "uxTaskNumber", "uxDeletedTasksWaitingCleanUp"};
    }
    // Their values from Values[From...] as read for TaskSetNames(); nullopt when the build lacks
    // one of the first two (then no list is taken for unchanged).
    static std::optional<std::vector<uint32_t>>
    TaskSetWords(const std::vector<std::optional<uint32_t>>& Values, size_t From);
    // Whether this request for the thread list may be answered from the last snapshot's list: the
    // first such request after a stop (GDB's own, after every step) when no task came or went.
    bool QuickList();
    bool InLastList(uint32_t Id) const; // the last snapshot listed a thread with this ID
    // The target ran (Ran: its memory is gone too) or GDB wrote to it: the snapshot is old.
    void Stale(bool Ran);
    uint32_t CurrentId();    // the running task's thread (the CPU's registers)
    uint32_t StopThreadId(); // the thread that stop replies name
    const ServeThread* FindThread(uint32_t Id);
    // A thread ID from a packet ("0" and "-1": the current thread); nullopt when malformed.
    std::optional<uint32_t> ParseThread(std::string_view Text);
    uint32_t Resolve(uint32_t Id); // 0 (any thread) is the thread of the last stop
    bool IsRunningThread(uint32_t Id);
    // The core above 0 whose CPU holds the registers of thread Id (0: the current thread), where
    // the live target's server gives that core's; nullopt for any other thread.
    std::optional<uint32_t> OtherCoreOf(uint32_t Id);
    std::string ThreadsXml(bool Quick);
    ServeReply ReadRegisters();
    ServeReply ReadRegister(std::string_view Args);
    ServeReply WriteRegisters(const std::string& Packet);
    ServeReply ReadMemory(std::string_view Args);
    ServeReply WriteMemory(const std::string& Packet, bool Binary);
    ServeReply Breakpoint(const std::string& Packet);
    ServeReply Resume(bool Step, std::optional<uint32_t> StepThread);
    ServeReply ResumeVCont(std::string_view Actions);
    ServeReply Query(const std::string& Packet);
    ServeReply Monitor(std::string_view Hex);
    std::optional<std::string> MonitorText(const std::string& Command);
    ServeReply Transfer(std::string_view Args);
    ServeReply Forwarded(const std::string& Packet, uint32_t Core = 0);
    ServeReply LostReply();

    refhost::PluginExports Plugin;
    std::string PluginPath;
    std::shared_ptr<const refhost::TargetModel> Symbols;
    ServeTarget& Target;
    std::unique_ptr<PluginSession> Plugged; // from the first snapshot to the end of the connection

    bool Fresh = false;
    bool Quick = false;    // RunningId and StopId hold TakeQuickStop's answer
    bool TasksRun = false; // the last snapshot found a task running
    std::optional<SessionView> View;
    std::vector<ServeThread> ThreadList;
    // The last snapshot's threads (ID, name) and its task-set words, for the quick stop answer and
    // QuickList.
    std::vector<std::pair<uint32_t, std::string>> LastList;
    std::optional<std::vector<uint32_t>> LastWords;
    bool QuickListUsed = false; // this stop's quick answer was given
    bool CursorQuick = false;   // qsThreadInfo goes on in LastList
    bool XferQuick = false;     // the thread document being read came from LastList
    std::string XferDocument;   // the thread document GDB is reading in pieces
    std::string RefreshError;
    uint32_t RunningId = CpuThreadId, StopId = CpuThreadId;
    uint32_t StopCore = 0;                         // the core whose CPU the last stop reply named
    uint32_t RegisterThread = 0, ResumeThread = 0; // Hg and Hc; 0: the current thread
    size_t ThreadCursor = 0;                       // qsThreadInfo's place in the list
    size_t RefreshCount = 0;
    // Breakpoints and watchpoints GDB set on a live target (type, address, kind), removed when it
    // leaves without removing them.
    std::set<std::tuple<char, uint64_t, uint64_t>> Inserted;

  public:
    // What GDB left set in the real target (Z packets without their z), as z packets.
    std::vector<std::string> LeftoverRemovals() const;
};

} // namespace taskview
