#pragma once
// The test harness: the reference host that stands in for the debugger (with its call log and
// fault injection), the builder of synthetic kernels, and the built-in demo target.
#include "Host/Harness/DemoTarget.h"
#include "Host/Harness/KernelBuilder.h"
#include "Host/Harness/ReferenceHost.h"
