#include "TaskMatch.h"

#include "Text.h"

#include <optional>
#include <string_view>
#include <vector>

namespace taskview {

namespace {

// The task with ID Id, which is up to 32 bits of digits in Base.
const ThreadView* WithId(const SessionView& View, std::string_view Digits, int Base) {
    const std::optional<uint64_t> Id = refhost::ParseDigits(Digits, Base);
    if (!Id)
        return nullptr;
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo && T.Id == *Id)
            return &T;
    return nullptr;
}

std::string Describe(const ThreadView& T) {
    return Printable(T.Name) + " (ID " + refhost::Hex(T.Id) + ")";
}

TaskMatch Found(const ThreadView* T, std::string How) {
    TaskMatch M;
    M.Thread = T;
    M.How = std::move(How);
    return M;
}

TaskMatch Refused(std::string Error) {
    TaskMatch M;
    M.Error = std::move(Error);
    return M;
}

// The refusal of a text that names no thread: a task past the plug-in's bound by that name has no
// registers to give.
TaskMatch NoThread(const SessionView& View, const std::string& Text, const std::string& Quoted) {
    for (const TaskInsight& T : View.Insight.Tasks)
        if (T.PastBound && T.PastBound->Name == Text)
            return Refused(Quoted + ": the task (ID " + refhost::Hex(T.PastBound->Id) +
                           ") lies past the plug-in's bound, and the plug-in reads registers only of the "
                           "tasks in its snapshot");
    return Refused(Quoted + ": no task of that name or ID");
}

} // namespace

TaskMatch MatchTask(const SessionView& View, const std::string& Text) {
    const std::string Quoted = "--regs " + Printable(Text);
    // A name first: task names are the user's own words. The kernel lets two tasks share one.
    std::vector<const ThreadView*> Named;
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo && T.Name == Text)
            Named.push_back(&T);
    if (Named.size() == 1)
        return Found(Named.front(), "");
    if (Named.size() > 1) {
        std::string Ids;
        for (const ThreadView* T : Named)
            Ids += (Ids.empty() ? "" : ", ") + refhost::Hex(T->Id);
        return Refused(Quoted + ": " + std::to_string(Named.size()) + " tasks have that name (IDs " + Ids +
                       "); give one's ID");
    }
    if (refhost::HasHexPrefix(Text)) {
        if (const ThreadView* T = WithId(View, std::string_view(Text).substr(2), 16))
            return Found(T, "ID " + Text);
        return Refused(Quoted + ": no task of that name or ID");
    }
    // Digits alone are a decimal ID; the table writes IDs in hexadecimal without 0x, so the same
    // digits may also be what the user read there.
    const ThreadView* Decimal = WithId(View, Text, 10);
    const ThreadView* AsShown = WithId(View, Text, 16);
    if (Decimal && AsShown && Decimal != AsShown)
        return Refused(Quoted + ": decimal ID " + Text + " is " + Describe(*Decimal) + ", the table's ID " +
                       Text + " is " + Describe(*AsShown) + "; give " + refhost::Hex(Decimal->Id) + " or " +
                       refhost::Hex(AsShown->Id));
    if (Decimal)
        return Found(Decimal, "decimal ID " + Text);
    if (AsShown)
        return Found(AsShown, "the table's ID " + Text + " (hexadecimal)");
    return NoThread(View, Text, Quoted);
}

} // namespace taskview
