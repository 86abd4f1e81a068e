// Lays out a FreeRTOS kernel in a TargetModel the way the kernel itself does.
#pragma once

#include "Host/Target/Target.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

struct KernelConfig {
    enum class TcbNames {
        Tag,
        Typedef,
        Both
    } TcbTypeNames = TcbNames::Both; // tskTaskControlBlock / TaskControlBlock_t
    bool GenericListItem = false;    // xGenericListItem instead of xStateListItem
    enum class Notify {
        Byte,
        Enum,
        None,
        Both // ucNotifyState and eNotifyState, a TCB that does not tell the kernel's version
    } NotifyKind = Notify::Byte; // ucNotifyState / eNotifyState / neither
    uint32_t NotifyEntries = 1;  // array entries of ulNotifiedValue/ucNotifyState (1 = one-element arrays)
    uint32_t TickSize = 4;       // 2, 4 or 8 bytes (xItemValue, TickType_t)
    bool HasTcbNumber = true, HasMutexesHeld = true, HasRunTimeCounter = true, HasEndOfStack = true;
    uint32_t MaxPriorities = 7, NameLen = 16;
    uint32_t RamBase = 0x20000000, RamSize = 0x40000;
    std::string Core = "Cortex-M4";
    // Above 1, a multicore kernel (configNUMBER_OF_CORES): pxCurrentTCBs[Cores] instead of
    // pxCurrentTCB, xTaskRunState in the TCB, xYieldPendings, xIdleTaskHandles and the port's
    // ulCriticalNestings per core; with CoreAffinity, uxCoreAffinityMask in the TCB.
    uint32_t Cores = 1;
    bool CoreAffinity = true;
};

enum class TaskList { Ready, Delayed, OverflowDelayed, Suspended, Pending, Termination, None };

// The saved context a Cortex-M port leaves at pxTopOfStack when it switches a task out.
enum class FrameKind {
    Auto,       // by the core: CortexM4 for "Cortex-M4" and "Cortex-M7", else CortexM
    CortexM,    // 16 words: R4..R11, R0..R3, R12, LR, PC, xPSR
    CortexM4,   // 17 words: R4..R11, EXC_RETURN 0xFFFFFFFD, R0..R3, R12, LR, PC, xPSR
    CortexM4Fpu // 51 words: R4..R11, EXC_RETURN 0xFFFFFFED, S16..S31, R0..R3, R12, LR, PC, xPSR, S0..S15,
                // FPSCR, reserved
};

// The register values of the built frames, distinct per task (Seed) and register:
// Rn = 0xA0000000 | Seed << 16 | n (n = 0..12), LR = 0xA000000E | Seed << 16, PC = 0x00002000 + 0x100 * Seed,
// xPSR = 0x01000000 (Thumb bit), Sn = 0x40000000 | Seed << 16 | n, FPSCR = 0x03000000 | Seed, reserved word
// 0.
uint32_t FrameRegister(uint32_t Seed, const std::string& Name);
// Words from pxTopOfStack upward.
std::vector<uint32_t> MakeFrame(FrameKind Kind, uint32_t Seed);
uint32_t FrameWords(FrameKind Kind);

// A saved context as a port's own context-save code leaves it: its words from pxTopOfStack
// upward, the value of every register it holds (by the names a debugger asks for), and the
// task's stack pointer before the context was pushed, relative to pxTopOfStack.
struct PortFrame {
    std::vector<uint32_t> Words;
    std::map<std::string, uint32_t> Regs;
    uint32_t SpOffset = 0;
};

// A value per register and seed that no other register of any port frame has.
uint32_t PortRegValue(uint32_t Seed, int Index);

// xPSR of a Thumb task preempted in thread mode; with the alignment word, bit 9 is set.
uint32_t ThumbXpsr(bool AlignWord);

