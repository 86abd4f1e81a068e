/*
 * Answers a plug-in's C function table from an in-memory target model and keeps the task table
 * that the plug-in fills. The slots get no host argument, so they find their host through
 * ActiveHost, which Api() and MakeApiCopy() set; one of these must be called before a slot can
 * reach a host. An observer can override symbol answers, make reads fail or fall short, and be
 * told of calls. Lock guards the task table and is held whenever Called runs, so an observer must
 * not call back into anything that takes it.
 */
#include "Host/Harness/PlainHost.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace refhost {

// Model is set by both constructors, so the slots can use it without a null check.
struct HostState {
    // The model served; Own is set when the host has a model of its own that Target() may change.
    std::shared_ptr<const TargetModel> Model;
    std::shared_ptr<TargetModel> Own;
    // Api() hands out the address of this member, so that pointer is good just as long as the host
    // lives.
    HostApi Table{};
    // Atomic, as ReadMemorySlot loads it without taking Lock. The host does not own it, nor the
    // observer.
    std::atomic<MemorySource*> Source{nullptr};
    std::atomic<HostObserver*> Observer{nullptr};

    // Everything below is guarded by Lock.
    mutable std::mutex Lock;
    // While false, GetTableSlot answers null and table operations answer -1, even with a handle
    // obtained earlier. The table's contents are kept.
    bool HasTable = true;
    TaskTableModel TaskTable;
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

// Tells the observer of a call, if there is one that wants it; under the host's lock.
template <typename Describe> void Tell(HostState* S, Describe Call) {
    // The description comes as a callable, so a HostCall is built just when the observer wants it.
    // The pointer is loaded once, so the null check and the call use the same observer even if
    // SetObserver runs in between.
    if (HostObserver* O = S->Observer.load(); O != nullptr && O->WantsCalls())
        O->Called(Call());
}

// The defaults mean "not found", which is what returning {} in Lookup gives.
struct Answer {
    int Status = -1;
    uint32_t Value = 0, Size = 0;
};

// What the model says of a name, or of a member of a type.
Answer Lookup(const TargetModel& T, const char* Name, const char* Member) {
    if (Name == nullptr)
        return {}; // nothing known under no name
    // With a member, Name is sought among the types alone, and the value is the member's offset.
    // With the layouts of AddObjectTypes, "List_t" and "pxIndex" give status 0, value 4, size 4.
    if (Member != nullptr) {
        auto Type = T.Types.find(Name);
        if (Type == T.Types.end())
            return {};
        auto M = Type->second.Members.find(Member);
        if (M == Type->second.Members.end())
            return {};
        return {0, M->second.Offset, M->second.Size};
    }
    // The order decides when a name has several meanings: a variable hides a function, and both
    // hide a type. A type has no address, so its value is 0.
    if (auto V = T.Variables.find(Name); V != T.Variables.end())
        return {0, V->second.Addr, V->second.Size};
    // A function's size is that of one Thumb instruction: enough to say it was found.
    if (auto F = T.Functions.find(Name); F != T.Functions.end())
        return {0, F->second, 2};
    if (auto Ty = T.Types.find(Name); Ty != T.Types.end())
        return {0, 0, Ty->second.Size};
    return {};
}

int GetSymbolInfoSlot(const char* Name, const char* Member, uint32_t* Value, uint32_t* Size) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return -1;
    std::lock_guard<std::mutex> Guard(S->Lock);
    Answer A;
    HostObserver* O = S->Observer.load();
    std::optional<SymbolOverride> Override =
        O != nullptr ? O->OverrideFor(Name ? Name : "", Member ? Member : "") : std::nullopt;
    // An override replaces the answer whole, and the model is not asked.
    if (Override)
        A = {Override->Status, Override->Value, Override->Size};
    else
        A = Lookup(*S->Model, Name, Member);
    // A failed lookup leaves the caller's outputs as they were. An override writes them even with
    // a failing status, so a test can pair an error with any values.
    if ((A.Status == 0 || Override) && Value != nullptr)
        *Value = A.Value;
    if ((A.Status == 0 || Override) && Size != nullptr)
        *Size = A.Size;
    // Null strings are recorded as empty ones; MemberNull keeps a null member apart from "".
    Tell(S, [&] {
        HostCall Call = CallOf(SlotGetSymbolInfo);
        Call.Name = Name ? Name : "";
        Call.Member = Member ? Member : "";
        Call.MemberNull = Member == nullptr;
        Call.ValueNull = Value == nullptr;
        Call.SizeNull = Size == nullptr;
        Call.Result = A.Status;
        return Call;
    });
    return A.Status;
}

// The read itself runs without Lock. BeforeRead is asked first, even when the count is 0 or the
// buffer is null.
int32_t ReadMemorySlot(uint32_t Addr, uint32_t Count, void* Buffer) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return 0;
    HostObserver* O = S->Observer.load();
    const ReadFault Fault = O != nullptr ? O->BeforeRead(Addr, Count) : ReadFault::None;

    int32_t Result = 0;
    uint8_t* Out = static_cast<uint8_t*>(Buffer);
    if (Count != 0 && Out != nullptr && Fault != ReadFault::Fail) {
        // A short read loses one byte: 16 becomes 15, and 1 becomes 0, in which case neither the
        // source nor the model is asked.
        const uint32_t Want = Fault == ReadFault::Short ? Count - 1 : Count;
        // A memory source takes the model's place entirely. Its result is capped at Want, so the
        // caller is not told of more bytes than were requested.
        MemorySource* Source = S->Source.load();
        uint32_t Got = 0;
        if (Want == 0)
            Got = 0;
        else if (Source != nullptr)
            Got = std::min(Source->Read(Addr, Want, Out), Want);
        else
            Got = S->Model->Read(Addr, Want, Out);
        Result = int32_t(Got);
    }
    // Lock is taken for the report alone, so a read that nobody observes does not wait for a table
    // operation.
    if (O != nullptr && O->WantsCalls()) {
        HostCall Call = CallOf(SlotReadMemory);
        Call.Addr = Addr;
        Call.Count = Count;
        Call.Result = Result;
        std::lock_guard<std::mutex> Guard(S->Lock);
        O->Called(std::move(Call));
    }
    return Result;
}

