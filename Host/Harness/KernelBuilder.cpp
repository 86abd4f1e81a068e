/*
 * Builds the memory of a FreeRTOS kernel on ARM without running one, down to lists, TCBs and
 * stacks a debugger can walk. The constructor lays out the structures for the configuration, then
 * places the kernel's variables from the start of RAM; AddEventList and AddTask take heap blocks
 * behind them, and the setters just record state. Task contents, list links and variable values
 * are written when Build runs, so the setters may come in any order before it. All of this shares
 * one KernelBuilderState, whose Model is the image that Build returns by copy. Apart from that,
 * the port frame functions make sample stack frames for several ARM ports, each with the register
 * values a reader should find in it.
 */
#include "Host/Harness/KernelBuilder.h"
#include "Host/Text/Text.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace refhost {

namespace {

// A multiple of 8, so that a block aligned to 8 has its payload aligned to 8 too.
constexpr uint32_t HeapHeaderBytes = 8; // a heap block's header, as the kernel's heap keeps it
constexpr uint8_t StackFillByte = 0xA5; // what the kernel fills a new task's stack with
constexpr uint32_t SwitchContextAddr = 0x00000F3C;

// A must be a power of two, since the mask clears the low bits: AlignUp(13, 8) is 20 & ~7 = 16,
// and a value already aligned stays as it is.
uint32_t AlignUp(uint32_t V, uint32_t A) {
    return (V + A - 1) & ~(A - 1);
}

struct Field {
    std::string Name;
    uint32_t Size, Align;
};

// Lays out a C structure as GCC does for ARM: each member at its natural alignment, the size
// rounded up to the largest alignment.
TypeInfo LayOut(const std::vector<Field>& Fields, uint32_t* AlignOut = nullptr) {
    // With a 2-byte tick, a list item's xItemValue sits at 0, pxNext is pushed from 2 to 4, and
    // the size comes to 20. With an 8-byte tick the pointers start at 8 and the size is 24.
    TypeInfo T;
    uint32_t Offset = 0, MaxAlign = 1;
    for (const Field& F : Fields) {
        Offset = AlignUp(Offset, F.Align);
        T.Members[F.Name] = MemberInfo{Offset, F.Size};
        Offset += F.Size;
        MaxAlign = std::max(MaxAlign, F.Align);
    }
    // Rounding the size keeps the next element aligned when the structure is an array element, as
    // the ready lists are.
    T.Size = AlignUp(Offset, MaxAlign);
    if (AlignOut)
        *AlignOut = MaxAlign;
    return T;
}

// Pairs what the caller asked for with where AddTask put it. Spec is a copy whose StackBytes is
// already rounded, so Build must use it rather than the caller's own TaskSpec.
struct TaskEntry {
    TaskSpec Spec;
    BuiltTask Built;
};

} // namespace

// The state behind KernelBuilder. Addresses are handed out as soon as something is added, but
// Model's RAM stays zero until Build, which can therefore still see the last value given to each
// setter.
struct KernelBuilderState {
    KernelConfig Config;
    TypeInfo Tcb, List, ListItem, MiniListItem;
    uint32_t ListAlign = 4, TickAlign = 4;
    TargetModel Model;
    uint32_t Next = 0; // the next free byte of RAM
    std::vector<TaskEntry> Tasks;
    std::vector<BuiltTask> Built;
    std::vector<uint32_t> EventLists;
    uint32_t Running = 0, SchedulerRunning = 1, SchedulerSuspended = 0;
    // CoreRunning leaves core 0 to Running, whereas the other two maps take core 0 like the rest.
    // A core without an entry counts as 0.
    std::map<uint32_t, uint32_t> CoreRunning, YieldPending, CriticalNesting; // by core, beyond core 0
    bool Multicore() const { return Config.Cores > 1; }
    uint32_t RunningOn(uint32_t Core) const {
        if (Core == 0)
            return Running;
        auto It = CoreRunning.find(Core);
        return It == CoreRunning.end() ? 0 : It->second;
    }
    // The core a task runs on, or -1.
    int32_t CoreOf(uint32_t Tcb) const {
        // The lowest core wins if a task was set on several. The test for 0 matters because a core
        // with no task also reads as 0. At least one core is searched even when Config.Cores is 0.
        for (uint32_t Core = 0; Core < std::max<uint32_t>(Config.Cores, 1); ++Core)
            if (Tcb != 0 && RunningOn(Core) == Tcb)
                return int32_t(Core);
        return -1;
    }
    // Name must be an array of one 32-bit word per core, which exists in a multicore configuration
    // only. Entries for cores at or above Config.Cores are dropped.
    void WritePerCore(const char* Name, const std::map<uint32_t, uint32_t>& Values) {
        for (uint32_t Core = 0; Core < Config.Cores; ++Core) {
            auto It = Values.find(Core);
            Model.Write32(Var(Name) + 4 * Core, It == Values.end() ? 0 : It->second);
        }
    }
    uint64_t TickCount = 1000;
    // Chooses which of the two delayed lists is current; the lists themselves stay where they are.
    bool Swapped = false;

    // The variable must have been added already, so no list address can be asked for before
    // MakeKernelVariables has run.
    uint32_t Var(const std::string& Name) const { return Model.Variables.at(Name).Addr; }

    // Hands out RAM upward and takes nothing back. Align must be a power of two.
    uint32_t Allocate(uint32_t Size, uint32_t Align) {
        uint32_t Addr = AlignUp(Next, Align);
        // The end is computed in 64 bits, so that a large Size cannot wrap past 2^32 and pass the
        // check below. Next moves only once the check has passed.
        uint64_t End = uint64_t(Addr) + Size;
        if (End > uint64_t(Config.RamBase) + Config.RamSize)
            throw std::length_error("KernelBuilder: the kernel does not fit in RamSize");
        Next = uint32_t(End);
        return Addr;
    }

    uint32_t AddVariable(const std::string& Name, uint32_t Size, uint32_t Align) {
        uint32_t Addr = Allocate(Size, Align);
        Model.AddVariable(Name, Addr, Size);
        return Addr;
    }

