// Whole-plug-in fuzzer: the input decides the host's symbol answers, the target memory, the core
// name and register lists, and the sequence of operations the debugger calls (see
// PluginFuzzInput.h). The sanitizers watch memory and undefined behaviour; the harness checks what
// they cannot see:
//   - no read asks for more bytes than the layout allows (the largest size the host answered,
//     the 500-byte frame buffer, a 4-byte pointer);
//   - GetNumThreads stays within 0..299 and every set holds records below its count only;
//   - every GetThreadInfo name is terminated, register answers are well formed;
//   - Reset leaves no thread and no record (LeakSanitizer sees the rest at the end of each input);
//   - after each refresh, the walk for tools stays within its bounds and leaves the snapshot alone.
#include "PluginFuzzInput.h"

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace pluginfuzz;

namespace {

// FR_FUZZ_TRACE: what each refresh found, for checking that the seeds reach the kernel.
bool Trace = false;

// Ends in abort so that the fuzzing engine sees a crash and keeps the input. A and B carry the
// offending numbers; their meaning depends on the check.
[[noreturn]] void Fail(const char* What, long long A = 0, long long B = 0) {
    std::fprintf(stderr, "plug-in fuzzer invariant broken: %s (%lld, %lld)\n", What, A, B);
    std::fflush(stderr);
    std::abort();
}

// Target memory from the input's regions, with the failures of a flaky probe.
class FuzzMemory : public refhost::MemorySource {
  public:
    struct Span {
        uint32_t Addr;
        std::vector<uint8_t> Bytes;
    };
    // Searched in input order, so where regions overlap the earlier one answers. A read is served
    // from a single region, even if another one continues it.
    std::vector<Span> Regions;
    bool Partial = false, Scribble = false;
    size_t FailAfter = 0; // the FailAfter-th read from now fails; 0: none

    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override {
        // The junk goes in before the outcome is known. A full read overwrites it, a failed one
        // leaves all of it, and a short one leaves it behind the prefix, so a plug-in that ignores
        // the returned count works on 0xEE bytes.
        if (Scribble)
            std::memset(Buffer, 0xEE, Count);
        // Works once and then switches itself off: with 2, the first read lowers it to 1 and goes
        // on, the second reaches 0 and fails, and later reads pass.
        if (FailAfter != 0 && --FailAfter == 0)
            return 0;
        for (const Span& Region : Regions) {
            // The 64-bit difference wraps when the address lies below the region, which the next
            // test rejects first. An empty region matches nothing.
            uint64_t Offset = uint64_t(Addr) - Region.Addr;
            if (Addr < Region.Addr || Offset >= Region.Bytes.size())
                continue;
            uint64_t Available = Region.Bytes.size() - Offset;
            // For 16 bytes at 0x1000, a read of 8 at 0x100C has 4 available: it returns 0, or
            // those 4 when Partial is set.
            if (Available >= Count) {
                std::memcpy(Buffer, Region.Bytes.data() + Offset, Count);
                return Count;
            }
            if (!Partial)
                return 0;
            std::memcpy(Buffer, Region.Bytes.data() + Offset, size_t(Available));
            return uint32_t(Available);
        }
        return 0;
    }
};

struct Session {
    std::unique_ptr<refhost::ReferenceHost> Host;
    FuzzMemory Memory;
    std::string Core;
    // Starts at the frame buffer's size and can only grow, in AnswerLookups.
    uint32_t ReadLimit = FrameBufferBytes;
    // Lives in the session and not in SetBadApi, so the address given to PLUGIN_SetAPI stays valid
    // for the rest of the input.
    HostApi BadApi{};
    int Refreshes = 0;

