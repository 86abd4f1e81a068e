// The plug-in's core linked into this program (fr_core) instead of loaded: library refhost_linked.
#pragma once

#include "Host/Loader/PluginLoader.h"

namespace refhost {

// The four exports of the linked core.
PluginExports LinkedPluginExports();

} // namespace refhost
