#pragma once
// The test harness: the plain host that serves the plug-in as a debugger does (what tools use),
// the reference host built on it that stands in for the debugger in tests (with its call log and
// fault injection), the builder of synthetic kernels, and the built-in demo target.
#include "Host/Harness/DemoTarget.h"
#include "Host/Harness/KernelBuilder.h"
#include "Host/Harness/PlainHost.h"
#include "Host/Harness/ReferenceHost.h"
