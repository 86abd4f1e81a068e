// What taskview prints of the kernel's objects and heap: tables after the task table, JSON under
// stable keys, and the checks --check makes of them.
#pragma once

#include "Heap.h"
#include "Objects.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct SessionView;

// Task names by TCB address, for the objects' holders and waiters.
using TaskNames = std::map<uint32_t, std::string>;
TaskNames TaskNamesOf(const SessionView& View);

std::string QueuesText(const ObjectsView& Objects, const TaskNames& Names);
std::string TimersText(const ObjectsView& Objects, const TaskNames& Names, std::optional<uint64_t> Tick);
std::string EventGroupsText(const ObjectsView& Objects, const TaskNames& Names);
std::string StreamBuffersText(const ObjectsView& Objects, const TaskNames& Names);
// All four.
std::string ObjectsText(const ObjectsView& Objects, const TaskNames& Names, std::optional<uint64_t> Tick);
std::string HeapText(const HeapView& Heap);

// The keys "queues", "queue_registry", "timers", "timer_lists", "event_groups",
// "stream_buffers" (objects) and "heap" into J.
void AddObjectsJson(const ObjectsView& Objects, nlohmann::ordered_json* J);
void AddHeapJson(const HeapView& Heap, nlohmann::ordered_json* J);

// What --check finds wrong: a full queue with tasks blocked sending to it, a mutex held by a
// task that was deleted or is suspended, a heap whose least ever free is below HeapMin.
std::vector<std::string> CheckObjects(const SessionView& View, std::optional<uint32_t> HeapMin);

} // namespace taskview
