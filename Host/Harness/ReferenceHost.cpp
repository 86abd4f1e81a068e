#include "Host/Harness/ReferenceHost.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace refhost {

struct HostState {
    TargetModel Target;
    HostApi Table{};
    std::atomic<MemorySource*> Source{nullptr};

    // Everything below is guarded by Lock.
    mutable std::mutex Lock;
    bool HasTable = true;
    TaskTableModel TaskTable;
    bool Logging = true;
    std::vector<HostCall> Log;
    size_t Reads = 0;
    std::vector<size_t> FailAt, ShortAt;
    std::vector<std::pair<uint32_t, uint32_t>> FailRanges;
    struct SymbolAnswer {
        int Status;
        uint32_t Value, Size;
    };
    std::map<std::pair<std::string, std::string>, SymbolAnswer> Overrides;
    // Shared so that a reader can hold the hook while it runs without the lock.
    std::shared_ptr<std::function<void(uint32_t, uint32_t)>> ReadHook;
};

namespace {

// The host the C slots reach: the one whose table was handed out last.
std::atomic<HostState*> ActiveHost{nullptr};

// The table handle is the address of the host's task table, so that a handle of another host or a
// garbage handle is told apart.
TableHandle HandleOf(HostState* S) {
    return static_cast<TableHandle>(&S->TaskTable);
}

HostCall CallOf(int Slot) {
    HostCall Call;
    Call.Slot = Slot;
    return Call;
}

bool Contains(const std::vector<size_t>& V, size_t K) {
    return std::find(V.begin(), V.end(), K) != V.end();
}

void Log(HostState* S, HostCall Call) {
    if (S->Logging)
        S->Log.push_back(std::move(Call));
}

int GetSymbolInfoSlot(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return -1;
    std::string NameText = Name ? Name : "";
    std::string MemberText = Member ? Member : "";
    int Status = -1;
    uint32_t OutValue = 0, OutSize = 0;
    bool WriteValue = false, WriteSize = false;
    std::lock_guard<std::mutex> Guard(S->Lock);
    auto Override = S->Overrides.find({NameText, MemberText});
    const TargetModel& T = S->Target;
    if (Override != S->Overrides.end()) {
        Status = Override->second.Status;
        OutValue = Override->second.Value;
        OutSize = Override->second.Size;
        WriteValue = WriteSize = true;
    } else if (Name == nullptr) {
        // nothing known under no name
    } else if (Member != nullptr) {
        auto Type = T.Types.find(NameText);
        if (Type != T.Types.end()) {
            auto M = Type->second.Members.find(MemberText);
            if (M != Type->second.Members.end()) {
                Status = 0;
                OutValue = M->second.Offset;
                OutSize = M->second.Size;
                WriteValue = WriteSize = true;
            }
        }
    } else if (auto V = T.Variables.find(NameText); V != T.Variables.end()) {
        Status = 0;
        OutValue = V->second.Addr;
        OutSize = V->second.Size;
        WriteValue = WriteSize = true;
    } else if (auto F = T.Functions.find(NameText); F != T.Functions.end()) {
        // A function's size is that of one Thumb instruction: enough to say it was found.
        Status = 0;
        OutValue = F->second;
        OutSize = 2;
        WriteValue = WriteSize = true;
    } else if (auto Ty = T.Types.find(NameText); Ty != T.Types.end()) {
        Status = 0;
        OutValue = 0;
        OutSize = Ty->second.Size;
        WriteValue = WriteSize = true;
    }
    if (WriteValue && Value != nullptr)
        *Value = OutValue;
    if (WriteSize && Size != nullptr)
        *Size = OutSize;
    if (S->Logging) {
        HostCall Call = CallOf(SlotGetSymbolInfo);
        Call.Name = NameText;
        Call.Member = MemberText;
        Call.MemberNull = Member == nullptr;
        Call.ValueNull = Value == nullptr;
        Call.SizeNull = Size == nullptr;
        Call.Result = Status;
        S->Log.push_back(std::move(Call));
    }
    return Status;
}

bool Touches(uint32_t Addr, uint32_t Count, uint32_t Lo, uint32_t Hi) {
    uint64_t End = uint64_t(Addr) + (Count ? Count : 1);
    return uint64_t(Addr) < Hi && End > Lo;
}

int32_t ReadMemorySlot(uint32_t Addr, uint32_t Count, void* Buffer) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return 0;
    enum class Fault { None, Fail, Short } Injected = Fault::None;
    std::shared_ptr<std::function<void(uint32_t, uint32_t)>> Hook;
    bool Logging;
    {
        std::lock_guard<std::mutex> Guard(S->Lock);
        size_t K = ++S->Reads;
        if (!S->FailAt.empty() && Contains(S->FailAt, K))
            Injected = Fault::Fail;
        else if (!S->ShortAt.empty() && Contains(S->ShortAt, K))
            Injected = Fault::Short;
        for (const auto& [Lo, Hi] : S->FailRanges)
            if (Touches(Addr, Count, Lo, Hi))
                Injected = Fault::Fail;
        Hook = S->ReadHook;
        Logging = S->Logging;
    }
    // The hook may block until another thread moves on: it runs without the lock.
    if (Hook)
        (*Hook)(Addr, Count);