    // A heap block: header, then the payload at 8-byte alignment, as the kernel's heap hands it out.
    uint32_t HeapAllocate(uint32_t Size) {
        // A List_t of 20 bytes takes 8 + 24 = 32 bytes, and the caller gets the address 8 bytes
        // into the block.
        uint32_t Block = Allocate(HeapHeaderBytes + AlignUp(Size, 8), 8);
        return Block + HeapHeaderBytes;
    }

    // Writes the low Size bytes of Value, lowest byte first, and drops the rest: 0x12345 in 2
    // bytes becomes 45 23. Tick values rely on this to fit the configured width.
    void WriteWidth(uint32_t Addr, uint64_t Value, uint32_t Size) {
        uint8_t B[8] = {};
        for (uint32_t I = 0; I < Size && I < 8; ++I)
            B[I] = uint8_t(Value >> (8 * I));
        Model.Write(Addr, B, std::min<uint32_t>(Size, 8));
    }

    // Writes a member of the TCB when this configuration has it (at most its first 8 bytes).
    void WriteMember(uint32_t Tcb, const std::string& Member, uint64_t Value) {
        // The parameter Tcb is an address and hides the field of the same name, hence this->Tcb
        // for the layout. A member the layout lacks is skipped silently, which lets WriteTask list
        // them all without testing the configuration.
        auto M = this->Tcb.Members.find(Member);
        if (M != this->Tcb.Members.end())
            WriteWidth(Tcb + M->second.Offset, Value, std::min<uint32_t>(M->second.Size, 8));
    }

    uint32_t Off(const TypeInfo& T, const std::string& Member) const { return T.Members.at(Member).Offset; }
    uint64_t MaxTick() const {
        // Shifting a 64-bit value by 64 is undefined, so the 8-byte tick needs its own branch. A
        // 2-byte tick gives 0xFFFF.
        return Config.TickSize >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * Config.TickSize)) - 1;
    }
    std::string StateItemName() const {
        return Config.GenericListItem ? "xGenericListItem" : "xStateListItem";
    }

    // An empty list is a ring of one: the end marker points to itself both ways and pxIndex rests
    // on it. The marker holds the largest tick, so that it sorts behind the other items.
    void InitList(uint32_t List) {
        uint32_t End = List + Off(this->List, "xListEnd");
        Model.Write32(List + Off(this->List, "uxNumberOfItems"), 0);
        Model.Write32(List + Off(this->List, "pxIndex"), End);
        WriteWidth(End + Off(MiniListItem, "xItemValue"), MaxTick(), Config.TickSize);
        Model.Write32(End + Off(MiniListItem, "pxNext"), End);
        Model.Write32(End + Off(MiniListItem, "pxPrevious"), End);
    }

    // Links the items into the list in this order, as inserting each at the end would.
    void LinkList(uint32_t List, const std::vector<std::pair<uint32_t, uint32_t>>& Items /* item, owner */) {
        // Items A and B make the ring End, A, B, End. The order is the caller's and xItemValue is
        // not looked at, so tasks for a delayed list have to be added in wake order.
        InitList(List);
        uint32_t End = List + Off(this->List, "xListEnd");
        uint32_t N = uint32_t(Items.size());
        Model.Write32(List + Off(this->List, "uxNumberOfItems"), N);
        // InitList has already closed the empty ring, and front() and back() below need at least
        // one item.
        if (N == 0)
            return;
        for (uint32_t I = 0; I < N; ++I) {
            uint32_t Item = Items[I].first;
            uint32_t Next = I + 1 < N ? Items[I + 1].first : End;
            uint32_t Prev = I > 0 ? Items[I - 1].first : End;
            Model.Write32(Item + Off(ListItem, "pxNext"), Next);
            Model.Write32(Item + Off(ListItem, "pxPrevious"), Prev);
            Model.Write32(Item + Off(ListItem, "pvOwner"), Items[I].second);
            // The container is the list's own address, by which an item tells where it is linked.
            // An item that is never linked keeps the 0 WriteTask left there.
            Model.Write32(Item + Off(ListItem, "pvContainer"), List);
        }
        Model.Write32(End + Off(MiniListItem, "pxNext"), Items.front().first);
        Model.Write32(End + Off(MiniListItem, "pxPrevious"), Items.back().first);
    }

    uint32_t ReadyList(uint32_t Priority) const {
        // A priority beyond the range goes to the top list: with 7 priorities, 9 lands in list 6.
        // The constructor keeps MaxPriorities at 1 or more, so the subtraction cannot wrap.
        uint32_t P = std::min(Priority, Config.MaxPriorities - 1);
        return Var("pxReadyTasksLists") + P * List.Size;
    }
    // This and OverflowList must swap together, or both would name the same list.
    uint32_t DelayedList() const { return Var(Swapped ? "xDelayedTaskList2" : "xDelayedTaskList1"); }
    uint32_t OverflowList() const { return Var(Swapped ? "xDelayedTaskList1" : "xDelayedTaskList2"); }

    // The list that holds the task's state item, or 0 for none; Build skips the link on 0.
    uint32_t StateList(const TaskSpec& T) const {
        switch (T.List) {
        case TaskList::Ready:
            return ReadyList(T.Priority);
        case TaskList::Delayed:
            return DelayedList();
        case TaskList::OverflowDelayed:
            return OverflowList();
        case TaskList::Suspended:
            return Var("xSuspendedTaskList");
        case TaskList::Termination:
            return Var("xTasksWaitingTermination");
        // A pending task is linked through its event item alone, which EventContainer takes care
        // of.
        case TaskList::Pending:
        case TaskList::None:
            return 0;
        }
        return 0;
    }

    // A task that the scheduler readied while it was suspended waits with its event item in
    // xPendingReadyList; otherwise the event item is in the event list the task waits on, if any.
    uint32_t EventContainer(const TaskSpec& T) const {
        // Pending comes first, since an item can be in one list at a time: the EventList of a
        // pending task is ignored.
        return T.List == TaskList::Pending ? Var("xPendingReadyList") : T.EventList;
    }

    void WriteTask(const TaskEntry& E);
    void MakeTypes();
    void MakeKernelVariables();
};

