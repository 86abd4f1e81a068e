// Fuzzes the core reader: any bytes as an ELF core file. Whatever its headers, segments and notes
// hold, reading ends with a core or a reason; a core read gives regions and registers, and written
// back it reads again with the same threads.
#include "Host/Core/Core.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::string Error;
    std::optional<refhost::CoreFile> Core =
        refhost::ParseCore(std::vector<uint8_t>(Data, Data + Size), &Error);
    if (!Core) {
        if (Error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    refhost::TargetModel Target;
    if (!refhost::AddCoreMemory(&Target, *Core, &Error)) {
        if (Error.empty())
            std::abort();
        return 0;
    }
    std::optional<refhost::TargetDescription> Description;
    if (!Core->Description.empty())
        Description = refhost::ParseTargetDescription(Core->Description, nullptr, &Error);
    std::vector<refhost::CoreThreadImage> Threads;
    for (const refhost::CoreThread& Thread : Core->Threads)
        Threads.push_back(
            {Thread.Pid,
             refhost::CoreThreadRegisters(Thread, Description ? &*Description : nullptr, "Cortex-M4F"),
             Threads.empty()});
    const refhost::TargetDescription& Builtin = refhost::BuiltinDescription(refhost::CoreFamily::MProfileFpu);
    std::optional<std::vector<uint8_t>> Written =
        refhost::BuildCore(Target.Regions, Threads, Builtin, "<target/>", &Error);
    if (!Written)
        return 0;
    std::optional<refhost::CoreFile> Again = refhost::ParseCore(std::move(*Written), &Error);
    if (!Again || Again->Threads.size() != Threads.size())
        std::abort(); // what the writer writes, the reader reads
    return 0;
}