    static constexpr uint32_t FrameBufferBytes = 500;
};

void AnswerLookups(Reader& In, Session& S) {
    uint32_t Largest = 0;
    int Count = In.U8();
    for (int I = 0; I < Count; I++) {
        const LookupKey& Key = LookupKeys[In.U8() % LookupKeyCount];
        uint8_t Mode = In.U8() % 3;
        // Read even for an unknown answer, so that every answer takes 10 bytes and the next one
        // starts in the right place.
        uint32_t Value = In.U32(), Size = In.U32();
        if (Mode == AnswerUnknown)
            continue;
        // A refused answer that still writes its size counts too, because the plug-in can see that
        // size.
        if (Size > Largest)
            Largest = Size;
        int Status = Mode == AnswerFound ? 0 : -1;
        if (std::strcmp(Key.Name, TcbAnyName) == 0) {
            S.Host->OverrideSymbol("tskTaskControlBlock", Key.Member, Status, Value, Size);
            S.Host->OverrideSymbol("TaskControlBlock_t", Key.Member, Status, Value, Size);
        } else {
            S.Host->OverrideSymbol(Key.Name, Key.Member, Status, Value, Size);
        }
    }
    // Raises the limit but never lowers it: a largest size of 80 leaves it at 500, and 4096 makes
    // it 4096.
    if (Largest > S.ReadLimit)
        S.ReadLimit = Largest;
}

void LoadRegions(Reader& In, Session& S) {
    int Count = In.U8();
    for (int I = 0; I < Count; I++) {
        uint32_t Addr = In.U32();
        uint16_t Length = In.U16();
        // When the input ends early the region is shorter than its stated length, and those after
        // it are empty and match no read.
        S.Memory.Regions.push_back({Addr, In.Bytes(Length)});
    }
}

void CheckSnapshot() {
    int32_t Count = GetNumThreads();
    // 299 is the sum of the three set limits below: 100 ready, 100 delayed and 99 suspended.
    if (Count < 0 || Count > 299)
        Fail("GetNumThreads out of 0..299", Count);
    struct SetView {
        TaskRecord** Records;
        int32_t Count, Limit;
    } Sets[] = {{ReadySet, NumReady, 100}, {DelayedSet, NumDelayed, 100}, {SuspendedSet, NumSuspended, 99}};
    for (const SetView& Set : Sets) {
        if (Set.Count < 0 || Set.Count > Set.Limit)
            Fail("task set count out of range", Set.Count, Set.Limit);
        // Checks both directions: a null below the count is a hole, and a record at or past it is
        // one that the plug-in failed to clear.
        for (int I = 0; I < MaxTasksPerSet; I++)
            if ((Set.Records[I] != nullptr) != (I < Set.Count))
                Fail("task set entry does not match its count", I, Set.Count);
    }
}

// The walk for tools over the host's own table: at most MaxToolTasks records in each of its five
// sets, however the kernel's count and lists read, every name terminated, and the plug-in's
// snapshot as the refresh left it.
void ToolWalk(Session& S) {
    struct Seen {
        int Visits = 0;
        bool Bad = false;
    } Walked;
    const int32_t Threads = GetNumThreads();
    int Result = WalkKernel(
        S.Host->Api(), WalkPendingReady | WalkWaitingTermination,
        [](const TaskVisit* Visit, void* Context) {
            Seen* Walked = static_cast<Seen*>(Context);
            Walked->Visits++;
            if (std::memchr(Visit->Record->Name, 0, TaskNameSize) == nullptr || Visit->List < ListReady ||
                Visit->List > ListWaitingTermination)
                Walked->Bad = true;
        },
        &Walked);
    if (Result != 0 && Result != -1)
        Fail("WalkKernel result", Result);
    if (Walked.Visits > 5 * MaxToolTasks || Walked.Bad)
        Fail("WalkKernel visit out of bounds", Walked.Visits);
    if (GetNumThreads() != Threads)
        Fail("WalkKernel changed the snapshot", Threads, GetNumThreads());
}

void CheckThreadInfo(int32_t Index) {
    ThreadInfo Info;
    // A nonzero fill keeps stale memory from passing as an answer: an unwritten name has no
    // terminator, and an unwritten IsRunning is above 1.
    std::memset(&Info, 0xCC, sizeof Info);
    int Result = PluginTable.GetThreadInfo(Index, &Info);
    if (Result != 0 && Result != -1)
        Fail("GetThreadInfo result", Result);
    // Success and a valid index must go together, so both a refused valid index and an accepted
    // invalid one fail.
    if ((Result == 0) != (Index >= 0 && Index < GetNumThreads()))
        Fail("GetThreadInfo answers outside the snapshot", Index, Result);
    if (Result == 0 && std::memchr(Info.Name, 0, sizeof Info.Name) == nullptr)
        Fail("GetThreadInfo name not terminated", Index);
    if (Result == 0 && Info.IsRunning > 1)
        Fail("GetThreadInfo IsRunning", Info.IsRunning);
}

std::string TakeRegList(Reader& In) {
    // With 6 fixed lists the remainder runs from 0 to 6, and 6 takes a length byte and that many
    // bytes from the input.
    size_t Pick = In.U8() % (RegListCount + 1);
    if (Pick < RegListCount)
        return RegLists[Pick];
    std::vector<uint8_t> Bytes = In.Bytes(In.U8());
    std::string List(Bytes.begin(), Bytes.end());
    return List.c_str(); // up to the first zero
}

void ThreadRegs(Reader& In, Session& S, int Width) {
    uint8_t Task = In.U8();
    uint32_t Id = Task;
    // From 0xF0 up the id comes straight from the input. Below that the byte is an index into the
    // snapshot, and if no such thread exists the byte itself serves as an id, which tests unknown
    // threads.
    if (Task >= 0xF0) {
        Id = In.U32();
    } else {
        ThreadInfo Info{};
        if (PluginTable.GetThreadInfo(Task, &Info) == 0)
            Id = Info.Id;
    }
    uint8_t CorePick = In.U8();
    // 0xFF passes null and is tested first. Otherwise the remainder by 17 chooses: 0 to 15 a fixed
    // name, 16 the core name from the input.
    const char* Core = CorePick == 0xFF ? nullptr
                       : CorePick % (CoreNameCount + 1) == CoreNameCount
                           ? S.Core.c_str()
                           : CoreNames[CorePick % (CoreNameCount + 1)];
    std::string List = TakeRegList(In);
    uint8_t CountByte = In.U8();
    // Gives 0 to 64 registers. The top three byte values also replace one pointer with null, and
    // still carry a count: 0xFD gives 253 % 65 = 58.
    uint32_t Count = CountByte % 65;
    bool NullValues = CountByte == 0xFE, NullValidity = CountByte == 0xFF, NullList = CountByte == 0xFD;
    // Exactly as large as the request says, so that a write past them shows.
    std::vector<uint8_t> Values(size_t(Count) * Width + (Count == 0)), Validity(Count + (Count == 0));
    std::memset(Values.data(), 0x5A, Values.size());
    // 0x33 is neither of the two legal validity values, so a byte that the plug-in leaves
    // unwritten fails the check below.
    std::memset(Validity.data(), 0x33, Validity.size());
    PluginGetThreadRegsFn Fn = Width == 4 ? PluginTable.GetThreadRegs : PluginTable.GetThreadRegs64;
    int Result = Fn(Id, Core, NullValues ? nullptr : Values.data(), NullValidity ? nullptr : Validity.data(),
                    NullList ? nullptr : List.c_str(), Count);
    if (Result != 0 && Result != -1)
        Fail("GetThreadRegs result", Result);
    if (NullValidity)
        return;
    for (uint32_t I = 0; I < Count; I++) {
        if (Validity[I] != 0 && Validity[I] != 0xFF)
            Fail("validity byte neither 0 nor 0xFF", I, Validity[I]);
        // A failed request must still mark each register as invalid, not leave the bytes alone.
        if (Result == -1 && Validity[I] != 0xFF)
            Fail("failed register request marked a value", I);
    }
}

void GetApi(Reader& In) {
    uint32_t N = In.U16() % 1025;
    bool Null = In.U8() & 1;
    // Never smaller than the table, because a nonzero N below its size must still deliver the
    // complete table, as the comparison below demands.
    std::vector<uint8_t> Buffer(N > sizeof(PluginApi) ? N : sizeof(PluginApi), 0x77);
    int Result = PLUGIN_GetAPI(Null ? nullptr : Buffer.data(), N);
    // Null or zero is refused with -1, the exact slot count gives 0, and another count gives 1
    // with the table still copied.
    int Expected = (Null || N == 0) ? -1 : N == PLUGIN_API_SLOT_COUNT ? 0 : 1;
    if (Result != Expected)
        Fail("PLUGIN_GetAPI result", Result, N);
    if (Result >= 0 && std::memcmp(Buffer.data(), &PluginTable, sizeof(PluginApi)) != 0)
        Fail("PLUGIN_GetAPI table", N);
}

void GetNameVersion(Reader& In) {
    uint32_t Size = In.U32();
    // A size with the top bit set is passed on unchanged with a 16-byte buffer, and success is
    // expected. Other sizes are reduced to 0 to 63 and match the buffer.
    bool Negative = int32_t(Size) < 0;
    uint32_t Bytes = Negative ? 16 : (Size % 64);
    // At least one byte, so that a size of 0 still comes with a real pointer. The 'x' fill makes a
    // missing terminator visible.
    std::vector<char> Buffer(Bytes ? Bytes : 1, 'x');
    if (!Negative)
        Size = Bytes;
    int Result = PLUGIN_GetName(Buffer.data(), Size);
    if (Result != (Size == 0 ? -1 : 0))
        Fail("PLUGIN_GetName result", Result, Size);
    if (Size != 0 && !Negative && std::memchr(Buffer.data(), 0, Buffer.size()) == nullptr)
        Fail("PLUGIN_GetName text not terminated", Size);
    uint32_t Version = 0;
    if (PLUGIN_GetVersion(&Version) != 0 || Version != 1 || PLUGIN_GetVersion(nullptr) != 0)
        Fail("PLUGIN_GetVersion");
}

void SetBadApi(Reader& In, Session& S) {
    // A fresh copy each time, so that a table has one defect and not those of earlier calls as
    // well.
    S.BadApi = S.Host->MakeApiCopy();
    uint8_t What = In.U8();
    if (What % 18 == 0) {
        S.BadApi.Count = In.U8();
        // The one correct count is replaced by 0, so that the table stays bad whatever the input
        // says.
        if (S.BadApi.Count == HOST_API_SLOT_COUNT)
            S.BadApi.Count = 0;
    } else {
        // The slots follow the count word, pointer-sized.
        void** Slots =
            reinterpret_cast<void**>(reinterpret_cast<char*>(&S.BadApi) + offsetof(HostApi, GetSymbolInfo));
        // Remainders 1 to 17 clear slots 0 to 16: a byte of 20 gives 2 and clears slot 1.
        Slots[(What % 18) - 1] = nullptr;
    }
    PLUGIN_SetAPI(&S.BadApi);
}

void Poke(Reader& In, Session& S) {
    // All arguments are taken before the early return, so that the operations after this one
    // decode the same with or without regions.
    uint8_t Pick = In.U8();
    uint16_t Offset = In.U16();
    uint32_t Value = In.U32();
    if (S.Memory.Regions.empty())
        return;
    std::vector<uint8_t>& Bytes = S.Memory.Regions[Pick % S.Memory.Regions.size()].Bytes;
    // Little-endian and clipped at the region's end: offset 6 in an 8-byte region writes just the
    // two low bytes.
    for (size_t I = 0; I < 4 && Offset + I < Bytes.size(); I++)
        Bytes[Offset + I] = uint8_t(Value >> (8 * I));
}

void RunOp(Reader& In, Session& S) {
    // Any byte is a valid opcode: with 18 operations, 20 means OpUpdate. A new operation changes
    // the divisor and so the meaning of existing inputs.
    switch (In.U8() % OpCount) {
    case OpReset:
        if (PluginTable.Reset() != 0)
            Fail("Reset result");
        if (GetNumThreads() != 0)
            Fail("threads left after Reset", GetNumThreads());
        break;
    case OpLoadSymbols:
        if (PluginTable.LoadSymbols() != 0)
            Fail("LoadSymbols result");
        if (NumPriorities < 0 || NumPriorities > 10)
            Fail("NumPriorities out of 0..10", NumPriorities);
        break;
    case OpUpdate: {
        uint8_t Value = In.U8();
        // A refresh may read a few thousand words; a handful per input keeps inputs fast.
        if (Value == 0 && ++S.Refreshes > 8)
            break;
        // A ninth refresh never gets here. Calls with a nonzero value are not counted, because the
        // test on Value comes first.
        if (PluginTable.Update(Value) != 0)
            Fail("Update result");
        // The busy mark must be cleared on every way out of Update, also when reads failed or the
        // host table is bad.
        if (RefreshBusy.load() != 0)
            Fail("RefreshBusy left set");
        if (Value == 0)
            ToolWalk(S);
        if (Trace)
            std::fprintf(stderr, "  Update(%u): %d threads\n", unsigned(Value), int(GetNumThreads()));
        break;
    }
    case OpNumThreads:
        PluginTable.GetNumThreads();
        break;
    case OpThreadInfo:
        // The cast makes the index signed, so 0xFF asks for thread -1.
        CheckThreadInfo(int8_t(In.U8()));
        break;
    case OpAllThreadInfo:
        for (int32_t I = 0; I <= GetNumThreads(); I++)
            CheckThreadInfo(I);
        if (PluginTable.GetThreadInfo(0, nullptr) != -1)
            Fail("GetThreadInfo with no ThreadInfo");
        break;
    case OpCurrentThreadId:
        PluginTable.GetCurrentThreadId();
        break;
    case OpThreadRegs:
        ThreadRegs(In, S, 4);
        break;
    case OpThreadRegs64:
        ThreadRegs(In, S, 8);
        break;
    case OpSwitchAddresses: {
        bool Null = In.U8() & 1;
        std::vector<uint32_t> Words(SWITCH_ADDR_LIST_WORDS);
        int Result = PluginTable.GetSwitchAddresses(Null ? nullptr : Words.data());
        // The first word may be at most 1. With null the buffer is not handed over, and its words
        // stay zero.
        if (Result != (Null ? -1 : 0) || (!Null && Words[0] > 1))
            Fail("GetSwitchAddresses", Result, Words[0]);
        break;
    }
    case OpGetApi:
        GetApi(In);
        break;
    case OpGetNameVersion:
        GetNameVersion(In);
        break;
    case OpTrivial: {
        uint32_t Value = In.U32();
        if (PluginTable.IsZero(Value) != (Value == 0) || PluginTable.NoOperation() != 0)
            Fail("IsZero or NoOperation");
        break;
    }
    case OpSetBadApi:
        SetBadApi(In, S);
        break;
    case OpSetGoodApi:
        PLUGIN_SetAPI(S.Host->Api());
        break;
    case OpPoke:
        Poke(In, S);
        break;
    case OpFailReads:
        // Replaces a countdown still running; 0 cancels it.
        S.Memory.FailAfter = In.U8();
        break;
    case OpSetTable:
        S.Host->SetHasTable(In.U8() & 1);
        break;
    }
    // Runs after every operation, including those that should not touch the snapshot.
    CheckSnapshot();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Trace = std::getenv("FR_FUZZ_TRACE") != nullptr;
    // The plug-in's one diagnostic goes to standard output on every failed host-table test; the
    // fuzzer provokes it often.
    if (std::getenv("FR_FUZZ_VERBOSE") == nullptr) {
#ifdef _WIN32
        (void)std::freopen("NUL", "w", stdout);
#else
        (void)std::freopen("/dev/null", "w", stdout);
#endif
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    Reader In(Data, Size);
    Session S;
    // The model is empty, so symbols and memory come from the input alone.
    S.Host = std::make_unique<refhost::ReferenceHost>(refhost::TargetModel{});
    S.Host->SetLogging(false);

    uint8_t Flags = In.U8();
    S.Memory.Partial = Flags & FlagPartialReads;
    S.Memory.Scribble = Flags & FlagScribbleFailedReads;
    S.Host->SetHasTable(!(Flags & FlagNoTable));
    std::vector<uint8_t> Core = In.Bytes(In.U8());
    S.Core.assign(Core.begin(), Core.end());
    // Cuts the name at its first zero byte, which is where the plug-in would stop reading it as a
    // C string.
    S.Core = S.Core.c_str();
    AnswerLookups(In, S);
    LoadRegions(In, S);
    S.Host->SetMemorySource(&S.Memory);
    // Must follow AnswerLookups, which may raise the limit; the hook keeps its own copy.
    const uint32_t Limit = S.ReadLimit;
    S.Host->SetReadHook([Limit](uint32_t Addr, uint32_t Count) {
        if (Count > Limit)
            Fail("read larger than the layout allows", Addr, Count);
    });

    // Every input starts from the state of a freshly loaded plug-in that the host has just reset.
    PLUGIN_SetAPI(S.Host->Api());
    // The plug-in's globals outlive an input, since many run in one process. Without these resets
    // a result would depend on the inputs before it, and a saved crash might not repeat.
    NumPriorities = 4;
    std::memset(SwitchAddrList, 0, sizeof SwitchAddrList);
    CurrentTcb = 0;
    PluginTable.Reset();

    // Bounds the work for long inputs; whatever follows the 256th operation is ignored.
    for (int Ops = 0; Ops < 256 && !In.AtEnd(); Ops++)
        RunOp(In, S);

    // The debugger's last word: every record must go with it.
    PLUGIN_SetAPI(S.Host->Api());
    // Comes before the session ends, while the host and its memory still exist.
    PluginTable.Reset();
    if (GetNumThreads() != 0)
        Fail("threads left after the final Reset", GetNumThreads());
    CheckSnapshot();
    return 0;
}
