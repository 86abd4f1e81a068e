#include "TaskMatch.h"

#include "Text.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace taskview {

namespace {

// A task --regs may name: a thread with registers to show, or a task past the plug-in's bound
// without (Thread null).
struct Candidate {
    std::string Name;
    uint32_t Id = 0;
    const ThreadView* Thread = nullptr;
};

// The plug-in's threads, taskview's own of the running tasks past its bound, and the other tasks
// past the bound: the plug-in reads registers only of the tasks in its snapshot, and only a running
// task has registers of its own (the CPU's).
std::vector<Candidate> Candidates(const SessionView& View) {
    std::vector<Candidate> All;
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo)
            All.push_back({T.Name, T.Id, &T});
    for (const ThreadView& T : View.PastBoundThreads)
        All.push_back({T.Name, T.Id, &T});
    for (const TaskInsight& T : View.Insight.Tasks)
        if (T.PastBound && std::none_of(View.PastBoundThreads.begin(), View.PastBoundThreads.end(),
                                        [&](const ThreadView& S) { return S.Id == T.PastBound->Id; }))
            All.push_back({T.PastBound->Name, T.PastBound->Id, nullptr});
    return All;
}

// The task with ID Id, which is up to 32 bits of digits in Base.
const Candidate* WithId(const std::vector<Candidate>& All, std::string_view Digits, int Base) {
    const std::optional<uint64_t> Id = refhost::ParseDigits(Digits, Base);
    if (!Id)
        return nullptr;
    for (const Candidate& C : All)
        if (C.Id == *Id)
            return &C;
    return nullptr;
}

std::string Describe(const Candidate& C) {
    return Printable(C.Name) + " (ID " + refhost::Hex(C.Id) + ")";
}

TaskMatch Refused(std::string Error) {
    TaskMatch M;
    M.Error = std::move(Error);
    return M;
}

TaskMatch Found(const Candidate& C, std::string How, const std::string& Quoted) {
    if (C.Thread == nullptr)
        return Refused(Quoted + ": the task " + Describe(C) +
                       " lies past the plug-in's bound, and the plug-in reads registers only of the tasks in "
                       "its snapshot");
    TaskMatch M;
    M.Thread = C.Thread;
    M.How = std::move(How);
    return M;
}

} // namespace

TaskMatch MatchTask(const SessionView& View, const std::string& Text) {
    const std::string Quoted = "--regs " + Printable(Text);
    const std::vector<Candidate> All = Candidates(View);
    // A name first: task names are the user's own words. The kernel lets two tasks share one.
    std::vector<const Candidate*> Named;
    for (const Candidate& C : All)
        if (C.Name == Text)
            Named.push_back(&C);
    if (Named.size() == 1)
        return Found(*Named.front(), "", Quoted);
    if (Named.size() > 1) {
        std::string Ids;
        for (const Candidate* C : Named)
            Ids += (Ids.empty() ? "" : ", ") + refhost::Hex(C->Id);
        return Refused(Quoted + ": " + std::to_string(Named.size()) + " tasks have that name (IDs " + Ids +
                       "); give one's ID");
    }
    const std::string NoTask = Quoted + ": no task of that name or ID";
    if (refhost::HasHexPrefix(Text)) {
        if (const Candidate* C = WithId(All, std::string_view(Text).substr(2), 16))
            return Found(*C, "ID " + Text, Quoted);
        return Refused(NoTask);
    }
    // Digits alone are a decimal ID; the table writes IDs in hexadecimal without 0x, so the same
    // digits may also be what the user read there.
    const Candidate* Decimal = WithId(All, Text, 10);
    const Candidate* AsShown = WithId(All, Text, 16);
    if (Decimal && AsShown && Decimal != AsShown)
        return Refused(Quoted + ": decimal ID " + Text + " is " + Describe(*Decimal) + ", the table's ID " +
                       Text + " is " + Describe(*AsShown) + "; give " + refhost::Hex(Decimal->Id) + " or " +
                       refhost::Hex(AsShown->Id));
    if (Decimal)
        return Found(*Decimal, "decimal ID " + Text, Quoted);
    if (AsShown)
        return Found(*AsShown, "the table's ID " + Text + " (hexadecimal)", Quoted);
    return Refused(NoTask);
}

} // namespace taskview
