/*
 * Turns a finished SessionView into what the user sees: a text report or a JSON document, for the
 * whole session or for one thread. The text path sets the plug-in's table beside taskview's own
 * columns, which are built separately as ready-made lines and joined to it by row position, then
 * adds legends, object and heap tables, registers and check results. The JSON path walks the same
 * view but keeps raw values and writes null where the text shows a blank, "?" or a dash. Threads,
 * table rows and insight tasks are matched by index, and tasks past the plug-in's bound come after
 * them in both forms.
 */
#include "Render.h"

#include "RenderObjects.h"
#include "Text.h"

#include "Kernel/Kernel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace taskview {

namespace {

using Json = nlohmann::ordered_json;

// Escape codes for a terminal. With On false every method gives an empty string, so callers can
// join them unconditionally and plain output holds no stray bytes. The codes count in a string's
// size, so text has to be padded before it is coloured.
struct Style {
    bool On = false;
    std::string Bold() const { return On ? "\x1b[1m" : ""; }
    std::string Green() const { return On ? "\x1b[32m" : ""; }
    std::string Yellow() const { return On ? "\x1b[33m" : ""; }
    std::string Cyan() const { return On ? "\x1b[36m" : ""; }
    std::string Red() const { return On ? "\x1b[31m" : ""; }
    std::string Dim() const { return On ? "\x1b[2m" : ""; }
    std::string Reset() const { return On ? "\x1b[0m" : ""; }
};

// Fills with blanks up to Width, counted in bytes. Text that is already as wide comes back whole
// and is never cut, so a Width of 0 means no padding at all, which InsightColumnLines uses for its
// last column.
std::string Pad(const std::string& Text, size_t Width, bool Right) {
    if (Text.size() >= Width)
        return Text;
    std::string Fill(Width - Text.size(), ' ');
    return Right ? Fill + Text : Text + Fill;
}

// Removes blanks only, and only at the very end: a line that ends in an escape code keeps the
// blanks before that code.
std::string TrimRight(std::string Line) {
    while (!Line.empty() && Line.back() == ' ')
        Line.pop_back();
    return Line;
}

// ---- taskview's own columns ----

std::string Percent(uint32_t Hundredths) {
    // Rounds hundredths of a percent to the nearest tenth, half up: 1234 gives 123 tenths and
    // "12.3%", 1235 gives 124 and "12.4%", and 9995 gives 1000 and "100.0%".
    uint32_t Tenths = (Hundredths + 5) / 10;
    return std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) + "%";
}

// An absent value becomes null rather than 0 or a dropped key, so a reader can tell "not known"
// from a real zero.
Json OptionalJson(const std::optional<uint32_t>& V) {
    return V ? Json(*V) : Json(nullptr);
}

Json PercentJson(const std::optional<uint32_t>& Hundredths) {
    return Hundredths ? Json(*Hundredths / 100.0) : Json(nullptr);
}

// These words serve both the JSON "kind" and, through WaitText, the Waits For column, so changing
// one changes both outputs. The switch has no default, which lets a compiler warn about an
// enumerator without a case; the return after it covers a value outside the enumeration.
const char* KindName(WaitKind Kind) {
    switch (Kind) {
    case WaitKind::None:
        return "none";
    case WaitKind::Notification:
        return "notification";
    case WaitKind::Queue:
        return "queue";
    case WaitKind::QueueSet:
        return "queue set";
    case WaitKind::Semaphore:
        return "semaphore";
    case WaitKind::BinarySemaphore:
        return "binary semaphore";
    case WaitKind::CountingSemaphore:
        return "counting semaphore";
    case WaitKind::Mutex:
        return "mutex";
    case WaitKind::RecursiveMutex:
        return "recursive mutex";
    case WaitKind::EventGroup:
        return "event group";
    case WaitKind::StreamBuffer:
        return "stream buffer";
    case WaitKind::MessageBuffer:
        return "message buffer";
    case WaitKind::PendingReady:
        return "pending ready";
    case WaitKind::List:
        return "list";
    }
    return "list";
}

// Blank means there is no insight for the row, "?" that the stack could not be read. A count that
// is only a lower bound gets a prefix: 512 unused bytes with AtLeast set shows as ">=512".
std::string StackUnusedText(const TaskInsight& T) {
    if (!T.Known)
        return "";
    if (!T.Stack.Readable)
        return "?";
    return (T.Stack.AtLeast ? ">=" : "") + std::to_string(T.Stack.UnusedBytes);
}

std::string StackStateText(const TaskInsight& T) {
    if (!T.Known)
        return "";
    // Overflow is tested before Readable, so an overflow that was found is reported even when the
    // stack's bytes could not be read. InsightColumnLines compares the cell with this exact word
    // to colour it red.
    if (T.Stack.Overflow)
        return "OVERFLOW";
    return T.Stack.Readable ? "ok" : "?";
}

std::string TicksLeftText(const TaskInsight& T) {
    return T.TicksLeft ? std::to_string(*T.TicksLeft) : "";
}

std::string CoreText(const TaskInsight& T) {
    return T.Core ? std::to_string(*T.Core) : "";
}

// The cores (of the kernel's Cores) that an affinity mask lets a task run on.
std::vector<int32_t> AffinityCores(uint32_t Mask, int32_t Cores) {
    std::vector<int32_t> Allowed;
    // The limit of 32 keeps the shift within the mask's width, as a shift by 32 or more is
    // undefined. Bits for cores the kernel does not have are ignored: mask 5 with two cores gives
    // core 0 only.
    for (int32_t Core = 0; Core < Cores && Core < 32; ++Core)
        if (Mask & (1u << Core))
            Allowed.push_back(Core);
    return Allowed;
}

// The cores a task may run on: blank when all (or the kernel keeps no affinity), "none" when its
// mask names none of them.
std::string AffinityText(const TaskInsight& T, int32_t Cores) {
    if (!T.Affinity)
        return "";
    // On a two-core kernel, mask 3 allows both cores and gives a blank, mask 2 gives "1", and mask
    // 4 names no existing core and gives "none". The test for all cores counts allowed cores
    // instead of comparing masks, so extra high bits do not matter.
    std::vector<int32_t> Allowed = AffinityCores(*T.Affinity, Cores);
    if (Allowed.size() == size_t(Cores))
        return "";
    if (Allowed.empty())
        return "none";
    std::string Text;
    for (int32_t Core : Allowed)
        Text += (Text.empty() ? "" : ",") + std::to_string(Core);
    return Text;
}

