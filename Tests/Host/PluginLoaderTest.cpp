#include "Host/Loader/Loader.h"

#include <gtest/gtest.h>

namespace refhost {
namespace {

TEST(PluginLoader, LoadsTheBuiltLibraryWithItsFourExports) {
    std::string Error;
    std::unique_ptr<LoadedPlugin> Plugin = LoadedPlugin::Load(DefaultPluginPath(), &Error);
    ASSERT_TRUE(Plugin) << Error;
    const PluginExports& E = Plugin->Exports();
    ASSERT_TRUE(E.SetAPI && E.GetAPI && E.GetVersion && E.GetName);
    // Calls that every stage of the plug-in answers alike: refusals of null buffers.
    EXPECT_EQ(E.GetName(nullptr, 0), -1);
    EXPECT_EQ(E.GetAPI(nullptr, PLUGIN_API_SLOT_COUNT), -1);
    // The loaded library is a copy of its own: its functions are not those linked into this program.
    EXPECT_NE(reinterpret_cast<void*>(E.GetName), reinterpret_cast<void*>(LinkedPluginExports().GetName));
}

TEST(PluginLoader, LinkedExportsAreTheStaticCore) {
    PluginExports E = LinkedPluginExports();
    EXPECT_EQ(E.SetAPI, &PLUGIN_SetAPI);
    EXPECT_EQ(E.GetAPI, &PLUGIN_GetAPI);
    EXPECT_EQ(E.GetVersion, &PLUGIN_GetVersion);
    EXPECT_EQ(E.GetName, &PLUGIN_GetName);
}

TEST(PluginLoader, AMissingLibraryOrExportIsReported) {
    std::string Error;
    EXPECT_FALSE(LoadedPlugin::Load("/nonexistent/libplugin.so", &Error));
    EXPECT_NE(Error.find("/nonexistent/libplugin.so"), std::string::npos);
    // A real shared library without the exports.
    Error.clear();
#if defined(_WIN32)
    EXPECT_FALSE(LoadedPlugin::Load("kernel32.dll", &Error));
#else
    EXPECT_FALSE(LoadedPlugin::Load("libm.so.6", &Error));
#endif
    EXPECT_NE(Error.find("PLUGIN_"), std::string::npos);
}

} // namespace
} // namespace refhost