// ARM_CM3, and ARM_CM0 before V11.2: R4-R11, then the core's frame.
PortFrame Cm3Frame(uint32_t Seed, bool AlignWord = false);
// ARM_CM3 from V4.0.1 to V5.0.0: the task's critical nesting count, R4-R11, then the core's
// frame.
PortFrame Cm3NestingFrame(uint32_t Seed, uint32_t Nesting = 0, bool AlignWord = false);
// ARM_CM0 from V11.2: EXC_RETURN, R4-R7, R8-R11, then the core's frame.
PortFrame Cm0ExcReturnFrame(uint32_t Seed, uint32_t ExcReturn = 0xFFFFFFFD, bool AlignWord = false);
// ARM_CM4F and ARM_CM7: R4-R11, EXC_RETURN, [S16-S31,] the core's frame [, S0-S15, FPSCR,
// reserved]; the floating-point part when EXC_RETURN bit 4 is clear.
PortFrame Cm4fFrame(uint32_t Seed, uint32_t ExcReturn, bool AlignWord = false);
// ARM_CA9: ulPortTaskHasFPUContext, [D16-D31, D0-D15 (S0-S31), FPSCR,] ulCriticalNesting,
// R0-R12, LR, then the PC and SPSR that SRS stacked. Regs holds the SPSR as "XPSR" and "CPSR",
// and Doubles the D registers of a floating-point context.
PortFrame Ca9Frame(uint32_t Seed, bool Fpu, uint32_t Spsr = 0x6000001F);
// The 64-bit D registers of a Ca9Frame with a floating-point context, D0 to D31.
std::map<std::string, uint64_t> Ca9Doubles(uint32_t Seed);
// ARM7_LPC2000 (and the other ARM7 to ARM10 ports): ulCriticalNesting, SPSR, R0-R12, R13 (the
// task's SP), R14 and the resume address plus 4. Regs holds the SPSR as "CPSR" and "XPSR".
PortFrame Arm7Frame(uint32_t Seed, uint32_t Cpsr = 0x6000001F);

// An ARMv8-M port's context.
struct V8mFrameSpec {
    bool Fpu = false;         // EXC_RETURN bit 4 clear: S16-S31 and the extended frame
    bool AlignWord = false;   // the core's alignment word above the frame (xPSR bit 9)
    bool TrustZone = false;   // the TrustZone ports: xSecureContext below PSPLIM
    bool SecureStack = false; // TrustZone, task stopped in secure code (EXC_RETURN bit 6)
    bool SecureSide = false;  // without TrustZone, FreeRTOS itself on the secure side (bit 6 set)
    bool Pac = false;         // configENABLE_PAC: four key words at the top of stack
    uint32_t Psplim = 0;
};
// [PAC keys,] [xSecureContext,] PSPLIM, EXC_RETURN, then (unless SecureStack) R4-R11,
// [S16-S31,] the core's frame [, S0-S15, FPSCR, reserved].
PortFrame V8mFrame(uint32_t Seed, const V8mFrameSpec& Spec);

struct TaskSpec {
    std::string Name;
    uint32_t Priority = 1;
    std::optional<uint32_t> BasePriority;
    TaskList List = TaskList::Ready;
    uint64_t StateItemValue = 0; // wake tick for delayed tasks (all 8 bytes with 64-bit ticks)
    uint32_t EventList = 0;      // address of an event list (from AddEventList) or 0
    uint32_t MutexesHeld = 0, NotifiedValue = 0, NotifyState = 0, RunTimeCounter = 0;
    uint32_t StackBytes = 512; // filled with 0xA5 like the kernel
    uint32_t UsedBytes = 0;    // 0: just the saved context is used
    // Words from pxTopOfStack upward; empty: MakeFrame(Frame, the task's uxTCBNumber).
    std::vector<uint32_t> SavedContext;
    FrameKind Frame = FrameKind::Auto;  // used when SavedContext is empty
    uint32_t CoreAffinity = 0xFFFFFFFF; // uxCoreAffinityMask (tskNO_AFFINITY by default)
    // xTaskRunState; without it, the core SetRunningOnCore gave the task, else -1 (not running).
    std::optional<int32_t> RunState;
    bool Idle = false; // uxTaskAttributes' taskATTRIBUTE_IS_IDLE
};

// Where AddTask put a task (all target addresses).
struct BuiltTask {
    uint32_t Tcb = 0, Stack = 0, EndOfStack = 0, TopOfStack = 0, TcbNumber = 0;
    FrameKind Frame = FrameKind::CortexM;
};