    int32_t Result = 0;
    uint8_t* Out = static_cast<uint8_t*>(Buffer);
    if (Count == 0) {
        Result = 0;
    } else if (Out == nullptr || Injected == Fault::Fail) {
        Result = 0;
    } else {
        uint32_t Want = Injected == Fault::Short ? Count - 1 : Count;
        MemorySource* Source = S->Source.load();
        uint32_t Got = 0;
        if (Want == 0)
            Got = 0;
        else if (Source != nullptr)
            Got = std::min(Source->Read(Addr, Want, Out), Want);
        else
            Got = S->Target.Read(Addr, Want, Out);
        Result = int32_t(Got);
    }
    if (Logging) {
        HostCall Call = CallOf(SlotReadMemory);
        Call.Addr = Addr;
        Call.Count = Count;
        Call.Result = Result;
        std::lock_guard<std::mutex> Guard(S->Lock);
        Log(S, std::move(Call));
    }
    return Result;
}

TableHandle GetTableSlot(uint32_t Zero) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> Guard(S->Lock);
    TableHandle Handle = S->HasTable ? HandleOf(S) : nullptr;
    HostCall Call = CallOf(SlotGetTable);
    Call.Addr = Zero;
    Call.Result = Handle != nullptr;
    Log(S, std::move(Call));
    return Handle;
}

// Runs a table operation on the active host's table under its lock; -1 for a foreign handle.
template <typename Op> int64_t WithTable(TableHandle Table, HostCall Call, Op Operation) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return -1;
    std::lock_guard<std::mutex> Guard(S->Lock);
    int64_t Result = -1;
    if (Table == HandleOf(S) && S->HasTable)
        Result = Operation(S->TaskTable);
    Call.Result = Result;
    Log(S, std::move(Call));
    return Result;
}

int AddColumnSlot(TableHandle Table, const char* Title) {
    HostCall Call = CallOf(SlotAddColumn);
    Call.Name = Title ? Title : "";
    return int(WithTable(Table, Call, [&](TaskTableModel& T) {
        T.Columns.push_back(Call.Name);
        for (TableRow& R : T.Rows)
            R.Cells.resize(T.Columns.size());
        return int64_t(0);
    }));
}

int AddRowSlot(TableHandle Table, const char* RowName) {
    HostCall Call = CallOf(SlotAddRow);
    Call.Name = RowName ? RowName : "";
    return int(WithTable(Table, Call, [&](TaskTableModel& T) {
        T.Rows.push_back(TableRow{Call.Name, std::vector<std::string>(T.Columns.size())});
        return int64_t(0);
    }));
}

int RemoveAllRowsSlot(TableHandle Table) {
    return int(WithTable(Table, CallOf(SlotRemoveAllRows), [](TaskTableModel& T) {
        T.Rows.clear();
        return int64_t(0);
    }));
}

int RemoveRowSlot(TableHandle Table, int32_t Row) {
    HostCall Call = CallOf(SlotRemoveRow);
    Call.Row = Row;
    return int(WithTable(Table, Call, [&](TaskTableModel& T) {
        if (Row < 0 || size_t(Row) >= T.Rows.size())
            return int64_t(0); // ignored, as the debugger does
        T.Rows.erase(T.Rows.begin() + Row);
        return int64_t(0);
    }));
}

int32_t GetRowCountSlot(TableHandle Table) {
    return int32_t(
        WithTable(Table, CallOf(SlotGetRowCount), [](TaskTableModel& T) { return int64_t(T.Rows.size()); }));
}

int SetCellTextSlot(TableHandle Table, int32_t Row, int32_t Column, const char* Text) {
    HostCall Call = CallOf(SlotSetCellText);
    Call.Name = Text ? Text : "";
    Call.Row = Row;
    Call.Column = Column;
    return int(WithTable(Table, Call, [&](TaskTableModel& T) {
        if (Row < 0 || size_t(Row) >= T.Rows.size() || Column < 0 || size_t(Column) >= T.Columns.size())
            return int64_t(-1);
        T.Rows[size_t(Row)].Cells.resize(T.Columns.size());
        T.Rows[size_t(Row)].Cells[size_t(Column)] = Call.Name;
        return int64_t(0);
    }));
}

