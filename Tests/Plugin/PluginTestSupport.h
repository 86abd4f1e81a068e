// Helpers of the plug-in frame tests: the exports of the loaded library and of the linked core
// side by side, and the plug-in's standard output.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Loader/Loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace plugintest {

enum class Linkage { Loaded, Linked };

inline std::string LinkageName(const ::testing::TestParamInfo<Linkage>& Info) {
    return Info.param == Linkage::Loaded ? "Loaded" : "Linked";
}

// The exports under test: the shared library as a debugger loads it, or the core linked in.
class ExportsUnderTest {
  public:
    explicit ExportsUnderTest(Linkage Kind) {
        if (Kind == Linkage::Linked) {
            Table = refhost::LinkedPluginExports();
            return;
        }
        std::string Error;
        Library = refhost::LoadedPlugin::Load(refhost::DefaultPluginPath(), &Error);
        if (Library == nullptr)
            ADD_FAILURE() << Error;
        else
            Table = Library->Exports();
    }
    const refhost::PluginExports& operator*() const { return Table; }
    const refhost::PluginExports* operator->() const { return &Table; }

    PluginApi TakeApi() const {
        PluginApi Api;
        std::memset(&Api, 0, sizeof Api);
        EXPECT_EQ(Table.GetAPI(&Api, PLUGIN_API_SLOT_COUNT), 0);
        return Api;
    }

  private:
    std::unique_ptr<refhost::LoadedPlugin> Library;
    refhost::PluginExports Table;
};

constexpr char Warning[] = "Warning: incompatible debugger API";

// What the plug-in writes to standard output (file descriptor 1) while Run runs.
template <typename Fn> std::string CaptureOutput(Fn Run) {
    ::testing::internal::CaptureStdout();
    Run();
    return ::testing::internal::GetCapturedStdout();
}

inline std::string Repeat(const std::string& Text, int Times) {
    std::string Result;
    for (int I = 0; I < Times; I++)
        Result += Text;
    return Result;
}

} // namespace plugintest