// A multicore kernel's facts of a task, in its insight object: "affinity" is null when the task
// may run on every core.
void AddCoreJson(const TaskInsight& T, int32_t Cores, Json* J) {
    (*J)["core"] = T.Core ? Json(*T.Core) : Json(nullptr);
    (*J)["run_state"] = T.RunState ? Json(*T.RunState) : Json(nullptr);
    (*J)["affinity_mask"] = OptionalJson(T.Affinity);
    // Without a mask the list is empty too, so Any has to look at T.Affinity as well as at the
    // size. That keeps two cases apart in the output: null for a task free to run anywhere, and an
    // empty array for a mask that names none of the cores.
    std::vector<int32_t> Allowed = T.Affinity ? AffinityCores(*T.Affinity, Cores) : std::vector<int32_t>();
    bool Any = !T.Affinity || Allowed.size() == size_t(Cores);
    (*J)["affinity"] = Any ? Json(nullptr) : Json(Allowed);
}

// Serves both the share since start and the share since the previous look; the caller passes the
// one it wants. "N/A" means the task has no run-time counter, "-" that it has one but no share
// could be worked out.
std::string CpuText(const TaskInsight& T, const std::optional<uint32_t>& Share) {
    if (!T.Known)
        return "";
    if (!T.Cpu.Counter)
        return "N/A";
    return Share ? Percent(*Share) : "-";
}

// From the second look of --watch on (a kernel with run-time counters).
bool HasIntervalShares(const InsightView& View) {
    return View.IntervalRunTime.has_value();
}

// A task without insight becomes null as a whole. Otherwise the keys are the same for every task
// of one kernel, with null for what is not known; the core keys appear only when the kernel has
// more than one core.
Json InsightJson(const TaskInsight& T, int32_t Cores) {
    if (!T.Known)
        return nullptr;
    Json J;
    J["tcb"] = T.Facts.Tcb;
    J["kernel_state"] = T.KernelState.empty() ? Json(nullptr) : Json(T.KernelState);
    if (Cores > 1)
        AddCoreJson(T, Cores, &J);
    J["ticks_left"] = T.TicksLeft ? Json(*T.TicksLeft) : Json(nullptr);
    const StackUse& S = T.Stack;
    // The two unused figures are null, not 0, when the stack was not readable, because 0 would
    // read as a full stack. High water is the same measure in 4-byte words: 100 unused bytes are
    // 25 words. With at_least true both are lower bounds.
    J["stack"] = {
        {"start", T.Facts.StackStart},
        {"end", OptionalJson(T.Facts.EndOfStack)},
        {"size", OptionalJson(S.SizeBytes)},
        {"unused_bytes", S.Readable ? Json(S.UnusedBytes) : Json(nullptr)},
        {"high_water_words", S.Readable ? Json(S.UnusedBytes / 4) : Json(nullptr)},
        {"at_least", S.AtLeast},
        {"overflow", S.Overflow},
        {"overflow_reason", S.Overflow ? Json(S.OverflowReason) : Json(nullptr)},
    };
    const WaitTarget& W = T.Waits;
    // A task that waits for nothing gets null here instead of an object of nulls. For one that
    // waits, an address of 0 or an empty text means not known and becomes null field by field.
    if (W.Kind == WaitKind::None) {
        J["waits_for"] = nullptr;
    } else {
        J["waits_for"] = {
            {"kind", KindName(W.Kind)},
            {"list", W.List != 0 ? Json(W.List) : Json(nullptr)},
            {"object", W.Object != 0 ? Json(W.Object) : Json(nullptr)},
            {"name", W.Name.empty() ? Json(nullptr) : Json(W.Name)},
            {"direction", W.Direction.empty() ? Json(nullptr) : Json(W.Direction)},
        };
    }
    J["cpu"] = {
        {"run_time_counter", OptionalJson(T.Cpu.Counter)},
        {"share_percent", PercentJson(T.Cpu.ShareTotal)},
        {"interval_share_percent", PercentJson(T.Cpu.ShareInterval)},
    };
    return J;
}

Json ListedJson(const std::vector<ListedTask>& Tasks) {
    // Starts as an array on purpose: a default Json is null, and an empty list has to come out as
    // [] so that readers can always iterate over it.
    Json List = Json::array();
    for (const ListedTask& T : Tasks)
        List.push_back({{"name", T.Name}, {"id", T.Id}, {"tcb", T.Tcb}});
    return List;
}

// The rule a notification wait was judged by, where ucNotifyState did not tell it.
Json NotificationRuleJson(const NotificationWaitRule& Rule) {
    using Source = NotificationWaitRule::Source;
    const char* From = Rule.From == Source::ENotifyState   ? "eNotifyState"
                       : Rule.From == Source::KernelString ? "kernel"
                                                           : "default";
    return {{"kernel", Rule.Blocked ? "V10.0.0 and later" : "before V10.0.0"},
            {"state", Rule.Blocked ? "Blocked (notification)" : "Suspended"},
            {"from", From}};
}

Json InsightSummaryJson(const InsightView& View) {
    Json J = {
        {"available", View.Available},
        {"pending_ready", ListedJson(View.PendingReady)},
        {"waiting_termination", ListedJson(View.AwaitingDeletion)},
        {"total_run_time", View.TotalRunTime ? Json(*View.TotalRunTime) : Json(nullptr)},
        {"total_source", View.TotalSource.empty() ? Json(nullptr) : Json(View.TotalSource)},
        {"interval_run_time", View.IntervalRunTime ? Json(*View.IntervalRunTime) : Json(nullptr)},
    };
    // The last two keys are conditional: "cores" appears only for a multicore kernel, and the
    // notification rule only when it had to be inferred. A reader must therefore treat them as
    // optional, unlike the keys above, which are null when unknown.
    if (View.Multicore())
        J["cores"] = View.Cores;
    if (View.NotificationRule && !View.NotificationRule->Told())
        J["notification_wait_rule"] = NotificationRuleJson(*View.NotificationRule);
    return J;
}

Json CheckJson(const StackCheck& Check) {
    Json Failures = Json::array();
    // A failure with an empty task name belongs to no single task and gets a null "task";
    // CheckText leaves out the name and its colon for the same case.
    for (const StackCheckFailure& F : Check.Failures)
        Failures.push_back({{"task", F.Task.empty() ? Json(nullptr) : Json(F.Task)}, {"reason", F.Reason}});
    return {{"min_stack", Check.MinStack},
            {"tasks", Check.Tasks},
            {"passed", Check.Passed()},
            {"failures", Failures}};
}

// "N/A" passes so that one missing number does not turn a column of numbers left-aligned. The
// empty cell is refused explicitly because all_of holds for an empty range.
bool IsDecimalOrNone(const std::string& Cell) {
    return Cell == "N/A" || (!Cell.empty() && std::all_of(Cell.begin(), Cell.end(),
                                                          [](char C) { return C >= '0' && C <= '9'; }));
}

// Accepts upper-case digits without a prefix, the form the ID column uses. A cell with "0x" or
// lower-case digits fails and would make its column left-aligned.
bool IsHex(const std::string& Cell) {
    return !Cell.empty() && std::all_of(Cell.begin(), Cell.end(), [](char C) {
        return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F');
    });
}