// The length of MakeFrame's result in words: 8 + 8 = 16, one more for EXC_RETURN, and 8 + 1 + 16 +
// 8 + 18 = 51 with floating point. AddTask reserves stack by this count and WriteTask writes the
// real frame, so the two functions must change together.
uint32_t FrameWords(FrameKind Kind) {
    switch (Kind) {
    case FrameKind::CortexM4:
        return 17;
    case FrameKind::CortexM4Fpu:
        return 51;
    default:
        return 16;
    }
}

// The value tells which task and register it came from: for seed 3, R4 is 0xA0030004, S16 is
// 0x40030010 and PC is 0x2300. Names it does not know give 0.
uint32_t FrameRegister(uint32_t Seed, const std::string& Name) {
    uint32_t S = (Seed & 0xFFF) << 16;
    if (Name == "LR")
        return 0xA000000E | S;
    if (Name == "PC")
        return 0x00002000 + 0x100 * Seed;
    if (Name == "XPSR")
        return 0x01000000;
    if (Name == "FPSCR")
        return 0x03000000 | (Seed & 0xFF);
    // Has to come before the test for names that start with R, which would otherwise take it for a
    // register.
    if (Name == "RESERVED")
        return 0;
    if (Name.size() >= 2 && (Name[0] == 'R' || Name[0] == 'S')) {
        uint32_t N = uint32_t(ParseDigits(std::string_view(Name).substr(1), 10).value_or(0));
        return (Name[0] == 'R' ? 0xA0000000 : 0x40000000) | S | N;
    }
    return 0;
}

// The words run from pxTopOfStack upward: first what the port saves in software, then what the
// core stacks on exception entry, which therefore lies at the higher addresses.
std::vector<uint32_t> MakeFrame(FrameKind Kind, uint32_t Seed) {
    auto Reg = [Seed](const std::string& Name) { return FrameRegister(Seed, Name); };
    std::vector<uint32_t> W;
    for (int R = 4; R <= 11; ++R)
        W.push_back(Reg("R" + std::to_string(R)));
    if (Kind == FrameKind::CortexM4)
        W.push_back(0xFFFFFFFD); // EXC_RETURN: thread mode, process stack, no floating-point state
    if (Kind == FrameKind::CortexM4Fpu) {
        W.push_back(0xFFFFFFED); // EXC_RETURN with bit 4 clear: the frame holds floating-point state
        for (int R = 16; R <= 31; ++R)
            W.push_back(Reg("S" + std::to_string(R)));
    }
    for (const char* R : {"R0", "R1", "R2", "R3", "R12", "LR", "PC", "XPSR"})
        W.push_back(Reg(R));
    // The extended frame puts S0-S15, FPSCR and a reserved word above xPSR, 18 words in all.
    // S16-S31 are not among them, so they were pushed with the software part above.
    if (Kind == FrameKind::CortexM4Fpu) {
        for (int R = 0; R <= 15; ++R)
            W.push_back(Reg("S" + std::to_string(R)));
        W.push_back(Reg("FPSCR"));
        W.push_back(Reg("RESERVED"));
    }
    return W;
}

namespace {

// Builds a PortFrame word by word, from pxTopOfStack upward.
class FrameWriter {
  public:
    explicit FrameWriter(uint32_t Seed) : Seed(Seed) {}
    // A register word with a distinct value.
    void Reg(const std::string& Name) { Put(Name, PortRegValue(Seed, Next++)); }
    // A register word with a given value.
    void Put(const std::string& Name, uint32_t Value) {
        Frame.Words.push_back(Value);
        Frame.Regs[Name] = Value;
    }
    // A word that answers no register request.
    void Word(uint32_t Value) { Frame.Words.push_back(Value); }
    // Both ends are included, and each register takes the next index, so the order of the calls
    // settles the values.
    void Regs(int From, int To, char Prefix = 'R') {
        for (int R = From; R <= To; ++R)
            Reg(std::string(1, Prefix) + std::to_string(R));
    }
    PortFrame Done(uint32_t ExtraSp = 0) {
        // The offset from pxTopOfStack to the task's SP once the frame is popped. ExtraSp counts a
        // padding word the core skipped, which is not added to Words: 16 words give 64, or 68 with
        // padding.
        Frame.SpOffset = uint32_t(4 * Frame.Words.size()) + ExtraSp;
        return Frame;
    }
    PortFrame& Building() { return Frame; }

  private:
    uint32_t Seed;
    // The index for the next Reg call. Put and Word leave it alone, so fixed words can be inserted
    // without changing the values of later registers.
    int Next = 0;
    PortFrame Frame;
};

// The core's exception frame of ARMv6-M, ARMv7-M and ARMv8-M: R0-R3, R12, LR, PC, xPSR.
void CoreFrame(FrameWriter& W, uint32_t Xpsr) {
    // The indexes go on from what the caller wrote before: after R4-R11 took 0-7, R0 gets 8.
    W.Regs(0, 3);
    W.Reg("R12");
    W.Reg("LR");
    W.Reg("PC");
    W.Put("XPSR", Xpsr);
}

// S0-S15, FPSCR and the reserved word of the extended frame.
void ExtendedFrameTail(FrameWriter& W) {
    // Must directly follow CoreFrame, and only in a frame whose EXC_RETURN has bit 4 clear.
    W.Regs(0, 15, 'S');
    W.Reg("FPSCR");
    W.Reg("RESERVED");
}

} // namespace

// Seed 2 and index 3 give 0xC0020035. The low 8 bits of the seed count, so seeds 256 apart give
// the same values; an index below 4096 stays clear of the seed's bits.
uint32_t PortRegValue(uint32_t Seed, int Index) {
    return 0xC0000000u | (Seed & 0xFF) << 16 | uint32_t(Index) << 4 | 0x5;
}

// Bit 24 is the Thumb state. Bit 9 says that the core skipped a word to align the stack to 8, so
// each caller that sets it must also add 4 to SpOffset.
uint32_t ThumbXpsr(bool AlignWord) {
    return 0x21000000u | (AlignWord ? 0x200u : 0u);
}

