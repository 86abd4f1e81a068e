// The built-in demo target: a Cortex-M4F kernel whose tasks are the rows of one table.
#include "Host/Harness/DemoTarget.h"

#include "Host/Harness/KernelBuilder.h"

namespace refhost {

namespace {

// The tick is close to wrapping, so that a long delay lands in the overflow delayed list.
constexpr uint32_t DemoTick = 0xFFFFF830;

// The queues and the mutex the blocked tasks wait on, made in this order.
enum DemoWait { NoWait, NetRxQueue, StorageMutex, TimerQueue };
const char* const DemoWaitLists[] = {"xNetRxQueueWaiters", "xStorageMutexWaiters", "xTimerQueueWaiters"};

struct DemoTask {
    const char* Name;
    uint32_t Priority;
    TaskList List;
    FrameKind Frame;
    uint32_t StackBytes, UsedBytes, RunTimeCounter;
    uint32_t Delay; // ticks from DemoTick to the task's wake-up; 0: no timeout
    DemoWait Waits;
    uint32_t NotifiedValue, NotifyState;
    uint32_t BasePriority; // the priority a mutex holder had before it was lent more; 0: none lent
    uint32_t MutexesHeld;
};

constexpr FrameKind Auto = FrameKind::Auto;
constexpr FrameKind Fpu = FrameKind::CortexM4Fpu;

// In AddTask order: ready at several priorities (the first one runs; Ctrl and SensorRead use the
// FPU), delayed in wake order (without a timeout, on a delay, on a mutex and on a queue; Storage
// holds the mutex that UiUpdate waits for and was lent its priority 4), one due after the tick
// wraps, and suspended (by a call, while waiting forever for a notification, and the timer task
// on its queue).
// clang-format off
const DemoTask DemoTasks[] = {
    // Name         Prio List                       Frame Stack Used  RunTime Delay Waits         Notified    Notify Base Mutexes
    {"Ctrl",        5, TaskList::Ready,           Fpu,  1024, 392,  48211,  0,    NoWait,       0,          0,     0,   0},
    {"SensorRead",  4, TaskList::Ready,           Fpu,  1024, 360,  1290,   0,    NoWait,       3,          0,     0,   0},
    {"Logger",      2, TaskList::Ready,           Auto, 512,  200,  344,    0,    NoWait,       0,          0,     0,   0},
    {"Console",     2, TaskList::Ready,           Auto, 768,  296,  97,     0,    NoWait,       0,          0,     0,   0},
    {"IDLE",        0, TaskList::Ready,           Auto, 256,  0,    812345, 0,    NoWait,       0,          0,     0,   0},
    {"Watchdog",    4, TaskList::Delayed,         Auto, 512,  120,  12,     0,    NoWait,       0,          0,     0,   0},
    {"Storage",     4, TaskList::Delayed,         Auto, 512,  248,  5021,   100,  NoWait,       0,          0,     2,   1},
    {"Blinky",      1, TaskList::Delayed,         Auto, 256,  0,    3,      250,  NoWait,       0,          0,     0,   0},
    {"UiUpdate",    4, TaskList::Delayed,         Auto, 512,  176,  733,    500,  StorageMutex, 0,          0,     0,   0},
    {"NetRx",       3, TaskList::Delayed,         Fpu,  1024, 420,  2210,   1000, NetRxQueue,   0,          0,     0,   0},
    {"Backup",      1, TaskList::OverflowDelayed, Auto, 512,  144,  41,     3000, NoWait,       0,          0,     0,   0},
    {"Upgrade",     2, TaskList::Suspended,       Auto, 512,  104,  0,      0,    NoWait,       0xCAFE0001, 2,     0,   0},
    {"EventPump",   3, TaskList::Suspended,       Auto, 512,  112,  88,     0,    NoWait,       0,          1,     0,   0},
    {"Tmr Svc",     6, TaskList::Suspended,       Auto, 1024, 136,  17,     0,    TimerQueue,   0,          0,     0,   0},
};
// clang-format on

TaskSpec SpecOf(const DemoTask& Row, const uint32_t WaitList[]) {
    TaskSpec T;
    T.Name = Row.Name;
    T.Priority = Row.Priority;
    T.List = Row.List;
    T.Frame = Row.Frame;
    T.StackBytes = Row.StackBytes;
    T.UsedBytes = Row.UsedBytes;
    T.RunTimeCounter = Row.RunTimeCounter;
    // The wake-up tick wraps with the tick count.
    T.StateItemValue = Row.Delay != 0 ? uint32_t(DemoTick + Row.Delay) : 0;
    T.EventList = Row.Waits != NoWait ? WaitList[Row.Waits - 1] : 0;
    T.NotifiedValue = Row.NotifiedValue;
    T.NotifyState = Row.NotifyState;
    if (Row.BasePriority != 0)
        T.BasePriority = Row.BasePriority;
    T.MutexesHeld = Row.MutexesHeld;
    return T;
}

} // namespace

TargetModel BuildDemoTarget() {
    KernelConfig C;
    C.Core = "Cortex-M4";
    C.MaxPriorities = 7;
    C.RamSize = 0x10000;
    KernelBuilder K(C);
    K.SetTickCount(DemoTick);
    uint32_t WaitList[3];
    for (int I = 0; I < 3; ++I)
        WaitList[I] = K.AddEventList(DemoWaitLists[I]);
    uint32_t Running = 0;
    for (const DemoTask& Row : DemoTasks) {
        uint32_t Tcb = K.AddTask(SpecOf(Row, WaitList));
        if (Running == 0)
            Running = Tcb;
    }
    K.SetRunning(Running);
    TargetModel T = K.Build();
    T.Name = "demo-cm4f";
    T.Kernel = "FreeRTOS Kernel V11.1.0";
    return T;
}

} // namespace refhost