struct KernelBuilderState;

class KernelBuilder {
  public:
    explicit KernelBuilder(KernelConfig Config = {});
    ~KernelBuilder();
    KernelBuilder(const KernelBuilder&) = delete;
    KernelBuilder& operator=(const KernelBuilder&) = delete;

    // Returns the TCB address; the chain order of every list is the order of the calls (delayed
    // lists included: add delayed tasks in wake order to match the kernel's sorted insert).
    // A priority at or above MaxPriorities puts the task in the highest ready list.
    uint32_t AddTask(const TaskSpec& Task);
    uint32_t AddEventList(const std::string& Name); // a List_t in RAM (e.g. a queue's xTasksWaitingToReceive)
    void SetRunning(uint32_t TcbAddr);              // pxCurrentTCB (pxCurrentTCBs[0])
    void SetRunningOnCore(uint32_t Core, uint32_t TcbAddr); // pxCurrentTCBs[Core]
    void SetYieldPending(uint32_t Core, uint32_t V);        // xYieldPendings[Core]
    void SetCriticalNesting(uint32_t Core, uint32_t V);     // ulCriticalNestings[Core]
    void SetSchedulerRunning(uint32_t V);
    void SetSchedulerSuspended(uint32_t V);
    void SetTickCount(uint64_t V); // xTickCount (default 1000)
    // Swaps the two delayed lists, as the kernel does when the tick count wraps: pxDelayedTaskList
    // then points to xDelayedTaskList2 and pxOverflowDelayedTaskList to xDelayedTaskList1.
    void SwapDelayedLists();
    const std::vector<BuiltTask>& Tasks() const; // in AddTask order
    TargetModel Build(); // variables, types, memory, lists linked; may be called again after more changes

    // Addresses for corruption tests (valid after Build)
    uint32_t ReadyListAddr(uint32_t Priority) const;
    uint32_t DelayedListAddr() const;
    uint32_t OverflowListAddr() const;
    uint32_t SuspendedListAddr() const;
    uint32_t PendingListAddr() const;
    uint32_t TerminationListAddr() const;
    uint32_t TcbSize() const;
    const KernelConfig& Config() const;
    const TypeInfo& TcbType() const;
    const TypeInfo& ListType() const;
    const TypeInfo& ListItemType() const;
    const TypeInfo& MiniListItemType() const;

  private:
    std::unique_ptr<KernelBuilderState> State;
};

// The kernel objects' types of a 32-bit V11 build, for the objects built beside a kernel: Queue_t
// (its u a QueuePointers or SemaphoreData), QueueRegistryItem_t, Timer_t, EventGroup_t,
// StreamBuffer_t, BlockLink_t and HeapRegion_t, and the list types where the target has none; with
// V9Queue, V9's Queue_t (pcTail the mutex holder, u the recursive count, no ucQueueType).
void AddObjectTypes(TargetModel* Target, bool V9Queue = false);

// A List_t of those types at Addr holding the items (item address, owner) in order, linked as the
// kernel links them. False when some of it lies outside the target's memory.
bool WriteList(TargetModel* Target, uint32_t Addr, const std::vector<std::pair<uint32_t, uint32_t>>& Items);

// A large kernel with objects of every kind, for the measurements of reading them: 300 tasks (the
// first running, the others suspended), 400 registered queues (the first 299 each with one of the
// suspended tasks waiting to receive), 80 timers in the two timer lists, 10 event groups and 10
// stream buffers held by the program's variables xGroups and xStreams (of their handle types), and
// a heap_4 heap of 1000 blocks of 64 bytes, every other one free. The objects and the heap lie in
// a region of their own at ObjectsKernel::ObjectsAddr.
struct ObjectsKernel {
    static constexpr uint32_t ObjectsAddr = 0x30000000, ObjectsSize = 0x80000;
    static constexpr int Tasks = 300, Queues = 400, Timers = 80, Groups = 10, Streams = 10, HeapBlocks = 1000;
    static constexpr int Objects = Queues + Timers + Groups + Streams;
    TargetModel Target;
};
ObjectsKernel BuildObjectsKernel();

} // namespace refhost