PortFrame Cm3Frame(uint32_t Seed, bool AlignWord) {
    FrameWriter W(Seed);
    W.Regs(4, 11);
    CoreFrame(W, ThumbXpsr(AlignWord));
    return W.Done(AlignWord ? 4 : 0);
}

// The nesting count comes first and has no register name, so R4 starts at byte 4 instead of 0
// while its value stays that of Cm3Frame.
PortFrame Cm3NestingFrame(uint32_t Seed, uint32_t Nesting, bool AlignWord) {
    FrameWriter W(Seed);
    W.Word(Nesting);
    W.Regs(4, 11);
    CoreFrame(W, ThumbXpsr(AlignWord));
    return W.Done(AlignWord ? 4 : 0);
}

// EXC_RETURN lies below R4 here, whereas Cm4fFrame puts it above R11.
PortFrame Cm0ExcReturnFrame(uint32_t Seed, uint32_t ExcReturn, bool AlignWord) {
    FrameWriter W(Seed);
    W.Put("EXC_RETURN", ExcReturn);
    W.Regs(4, 11);
    CoreFrame(W, ThumbXpsr(AlignWord));
    return W.Done(AlignWord ? 4 : 0);
}

PortFrame Cm4fFrame(uint32_t Seed, uint32_t ExcReturn, bool AlignWord) {
    // Bit 4 of EXC_RETURN clear means an extended frame, so this one value decides on both
    // register blocks. The frame is 17 words without them and 51 with them: SpOffset 68 or 204,
    // plus 4 for an alignment word.
    bool Fpu = (ExcReturn & 0x10) == 0;
    FrameWriter W(Seed);
    W.Regs(4, 11);
    W.Put("EXC_RETURN", ExcReturn);
    if (Fpu)
        W.Regs(16, 31, 'S');
    CoreFrame(W, ThumbXpsr(AlignWord));
    if (Fpu)
        ExtendedFrameTail(W);
    return W.Done(AlignWord ? 4 : 0);
}

// The D registers a reader should find in Ca9Frame's floating-point frame for the same seed. For
// seed 1, D1 is S3 over S2, that is 0xC0010035C0010025.
std::map<std::string, uint64_t> Ca9Doubles(uint32_t Seed) {
    std::map<std::string, uint64_t> D;
    // D16-D31 by their own pattern; D0-D15 are the S pairs Ca9Frame gives S0-S31 (S2k low).
    for (int K = 16; K <= 31; ++K)
        D["D" + std::to_string(K)] =
            uint64_t(PortRegValue(Seed, 101 + 2 * K)) << 32 | PortRegValue(Seed, 100 + 2 * K);
    for (int K = 0; K < 16; ++K)
        D["D" + std::to_string(K)] =
            uint64_t(PortRegValue(Seed, 2 * K + 1)) << 32 | PortRegValue(Seed, 2 * K);
    return D;
}

PortFrame Ca9Frame(uint32_t Seed, bool Fpu, uint32_t Spsr) {
    FrameWriter W(Seed);
    // A flag that tells a reader whether the floating-point block follows. The frame is 18 words
    // without the block and 83 with it.
    W.Word(Fpu ? 1 : 0);
    if (Fpu) {
        for (int K = 16; K <= 31; ++K) {
            // Written with Word and explicit indexes from 132 up, low half first, so that the
            // counter is still 0 when S0 is written.
            W.Word(PortRegValue(Seed, 100 + 2 * K));
            W.Word(PortRegValue(Seed, 101 + 2 * K));
        }
        W.Regs(0, 31, 'S'); // indexes 0-31, as Ca9Doubles expects
        W.Reg("FPSCR");
    }
    W.Word(2); // ulCriticalNesting
    W.Regs(0, 12);
    W.Reg("LR");
    W.Reg("PC");
    W.Put("XPSR", Spsr);
    PortFrame F = W.Done();
    // The same stacked word answers to both names; no word is added for the second.
    F.Regs["CPSR"] = Spsr;
    return F;
}

PortFrame Arm7Frame(uint32_t Seed, uint32_t Cpsr) {
    FrameWriter W(Seed);
    W.Word(0); // ulCriticalNesting
    W.Put("CPSR", Cpsr);
    W.Regs(0, 12);
    W.Word(0); // R13, rewritten below once the frame's size is known
    W.Reg("LR");
    // The PC is aligned to an ARM instruction but stacked 4 higher, so a reader has to subtract 4.
    // For seed 1 the word is 0xC00100F8 and the PC is 0xC00100F4.
    uint32_t Pc = PortRegValue(Seed, 15) & ~3u;
    W.Word(Pc + 4);
    PortFrame F = W.Done();
    F.Regs["PC"] = Pc;
    F.Regs["XPSR"] = Cpsr;
    // The saved R13 is the task's SP, pxTopOfStack + 72; as an offset it is all a frame can say.
    F.Words[15] = F.SpOffset;
    return F;
}

