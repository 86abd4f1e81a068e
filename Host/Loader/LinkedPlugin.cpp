/*
 * Fills the export table from functions linked into the program, so no lookup can fail.
 */
#include "Host/Loader/LinkedPlugin.h"

namespace refhost {

PluginExports LinkedPluginExports() {
    PluginExports E;
    E.SetAPI = PLUGIN_SetAPI;
    E.GetAPI = PLUGIN_GetAPI;
    E.GetVersion = PLUGIN_GetVersion;
    E.GetName = PLUGIN_GetName;
    return E;
}

} // namespace refhost