// Numbers read best right-aligned: a column is numeric when every cell it has is a decimal number
// or "N/A"; the ID column holds hexadecimal numbers.
bool IsNumericColumn(const refhost::TaskTableModel& Table, size_t Column) {
    // Only the ID column is tested as hexadecimal; elsewhere a cell such as "2A" counts as text.
    // Empty and absent cells are passed over, so a column without any content counts as numeric.
    // The rows taskview adds for tasks past the bound are not in this table, so their dashes do
    // not affect the alignment.
    bool Hex = Table.Columns[Column] == "ID";
    for (const refhost::TableRow& Row : Table.Rows) {
        if (Column >= Row.Cells.size() || Row.Cells[Column].empty())
            continue;
        const std::string& Cell = Row.Cells[Column];
        if (!(Hex ? IsHex(Cell) : IsDecimalOrNone(Cell)))
            return false;
    }
    return true;
}

// Row, thread and insight task of one index describe the same task. The table may have more rows
// than there are threads, hence null past the end, which callers have to test.
const ThreadView* ThreadAt(const SessionView& View, size_t Index) {
    return Index < View.Threads.size() ? &View.Threads[Index] : nullptr;
}

// A row may have fewer cells than the table has columns; the missing ones read as empty. The text
// goes through Printable here, before any width is measured, so that widths match what is printed.
std::string Cell(const refhost::TableRow& Row, size_t Column) {
    return Column < Row.Cells.size() ? Printable(Row.Cells[Column]) : "";
}

// Phrases joined by blanks, wrapped at phrase boundaries to lines of at most 100 characters.
std::string WrapPhrases(const std::vector<std::string>& Parts) {
    std::string Text, Line;
    for (const std::string& Part : Parts) {
        // The 1 is the blank that would join the phrase to the line: after 60 characters a phrase
        // of 39 fills the line to exactly 100 and stays, while one of 40 starts a new line.
        // Phrases are not split, so new legend text should be added in pieces well under the
        // limit.
        if (!Line.empty() && Line.size() + 1 + Part.size() > 100) {
            Text += Line + "\n";
            Line.clear();
        }
        Line += (Line.empty() ? "" : " ") + Part;
    }
    return Text + Line + "\n";
}

// Whether a cell of the column holds Text (Whole: is Text).
bool ColumnHas(const refhost::TaskTableModel& T, const std::string& Column, const std::string& Text,
               bool Whole = false) {
    // A column the plug-in did not add is no error; the answer is false, and the legend then
    // leaves out the entry that would explain it.
    auto It = std::find(T.Columns.begin(), T.Columns.end(), Column);
    if (It == T.Columns.end())
        return false;
    const size_t C = size_t(It - T.Columns.begin());
    return std::any_of(T.Rows.begin(), T.Rows.end(), [&](const refhost::TableRow& Row) {
        return C < Row.Cells.size() &&
               (Whole ? Row.Cells[C] == Text : Row.Cells[C].find(Text) != std::string::npos);
    });
}

// What the plug-in's own marks mean, for those the table shows.
std::string TableLegend(const refhost::TaskTableModel& T) {
    std::vector<std::string> Parts = {"The plug-in's columns:"};
    // These three need the whole-cell comparison: "Blocked" is a part of "Blocked (D)" and
    // "Blocked (E)", so a search within the cell would report plain Blocked whenever either of the
    // others is shown.
    const bool Delayed = ColumnHas(T, "Status", "Blocked (D)", true);
    const bool Event = ColumnHas(T, "Status", "Blocked (E)", true);
    const bool Plain = ColumnHas(T, "Status", "Blocked", true);
    if (Delayed || Event || Plain)
        Parts.push_back("Timeout = the tick at which a blocked task wakes (not a duration),");
    if (Delayed)
        Parts.push_back("Blocked (D) = delayed until its Timeout,");
    if (Event)
        Parts.push_back("Blocked (E) = waits for an event until its Timeout at the latest,");
    if (Plain)
        Parts.push_back("Blocked = in a delayed list with neither a Timeout nor an event,");
    if (ColumnHas(T, "Status", "Suspended"))
        Parts.push_back("Suspended = suspended, or blocked without a timeout,");
    if (ColumnHas(T, "Run Count", "N/A"))
        Parts.push_back("Run Count N/A = no run time counted (the counter is 0 or the kernel keeps none),");
    if (ColumnHas(T, "Stack Info (Free / Size)", "N/A"))
        Parts.push_back("Stack Info size N/A = the kernel keeps no stack end (pxEndOfStack),");
    Parts.push_back("ID = hexadecimal without 0x.");
    return WrapPhrases(Parts);
}

// A task past the plug-in's bound in the plug-in's columns: its name and ID as the plug-in writes
// them, "-" for what only the plug-in's snapshot would say.
std::vector<std::string> PastBoundCells(const refhost::TaskTableModel& T, const ListedTask& Task) {
    // Gives exactly one cell per column, in column order, because RenderTable indexes these rows
    // by column without checking their size. The ID loses the two characters of its "0x" prefix to
    // match the plug-in's own cells.
    std::vector<std::string> Cells;
    for (const std::string& Column : T.Columns)
        Cells.push_back(Column == "Name" ? Printable(Task.Name)
                        : Column == "ID" ? refhost::Hex(Task.Id).substr(2)
                                         : "-");
    return Cells;
}

// Why the table has rows the plug-in did not fill.
std::string PastBoundLegend(const InsightView& View) {
    // Empty when the plug-in saw every task, so RenderTable can append the result without testing
    // it.
    const size_t Count = View.PastBound();
    if (Count == 0)
        return "";
    return WrapPhrases({"Rows with - in the plug-in's columns = the " + std::to_string(Count) +
                            (Count == 1 ? " task" : " tasks") + " past the plug-in's bound",
                        "(it walks no list of " + std::to_string(MaxTasksPerSet) +
                            " tasks or more and keeps at most " + std::to_string(MaxTasksPerSet) + " a set),",
                        "read by taskview up to the kernel's count (uxCurrentNumberOfTasks)."});
}