PortFrame V8mFrame(uint32_t Seed, const V8mFrameSpec& Spec) {
    // A secure stack counts only with TrustZone, and it rules out the floating-point block,
    // whatever Spec.Fpu says.
    bool SecureStack = Spec.TrustZone && Spec.SecureStack;
    bool Fpu = Spec.Fpu && !SecureStack;
    // Thread mode, process stack, standard frame; bit 6 the secure stack, bit 0 a secure
    // exception, bit 4 clear for floating-point state.
    uint32_t ExcReturn = 0xFFFFFFBCu;
    // The results are 0xFFFFFFBC for a non-secure task, 0xFFFFFFFC on a secure stack and
    // 0xFFFFFFFD for a secure task without TrustZone. Floating point clears bit 4, which turns the
    // last into 0xFFFFFFED.
    if (SecureStack || (!Spec.TrustZone && Spec.SecureSide))
        ExcReturn |= 0x40u;
    if (!Spec.TrustZone && Spec.SecureSide)
        ExcReturn |= 0x1u;
    if (Fpu)
        ExcReturn &= ~0x10u;
    FrameWriter W(Seed);
    // Four words at the lowest addresses that stand for no register by name. They move everything
    // above up by 16 bytes.
    if (Spec.Pac)
        for (int K = 0; K < 4; ++K)
            W.Word(PortRegValue(Seed, 60 + K));
    if (Spec.TrustZone)
        W.Word(SecureStack ? 0x30008000u : 0u); // xSecureContext: secure RAM, 0 for none
    W.Put("PSPLIM", Spec.Psplim);
    W.Put("EXC_RETURN", ExcReturn);
    // The registers of such a task are not on this stack, so the frame ends here and Regs holds
    // just PSPLIM and EXC_RETURN. AlignWord has no effect in this case.
    if (SecureStack)
        return W.Done();
    W.Regs(4, 11);
    if (Fpu)
        W.Regs(16, 31, 'S');
    // The xPSR of a secure FP task carries bit 20 (secure FP active), as the board stacks it.
    uint32_t Xpsr = ThumbXpsr(Spec.AlignWord) | (Fpu && Spec.SecureSide ? 0x100000u : 0u);
    CoreFrame(W, Xpsr);
    if (Fpu)
        ExtendedFrameTail(W);
    return W.Done(Spec.AlignWord ? 4 : 0);
}

// Has to run before MakeKernelVariables and AddTask, which take their sizes and alignments from
// these layouts. It works from the inside out, as List embeds MiniListItem and the TCB embeds two
// ListItems.
void KernelBuilderState::MakeTypes() {
    const uint32_t T = Config.TickSize;
    TickAlign = T >= 8 ? 8 : T;
    uint32_t ItemAlign = 4, MiniAlign = 4;
    ListItem = LayOut({{"xItemValue", T, TickAlign},
                       {"pxNext", 4, 4},
                       {"pxPrevious", 4, 4},
                       {"pvOwner", 4, 4},
                       {"pvContainer", 4, 4}},
                      &ItemAlign);
    MiniListItem = LayOut({{"xItemValue", T, TickAlign}, {"pxNext", 4, 4}, {"pxPrevious", 4, 4}}, &MiniAlign);
    List = LayOut({{"uxNumberOfItems", 4, 4}, {"pxIndex", 4, 4}, {"xListEnd", MiniListItem.Size, MiniAlign}},
                  &ListAlign);

    // The TCB's members in the kernel's order; the configuration decides which exist.
    const uint32_t Entries = std::max<uint32_t>(Config.NotifyEntries, 1);
    // With a 4-byte tick on a single core, the state item is at 4, the event item at 24,
    // uxPriority at 44, pxStack at 48 and the name at 52. An 8-byte tick moves the items to 8 and
    // 32.
    std::vector<Field> F = {{"pxTopOfStack", 4, 4}};
    // A multicore kernel's TCB, as tasks.c lays it out: the affinity after pxTopOfStack, the run
    // state and the attributes after pxStack.
    if (Multicore() && Config.CoreAffinity)
        F.push_back({"uxCoreAffinityMask", 4, 4});
    F.push_back({StateItemName(), ListItem.Size, ItemAlign});
    F.push_back({"xEventListItem", ListItem.Size, ItemAlign});
    F.push_back({"uxPriority", 4, 4});
    F.push_back({"pxStack", 4, 4});
    if (Multicore()) {
        F.push_back({"xTaskRunState", 4, 4});
        F.push_back({"uxTaskAttributes", 4, 4});
    }
    // At least one byte, which leaves room for the terminator.
    F.push_back({"pcTaskName", std::max<uint32_t>(Config.NameLen, 1), 1});
    if (Config.HasEndOfStack)
        F.push_back({"pxEndOfStack", 4, 4});
    if (Config.HasTcbNumber) {
        F.push_back({"uxTCBNumber", 4, 4});
        F.push_back({"uxTaskNumber", 4, 4});
    }
    if (Config.HasMutexesHeld) {
        F.push_back({"uxBasePriority", 4, 4});
        F.push_back({"uxMutexesHeld", 4, 4});
    }
    if (Config.HasRunTimeCounter)
        F.push_back({"ulRunTimeCounter", 4, 4});
    // The value array comes before the state array. WriteTask relies on ulNotifiedValue being
    // there whenever ucNotifyState is.
    switch (Config.NotifyKind) {
    case KernelConfig::Notify::Byte:
        F.push_back({"ulNotifiedValue", 4 * Entries, 4});
        F.push_back({"ucNotifyState", Entries, 1});
        break;
    case KernelConfig::Notify::Enum:
        // Kernels of this kind keep one notification; the enum is one byte with short enums.
        F.push_back({"ulNotifiedValue", 4, 4});
        F.push_back({"eNotifyState", 1, 1});
        break;
    case KernelConfig::Notify::Both:
        F.push_back({"ulNotifiedValue", 4 * Entries, 4});
        F.push_back({"ucNotifyState", Entries, 1});
        F.push_back({"eNotifyState", 1, 1});
        break;
    case KernelConfig::Notify::None:
        break;
    }
    Tcb = LayOut(F);

    using Names = KernelConfig::TcbNames;
    // Typedef leaves out the tag name and Tag leaves out the typedef name; another setting
    // registers both. The older names below are registered in each case, with the same layout.
    if (Config.TcbTypeNames != Names::Typedef)
        Model.AddType("tskTaskControlBlock", Tcb);
    if (Config.TcbTypeNames != Names::Tag)
        Model.AddType("TaskControlBlock_t", Tcb);
    Model.AddType("tskTCB", Tcb);
    Model.AddType("TCB_t", Tcb);
    Model.AddType("xLIST_ITEM", ListItem);
    Model.AddType("ListItem_t", ListItem);
    Model.AddType("xMINI_LIST_ITEM", MiniListItem);
    Model.AddType("MiniListItem_t", MiniListItem);
    Model.AddType("xLIST", List);
    Model.AddType("List_t", List);
}

