/*
 * Opens a shared library, looks up its four exports and ties their lifetime to a LoadedPlugin.
 * Small wrappers with the same signatures hide the Windows and POSIX calls, so Load is written
 * once. The pointers in the table must not be called after the LoadedPlugin is gone.
 */
#include "Host/Loader/PluginLoader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>

namespace refhost {

namespace {

#if defined(_WIN32)
void* OpenLibrary(const std::string& Path) {
    return reinterpret_cast<void*>(LoadLibraryA(Path.c_str()));
}
void* FindSymbol(void* Handle, const char* Name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(Handle), Name));
}
void CloseLibrary(void* Handle) {
    FreeLibrary(static_cast<HMODULE>(Handle));
}
std::string LastError() {
    return "error " + std::to_string(GetLastError());
}
#else
void* OpenLibrary(const std::string& Path) {
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the library's symbols from resolving references in libraries loaded later.
    return dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* FindSymbol(void* Handle, const char* Name) {
    return dlsym(Handle, Name);
}
void CloseLibrary(void* Handle) {
    dlclose(Handle);
}
std::string LastError() {
    // dlerror clears the error it returns, so it is called once and its result kept.
    const char* Text = dlerror();
    return Text ? Text : "unknown error";
}
#endif

// Goes through an integer because C++ does not guarantee a direct cast from an object pointer to a
// function pointer.
template <typename Fn> Fn As(void* Symbol) {
    return reinterpret_cast<Fn>(reinterpret_cast<uintptr_t>(Symbol));
}

} // namespace

std::unique_ptr<LoadedPlugin> LoadedPlugin::Load(const std::string& Path, std::string* Error) {
    void* Handle = OpenLibrary(Path);
    if (Handle == nullptr) {
        if (Error)
            *Error = "cannot load " + Path + ": " + LastError();
        return nullptr;
    }
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<LoadedPlugin> Plugin(new LoadedPlugin());
    Plugin->Handle = Handle;
    PluginExports& E = Plugin->Table;
    E.SetAPI = As<PluginSetApiExport>(FindSymbol(Handle, "PLUGIN_SetAPI"));
    E.GetAPI = As<PluginGetApiExport>(FindSymbol(Handle, "PLUGIN_GetAPI"));
    E.GetVersion = As<PluginGetVersionExport>(FindSymbol(Handle, "PLUGIN_GetVersion"));
    E.GetName = As<PluginGetNameExport>(FindSymbol(Handle, "PLUGIN_GetName"));
    if (!E.SetAPI || !E.GetAPI || !E.GetVersion || !E.GetName) {
        if (Error)
            *Error = Path + " lacks one of the four PLUGIN_ exports";
        return nullptr; // the destructor closes the library
    }
    return Plugin;
}

const PluginExports& LoadedPlugin::Exports() const {
    return Table;
}

LoadedPlugin::~LoadedPlugin() {
    if (Handle != nullptr)
        CloseLibrary(Handle);
}

std::string DefaultPluginPath() {
    // An empty variable counts as unset.
    if (const char* Env = std::getenv("FR_PLUGIN_PATH"); Env != nullptr && *Env != '\0')
        return Env;
#ifdef FR_PLUGIN_PATH
    return FR_PLUGIN_PATH;
#else
    return "";
#endif
}

} // namespace refhost
