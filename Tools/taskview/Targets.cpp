/*
 * Turns the command line's target options into one refhost::TargetModel, and writes such a model
 * back out for --save. BuildTarget checks a core name from the options, lets LoadTarget choose
 * between demo, saved directory and ELF file, then applies the core override and tests the result
 * for kernel symbols and a known core. A load that fails fills the caller's Failure with a message
 * and an exit status and returns nullopt, while problems that leave the target usable go to stderr
 * as warnings. SaveWithProgram works from the same options, since the model alone does not say
 * which program file to copy.
 */
#include "Targets.h"

#include "CoreTarget.h"
#include "Host/Core/Core.h"

#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"
#include "Kernel/Kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace taskview {

namespace {

namespace fs = std::filesystem;

// Only the text of error messages. refhost::IsKnownCore decides what is accepted, so a core added
// there has to be added here by hand.
const char* const KnownCores =
    "Cortex-M0, Cortex-M1, Cortex-M3, Cortex-M4, Cortex-M7, Cortex-M23, Cortex-M33, "
    "Cortex-M35P, Cortex-M52, Cortex-M55, Cortex-M85, Cortex-A5, Cortex-A7, "
    "Cortex-A8, Cortex-A9, ARM7, ARM8, ARM9, ARM10";

// Returning nullopt_t lets a caller that returns any std::optional record the failure and leave in
// one return statement. Error must not be null.
std::nullopt_t Fail(Failure* Error, std::string Message, ExitStatus Status) {
    Error->Message = std::move(Message);
    Error->Status = Status;
    return std::nullopt;
}

// A file that cannot be opened or is shorter than four bytes counts as not ELF, so a caller that
// must tell these apart has to test further.
bool IsElfFile(const std::string& Path) {
    static const char ElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    std::ifstream In(Path, std::ios::binary);
    char Magic[4] = {};
    return In.read(Magic, 4) && std::memcmp(Magic, ElfMagic, 4) == 0;
}

// The program gives symbols and types but not the target's RAM, so one memory source is required:
// dumps, a core file or live memory. The dumps go in while the program is loaded, and the core
// file is added to the finished model.
std::optional<refhost::TargetModel> LoadElf(const Options& O, Failure* Error) {
    if (O.Memory.empty() && O.CoreFile.empty() && !O.LiveMemory)
        return Fail(Error, O.TargetPath + ": an ELF target needs its memory: --memory ADDR:FILE",
                    ExitUsageError);
    std::string Message;
    std::optional<refhost::TargetModel> Target =
        refhost::LoadElfTarget(O.TargetPath, O.Memory, O.Core, &Message);
    if (!Target)
        return Fail(Error, Message, ExitTargetError);
    if (!O.CoreFile.empty()) {
        std::vector<std::string> Warnings;
        if (!AddCoreFile(&*Target, O.CoreFile, &Warnings, &Message))
            return Fail(Error, Message, ExitTargetError);
        for (const std::string& Line : Warnings)
            std::fprintf(stderr, "taskview: warning: %s\n", Line.c_str());
    }
    return Target;
}

// A core file given where the program's ELF file belongs.
std::string CoreWithoutProgram(const std::string& Path) {
    return Path + ": a core file holds no symbols; give the program's ELF file too: taskview FILE.elf " +
           Path;
}

// A saved target with its program beside target.json: the program's code and constants answer
// the reads that its memory images lack (names in flash, for one), and its debug information
// adds the program's own variables. A file that cannot be read as a program is left out with a
// warning.
void AddProgramBeside(const std::string& Dir, refhost::TargetModel* Target) {
    // An empty path means that no program lies beside the target, which is normal and gives no
    // warning.
    const std::string Elf = refhost::ElfBesideSavedTarget(Dir);
    std::string Message;
    if (!Elf.empty() && !refhost::AddProgram(Target, Elf, &Message))
        std::fprintf(stderr, "taskview: warning: %s\n", Message.c_str());
}

// Where receives the name that BuildTarget puts before its own messages about the loaded target.
// It is set only on the paths that reach a loader, so it must not be used after an earlier
// failure.
std::optional<refhost::TargetModel> LoadTarget(const Options& O, std::string* Where, Failure* Error) {
    if (O.TargetPath.empty()) {
        if (!O.Memory.empty())
            return Fail(Error, "--memory goes with an ELF target", ExitUsageError);
        if (!O.CoreFile.empty())
            return Fail(Error, CoreWithoutProgram(O.CoreFile), ExitUsageError);
        *Where = "the built-in demo";
        return refhost::BuildDemoTarget();
    }
    // The error_code overload reports a bad path through Ec instead of throwing, so it ends as an
    // ordinary failure message.
    std::error_code Ec;
    fs::file_status Status = fs::status(O.TargetPath, Ec);
    if (Ec || !fs::exists(Status))
        return Fail(Error, O.TargetPath + ": no such file or directory", ExitTargetError);
    if (fs::is_directory(Status)) {
        if (!O.Memory.empty() || !O.CoreFile.empty())
            return Fail(Error,
                        std::string(O.Memory.empty() ? "--core FILE" : "--memory") +
                            " goes with an ELF target, not with the saved target " + O.TargetPath,
                        ExitUsageError);
        *Where = (fs::path(O.TargetPath) / "target.json").string();
        std::string Message;
        std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(O.TargetPath, &Message);
        if (!Target)
            return Fail(Error, Message, ExitTargetError);
        AddProgramBeside(O.TargetPath, &*Target);
        return Target;
    }
    // Opening the file again separates one that cannot be read, reported with the system's reason,
    // from one that is readable but of the wrong kind.
    if (!IsElfFile(O.TargetPath)) {
        if (!std::ifstream(O.TargetPath, std::ios::binary))
            return Fail(Error, O.TargetPath + ": cannot read: " + std::strerror(errno), ExitTargetError);
        return Fail(Error, O.TargetPath + ": neither a saved target directory nor an ELF file",
                    ExitTargetError);
    }
    // A core file is itself ELF and passes the test above, so it has to be caught here, before
    // LoadElf would take it for the program.
    if (refhost::IsElfCoreFile(O.TargetPath))
        return Fail(Error, CoreWithoutProgram(O.TargetPath), ExitUsageError);
    *Where = O.TargetPath;
    return LoadElf(O, Error);
}

// The plug-in finds the kernel by its running-task pointer (one per core in a multicore kernel)
// and its task control block type.
bool HasKernelSymbols(const refhost::TargetModel& T) {
    // Either spelling of the pointer and either name of the type will do, but one of each is
    // needed.
    return (T.Variables.count("pxCurrentTCB") || T.Variables.count("pxCurrentTCBs")) &&
           (T.Types.count("tskTaskControlBlock") || T.Types.count("TaskControlBlock_t"));
}

} // namespace