// The order of the calls fixes the addresses, from RamBase upward. Build picks between
// pxCurrentTCB and pxCurrentTCBs by the same Multicore test, as only one of them exists.
void KernelBuilderState::MakeKernelVariables() {
    const uint32_t T = Config.TickSize;
    if (Multicore())
        AddVariable("pxCurrentTCBs", 4 * Config.Cores, 4);
    else
        AddVariable("pxCurrentTCB", 4, 4);
    AddVariable("uxCurrentNumberOfTasks", 4, 4);
    AddVariable("xTickCount", T, TickAlign);
    AddVariable("uxTopReadyPriority", 4, 4);
    AddVariable("xSchedulerRunning", 4, 4);
    AddVariable("uxSchedulerSuspended", 4, 4);
    AddVariable("xNextTaskUnblockTime", T, TickAlign);
    AddVariable("uxTaskNumber", 4, 4);
    AddVariable("xNumOfOverflows", 4, 4);
    AddVariable("uxDeletedTasksWaitingCleanUp", 4, 4);
    AddVariable("pxDelayedTaskList", 4, 4);
    AddVariable("pxOverflowDelayedTaskList", 4, 4);
    // One variable covers the whole array; ReadyList finds an element by List.Size.
    AddVariable("pxReadyTasksLists", Config.MaxPriorities * List.Size, ListAlign);
    for (const char* L : {"xDelayedTaskList1", "xDelayedTaskList2", "xSuspendedTaskList", "xPendingReadyList",
                          "xTasksWaitingTermination"})
        AddVariable(L, List.Size, ListAlign);
    if (Multicore())
        for (const char* PerCore : {"xYieldPendings", "xIdleTaskHandles", "ulCriticalNestings"})
            AddVariable(PerCore, 4 * Config.Cores, 4);
    Model.AddFunction("vTaskSwitchContext", SwitchContextAddr);
    Next = AlignUp(Next, 8); // the heap follows
}

// Build calls this before it links the lists, because clearing the TCB would wipe the links. The
// running tasks must be set by then, as the run state is taken from them.
void KernelBuilderState::WriteTask(const TaskEntry& E) {
    const TaskSpec& S = E.Spec;
    const BuiltTask& B = E.Built;
    const uint32_t Tcb = B.Tcb;

    // Members that are not written below, and the end of the name, read as zero.
    std::vector<uint8_t> Zero(this->Tcb.Size, 0);
    Model.Write(Tcb, Zero.data(), uint32_t(Zero.size()));
    // The fill goes first, then the used part over it. What stays 0xA5 below TopOfStack is the
    // stack the task never touched, as a high-water check would count it.
    std::vector<uint8_t> Fill(S.StackBytes, StackFillByte);
    Model.Write(B.Stack, Fill.data(), uint32_t(Fill.size()));

    // The task's number is the seed, so that registers differ from task to task. A context given
    // by the caller is used word for word.
    std::vector<uint32_t> Context = S.SavedContext.empty() ? MakeFrame(B.Frame, B.TcbNumber) : S.SavedContext;
    for (size_t I = 0; I < Context.size(); ++I)
        Model.Write32(B.TopOfStack + uint32_t(4 * I), Context[I]);
    // The rest of the used stack, between the saved context and the top: the task's own data.
    for (uint32_t A = B.TopOfStack + uint32_t(4 * Context.size()); A < B.EndOfStack; A += 4)
        Model.Write32(A, 0x00C0FFEE ^ A);

    const uint32_t Priority = S.Priority;
    WriteMember(Tcb, "pxTopOfStack", B.TopOfStack);
    WriteMember(Tcb, "uxPriority", Priority);
    WriteMember(Tcb, "pxStack", B.Stack);
    // A length of 16 keeps 15 characters, and the zeroed byte after them ends the string.
    std::string Name = S.Name.substr(0, std::max<uint32_t>(Config.NameLen, 1) - 1);
    Model.Write(Tcb + Off(this->Tcb, "pcTaskName"), Name.data(), uint32_t(Name.size()));
    WriteMember(Tcb, "pxEndOfStack", B.EndOfStack);
    WriteMember(Tcb, "uxTCBNumber", B.TcbNumber);
    // Without a base priority of its own, the task counts as not having been lent one.
    WriteMember(Tcb, "uxBasePriority", S.BasePriority.value_or(Priority));
    WriteMember(Tcb, "uxMutexesHeld", S.MutexesHeld);
    WriteMember(Tcb, "ulRunTimeCounter", S.RunTimeCounter);
    WriteMember(Tcb, "ulNotifiedValue", S.NotifiedValue);
    WriteMember(Tcb, "eNotifyState", S.NotifyState);
    WriteMember(Tcb, "uxCoreAffinityMask", S.CoreAffinity);
    // A task on no core gives -1, stored as 0xFFFFFFFF; a RunState from the caller wins over the
    // real core.
    WriteMember(Tcb, "xTaskRunState", uint32_t(S.RunState.value_or(CoreOf(Tcb))));
    WriteMember(Tcb, "uxTaskAttributes", S.Idle ? 1 : 0);
    // An array of bytes, so WriteMember would have spread the one value over up to 8 entries.
    if (auto M = this->Tcb.Members.find("ucNotifyState"); M != this->Tcb.Members.end()) {
        Model.Write8(Tcb + M->second.Offset, uint8_t(S.NotifyState));
        // Entries past the first hold other values, so that a reader mixing them in shows.
        for (uint32_t I = 1; I < M->second.Size; ++I)
            Model.Write8(Tcb + M->second.Offset + I, 2);
        // WriteMember may have cleared the second entry along with the first, so these values must
        // be written after it.
        const MemberInfo& V = this->Tcb.Members.at("ulNotifiedValue");
        for (uint32_t I = 1; I < V.Size / 4; ++I)
            Model.Write32(Tcb + V.Offset + 4 * I, 0xE0E00000 | I);
    }

    // Both list items belong to the task; the lists link them later.
    const uint32_t StateItem = Tcb + Off(this->Tcb, StateItemName());
    // The item gets its value and owner even if the task waits for nothing. With 7 priorities,
    // priority 5 gives 7 - 5 = 2; a priority above 7 counts as 7, which gives 0 rather than a
    // wrapped value.
    const uint32_t EventItem = Tcb + Off(this->Tcb, "xEventListItem");
    WriteWidth(StateItem + Off(ListItem, "xItemValue"), S.StateItemValue, Config.TickSize);
    Model.Write32(StateItem + Off(ListItem, "pvOwner"), Tcb);
    // The kernel keeps the event item's value at MaxPriorities - priority so event lists sort by priority.
    WriteWidth(EventItem + Off(ListItem, "xItemValue"),
               Config.MaxPriorities - std::min(Priority, Config.MaxPriorities), Config.TickSize);
    Model.Write32(EventItem + Off(ListItem, "pvOwner"), Tcb);
}