// Rows, Marked and the insight lines run in parallel, one entry per printed row. The plug-in's
// rows come first and the tasks past its bound follow in the order of Insight.Tasks;
// InsightColumnLines builds its lines in that same order, and changing it in one place only would
// put a task's insight beside another task.
std::string RenderTable(const SessionView& View, const Style& S, bool Legends) {
    const refhost::TaskTableModel& T = View.Table;
    if (T.Columns.empty())
        return "The plug-in added no columns to its task table.\n";
    // The plug-in's rows, then a row for each task past its bound.
    std::vector<std::vector<std::string>> Rows;
    std::vector<bool> Marked;
    for (size_t R = 0; R < T.Rows.size(); ++R) {
        std::vector<std::string> Cells;
        for (size_t C = 0; C < T.Columns.size(); ++C)
            Cells.push_back(Cell(T.Rows[R], C));
        Rows.push_back(std::move(Cells));
        const ThreadView* Thread = ThreadAt(View, R);
        Marked.push_back(Thread && Thread->Running);
    }
    // These tasks have no thread of the plug-in's to ask whether they run, so the mark comes from
    // the state taskview's own walk found.
    for (const TaskInsight& Task : View.Insight.Tasks)
        if (Task.PastBound) {
            Rows.push_back(PastBoundCells(T, *Task.PastBound));
            Marked.push_back(Task.KernelState == "Running");
        }
    std::vector<size_t> Width(T.Columns.size());
    std::vector<bool> Right(T.Columns.size());
    for (size_t C = 0; C < T.Columns.size(); ++C) {
        // The title is measured in its printable form, as it is printed, and the widths take in
        // the added rows as well. Alignment, by contrast, is decided from the plug-in's rows
        // alone.
        Width[C] = Printable(T.Columns[C]).size();
        for (const std::vector<std::string>& Row : Rows)
            Width[C] = std::max(Width[C], Row[C].size());
        Right[C] = IsNumericColumn(T, C);
    }
    // taskview's own columns follow the plug-in's: titles, rules, then one line per row.
    const std::vector<std::string> Insight = InsightColumnLines(View.Insight, T.Rows.size(), S.On);
    // Joins one row of the plug-in's columns to the insight line of the given number: 0 is the
    // titles, 1 the rules, and 2 + R the row R. Without insight the list is empty, the bounds test
    // fails for each line, and the table prints with the plug-in's columns alone.
    auto Line = [&](const std::vector<std::string>& Cells, const std::string& Mark, size_t InsightLine) {
        std::string Text = Mark + " ";
        for (size_t C = 0; C < Cells.size(); ++C)
            Text += "  " + Pad(Cells[C], Width[C], Right[C]);
        if (InsightLine < Insight.size())
            Text += "  " + Insight[InsightLine];
        return TrimRight(Text);
    };
    std::vector<std::string> Titles, Rules;
    for (size_t C = 0; C < T.Columns.size(); ++C) {
        Titles.push_back(Printable(T.Columns[C]));
        Rules.push_back(std::string(Width[C], '-'));
    }
    std::string Out = S.Bold() + Line(Titles, " ", 0) + S.Reset() + "\n" + Line(Rules, " ", 1) + "\n";
    for (size_t R = 0; R < Rows.size(); ++R) {
        std::string Text = Line(Rows[R], Marked[R] ? "*" : " ", 2 + R);
        // The colour is put around the finished line, after padding and trimming. Where insight
        // columns follow, the reset after their "|" already ends the green, so it covers the mark
        // and the plug-in's cells.
        Out += Marked[R] ? S.Green() + Text + S.Reset() + "\n" : Text + "\n";
    }
    // An empty table gets no legend. The compact layout still explains the rows past the bound,
    // since their dashes would otherwise be unexplained, but drops the explanations of the
    // columns.
    if (Rows.empty())
        Out += "  (no rows)\n";
    else if (Legends)
        Out += "\n" + TableLegend(T) + PastBoundLegend(View.Insight) +
               (Insight.empty() ? "" : "\n" + InsightLegend(View.Insight));
    else
        Out += PastBoundLegend(View.Insight);
    return Out;
}

// Names the task and, for a running one, says where its registers come from. A task that is not
// running gets no such phrase. The scheduler test has to come before the origin: until the
// scheduler starts, the task marked running has not run yet, whatever its registers' origin.
std::string ThreadHeading(const ThreadView& Thread, bool SchedulerStarted) {
    if (!Thread.HasInfo)
        return "#" + std::to_string(Thread.Index) + " (no thread information)";
    std::string Heading = Printable(Thread.Name) + " (ID " + refhost::Hex(Thread.Id);
    if (Thread.PastBound)
        Heading += ", past the plug-in's bound";
    // A multicore kernel's running task has the registers of the core it runs on.
    const std::string Cpu = Thread.Core ? "core " + std::to_string(*Thread.Core) + "'s CPU registers"
                                        : std::string("the CPU's registers");
    // Before the scheduler starts, pxCurrentTCB names the task it will start first: that task has
    // never run, and its stack holds the frame the port built for its start.
    if (Thread.Running && !SchedulerStarted)
        Heading += ", first to run when the scheduler starts: its initial frame";
    else if (Thread.Running) {
        switch (Thread.Origin) {
        case RegisterOrigin::SavedContext:
            Heading += ", running: the context saved when it last switched out";
            break;
        case RegisterOrigin::Cpu:
            Heading += ", running: " + Cpu;
            break;
        case RegisterOrigin::Recorded:
            Heading += ", running: " + Cpu + " as saved with the target";
            break;
        // For these origins the heading stops at "running", because RenderThreadBlock explains on
        // the next line why no register values follow.
        case RegisterOrigin::NotSaved:
        case RegisterOrigin::NotRead:
        case RegisterOrigin::Debugger:
            Heading += ", running";
            break;
        }
    }
    return Heading + ")";
}

// The digit after the S is what keeps SP out: "S0" and "S31" are floating-point registers, "SP" is
// not.
bool IsFloatingPoint(const std::string& Reg) {
    return Reg == "FPSCR" || (Reg.size() >= 2 && Reg[0] == 'S' && Reg[1] >= '0' && Reg[1] <= '9');
}

// The function and source line after a saved PC: "vTaskDelay tasks.c:1521".
std::string PcLocationText(const refhost::SourceLocation& Where) {
    std::string Text = Printable(Where.Function);
    if (!Where.Path.empty())
        Text += (Text.empty() ? "" : " ") + Printable(Where.File()) + ":" + std::to_string(Where.Line);
    return Text.empty() ? "(no function or line known here)" : Text;
}

// Registers four to a line; the floating-point registers start their own lines. Where the saved
// PC is in the program ends its line.
std::string RegisterLines(const ThreadView& Thread, const Style& S) {
    std::string Out, Line;
    int OnLine = 0;
    bool InFpu = false;
    // Does nothing visible when no register is pending, so it can be called at each boundary, even
    // twice in a row, without printing an empty line. It resets the count as well as the text; the
    // limits of four and two per line rely on that.
    auto Flush = [&]() {
        if (OnLine > 0)
            Out += "   " + TrimRight(Line) + "\n";
        Line.clear();
        OnLine = 0;
    };
    for (const RegisterValue& R : Thread.Registers) {
        bool Fpu = IsFloatingPoint(R.Name);
        // Breaks the line when the register class changes, in either direction, or when four are
        // already on it. With nothing pending, as when the first register is a floating-point one,
        // the flush prints nothing.
        if (Fpu != InFpu || OnLine == 4)
            Flush();
        InFpu = Fpu;
        Line += " " + S.Dim() + Pad(R.Name, 5, false) + S.Reset() + " " + Hex32(R.Value) + "  ";
        ++OnLine;
        // The location text has no fixed width, so the line ends right after it; a register behind
        // it would fall out of its column.
        if (R.Name == "PC" && Thread.PcLocation) {
            Line += PcLocationText(*Thread.PcLocation);
            Flush();
        }
    }
    Flush();
    // D16-D31 two to a line, each as its 64 bits.
    for (size_t I = 0; I < Thread.Doubles.size(); ++I) {
        // The high half is printed first with its "0x", and the low half follows without its own,
        // so the two read as one number. The flush before this loop makes the doubles start on a
        // fresh line.
        const auto& [Name, Value] = Thread.Doubles[I];
        Line += " " + S.Dim() + Pad(Name, 5, false) + S.Reset() + " " + Hex32(uint32_t(Value >> 32)) +
                Hex32(uint32_t(Value)).substr(2) + "  ";
        if (++OnLine == 2)
            Flush();
    }
    Flush();
    return Out;
}

