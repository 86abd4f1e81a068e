// Real kernels: every saved target under the fixtures directory, discovered and read as a
// refresh does, against the kernel's own account of its tasks.
#include "KernelTestSupport.h"
#include "Tests/FixtureScan.h"

#include "Host/Target/Target.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace kerneltest;
using nlohmann::json;

// A number of the truth, 0 where the kernel lacks the member (null); arrays give entry 0.
uint32_t TruthNumber(const json& Value) {
    // Null has to be ruled out first, because get<uint32_t>() throws on it and the test would end
    // there instead of comparing with 0.
    if (Value.is_null())
        return 0;
    // For example, notified values [7, 0, 0] give 7 and an empty array gives 0; a record keeps
    // entry 0 only.
    if (Value.is_array())
        return Value.empty() ? 0 : Value[0].get<uint32_t>();
    return Value.get<uint32_t>();
}

// The lists a refresh reads, and the state a task found there gets.
bool ReadList(const std::string& List, TaskState* State) {
    // State is written only when the result is true, so a caller must not rely on it for other
    // list names.
    if (List == "ready")
        *State = StateReady;
    else if (List == "delayed" || List == "overflow")
        *State = StateDelayed;
    else if (List == "suspended")
        *State = StateSuspended;
    else
        return false;
    return true;
}

// The inherited TearDown frees the snapshot when a failed ASSERT leaves the test before its own
// FreeSnapshot.
class FixturesTest : public KernelTest {};

TEST_F(FixturesTest, SnapshotMatchesTheKernelsOwnAccount) {
    const std::vector<std::filesystem::path> Dirs =
        fixtures::ScanFixtures({"truth.json"}, fixtures::RootsWithMulticore());
    // With no directories the loop would check nothing.
    ASSERT_FALSE(Dirs.empty());
    int Fixtures = 0;
    for (const std::filesystem::path& Path : Dirs) {
        const std::filesystem::directory_entry Dir(Path);
        SCOPED_TRACE(Dir.path().string());
        Fixtures++;
        std::string Error;
        std::optional<refhost::TargetModel> Model = refhost::LoadSavedTarget(Dir.path().string(), &Error);
        ASSERT_TRUE(Model.has_value()) << Error;
        std::ifstream TruthFile(Dir.path() / "truth.json");
        json Truth = json::parse(TruthFile);
        refhost::TargetModel Target = std::move(*Model);
        // Looked up before Serve, which takes the model by move. The TCB type may appear under
        // either name, so the results are combined.
        bool HasTcbNumber = false;
        for (const auto& [Name, Type] : Target.Types)
            if (Name == "tskTaskControlBlock" || Name == "TaskControlBlock_t")
                HasTcbNumber |= Type.Members.count("uxTCBNumber") > 0;
        Serve(std::move(Target));
        // Serve has run LoadSymbols by now, so the bound is known before any snapshot: 7
        // priorities stay 7, 56 become 10.
        EXPECT_EQ(NumPriorities, std::min(Truth["max_priorities"].get<int32_t>(), 10));
        // CurrentTcb is refreshed here, so comparing it earlier would see the previous fixture's
        // value.
        ASSERT_EQ(BuildSnapshot(), 0);
        EXPECT_EQ(CurrentTcb, Truth["current_tcb"].get<uint32_t>());

        // Keyed by TCB address, since task names may repeat. The pointers belong to the snapshot
        // and end with FreeSnapshot.
        std::map<uint32_t, const TaskRecord*> ByTcb;
        for (const TaskRecord* Record : Records()) {
            EXPECT_TRUE(ByTcb.emplace(Record->TcbAddr, Record).second) << "each task once: " << Record->Name;
        }
        size_t Expected = 0;
        for (const json& Task : Truth["tasks"]) {
            std::string Name = Task["name"];
            SCOPED_TRACE(Name);
            uint32_t Tcb = Task["tcb"];
            TaskState State = StateReady;
            // A multicore kernel's running task is read whatever its priority.
            const bool RunsOnACore = Task.value("run_state", -1) >= 0;
            // A ready task of priority 12 is expected only if it runs on a core; one of priority 9
            // is expected either way. A missing run_state counts as -1, not running.
            bool Visible =
                ReadList(Task["list"], &State) && (Task["priority"].get<uint32_t>() < 10 || RunsOnACore);
            auto Found = ByTcb.find(Tcb);
            if (!Visible) {
                EXPECT_EQ(Found, ByTcb.end()) << "a task in the " << Task["list"] << " list is not read";
                continue;
            }
            Expected++;
            ASSERT_NE(Found, ByTcb.end());
            const TaskRecord& R = *Found->second;
            // Overrides the state taken from the list, since a running task still lies in one.
            // current_tcb covers kernels without run_state, and run_state covers the further
            // cores.
            if (Tcb == Truth["current_tcb"].get<uint32_t>() || RunsOnACore)
                State = StateExecuting;
            EXPECT_EQ(std::string(R.Name), Name);
            // Without a task number the TCB address serves as the Id.
            EXPECT_EQ(R.Id, Task["tcb_number"].is_null() ? Tcb : Task["tcb_number"].get<uint32_t>());
            EXPECT_EQ(R.State, State);
            EXPECT_EQ(R.Priority, Task["priority"].get<uint32_t>());
            // Without uxBasePriority the record keeps 0; the truth repeats uxPriority there.
            EXPECT_EQ(R.BasePriority,
                      Task["mutexes_held"].is_null() ? 0u : Task["base_priority"].get<uint32_t>());
            EXPECT_EQ(R.MutexesHeld, TruthNumber(Task["mutexes_held"]));
            EXPECT_EQ(R.TopOfStack, Task["top_of_stack"].get<uint32_t>());
            EXPECT_EQ(R.StackStart, Task["stack_base"].get<uint32_t>());
            EXPECT_EQ(R.EndOfStack, TruthNumber(Task["end_of_stack"]));
            EXPECT_EQ(R.NotifiedValue, TruthNumber(Task["notified_value"]));
            EXPECT_EQ(R.NotifyState, TruthNumber(Task["notify_state"]));
            EXPECT_EQ(R.RunTimeCounter, TruthNumber(Task["run_time_counter"]));
            EXPECT_EQ(R.StateItemValue, Task["state_item_value"].get<uint32_t>());
            EXPECT_EQ(R.EventList, Task["event_container"].get<uint32_t>());
        }
        // Each expected task was found under its own address, so a larger map means a record the
        // truth does not list.
        EXPECT_EQ(ByTcb.size(), Expected) << "no task beyond the kernel's own";
        // Ties the type information to the truth: the member is missing from the TCB type exactly
        // when the first task's number is null.
        EXPECT_EQ(HasTcbNumber, !Truth["tasks"][0]["tcb_number"].is_null());

        // The running task's Id, straight from target memory.
        uint32_t CurrentId = GetCurrentThreadId();
        int32_t Index = FindTaskIndex(CurrentId);
        ASSERT_GE(Index, 0);
        EXPECT_EQ(GetTaskByIndex(Index)->TcbAddr, Truth["current_tcb"].get<uint32_t>());
        // Released only after the last use of ByTcb and before the next fixture is served.
        FreeSnapshot();
    }
    EXPECT_GT(Fixtures, 0);
}

} // namespace