KernelBuilder::KernelBuilder(KernelConfig Config) : State(std::make_unique<KernelBuilderState>()) {
    KernelBuilderState& S = *State;
    // The layouts and tick writes handle widths of 2, 4 and 8; anything else becomes 4.
    if (Config.TickSize != 2 && Config.TickSize != 8)
        Config.TickSize = 4;
    // Zero would make the top priority, MaxPriorities - 1, wrap around.
    Config.MaxPriorities = std::max<uint32_t>(Config.MaxPriorities, 1);
    // The parameter is moved from here on, so the lines below read S.Config.
    S.Config = std::move(Config);
    S.Model.Name = "builder";
    S.Model.Kernel = "FreeRTOS Kernel (built)";
    S.Model.Core = S.Config.Core;
    S.Model.AddRegion(S.Config.RamBase, std::vector<uint8_t>(S.Config.RamSize, 0));
    S.Next = S.Config.RamBase;
    S.MakeTypes();
    S.MakeKernelVariables();
}

// Defined here, where KernelBuilderState is complete, as unique_ptr needs that to delete it.
KernelBuilder::~KernelBuilder() = default;

// Reserves memory and works out the task's addresses, but writes nothing to it. The returned TCB
// address is what SetRunning and SetRunningOnCore expect.
uint32_t KernelBuilder::AddTask(const TaskSpec& Task) {
    KernelBuilderState& S = *State;
    TaskEntry E{Task, {}};
    BuiltTask& B = E.Built;
    // A request for 100 bytes becomes 104, and one for 4 becomes 16. From here on the size is
    // E.Spec.StackBytes, not Task.StackBytes.
    E.Spec.StackBytes = std::max<uint32_t>(AlignUp(Task.StackBytes, 8), 16);
    // The stack comes first, then the TCB, as the kernel allocates them where stacks grow down.
    B.Stack = S.HeapAllocate(E.Spec.StackBytes);
    B.Tcb = S.HeapAllocate(S.Tcb.Size);
    // Numbers start at 1 and follow the order of the calls.
    B.TcbNumber = uint32_t(S.Tasks.size()) + 1;
    B.Frame = Task.Frame;
    if (B.Frame == FrameKind::Auto) {
        const std::string& Core = S.Config.Core;
        // Auto never picks the floating-point frame; a task that uses the FPU has to ask for it.
        // Cores other than these two get the frame without EXC_RETURN.
        bool V7m = Core.find("Cortex-M4") != std::string::npos || Core.find("Cortex-M7") != std::string::npos;
        B.Frame = V7m ? FrameKind::CortexM4 : FrameKind::CortexM;
    }
    // The top of stack is the last word of the stack, aligned down to 8; the port leaves one word
    // there and saves the context below it.
    B.EndOfStack = (B.Stack + E.Spec.StackBytes - 4) & ~7u;
    uint32_t ContextBytes =
        4 * uint32_t(Task.SavedContext.empty() ? FrameWords(B.Frame) : Task.SavedContext.size());
    // A task uses at least its saved context: UsedBytes of 0 with the 17-word frame gives 68, so a
    // 256-byte stack has its top at 248 - 68 = 180.
    uint32_t Used = std::max(AlignUp(Task.UsedBytes, 4), ContextBytes);
    // The two heap blocks are already taken when this throws, but no task is recorded.
    if (Used > B.EndOfStack - B.Stack)
        throw std::length_error("KernelBuilder: task " + Task.Name + " uses more stack than it has");
    B.TopOfStack = B.EndOfStack - Used;
    S.Tasks.push_back(E);
    S.Built.push_back(B);
    return B.Tcb;
}

// The address goes into TaskSpec::EventList, so the list has to be made before the tasks that wait
// on it. With an empty name it gets no variable and is reached by address alone.
uint32_t KernelBuilder::AddEventList(const std::string& Name) {
    KernelBuilderState& S = *State;
    uint32_t Addr = S.HeapAllocate(S.List.Size);
    if (!Name.empty())
        S.Model.AddVariable(Name, Addr, S.List.Size);
    // Recorded so that Build sets the list up even if no task waits on it.
    S.EventLists.push_back(Addr);
    return Addr;
}

void KernelBuilder::SetRunning(uint32_t TcbAddr) {
    State->Running = TcbAddr;
}
void KernelBuilder::SetRunningOnCore(uint32_t Core, uint32_t TcbAddr) {
    if (Core == 0)
        State->Running = TcbAddr;
    else
        State->CoreRunning[Core] = TcbAddr;
}
// Core 0 is stored like the others. The values reach memory in a multicore kernel only, as do
// those of SetCriticalNesting.
void KernelBuilder::SetYieldPending(uint32_t Core, uint32_t V) {
    State->YieldPending[Core] = V;
}
void KernelBuilder::SetCriticalNesting(uint32_t Core, uint32_t V) {
    State->CriticalNesting[Core] = V;
}
void KernelBuilder::SetSchedulerRunning(uint32_t V) {
    State->SchedulerRunning = V;
}
void KernelBuilder::SetSchedulerSuspended(uint32_t V) {
    State->SchedulerSuspended = V;
}
// Build keeps just the low bytes that fit the tick's width.
void KernelBuilder::SetTickCount(uint64_t V) {
    State->TickCount = V;
}
// A second call undoes the first. An address taken from DelayedListAddr before the call names the
// overflow list after it.
void KernelBuilder::SwapDelayedLists() {
    State->Swapped = !State->Swapped;
}
// AddTask can move the elements, so pointers into the vector do not outlast the next call.
const std::vector<BuiltTask>& KernelBuilder::Tasks() const {
    return State->Built;
}