// The tests go from the most specific reason to the most general, and each returns with its own
// message. The origin has to be looked at before RegsResult and the register list, or a thread
// whose CPU state is not at hand would get a message about the plug-in, or stale values from its
// stack.
std::string RenderThreadBlock(const SessionView& View, const ThreadView& Thread, const Style& S) {
    std::string Out = S.Bold() + ThreadHeading(Thread, View.SchedulerStarted()) + S.Reset() + "\n";
    if (!Thread.HasInfo)
        return Out;
    if (Thread.Origin == RegisterOrigin::NotSaved)
        return Out + "    " + S.Yellow() +
               "registers not saved: the target holds no CPU state (the context on its stack is stale)" +
               S.Reset() + "\n";
    if (Thread.Origin == RegisterOrigin::NotRead)
        return Out + "    " + S.Yellow() +
               "registers not read: the GDB server did not give the CPU's registers" + S.Reset() + "\n";
    if (Thread.Origin == RegisterOrigin::Debugger)
        return Out + "    registers: the CPU's, as GDB shows them in this task's thread (info registers)\n";
    if (Thread.RegsResult != 0)
        return Out + "    " + S.Yellow() + "no registers: the plug-in refused the request" + S.Reset() + "\n";
    if (Thread.Registers.empty())
        return Out + "    " + S.Yellow() + "no register received a value" + S.Reset() + "\n";
    Out += RegisterLines(Thread, S);
    // The warning is added below the values instead of replacing them, so the reader can still
    // judge the registers. AddRegistersJson writes the same text.
    if (std::string Implausible = ImplausibleRegistersText(Thread, View.Core); !Implausible.empty())
        Out += "    " + S.Yellow() + Implausible + S.Reset() + "\n";
    return Out;
}

// SwitchFunctions is read with the index of SwitchAddresses, so both have to be the same length;
// an address without a known function has an empty string at its place, not a missing entry.
std::string SwitchText(const SessionView& View) {
    if (View.SwitchAddresses.empty())
        return "none";
    std::string Text;
    for (size_t I = 0; I < View.SwitchAddresses.size(); ++I) {
        Text += (I ? ", " : "") + Hex32(View.SwitchAddresses[I]);
        if (!View.SwitchFunctions[I].empty())
            Text += " " + View.SwitchFunctions[I];
    }
    return Text;
}

// The saved PC's function, source file (name and path as the line table gives it) and line; null
// for what is not known.
Json PcLocationJson(const refhost::SourceLocation& Where) {
    // Function and line are known independently of each other: a PC may have a function but no
    // line. File and line depend on Path, so they are null together, and a line of 0 is not shown
    // as if it were real.
    auto TextOrNull = [](const std::string& Text) { return Text.empty() ? Json(nullptr) : Json(Text); };
    bool HasLine = !Where.Path.empty();
    return {{"function", TextOrNull(Where.Function)},
            {"file", HasLine ? Json(Where.File()) : Json(nullptr)},
            {"path", TextOrNull(Where.Path)},
            {"line", HasLine ? Json(Where.Line) : Json(nullptr)}};
}

// A thread's registers, where they come from and where its PC is (null for no thread); and where
// the saved LR or PC is the stack fill, what --regs says of it ("registers_implausible", a key only
// such threads have).
void AddRegistersJson(const SessionView& View, const ThreadView* Thread, Json* J) {
    // For these origins the thread carries no register values to show, even if RegsResult is 0.
    // "registers" is then null, while an empty object means that the request succeeded but no
    // register received a value; "registers_from" names the origin either way.
    const bool NoCpuState =
        Thread && (Thread->Origin == RegisterOrigin::NotSaved || Thread->Origin == RegisterOrigin::NotRead ||
                   Thread->Origin == RegisterOrigin::Debugger);
    if (Thread && Thread->RegsResult == 0 && !NoCpuState) {
        Json Regs = Json::object();
        for (const RegisterValue& R : Thread->Registers)
            Regs[R.Name] = R.Value;
        (*J)["registers"] = Regs;
    } else {
        (*J)["registers"] = nullptr;
    }
    (*J)["registers_from"] = Thread ? Json(RegisterOriginName(Thread->Origin)) : Json(nullptr);
    // The key exists only when there is a source map. Its absence means that locations could not
    // be looked up at all, null that this thread's PC has none.
    if (View.HasSourceMap)
        (*J)["pc_location"] =
            Thread && Thread->PcLocation ? PcLocationJson(*Thread->PcLocation) : Json(nullptr);
    if (const std::string Implausible = Thread ? ImplausibleRegistersText(*Thread, View.Core) : "";
        !Implausible.empty())
        (*J)["registers_implausible"] = Implausible;
}

// Index may lie past the end of the threads or of the table's rows, as RenderJson counts up to the
// longer of the two. Each part is checked by itself, and what is missing becomes null while the
// keys stay the same.
Json ThreadJson(const SessionView& View, size_t Index) {
    Json J;
    J["index"] = Index;
    const ThreadView* Thread = ThreadAt(View, Index);
    bool Known = Thread && Thread->HasInfo;
    J["id"] = Known ? Json(Thread->Id) : Json(nullptr);
    J["name"] = Known ? Json(Thread->Name) : Json(nullptr);
    J["running"] = Known && Thread->Running;
    if (Index < View.Table.Rows.size()) {
        const refhost::TableRow& Row = View.Table.Rows[Index];
        J["row"] = Row.Name;
        Json Cells = Json::object();
        // Cells are keyed by column title and hold the plug-in's text as it stands, not passed
        // through Printable. A row that is too short gets empty strings, so each column has its
        // key.
        for (size_t C = 0; C < View.Table.Columns.size(); ++C)
            Cells[View.Table.Columns[C]] = C < Row.Cells.size() ? Row.Cells[C] : "";
        J["cells"] = Cells;
    } else {
        J["row"] = nullptr;
        J["cells"] = nullptr;
    }
    // A thread without information is passed as null, so its registers and their origin come out
    // as null and no origin is claimed for it.
    AddRegistersJson(View, Known ? Thread : nullptr, &J);
    // Entries past the plug-in's bound are kept out because RenderJson writes them separately
    // through PastBoundJson; an index that reached one of them here would attach its insight to
    // the wrong task.
    J["insight"] = Index < View.Insight.Tasks.size() && !View.Insight.Tasks[Index].PastBound
                       ? InsightJson(View.Insight.Tasks[Index], View.Insight.Cores)
                       : Json(nullptr);
    return J;
}

