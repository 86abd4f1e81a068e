#include "TaskMatch.h"

#include "Text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace taskview {

namespace {

// Up to 32 bits of digits in Base, nothing else.
std::optional<uint32_t> Number(const std::string& Digits, int Base) {
    if (Digits.empty() || Digits.size() > (Base == 16 ? 8u : 10u))
        return std::nullopt;
    for (char C : Digits)
        if (!(Base == 16 ? std::isxdigit(static_cast<unsigned char>(C))
                         : std::isdigit(static_cast<unsigned char>(C))))
            return std::nullopt;
    unsigned long long Value = std::strtoull(Digits.c_str(), nullptr, Base);
    if (Value > 0xFFFFFFFFull)
        return std::nullopt;
    return uint32_t(Value);
}

const ThreadView* WithId(const SessionView& View, std::optional<uint32_t> Id) {
    if (!Id)
        return nullptr;
    for (const ThreadView& T : View.Threads)
        if (T.HasInfo && T.Id == *Id)
            return &T;
    return nullptr;
}

std::string HexId(uint32_t Id) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "0x%X", static_cast<unsigned>(Id));
    return Text;
}

std::string Describe(const ThreadView& T) {
    return Printable(T.Name) + " (ID " + HexId(T.Id) + ")";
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
            Ids += (Ids.empty() ? "" : ", ") + HexId(T->Id);
        return Refused(Quoted + ": " + std::to_string(Named.size()) + " tasks have that name (IDs " + Ids +
                       "); give one's ID");
    }
    const bool Prefixed = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    if (Prefixed) {
        if (const ThreadView* T = WithId(View, Number(Text.substr(2), 16)))
            return Found(T, "ID " + Text);
        return Refused(Quoted + ": no task of that name or ID");
    }
    // Digits alone are a decimal ID; the table writes IDs in hexadecimal without 0x, so the same
    // digits may also be what the user read there.
    const ThreadView* Decimal = WithId(View, Number(Text, 10));
    const ThreadView* AsShown = WithId(View, Number(Text, 16));
    if (Decimal && AsShown && Decimal != AsShown)
        return Refused(Quoted + ": decimal ID " + Text + " is " + Describe(*Decimal) + ", the table's ID " +
                       Text + " is " + Describe(*AsShown) + "; give " + HexId(Decimal->Id) + " or " +
                       HexId(AsShown->Id));
    if (Decimal)
        return Found(Decimal, "decimal ID " + Text);
    if (AsShown)
        return Found(AsShown, "the table's ID " + Text + " (hexadecimal)");
    return Refused(Quoted + ": no task of that name or ID");
}

} // namespace taskview