// Writes the tasks, then the list links, then the variables. It rewrites all of them each time, so
// it can be called again after more tasks or setters.
TargetModel KernelBuilder::Build() {
    KernelBuilderState& S = *State;
    const KernelConfig& C = S.Config;
    for (const TaskEntry& E : S.Tasks)
        S.WriteTask(E);

    // Every list with the items that sit in it, in the order the tasks were added.
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> Members;
    // Indexing the map creates an empty entry, and with it a properly closed empty ring; a list
    // left out would have null links.
    for (uint32_t P = 0; P < C.MaxPriorities; ++P)
        Members[S.ReadyList(P)];
    for (const char* L : {"xDelayedTaskList1", "xDelayedTaskList2", "xSuspendedTaskList", "xPendingReadyList",
                          "xTasksWaitingTermination"})
        Members[S.Var(L)];
    for (uint32_t L : S.EventLists)
        Members[L];
    uint32_t TopReady = 0;
    for (const TaskEntry& E : S.Tasks) {
        uint32_t Tcb = E.Built.Tcb;
        // A task can sit in two lists at once, with its state item in one and its event item in
        // the other: a delayed task that waits on a queue is in both.
        if (uint32_t L = S.StateList(E.Spec))
            Members[L].push_back({Tcb + S.Off(S.Tcb, S.StateItemName()), Tcb});
        if (uint32_t L = S.EventContainer(E.Spec))
            Members[L].push_back({Tcb + S.Off(S.Tcb, "xEventListItem"), Tcb});
        // Clamped as ReadyList does it, so that the value names a list that exists. It stays 0
        // when no task is ready.
        if (E.Spec.List == TaskList::Ready)
            TopReady = std::max(TopReady, std::min(E.Spec.Priority, C.MaxPriorities - 1));
    }
    for (const auto& [List, Items] : Members)
        S.LinkList(List, Items);

    if (S.Multicore()) {
        std::map<uint32_t, uint32_t> Current, Idle;
        for (uint32_t Core = 0; Core < C.Cores; ++Core)
            Current[Core] = S.RunningOn(Core);
        // Idle tasks are given to the cores in the order they were added; those beyond the number
        // of cores get no handle.
        uint32_t IdleCore = 0;
        for (const TaskEntry& E : S.Tasks)
            if (E.Spec.Idle && IdleCore < C.Cores)
                Idle[IdleCore++] = E.Built.Tcb;
        S.WritePerCore("pxCurrentTCBs", Current);
        S.WritePerCore("xIdleTaskHandles", Idle);
        S.WritePerCore("xYieldPendings", S.YieldPending);
        S.WritePerCore("ulCriticalNestings", S.CriticalNesting);
    } else {
        S.Model.Write32(S.Var("pxCurrentTCB"), S.Running);
    }
    S.Model.Write32(S.Var("uxCurrentNumberOfTasks"), uint32_t(S.Tasks.size()));
    S.WriteWidth(S.Var("xTickCount"), S.TickCount, C.TickSize);
    S.Model.Write32(S.Var("uxTopReadyPriority"), TopReady);
    S.Model.Write32(S.Var("xSchedulerRunning"), S.SchedulerRunning);
    S.Model.Write32(S.Var("uxSchedulerSuspended"), S.SchedulerSuspended);
    S.WriteWidth(S.Var("xNextTaskUnblockTime"), S.MaxTick(), C.TickSize);
    // Equals the TcbNumber of the task added last.
    S.Model.Write32(S.Var("uxTaskNumber"), uint32_t(S.Tasks.size()));
    // The kernel swaps its delayed lists when the tick count wraps, so swapped lists go with one
    // overflow.
    S.Model.Write32(S.Var("xNumOfOverflows"), S.Swapped ? 1 : 0);
    // Has to match the length of xTasksWaitingTermination, which StateList fills from the same
    // tasks.
    uint32_t Doomed = uint32_t(std::count_if(S.Tasks.begin(), S.Tasks.end(), [](const TaskEntry& E) {
        return E.Spec.List == TaskList::Termination;
    }));
    S.Model.Write32(S.Var("uxDeletedTasksWaitingCleanUp"), Doomed);
    S.Model.Write32(S.Var("pxDelayedTaskList"), S.DelayedList());
    S.Model.Write32(S.Var("pxOverflowDelayedTaskList"), S.OverflowList());
    return S.Model;
}

// Clamps like the placement of tasks, so it returns the list where a task of this priority really
// is.
uint32_t KernelBuilder::ReadyListAddr(uint32_t Priority) const {
    return State->ReadyList(Priority);
}
// Follows SwapDelayedLists, as OverflowListAddr does.
uint32_t KernelBuilder::DelayedListAddr() const {
    return State->DelayedList();
}
uint32_t KernelBuilder::OverflowListAddr() const {
    return State->OverflowList();
}
uint32_t KernelBuilder::SuspendedListAddr() const {
    return State->Var("xSuspendedTaskList");
}
uint32_t KernelBuilder::PendingListAddr() const {
    return State->Var("xPendingReadyList");
}
uint32_t KernelBuilder::TerminationListAddr() const {
    return State->Var("xTasksWaitingTermination");
}
uint32_t KernelBuilder::TcbSize() const {
    return State->Tcb.Size;
}
// The configuration after the constructor's corrections, which may differ from the one passed in:
// a TickSize of 3 reads as 4 here.
const KernelConfig& KernelBuilder::Config() const {
    return State->Config;
}
// The layouts are fixed by the constructor; the references last as long as the builder.
const TypeInfo& KernelBuilder::TcbType() const {
    return State->Tcb;
}
const TypeInfo& KernelBuilder::ListType() const {
    return State->List;
}
const TypeInfo& KernelBuilder::ListItemType() const {
    return State->ListItem;
}
const TypeInfo& KernelBuilder::MiniListItemType() const {
    return State->MiniListItem;
}

} // namespace refhost
