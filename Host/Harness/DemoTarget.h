// The built-in demo target.
#pragma once

#include "Host/Target/Target.h"

namespace refhost {

// A Cortex-M4F target with fourteen tasks in every state the task table distinguishes (used by
// taskview with no arguments and by golden tests).
TargetModel BuildDemoTarget();

} // namespace refhost
