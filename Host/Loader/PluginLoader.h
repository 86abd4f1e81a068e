// Loads the plug-in library the way a debugger does.
#pragma once

#include "FreeRtosPlugin.h"

#include <memory>
#include <string>

namespace refhost {

struct PluginExports {
    PluginSetApiExport SetAPI = nullptr;
    PluginGetApiExport GetAPI = nullptr;
    PluginGetVersionExport GetVersion = nullptr;
    PluginGetNameExport GetName = nullptr;
};

// The plug-in as a real host loads it (dlopen / LoadLibrary); closes it on destruction.
class LoadedPlugin {
  public:
    // Null with a reason in *Error (if given) when the library or one of its four exports is missing.
    static std::unique_ptr<LoadedPlugin> Load(const std::string& Path, std::string* Error);
    const PluginExports& Exports() const;
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  private:
    LoadedPlugin() = default;
    void* Handle = nullptr;
    PluginExports Table;
};

// The built shared library (compile definition FR_PLUGIN_PATH), overridden by the environment
// variable FR_PLUGIN_PATH.
std::string DefaultPluginPath();

} // namespace refhost
