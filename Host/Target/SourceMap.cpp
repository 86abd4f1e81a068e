// Address lookups in a program's functions and line tables.
#include "Host/Target/SourceMap.h"

namespace refhost {

namespace {

// The function whose code holds Addr; the smallest when ranges nest (they should not).
const SourceMap::Function* FunctionAt(const SourceMap& Map, uint32_t Addr) {
    const SourceMap::Function* Best = nullptr;
    for (const SourceMap::Function& F : Map.Functions)
        if (F.Begin <= Addr && Addr < F.End && (Best == nullptr || F.End - F.Begin < Best->End - Best->Begin))
            Best = &F;
    return Best;
}

// The row that holds Addr in a sequence: the last one at or below it. Of several rows at that
// same address the last is taken, or the last statement row among them when it is not one, as a
// debugger does when it maps an address to a line.
const SourceMap::Row* RowAt(const SourceMap::Sequence& S, uint32_t Addr) {
    size_t Low = 0, High = S.Rows.size(); // first row above Addr
    while (Low < High) {
        size_t Mid = Low + (High - Low) / 2;
        if (S.Rows[Mid].Addr <= Addr)
            Low = Mid + 1;
        else
            High = Mid;
    }
    if (Low == 0)
        return nullptr;
    const SourceMap::Row* Found = &S.Rows[Low - 1];
    for (size_t I = Low - 1; !Found->IsStmt && I-- > 0 && S.Rows[I].Addr == Found->Addr;)
        if (S.Rows[I].IsStmt)
            Found = &S.Rows[I];
    return Found;
}

} // namespace

std::string SourceLocation::File() const {
    size_t Slash = Path.find_last_of("/\\");
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::optional<SourceLocation> SourceMap::Find(uint32_t Addr) const {
    Addr &= ~1u;
    SourceLocation Where;
    const Function* F = FunctionAt(*this, Addr);
    if (F)
        Where.Function = F->Name;
    // Code the linker dropped keeps its line sequences at address 0, over the real code there;
    // the function's own unit decides between overlapping sequences.
    const Row* Line = nullptr;
    bool SameUnit = false;
    for (const Sequence& S : Sequences) {
        if (Addr < S.Begin || Addr >= S.End)
            continue;
        const Row* R = RowAt(S, Addr);
        bool Same = F != nullptr && S.Unit == F->Unit;
        if (R != nullptr && (Line == nullptr || (Same && !SameUnit))) {
            Line = R;
            SameUnit = Same;
        }
    }
    if (Line != nullptr && Line->Line != 0 && Line->Path < Paths.size()) {
        Where.Path = Paths[Line->Path];
        Where.Line = Line->Line;
    }
    if (Where.Function.empty() && Where.Path.empty())
        return std::nullopt;
    return Where;
}

} // namespace refhost