// The variable's size gives the count, at 4 bytes a pointer: 8 bytes are 2 cores. The clamp turns
// a size of 0 into 1 core and holds an oversized array to MaxCores. A program that has
// pxCurrentTCB counts as single-core whatever else it defines.
uint32_t ProgramCores(const refhost::TargetModel& Target) {
    auto Tcbs = Target.Variables.find("pxCurrentTCBs");
    if (Target.Variables.count("pxCurrentTCB") || Tcbs == Target.Variables.end())
        return 1;
    return std::clamp<uint32_t>(Tcbs->second.Size / 4, 1, uint32_t(MaxCores));
}

std::optional<refhost::TargetModel> BuildTarget(const Options& O, Failure* Error) {
    // Tested before anything is loaded, so a mistyped name fails at once. --core takes a core name
    // or a file, hence the two wordings: "dump.core" has a dot and is reported as a missing core
    // file too, "Cortex-M99" only as an unknown core.
    if (!O.Core.empty() && !refhost::IsKnownCore(O.Core))
        return Fail(Error,
                    "--core " + O.Core +
                        (O.Core.find_first_of("/\\.") != std::string::npos ? ": no such core file, and not"
                                                                           : ": not") +
                        " a core the plug-in knows (" + KnownCores + ")",
                    ExitUsageError);
    std::string Where;
    std::optional<refhost::TargetModel> Target = LoadTarget(O, &Where, Error);
    if (!Target)
        return std::nullopt;
    // The option wins over the core the target names, and has to be applied before the checks
    // below, which look at the final value.
    if (!O.Core.empty())
        Target->Core = O.Core;
    if (!HasKernelSymbols(*Target))
        return Fail(Error,
                    Where + ": no FreeRTOS kernel symbols (pxCurrentTCB and tskTaskControlBlock or "
                            "TaskControlBlock_t)",
                    ExitTargetError);
    if (Target->Core.empty())
        return Fail(Error, Where + ": names no core; pass --core NAME (" + std::string(KnownCores) + ")",
                    ExitTargetError);
    // A name from --core has already passed this test, so a failure here concerns the name the
    // target itself brought.
    if (!refhost::IsKnownCore(Target->Core))
        return Fail(Error,
                    Where + ": core " + Target->Core + " is not one the plug-in knows; pass --core NAME (" +
                        KnownCores + ")",
                    ExitTargetError);
    return Target;
}

// The target is written first, and a failure there leaves the program uncopied. If only the copy
// fails, the result is false although the saved target is already written.
bool SaveWithProgram(const refhost::TargetModel& Target, const Options& O, std::string* Error) {
    if (!refhost::SaveTarget(Target, O.SavePath, Error))
        return false;
    std::error_code Ec;
    // A saved target passes on the program lying beside it, and an ELF target is the program
    // itself. For the demo TargetPath is empty, so Program is empty too and there is nothing to
    // copy.
    const std::string Program =
        fs::is_directory(O.TargetPath, Ec) ? refhost::ElfBesideSavedTarget(O.TargetPath) : O.TargetPath;
    if (Program.empty() || !IsElfFile(Program))
        return true;
    const fs::path To = fs::path(O.SavePath) / fs::path(Program).filename();
    // When a target is saved over its own directory, source and destination are one file, which
    // copy_file would report as an error. If the destination does not exist yet, equivalent gives
    // false and the copy goes ahead.
    if (fs::equivalent(Program, To, Ec))
        return true;
    // Overwriting replaces a program of the same name left by an earlier save, which might not
    // match the memory just written.
    if (!fs::copy_file(Program, To, fs::copy_options::overwrite_existing, Ec)) {
        *Error = To.string() + ": cannot copy the program there: " + Ec.message();
        return false;
    }
    return true;
}

} // namespace taskview