// The thread taskview made of the task past the plug-in's bound at Index of the insight's tasks (a
// running one), or null.
const ThreadView* PastBoundThreadAt(const SessionView& View, size_t Index) {
    for (const ThreadView& T : View.PastBoundThreads)
        if (size_t(T.Index) == Index)
            return &T;
    return nullptr;
}

// A task past the plug-in's bound: no thread, row or registers of the plug-in's (a running one has
// its core's CPU registers), what taskview's walk found of it, and "in_plugin_view" (only on such
// tasks, so that other documents keep their keys).
Json PastBoundJson(const SessionView& View, size_t Index) {
    // Index counts the insight's tasks, not the threads, and has to name one whose PastBound is
    // set, as that is read without a test. Keys shared with ThreadJson are kept in the same order,
    // so that a reader can treat both kinds of entry alike.
    const TaskInsight& Task = View.Insight.Tasks[Index];
    Json J;
    J["index"] = nullptr;
    J["id"] = Task.PastBound->Id;
    J["name"] = Task.PastBound->Name;
    J["running"] = Task.KernelState == "Running";
    J["row"] = nullptr;
    J["cells"] = nullptr;
    AddRegistersJson(View, PastBoundThreadAt(View, Index), &J);
    J["insight"] = InsightJson(Task, View.Insight.Cores);
    J["in_plugin_view"] = false;
    return J;
}

