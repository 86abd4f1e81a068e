// taskview: the FreeRTOS plug-in's view of a stopped target, from the command line.
// Parse the arguments, build the target, run a debugger's session with the plug-in, print it.
#include "Console.h"
#include "CoreTarget.h"
#include "Coverage.h"
#include "Host/Loader/Loader.h"
#include "Host/Target/Target.h"
#include "Insight.h"
#include "Live.h"
#include "Options.h"
#include "Render.h"
#include "Serve.h"
#include "Session.h"
#include "Targets.h"
#include "TaskMatch.h"
#include "Text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace taskview;

void Write(const std::string& Text) {
    std::fwrite(Text.data(), 1, Text.size(), stdout);
}

// The plug-in built with taskview is placed beside it; the build tree's copy stands in otherwise.
std::string PluginBesideTaskview() {
    std::filesystem::path Beside = ExecutableDir() / FR_PLUGIN_FILE_NAME;
    std::error_code Ec;
    if (!ExecutableDir().empty() && std::filesystem::exists(Beside, Ec))
        return Beside.string();
    return refhost::DefaultPluginPath();
}

// --save keeps a user's files: it writes only where nothing is, unless --force. A path that is
// a file is left to SaveTarget, which says why it cannot write there.
bool IsNewOrEmptyDirectory(const std::string& Path) {
    std::error_code Ec;
    if (!std::filesystem::is_directory(Path, Ec))
        return true;
    return std::filesystem::is_empty(Path, Ec) && !Ec;
}

} // namespace

int main(int Argc, char** Argv) {
    BinaryStandardStreams(); // the same bytes as on Linux
    Failure Refused;
    std::optional<Options> O = ParseOptions(Argc, Argv, &Refused);
    if (!O)
        return Report(Refused);
    if (O->Help) {
        Write(UsageText());
        return ExitOk;
    }
    if (O->Version) {
        Write("taskview " FR_TASKVIEW_VERSION "\n");
        return ExitOk;
    }

    if (!O->Serve.Endpoint.empty())
        return RunServe(*O, O->Live, O->Serve,
                        O->PluginPath.empty() ? PluginBesideTaskview() : O->PluginPath);
    if (!O->SavePath.empty() && !O->Force && !IsNewOrEmptyDirectory(O->SavePath))
        return Report(
            {"--save " + O->SavePath + ": the directory exists and is not empty; --force writes into it",
             ExitUsageError});

    if (!O->Live.Address.empty())
        return RunLive(*O, O->Live, O->PluginPath.empty() ? PluginBesideTaskview() : O->PluginPath,
                       !O->Json && UseColour());

    Failure Problem;
    std::optional<refhost::TargetModel> Target = BuildTarget(*O, &Problem);
    if (!Target)
        return Report(Problem);
    std::string Message;
    if (!O->SavePath.empty() && !SaveWithProgram(*Target, *O, &Message))
        return Report({Message, ExitTargetError});
    std::vector<refhost::Region> Memory; // what --save-core writes
    if (!O->SaveCorePath.empty())
        Memory = Target->Regions;

    std::string PluginPath = O->PluginPath.empty() ? PluginBesideTaskview() : O->PluginPath;
    std::unique_ptr<refhost::LoadedPlugin> Plugin = refhost::LoadedPlugin::Load(PluginPath, &Message);
    if (!Plugin)
        return Report({Message, ExitTargetError});
    std::optional<SessionView> View = RunSession(Plugin->Exports(), PluginPath, std::move(*Target), &Message);
    if (!View)
        return Report({Message, ExitTargetError});
    View->Warnings = CoverageWarnings(View->Coverage, !O->CoreFile.empty() ? MemoryOrigin::Core
                                                      : O->Memory.empty()  ? MemoryOrigin::Saved
                                                                           : MemoryOrigin::Dumps);
    if (!O->SaveCorePath.empty() && !WriteCore(&*View, Memory, O->SaveCorePath, &Message))
        return Report({Message, ExitTargetError});
    const bool Covered = WriteWarnings(View->Warnings, O->Check);
    const bool Passed = CompleteInsight(&*View, *O, nullptr) && (Covered || !O->Check); // --check

    const bool Colour = !O->Json && UseColour();
    if (O->RegsTask) {
        const TaskMatch Match = MatchTask(*View, *O->RegsTask);
        if (Match.Thread == nullptr)
            return Report({Match.Error, ExitUsageError});
        if (!Match.How.empty())
            std::fprintf(stderr, "taskview: --regs %s: %s\n", Printable(*O->RegsTask).c_str(),
                         Match.How.c_str());
        Write(O->Json ? RenderThreadJson(*View, *Match.Thread)
                      : RenderThreadText(*View, *Match.Thread, Colour));
    } else {
        Write(O->Json ? RenderJson(*View) : RenderText(*View, Colour));
    }
    return std::fflush(stdout) == 0 && Passed ? ExitOk : ExitTargetError;
}