TableHandle GetTableSlot(uint32_t Zero) {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> Guard(S->Lock);
    // The handle is decided under Lock, so it agrees with HasTable at that moment.
    TableHandle Handle = S->HasTable ? HandleOf(S) : nullptr;
    Tell(S, [&] {
        HostCall Call = CallOf(SlotGetTable);
        Call.Addr = Zero;
        Call.Result = Handle != nullptr;
        return Call;
    });
    return Handle;
}

// Runs a table operation on the active host's table under its lock; -1 for a foreign handle.
template <typename Op> int64_t WithTable(TableHandle Table, HostCall Call, Op Operation) {
    // Call is taken by value: the copy can be moved to the observer while the caller's lambda goes
    // on using its own.
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return -1;
    std::lock_guard<std::mutex> Guard(S->Lock);
    int64_t Result = -1;
    // Operation runs with Lock held and before the report, so the observer sees the final result.
    // Refused calls are reported too, with -1.
    if (Table == HandleOf(S) && S->HasTable)
        Result = Operation(S->TaskTable);
    Tell(S, [&] {
        Call.Result = Result;
        return std::move(Call);
    });
    return Result;
}

int AddColumnSlot(TableHandle Table, const char* Title) {
    HostCall Call = CallOf(SlotAddColumn);
    Call.Name = Title ? Title : "";
    return int(WithTable(Table, Call, [&](TaskTableModel& T) {
        // Existing rows are widened along with the columns, so each row keeps one cell per column;
        // the new cells are empty.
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
        // Later rows move up by one: after removing row 1 of 4, the former row 2 is row 1.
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
        // Unlike RemoveRowSlot, a position outside the table is an error here.
        if (Row < 0 || size_t(Row) >= T.Rows.size() || Column < 0 || size_t(Column) >= T.Columns.size())
            return int64_t(-1);
        T.Rows[size_t(Row)].Cells.resize(T.Columns.size());
        T.Rows[size_t(Row)].Cells[size_t(Column)] = Call.Name;
        return int64_t(0);
    }));
}

// The slots the plug-in never calls: each tells its own index so that a stray call shows.
template <int Index> void ReservedSlot() {
    HostState* S = ActiveHost.load();
    if (S == nullptr)
        return;
    std::lock_guard<std::mutex> Guard(S->Lock);
    Tell(S, [] { return CallOf(SlotReserved + Index); });
}

// The number in each reserved field's name must match its template argument, or a stray call would
// be reported under another slot's index.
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

PlainHost::PlainHost(TargetModel Target) : State(std::make_unique<HostState>()) {
    // Own and Model share one object, so changes made through Target() are seen by the slots.
    State->Own = std::make_shared<TargetModel>(std::move(Target));
    State->Model = State->Own;
    State->Table = MakeTable();
}

PlainHost::PlainHost(std::shared_ptr<const TargetModel> Shared) : State(std::make_unique<HostState>()) {
    State->Model = std::move(Shared);
    State->Table = MakeTable();
}

PlainHost::~PlainHost() {
    HostState* Self = State.get();
    // Clears ActiveHost just if it still points to this host, so destroying an older host leaves a
    // newer one active. Self is a local copy because a failed exchange overwrites it with the
    // value found.
    ActiveHost.compare_exchange_strong(Self, nullptr);
}

const HostApi* PlainHost::Api() {
    ActiveHost.store(State.get());
    return &State->Table;
}

// The copied table is not tied to this host: its slots go to whichever host is active at the time
// of the call, and answer -1, 0 or null when there is none.
HostApi PlainHost::MakeApiCopy() {
    ActiveHost.store(State.get());
    return State->Table;
}

TargetModel& PlainHost::Target() {
    // A shared model is never changed: the host takes a copy of its own first.
    if (!State->Own) {
        State->Own = std::make_shared<TargetModel>(*State->Model);
        State->Model = State->Own;
    }
    return *State->Own;
}

const TargetModel& PlainHost::Model() const {
    return *State->Model;
}

// Passing null sends reads back to the model.
void PlainHost::SetMemorySource(MemorySource* Source) {
    State->Source.store(Source);
}

void PlainHost::SetHasTable(bool Has) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    State->HasTable = Has;
}

// Returns a copy made under Lock, so the caller can examine it while slots go on changing the
// table.
TaskTableModel PlainHost::Table() const {
    std::lock_guard<std::mutex> Guard(State->Lock);
    return State->TaskTable;
}

// Replaces the rows without telling the observer. A count of 3 gives x0, x1 and x2 with empty
// cells; the columns stay.
void PlainHost::SetRows(int Count) {
    std::lock_guard<std::mutex> Guard(State->Lock);
    TaskTableModel& T = State->TaskTable;
    T.Rows.clear();
    for (int I = 0; I < Count; ++I)
        T.Rows.push_back(TableRow{"x" + std::to_string(I), std::vector<std::string>(T.Columns.size())});
}

// Gives the handle whatever HasTable says, and without making this host the active one.
TableHandle PlainHost::TableHandleValue() const {
    return HandleOf(State.get());
}

void PlainHost::SetObserver(HostObserver* Observer) {
    State->Observer.store(Observer);
}

} // namespace refhost