// The single way out for both JSON entry points. Json is an ordered type, so keys appear in the
// order in which they were set; non-ASCII characters are written as they are, not escaped.
std::string Dump(const Json& J) {
    // Names from target memory need not be UTF-8: replace what is not, rather than fail.
    return J.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace

// ---- taskview's own columns ----

std::vector<std::string> InsightColumnLines(const InsightView& View, size_t Rows, bool Colour) {
    // No insight gives no lines at all, not even titles; RenderTable takes the empty list to mean
    // that there are no such columns. Otherwise the result is a title line, a rule line, and one
    // line per row.
    if (!View.Available)
        return {};
    const bool Interval = HasIntervalShares(View);
    std::vector<std::string> Titles = {"Kernel State"};
    if (View.Multicore()) {
        Titles.push_back("Core");
        Titles.push_back("Affinity");
    }
    for (const char* Title : {"Ticks Left", "Stack Unused", "Stack", "CPU"})
        Titles.push_back(Title);
    if (Interval)
        Titles.push_back("CPU Last");
    Titles.push_back("Waits For");
    const size_t Columns = Titles.size();
    // A line per row of the plug-in's table, then one per task past its bound.
    static const TaskInsight None;
    // Each of the plug-in's rows needs a line even when no insight matches it, or all later lines
    // would move up beside the wrong task. Such rows point to the empty None, as do those whose
    // index falls on a task past the bound, which gets its own line afterwards.
    std::vector<const TaskInsight*> Shown;
    for (size_t R = 0; R < Rows; ++R)
        Shown.push_back(R < View.Tasks.size() && !View.Tasks[R].PastBound ? &View.Tasks[R] : &None);
    for (const TaskInsight& T : View.Tasks)
        if (T.PastBound)
            Shown.push_back(&T);
    std::vector<std::vector<std::string>> Cells(Shown.size());
    for (size_t R = 0; R < Shown.size(); ++R) {
        const TaskInsight& T = *Shown[R];
        Cells[R] = {T.KernelState.empty() ? "?" : T.KernelState};
        if (View.Multicore()) {
            Cells[R].push_back(CoreText(T));
            Cells[R].push_back(AffinityText(T, View.Cores));
        }
        // Cells have to be added in the order of Titles and under the same Multicore and Interval
        // conditions. The width loop below reads one cell per title without a bounds check, so a
        // column added in one place has to be added in the other.
        for (std::string Cell :
             {TicksLeftText(T), StackUnusedText(T), StackStateText(T), CpuText(T, T.Cpu.ShareTotal)})
            Cells[R].push_back(std::move(Cell));
        if (Interval)
            Cells[R].push_back(CpuText(T, T.Cpu.ShareInterval));
        Cells[R].push_back(WaitText(T.Waits));
    }
    std::vector<size_t> Width(Columns);
    for (size_t C = 0; C < Columns; ++C) {
        Width[C] = Titles[C].size();
        for (const auto& Row : Cells)
            Width[C] = std::max(Width[C], Row[C].size());
    }
    // The alignment goes by title because the cells may hold marks such as ">=512", "?" or "N/A"
    // beside numbers. The rfind from position 0 tests for a prefix and so covers both "CPU" and
    // "CPU Last"; renaming a title changes its alignment.
    auto Right = [&](size_t C) {
        return Titles[C] == "Ticks Left" || Titles[C] == "Stack Unused" || Titles[C] == "Core" ||
               Titles[C].rfind("CPU", 0) == 0;
    };
    const Style S{Colour};
    auto Line = [&](const std::vector<std::string>& Row, bool Heading) {
        std::string Text = S.Dim() + "|" + S.Reset();
        for (size_t C = 0; C < Columns; ++C) {
            // Padding comes before colouring, as the escape codes would count as width. The last
            // column is not padded, which keeps long lines from ending in blanks that a closing
            // colour code would hide from TrimRight.
            std::string Cell = Pad(Row[C], C + 1 == Columns ? 0 : Width[C], Right(C));
            if (Heading)
                Cell = S.Cyan() + Cell + S.Reset();
            else if (Row[C] == "OVERFLOW")
                Cell = S.Red() + Cell + S.Reset();
            Text += " " + Cell + (C + 1 == Columns ? "" : " ");
        }
        return TrimRight(Text);
    };
    std::vector<std::string> Rules;
    for (size_t C = 0; C < Columns; ++C)
        Rules.push_back(std::string(Width[C], '-'));
    std::vector<std::string> Lines = {Line(Titles, true), Line(Rules, false)};
    for (const auto& Row : Cells)
        Lines.push_back(Line(Row, false));
    return Lines;
}

namespace {

// Which kernel's rule a task waiting for a notification without a timeout was judged by.
std::string NotificationRuleLegend(const NotificationWaitRule& Rule) {
    using Source = NotificationWaitRule::Source;
    const std::string Why = Rule.From == Source::ENotifyState ? "the TCB has eNotifyState"
                            : Rule.From == Source::KernelString
                                ? "the kernel's version"
                                : "neither the TCB nor the kernel's version tells";
    return std::string("A task waiting for a notification without a timeout is ") +
           (Rule.Blocked ? "Blocked (notification), as from V10.0.0" : "Suspended, as before V10.0.0") +
           " (" + Why + ").";
}

} // namespace

// Explains the columns of InsightColumnLines, with the same conditions for the optional ones, so a
// change of columns there needs a change here. Tasks on the two kernel lists are named after the
// wrapped text, one unwrapped line per list, and an empty list is left out.
std::string InsightLegend(const InsightView& View) {
    if (!View.Available)
        return "";
    std::vector<std::string> Parts = {"Columns after | are taskview's own:",
                                      "Kernel State = the task's state as the kernel computes it,"};
    if (View.Multicore()) {
        Parts.push_back("Core = the core a running task runs on,");
        Parts.push_back("Affinity = the cores a task may run on (blank: any),");
    }
    for (const char* Part :
         {"Ticks Left = ticks until a delayed task wakes (from the tick count, across its wrap),",
          "Stack Unused = bytes of the stack never used (its high-water mark),",
          "Stack = OVERFLOW when the saved stack pointer is outside the stack or no fill byte is left,",
          "CPU = share of the run time since start,"})
        Parts.push_back(Part);
    if (HasIntervalShares(View))
        Parts.push_back("CPU Last = share since the previous look,");
    Parts.push_back("Waits For = what a blocked task waits for.");
    // Told when the rule was inferred and not read from the task itself; InsightSummaryJson uses
    // the same condition, so text and JSON mention the rule in the same sessions.
    if (View.NotificationRule && !View.NotificationRule->Told())
        Parts.push_back(NotificationRuleLegend(*View.NotificationRule));
    if (View.TotalRunTime)
        Parts.push_back(
            "Run time total: " + std::to_string(*View.TotalRunTime) +
            (View.TotalSource == "ulTotalRunTime" ? " (ulTotalRunTime)." : " (the tasks' counters)."));
    // The kernel's lists that the plug-in's table does not show as such, one line each.
    std::string Lists;
    auto Listed = [&](const std::vector<ListedTask>& Tasks, const std::string& What) {
        if (Tasks.empty())
            return;
        Lists += What;
        for (size_t I = 0; I < Tasks.size(); ++I)
            Lists += (I ? ", " : " ") + Printable(Tasks[I].Name) + " (ID " + refhost::Hex(Tasks[I].Id) + ")";
        Lists += "\n";
    };
    Listed(View.PendingReady, "Readied while the scheduler was suspended (xPendingReadyList):");
    Listed(View.AwaitingDeletion, "Deleted, awaiting clean-up (xTasksWaitingTermination):");
    return WrapPhrases(Parts) + Lists;
}

std::string CheckText(const StackCheck& Check) {
    std::string Text = "Stack check (at least " + std::to_string(Check.MinStack) + " bytes never used): ";
    if (Check.Passed())
        return Text + "passed, " + std::to_string(Check.Tasks) + " tasks\n";
    Text += "FAILED\n";
    for (const StackCheckFailure& F : Check.Failures)
        Text += "  " + (F.Task.empty() ? "" : F.Task + ": ") + F.Reason + "\n";
    return Text;
}

// The first four kinds have wording of their own. The rest share one form: the kind, then the best
// identification there is, which is the object's name, else its address, else the list the task
// waits in, and last the direction in parentheses. A queue with neither name nor object reads
// "queue (list ...)" with the list's address.
std::string WaitText(const WaitTarget& W) {
    switch (W.Kind) {
    case WaitKind::None:
        return "";
    case WaitKind::Notification:
        return "notification";
    case WaitKind::PendingReady:
        return "nothing (pending ready)";
    case WaitKind::List:
        return "list " + (W.Name.empty() ? Hex32(W.List) : Printable(W.Name));
    default:
        break;
    }
    std::string Text = KindName(W.Kind);
    if (!W.Name.empty())
        Text += " " + Printable(W.Name);
    else if (W.Object != 0)
        Text += " " + Hex32(W.Object);
    else
        Text += " (list " + Hex32(W.List) + ")";
    if (!W.Direction.empty())
        Text += " (" + W.Direction + ")";
    return Text;
}

// --objects and --heap: their tables after the task table.
std::string ObjectTables(const SessionView& View) {
    std::string Out;
    if (View.ShowObjects)
        Out += "\n" + ObjectsText(View.Objects, TaskNamesOf(View), View.Insight.TickCount);
    if (View.ShowHeap)
        Out += "\n" + HeapText(View.Heap);
    return Out;
}

// What --check found wrong with the objects and the heap; nothing when all is well and neither
// was asked for.
std::string ObjectCheckText(const SessionView& View) {
    // Three states are told apart: no value means the check was not made, an empty list that it
    // passed, and entries that it failed. A failure is printed whether or not the tables were
    // asked for; a pass only along with one of them.
    if (!View.ObjectCheck || (View.ObjectCheck->empty() && !View.ShowObjects && !View.ShowHeap))
        return "";
    if (View.ObjectCheck->empty())
        return "Object check: passed\n";
    std::string Text = "Object check: FAILED\n";
    for (const std::string& F : *View.ObjectCheck)
        Text += "  " + Printable(F) + "\n";
    return Text;
}

// A multicore kernel's running tasks, each with its core, in core order.
std::string RunningOnCores(const SessionView& View) {
    // The core number comes first in the pair so that the plain sort puts the tasks in core order.
    // Sorting the finished texts alone would go by task name.
    std::vector<std::pair<int32_t, std::string>> Running;
    auto Add = [&](const std::string& Name, uint32_t Id, int32_t Core) {
        Running.push_back(
            {Core, Printable(Name) + " (ID " + refhost::Hex(Id) + ") on core " + std::to_string(Core)});
    };
    // A thread and the insight task of the same index are one task; both sizes limit the loop,
    // since the insight may have fewer entries, or more when tasks lie past the bound.
    for (size_t I = 0; I < View.Threads.size() && I < View.Insight.Tasks.size(); ++I) {
        const ThreadView& T = View.Threads[I];
        if (T.HasInfo && T.Running && View.Insight.Tasks[I].Core)
            Add(T.Name, T.Id, *View.Insight.Tasks[I].Core);
    }
    // A running task past the plug-in's bound runs on its core all the same.
    for (const TaskInsight& T : View.Insight.Tasks)
        if (T.PastBound && T.KernelState == "Running" && T.Core)
            Add(T.PastBound->Name, T.PastBound->Id, *T.Core);
    std::sort(Running.begin(), Running.end());
    std::string Text;
    for (const auto& [Core, Task] : Running)
        Text += (Text.empty() ? "" : ", ") + Task;
    return Text.empty() ? "none" : Text;
}

std::string RenderText(const SessionView& View, bool Colour, TextLayout Layout) {
    Style S{Colour};
    std::string Out;
    Out += S.Bold() + Printable(View.PluginName) + " plug-in" + S.Reset() + ", interface version " +
           std::to_string(View.InterfaceVersion) + "\n";
    Out += "Target: " + Printable(View.TargetName.empty() ? "(unnamed)" : View.TargetName);
    if (!View.Kernel.empty())
        Out += " (" + Printable(View.Kernel) + ")";
    Out += ", core " + Printable(View.Core) + "\n";
    std::string Running = "none";
    // The thread has to be both the current one and marked running; an ID match alone is not
    // enough, and the line then keeps "none" or takes the task found below.
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo && T.Id == View.CurrentThreadId && T.Running) {
            Running = Printable(T.Name) + " (ID " + refhost::Hex(T.Id) + ")";
            break;
        }
    const size_t PastBound = View.Insight.PastBound();
    // Looks past the plug-in's bound only when its own threads gave no running task. Comparing
    // with "none" cannot mistake a task of that name, as a found task's text has its ID appended.
    for (const TaskInsight& T : View.Insight.Tasks)
        if (Running == "none" && T.PastBound && T.KernelState == "Running")
            Running = Printable(T.PastBound->Name) + " (ID " + refhost::Hex(T.PastBound->Id) + ")";
    // With several cores there may be several running tasks, so the single name found above is
    // replaced by the list for all cores.
    if (View.Insight.Multicore())
        Running = RunningOnCores(View);
    // Counts both kinds of task: 10 threads and 2 past the bound print "Tasks: 12 (10 in the
    // plug-in's view, 2 past its bound)". The parentheses are left out when the plug-in saw them
    // all.
    Out += "Tasks: " + std::to_string(View.Threads.size() + PastBound);
    if (PastBound != 0)
        Out += " (" + std::to_string(View.Threads.size()) + " in the plug-in's view, " +
               std::to_string(PastBound) + " past its bound)";
    Out += (View.SchedulerStarted() ? ", running (*): " : ", scheduler not started, first to run (*): ") +
           Running + "\n";
    if (View.Insight.TickCount)
        Out += "Tick count: " + std::to_string(*View.Insight.TickCount) + " (xTickCount)\n";
    Out += "\n";
    // The compact layout returns here, without column legends, registers or the context-switch
    // address. The check's verdict stays in, and the object check is printed only along with the
    // stack check in both layouts.
    if (Layout == TextLayout::Compact) {
        Out += RenderTable(View, S, false) + ObjectTables(View);
        return View.Check ? Out + "\n" + CheckText(*View.Check) + ObjectCheckText(View) : Out;
    }
    Out += RenderTable(View, S, true) + ObjectTables(View);
    Out += "\n" + S.Bold() + "Saved registers" + S.Reset() + "\n";
    if (View.Threads.empty())
        Out += "  (no tasks)\n";
    for (const ThreadView& Thread : View.Threads)
        Out += "\n" + RenderThreadBlock(View, Thread, S);
    for (const ThreadView& Thread : View.PastBoundThreads)
        Out += "\n" + RenderThreadBlock(View, Thread, S);
    Out += "\nContext-switch address: " + SwitchText(View) + "\n";
    if (View.Check)
        Out += "\n" + CheckText(*View.Check) + ObjectCheckText(View);
    return Out;
}

