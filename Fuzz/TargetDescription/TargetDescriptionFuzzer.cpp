// Fuzzes the target description parser with what a GDB server may send: the input is split at
// NUL bytes into documents, the first being target.xml and document k answering the include
// "k.xml" (any other include cannot be read). Also runs the register-name helpers on the first
// line of the input.
//
// Checked for every parsed description: registers sorted by number with no number twice, each
// at most MaxRegisterBits and a whole number of bytes, offsets that follow one another, every
// register found again by its name and number; at most MaxDescriptionRegisters of them.
#include "Host/Gdb/Gdb.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::vector<std::string> Documents(1);
    for (size_t I = 0; I < Size; ++I) {
        if (Data[I] == 0)
            Documents.emplace_back();
        else
            Documents.back() += static_cast<char>(Data[I]);
    }
    int Reads = 0;
    refhost::DescriptionReader Read = [&](const std::string& Name, std::string* Error) -> std::optional<std::string> {
        ++Reads;
        char* End = nullptr;
        unsigned long K = std::strtoul(Name.c_str(), &End, 10);
        if (End == Name.c_str() || std::string(End) != ".xml" || K == 0 || K >= Documents.size()) {
            *Error = "no such document";
            return std::nullopt;
        }
        return Documents[K];
    };
    std::string Error;
    std::optional<refhost::TargetDescription> D = refhost::ParseTargetDescription(Documents[0], Read, &Error);
    Check(Reads <= refhost::MaxIncludedDocuments);
    if (!D) {
        Check(!Error.empty());
    } else {
        Check(D->Registers.size() <= refhost::MaxDescriptionRegisters);
        uint32_t Offset = 0;
        for (size_t I = 0; I < D->Registers.size(); ++I) {
            const refhost::TargetRegister& R = D->Registers[I];
            Check(I == 0 || D->Registers[I - 1].RegNum < R.RegNum);
            Check(R.BitSize > 0 && R.BitSize <= refhost::MaxRegisterBits && R.BitSize % 8 == 0);
            Check(R.Offset == Offset);
            Offset += R.BitSize / 8;
            Check(D->FindNumber(R.RegNum) == &R);
            Check(D->Find(R.Name) != nullptr);
        }
        Check(D->RegisterBytes() == Offset);
    }

    std::string Line = Documents[0].substr(0, Documents[0].find('\n')).substr(0, 64);
    std::string Low, High;
    if (refhost::SinglesOfDouble(Line, &Low, &High))
        Check(Low[0] == 's' && High[0] == 's');
    (void)refhost::FamilyOfCore(Line);
    return 0;
}