// The slots the plug-in never calls: each logs its own index so that a stray call shows.
template <int Index> void ReservedSlot() {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return;
    std::lock_guard<std::mutex> Guard(S->Lock);
    Log(S, CallOf(SlotReserved + Index));
}

HostApi MakeTable() {
    HostApi A{};
    A.Count = HOST_API_SLOT_COUNT;
    A.GetSymbolInfo = GetSymbolInfoSlot;
    A.ReadMemory = ReadMemorySlot;
    A.GetTable = GetTableSlot;
    A.Reserved3 = ReservedSlot<3>;
    A.AddColumn = AddColumnSlot;
    A.AddRow = AddRowSlot;
    A.RemoveAllRows = RemoveAllRowsSlot;
    A.Reserved7 = ReservedSlot<7>;
    A.RemoveRow = RemoveRowSlot;
    A.Reserved9 = ReservedSlot<9>;
    A.Reserved10 = ReservedSlot<10>;
    A.Reserved11 = ReservedSlot<11>;
    A.GetRowCount = GetRowCountSlot;
    A.SetCellText = SetCellTextSlot;
    A.Reserved14 = ReservedSlot<14>;
    A.Reserved15 = ReservedSlot<15>;
    A.Reserved16 = ReservedSlot<16>;
    return A;
}

} // namespace

ReferenceHost::ReferenceHost(TargetModel Target) : State(std::make_unique<HostState>()) {
    State->Target = std::move(Target);
    State->Table = MakeTable();
}

ReferenceHost::~ReferenceHost() {
    HostState* Self = State.get();
    ActiveHost.compare_exchange_strong(Self, nullptr);
}

const HostApi* ReferenceHost::Api() {
    ActiveHost.store(State.get());
    return &State->Table;
}

HostApi ReferenceHost::MakeApiCopy() {
    ActiveHost.store(State.get());
    return State->Table;
}

TargetModel& ReferenceHost::Target() {
    return State->Target;
}

void ReferenceHost::SetMemorySource(MemorySource* Source) {
    State->Source.store(Source);
}

void ReferenceHost::SetHasTable(bool Has) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->HasTable = Has;
}

TaskTableModel ReferenceHost::Table() const {
    std::lock_guard<std::mutex> Guard(State->Lock);
    return State->TaskTable;
}

void ReferenceHost::SetRows(int Count) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    TaskTableModel& T = State->TaskTable;
    T.Rows.clear();
    for (int I = 0; I < Count; ++I)
        T.Rows.push_back(TableRow{"x" + std::to_string(I), std::vector<std::string>(T.Columns.size())});
}

TableHandle ReferenceHost::TableHandleValue() const {
    return HandleOf(State.get());
}

std::vector<HostCall> ReferenceHost::Calls() const {
    std::lock_guard<std::mutex> Guard(State->Lock);
    return State->Log;
}

void ReferenceHost::ClearCalls() {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->Log.clear();
    State->Reads = 0;
}

size_t ReferenceHost::CountCalls(int Slot) const {
    std::lock_guard<std::mutex> Guard(State->Lock);
    return size_t(std::count_if(State->Log.begin(), State->Log.end(),
                                [Slot](const HostCall& C) { return C.Slot == Slot; }));
}

void ReferenceHost::SetLogging(bool On) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->Logging = On;
}

size_t ReferenceHost::ReadCount() const {
    std::lock_guard<std::mutex> Guard(State->Lock);
    return State->Reads;
}

void ReferenceHost::FailRead(size_t K) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->FailAt.push_back(K);
}

void ReferenceHost::ShortRead(size_t K) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->ShortAt.push_back(K);
}

void ReferenceHost::FailReadsIn(uint32_t Lo, uint32_t Hi) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->FailRanges.emplace_back(Lo, Hi);
}

void ReferenceHost::ClearFaults() {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->FailAt.clear();
    State->ShortAt.clear();
    State->FailRanges.clear();
    State->Overrides.clear();
}

void ReferenceHost::OverrideSymbol(const std::string& Name, const std::string& Member, int Status,
                                   uint32_t Value, uint32_t Size) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->Overrides[{Name, Member}] = HostState::SymbolAnswer{Status, Value, Size};
}

void ReferenceHost::SetReadHook(std::function<void(uint32_t Addr, uint32_t Count)> Hook) {
    auto Shared = Hook ? std::make_shared<std::function<void(uint32_t, uint32_t)>>(std::move(Hook)) : nullptr;
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->ReadHook = std::move(Shared);
}

} // namespace refhost
