// The smallest kernel with a task beside the running one, for the tests of what taskview and its
// GDB server make of the kernel's state around them.
#pragma once

#include "Host/Harness/Harness.h"

#include <cstdint>

namespace twotasks {

struct TwoTasks {
    uint32_t First = 0, Second = 0; // their TCBs
};

// Adds the tasks "First" and "Second", each of the builder's defaults; with SecondRuns pxCurrentTCB
// names Second.
inline TwoTasks AddTwoTasks(refhost::KernelBuilder& Builder, bool SecondRuns = true) {
    refhost::TaskSpec First, Second;
    First.Name = "First";
    Second.Name = "Second";
    TwoTasks Tcbs;
    Tcbs.First = Builder.AddTask(First);
    Tcbs.Second = Builder.AddTask(Second);
    if (SecondRuns)
        Builder.SetRunning(Tcbs.Second);
    return Tcbs;
}

} // namespace twotasks
