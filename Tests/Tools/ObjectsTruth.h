// The kernel-object fixture's truth against taskview's --json --objects --heap, for every test
// that reads the fixture in one of its forms (saved, program with dump, core, live).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace tvtest {

using nlohmann::json;

// Truth keys that taskview has under another name, or that only the firmware's own records hold.
inline const char* const AppVariable = "app_variable";
inline bool OnlyTheFirmwareKnows(const std::string& Key) {
    return Key == "app_allocations" || Key == "live_allocations_traced" ||
           Key == "auto_reload_xTimerGetReloadMode";
}

// Every value of the truth object is taskview's too: an app variable under "variable", the rest
// under the truth's own key (an object's list of waiters or blocks element by element).
inline void ExpectTruth(const json& Truth, const json& Ours, const std::string& Where) {
    ASSERT_TRUE(Ours.is_object()) << Where << ": taskview has nothing here";
    for (const auto& [Key, Value] : Truth.items()) {
        if (OnlyTheFirmwareKnows(Key))
            continue;
        if (Key == AppVariable) {
            if (!Value.is_null()) {
                EXPECT_EQ(Ours.value("variable", json()), Value) << Where << ".variable";
            }
            continue;
        }
        ASSERT_TRUE(Ours.contains(Key)) << Where << ": no " << Key;
        if (Value.is_object()) {
            ExpectTruth(Value, Ours[Key], Where + "." + Key);
        } else if (Value.is_array() && !Value.empty() && Value[0].is_object()) {
            ASSERT_EQ(Ours[Key].size(), Value.size()) << Where << "." << Key << "\n" << Ours[Key].dump();
            for (size_t I = 0; I < Value.size(); ++I)
                ExpectTruth(Value[I], Ours[Key][I], Where + "." + Key + "[" + std::to_string(I) + "]");
        } else {
            EXPECT_EQ(Ours[Key], Value) << Where << "." << Key;
        }
    }
}

// The objects of a kind, by handle: taskview must find every one of the truth and no other.
inline void ExpectObjects(const json& Truth, const json& Ours, const std::string& Kind) {
    std::map<uint64_t, json> ByHandle;
    for (const json& O : Ours[Kind])
        ByHandle[O["handle"].get<uint64_t>()] = O;
    std::set<uint64_t> Expected;
    for (const json& T : Truth[Kind]) {
        const uint64_t Handle = T["handle"].get<uint64_t>();
        Expected.insert(Handle);
        auto It = ByHandle.find(Handle);
        ASSERT_NE(It, ByHandle.end()) << Kind << ": taskview does not find " << Handle;
        ExpectTruth(T, It->second, Kind + "[" + std::to_string(Handle) + "]");
    }
    for (const auto& [Handle, O] : ByHandle)
        EXPECT_TRUE(Expected.count(Handle))
            << Kind << ": taskview finds " << Handle << " which the truth does not list\n"
            << O.dump();
}

// Every object and heap value of the kernel's own account in taskview's document Ours.
inline void ExpectObjectsOfTruth(const json& Truth, const json& Ours) {
    for (const char* Kind : {"queues", "timers", "event_groups", "stream_buffers"})
        ExpectObjects(Truth, Ours, Kind);
    ASSERT_EQ(Ours["queue_registry"].size(), Truth["queue_registry"].size());
    for (size_t I = 0; I < Truth["queue_registry"].size(); ++I)
        ExpectTruth(Truth["queue_registry"][I], Ours["queue_registry"][I],
                    "queue_registry[" + std::to_string(I) + "]");
    ExpectTruth(Truth["timer_lists"], Ours["timer_lists"], "timer_lists");
    ExpectTruth(Truth["heap"], Ours["heap"], "heap");
    EXPECT_EQ(Ours["heap"]["warnings"], json::array()) << "the walks agree with the kernel's counters";
    EXPECT_EQ(Ours["object_warnings"], json::array());
}

// Every task of the kernel's account in taskview's document Ours, by TCB: its state as the kernel
// tells it (taskview's own may say more: "Blocked (forever)"), and the event list it waits in, the
// list of the object taskview names.
inline void ExpectTasksOfTruth(const json& Truth, const json& Ours) {
    std::map<uint64_t, json> ByTcb;
    for (const json& T : Ours["tasks"])
        if (T["insight"].is_object())
            ByTcb[T["insight"]["tcb"].get<uint64_t>()] = T["insight"];
    ASSERT_EQ(ByTcb.size(), Truth["tasks"].size());
    for (const json& Task : Truth["tasks"]) {
        SCOPED_TRACE("task " + Task["name"].get<std::string>());
        auto It = ByTcb.find(Task["tcb"].get<uint64_t>());
        ASSERT_NE(It, ByTcb.end());
        const json& Insight = It->second;
        EXPECT_EQ(Insight["kernel_state"].get<std::string>().rfind(Task["state"].get<std::string>(), 0), 0u)
            << Insight["kernel_state"];
        const json& Waits = Insight["waits_for"];
        const uint64_t Container = Task["event_container"].get<uint64_t>();
        EXPECT_EQ(Waits.is_object() && Waits["list"].is_number() ? Waits["list"].get<uint64_t>() : 0,
                  Container)
            << Waits.dump();
        if (Container != 0) {
            EXPECT_TRUE(Waits["name"].is_string() && !Waits["name"].get<std::string>().empty())
                << "the object is named: " << Waits.dump();
        }
    }
    // A task blocked on a stream or message buffer waits for the buffer that names it.
    for (const json& Buffer : Truth["stream_buffers"]) {
        for (const auto& [Side, Direction] :
             {std::pair{"blocked_reader", "receive"}, {"blocked_writer", "send"}}) {
            if (Buffer[Side].is_null())
                continue;
            SCOPED_TRACE(Buffer[AppVariable].dump() + " " + Side);
            auto It = ByTcb.find(Buffer[Side].get<uint64_t>());
            ASSERT_NE(It, ByTcb.end());
            const json& Waits = It->second["waits_for"];
            ASSERT_TRUE(Waits.is_object());
            EXPECT_EQ(Waits["kind"],
                      Buffer["is_message_buffer"].get<bool>() ? "message buffer" : "stream buffer");
            EXPECT_EQ(Waits["object"], Buffer["handle"]);
            EXPECT_EQ(Waits["name"], Buffer[AppVariable]);
            EXPECT_EQ(Waits["direction"], Direction);
        }
    }
}

} // namespace tvtest
