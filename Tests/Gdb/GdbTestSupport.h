// Helpers of the live-target tests: the plug-in driven as a debugger drives it after a stop.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Loader/Loader.h"
#include "Host/Harness/Harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gdbtest {

struct Thread {
    uint32_t Id = 0;
    bool Running = false;
    std::string Name;
};

struct PluginView {
    int UpdateResult = -1;
    refhost::TaskTableModel Table;
    std::vector<Thread> Threads;
    PluginApi Api{};
};

// SetAPI, GetAPI, Reset, LoadSymbols, Update(0), then the threads and the table.
inline PluginView RunPlugin(refhost::ReferenceHost& Host) {
    PluginView View;
    refhost::PluginExports Plugin = refhost::LinkedPluginExports();
    Plugin.SetAPI(Host.Api());
    if (Plugin.GetAPI(&View.Api, PLUGIN_API_SLOT_COUNT) != 0)
        return View;
    View.Api.Reset();
    View.Api.LoadSymbols();
    View.UpdateResult = View.Api.Update(0);
    int32_t Count = View.Api.GetNumThreads();
    for (int32_t I = 0; I < Count && I < 1024; ++I) {
        ThreadInfo Info{};
        if (View.Api.GetThreadInfo(I, &Info) == 0)
            View.Threads.push_back({Info.Id, Info.IsRunning != 0, Info.Name});
    }
    View.Table = Host.Table();
    return View;
}

// The row of the table whose "Name" column holds Name, or null.
inline const refhost::TableRow* FindRow(const refhost::TaskTableModel& Table, const std::string& Name) {
    for (const refhost::TableRow& Row : Table.Rows)
        if (!Row.Cells.empty() && Row.Cells[0] == Name)
            return &Row;
    return nullptr;
}

inline int ColumnIndex(const refhost::TaskTableModel& Table, const std::string& Prefix) {
    for (size_t I = 0; I < Table.Columns.size(); ++I)
        if (Table.Columns[I].rfind(Prefix, 0) == 0)
            return static_cast<int>(I);
    return -1;
}

} // namespace gdbtest
