#pragma once
// Loading the plug-in as a debugger does (dlopen or LoadLibrary), or its core linked in.
#include "Host/Loader/LinkedPlugin.h"
#include "Host/Loader/PluginLoader.h"