// Gives the thread's block alone, without the session's heading lines. The view is still needed
// for the core and for whether the scheduler has started, which decide the wording.
std::string RenderThreadText(const SessionView& View, const ThreadView& Thread, bool Colour) {
    return RenderThreadBlock(View, Thread, Style{Colour});
}

namespace {

// --save-core: the core's threads in note order, each LWP number a task's ID.
Json SavedCoreJson(const SessionView& View) {
    Json Threads = Json::array();
    for (const CoreThreadEntry& T : View.CoreThreads)
        Threads.push_back({{"lwp", T.Id}, {"id", T.Id}, {"name", T.Name}, {"running", T.Running}});
    return {{"file", View.CorePath}, {"threads", Threads}, {"warnings", View.CoreWarnings}};
}

} // namespace

std::string RenderJson(const SessionView& View) {
    Json J;
    J["plugin"] = {{"name", View.PluginName}, {"interface_version", View.InterfaceVersion}};
    J["target"] = {{"name", View.TargetName}, {"kernel", View.Kernel}, {"core", View.Core}};
    J["columns"] = View.Table.Columns;
    Json Tasks = Json::array();
    // The plug-in may have given more rows than threads or the reverse; going up to the larger
    // count keeps either surplus in the document, with nulls for the half that is missing.
    size_t Count = std::max(View.Threads.size(), View.Table.Rows.size());
    for (size_t I = 0; I < Count; ++I)
        Tasks.push_back(ThreadJson(View, I));
    // Appended after the plug-in's tasks, in the order the text table uses. Their "index" is null,
    // so a reader has to go by id or name to find them.
    for (size_t I = 0; I < View.Insight.Tasks.size(); ++I)
        if (View.Insight.Tasks[I].PastBound)
            Tasks.push_back(PastBoundJson(View, I));
    J["tasks"] = Tasks;
    J["current_thread_id"] = View.CurrentThreadId;
    J["tick_count"] = View.Insight.TickCount ? Json(*View.Insight.TickCount) : Json(nullptr);
    Json Switch = Json::array();
    for (size_t I = 0; I < View.SwitchAddresses.size(); ++I)
        Switch.push_back(
            {{"address", View.SwitchAddresses[I]},
             {"function", View.SwitchFunctions[I].empty() ? Json(nullptr) : Json(View.SwitchFunctions[I])}});
    J["switch_addresses"] = Switch;
    J["insight"] = InsightSummaryJson(View.Insight);
    // From here on, apart from the warnings, a key is written only when its part was asked for or
    // exists. Absence therefore means not requested, while an empty list inside a present key
    // means that nothing was found.
    if (View.ShowObjects)
        AddObjectsJson(View.Objects, &J);
    if (View.ShowHeap)
        AddHeapJson(View.Heap, &J);
    if (View.Check)
        J["check"] = CheckJson(*View.Check);
    if (View.ObjectCheck)
        J["object_check"] = {{"passed", View.ObjectCheck->empty()}, {"failures", *View.ObjectCheck}};
    J["warnings"] = View.Warnings;
    // Look numbers of real looks are not 0; at 0 the key is left out, so a document without it is
    // not part of a numbered series.
    if (View.Look != 0)
        J["look"] = {{"number", View.Look}, {"time", View.LookTime}};
    if (!View.CorePath.empty())
        J["saved_core"] = SavedCoreJson(View);
    return Dump(J);
}

// Index has two meanings: for a thread made from a task past the bound it is a position among the
// insight's tasks, for the others a position among the threads and table rows. PastBound has to
// choose the function, or the wrong task would be written.
std::string RenderThreadJson(const SessionView& View, const ThreadView& Thread) {
    return Dump(Thread.PastBound ? PastBoundJson(View, size_t(Thread.Index))
                                 : ThreadJson(View, size_t(Thread.Index)));
}

} // namespace taskview
