// winhost: loads the built plug-in library the way a Windows debugger does (LoadLibrary and
// GetProcAddress) and checks what every host relies on before it hands over its table: the four
// exports exist under their undecorated names, the interface version is 1, the name is "FreeRTOS"
// and the operations table is complete. Built natively as well (dlopen), so both libraries answer
// the same checks.
//
//   winhost [PLUGIN]    PLUGIN defaults to the library's file name, found on the loader's path.
//
// Prints one line per check; exit status 0 when all pass, 1 otherwise.
#include "FreeRtosPlugin.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#ifdef _WIN32
const char* const DefaultPlugin = "FreeRTOSPlugin.dll";

void* OpenLibrary(const std::string& Path) {
    HMODULE Module = LoadLibraryA(Path.c_str());
    if (Module == nullptr && !Path.empty() && Path[0] == '/') {
        // Under wine a Unix path names the same file on drive Z:.
        Module = LoadLibraryA(("Z:" + Path).c_str());
    }
    return reinterpret_cast<void*>(Module);
}

void (*FindExport(void* Library, const char* Name))() {
    FARPROC Proc = GetProcAddress(static_cast<HMODULE>(Library), Name);
    return reinterpret_cast<void (*)()>(Proc);
}

std::string LoadError() {
    return "error " + std::to_string(GetLastError());
}
#else
const char* const DefaultPlugin = "libfreertos_plugin.so";

void* OpenLibrary(const std::string& Path) {
    return dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void (*FindExport(void* Library, const char* Name))() {
    return reinterpret_cast<void (*)()>(dlsym(Library, Name));
}

std::string LoadError() {
    const char* Text = dlerror();
    return Text != nullptr ? Text : "unknown error";
}
#endif

int Failures = 0;

void Check(bool Passed, const char* What) {
    std::printf("%s %s\n", Passed ? "ok  " : "FAIL", What);
    if (!Passed) {
        ++Failures;
    }
}

template <typename Fn> Fn Resolve(void* Library, const char* Name) {
    Fn Function = reinterpret_cast<Fn>(FindExport(Library, Name));
    std::string What = std::string("export ") + Name;
    Check(Function != nullptr, What.c_str());
    return Function;
}

void CheckVersion(PluginGetVersionExport GetVersion) {
    uint32_t Version = 0xDEADBEEFu;
    int Result = GetVersion(&Version);
    Check(Result == 0 && Version == FREERTOS_PLUGIN_INTERFACE_VERSION, "PLUGIN_GetVersion gives version 1");
    Check(GetVersion(nullptr) == 0, "PLUGIN_GetVersion(null) returns 0");
}

void CheckName(PluginGetNameExport GetName) {
    char Name[64];
    std::memset(Name, 'x', sizeof Name);
    Check(GetName(Name, sizeof Name) == 0 && std::strcmp(Name, FREERTOS_PLUGIN_NAME) == 0,
          "PLUGIN_GetName gives \"FreeRTOS\"");
    std::memset(Name, 'x', sizeof Name);
    Check(GetName(Name, 4) == 0 && std::strcmp(Name, "Fre") == 0 && Name[4] == 'x',
          "PLUGIN_GetName cuts to the buffer");
    Check(GetName(nullptr, 9) == -1 && GetName(Name, 0) == -1, "PLUGIN_GetName rejects no buffer");
}

void CheckApiTable(PluginGetApiExport GetAPI) {
    PluginApi Table;
    std::memset(&Table, 0, sizeof Table);
    Check(GetAPI(&Table, PLUGIN_API_SLOT_COUNT) == 0 && Table.Count == PLUGIN_API_SLOT_COUNT,
          "PLUGIN_GetAPI gives a table of 11 operations");
    bool Complete = Table.IsZero && Table.GetNumThreads && Table.GetThreadInfo && Table.GetCurrentThreadId &&
                    Table.GetThreadRegs && Table.Reset && Table.LoadSymbols && Table.NoOperation &&
                    Table.Update && Table.GetSwitchAddresses && Table.GetThreadRegs64;
    Check(Complete, "PluginApi has no null operation");
    if (Complete) {
        Check(Table.IsZero(0) == 1 && Table.IsZero(7) == 0 && Table.NoOperation() == 0,
              "IsZero and NoOperation answer");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || argv[1][0] == '\0'))) {
        std::fprintf(stderr, "usage: winhost [PLUGIN]\n");
        return 2;
    }
    std::string Path = argc == 2 ? argv[1] : DefaultPlugin;
    void* Library = OpenLibrary(Path);
    if (Library == nullptr) {
        std::printf("FAIL cannot load %s: %s\n", Path.c_str(), LoadError().c_str());
        return 1;
    }
    std::printf("loaded %s\n", Path.c_str());

    auto SetAPI = Resolve<PluginSetApiExport>(Library, "PLUGIN_SetAPI");
    auto GetAPI = Resolve<PluginGetApiExport>(Library, "PLUGIN_GetAPI");
    auto GetVersion = Resolve<PluginGetVersionExport>(Library, "PLUGIN_GetVersion");
    auto GetName = Resolve<PluginGetNameExport>(Library, "PLUGIN_GetName");
    (void)SetAPI;
    if (GetVersion != nullptr) {
        CheckVersion(GetVersion);
    }
    if (GetName != nullptr) {
        CheckName(GetName);
    }
    if (GetAPI != nullptr) {
        CheckApiTable(GetAPI);
    }

    std::printf("%s: %d check(s) failed\n", Failures == 0 ? "passed" : "FAILED", Failures);
    std::fflush(stdout);
    return Failures == 0 ? 0 : 1;
}
