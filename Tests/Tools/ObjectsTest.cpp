// taskview over a target rich in kernel objects, as a user runs it: through the saved target
// (with its program beside it) and through the program with its memory dump, what lies in flash
// read from the program.
#include "ObjectsTruth.h"
#include "TaskviewRun.h"
#include "Tests/Prerequisite.h"

#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tvtest::ElfArguments;
using tvtest::ExpectObjectsOfTruth;
using tvtest::ReadAll;
using tvtest::RunResult;
using tvtest::Taskview;

// The kernel-object fixture; absent, the test fails under CI and is skipped elsewhere (FR_MISSING).
fs::path ObjectsFixture() {
    return fs::path(OBJECT_FIXTURES) / "cm4f-v11-objects";
}

#define REQUIRE_FIXTURE(Dir)                                                                                 \
    do {                                                                                                     \
        if (!fs::exists((Dir) / "truth.json"))                                                               \
            FR_MISSING("no fixture at " << (Dir));                                                           \
    } while (0)

// The fixture as a core that taskview --save-core wrote of it, removed with the test's forms.
struct SavedCore {
    fs::path Path = fs::temp_directory_path() / ("objects-" + std::to_string(getpid()) + ".core");
    ~SavedCore() { fs::remove(Path); }
};

// The ways to give taskview the fixture: the saved target, the program with its dump, and the
// program with the core taskview wrote of the saved target.
std::vector<std::vector<std::string>> TargetForms(const fs::path& Dir, const SavedCore& Core) {
    const RunResult Saved = Taskview({Dir.string(), "--save-core", Core.Path.string()});
    EXPECT_EQ(Saved.Status, 0) << Saved.Err;
    return {{Dir.string()}, ElfArguments(Dir), {(Dir / "firmware.elf").string(), Core.Path.string()}};
}

// Registry names that lie in flash come from the program's read-only data; the tasks blocked on
// stream buffers wait for the buffers by their variables.
TEST(TaskviewObjects, WaitsForNamesObjectsWhoseNamesLieInFlash) {
    const fs::path Dir = ObjectsFixture();
    REQUIRE_FIXTURE(Dir);
    const SavedCore Core;
    for (const std::vector<std::string>& Form : TargetForms(Dir, Core)) {
        SCOPED_TRACE(Form.back());
        const RunResult R = Taskview(Form);
        ASSERT_EQ(R.Status, 0) << R.Err;
        for (const char* Expected :
             {"queue FullQ (send)", "mutex Mutex (take)", "binary semaphore BinSem (take)",
              "queue set QSet (receive)", "queue EmptyQ (receive)", "queue TmrQ (receive)",
              "stream buffer g_sbEmpty (receive)", "stream buffer g_sbFull (send)"})
            EXPECT_NE(R.Out.find(Expected), std::string::npos) << Expected << "\n" << R.Out;
    }
}

// Every object and heap value of the kernel's own account comes out of --json, through every
// form of the stopped target.
TEST(TaskviewObjects, EveryObjectAndHeapValueIsTheKernelsOwn) {
    const fs::path Dir = ObjectsFixture();
    REQUIRE_FIXTURE(Dir);
    const json Truth = json::parse(ReadAll(Dir / "truth.json"));
    const SavedCore Core;
    for (std::vector<std::string> Form : TargetForms(Dir, Core)) {
        SCOPED_TRACE(Form.back());
        Form.insert(Form.end(), {"--json", "--objects", "--heap"});
        const RunResult R = Taskview(Form);
        ASSERT_EQ(R.Status, 0) << R.Err;
        const json Ours = json::parse(R.Out);
        ExpectObjectsOfTruth(Truth, Ours);
        tvtest::ExpectTasksOfTruth(Truth, Ours);
    }
}

// --check fails on a full queue with a task blocked sending, and on a heap whose least ever free
// lies below --heap-min; each failure says what it is.
TEST(TaskviewObjects, CheckFailsOnAFullQueueWithBlockedSendersAndALowHeap) {
    const fs::path Dir = ObjectsFixture();
    REQUIRE_FIXTURE(Dir);
    struct Case {
        std::vector<std::string> Options;
        std::vector<std::string> Failures;
    } Cases[] = {
        {{"--check"}, {"queue FullQ is full with 1 task(s) blocked sending: QSender"}},
        {{"--heap-min", "34441"},
         {"queue FullQ is full with 1 task(s) blocked sending: QSender",
          "the heap's least ever free bytes (34440, xMinimumEverFreeBytesRemaining) are below --heap-min "
          "34441"}},
        {{"--heap-min", "34440"}, {"queue FullQ is full with 1 task(s) blocked sending: QSender"}},
    };
    for (const Case& C : Cases) {
        std::vector<std::string> Args = {Dir.string(), "--json"};
        Args.insert(Args.end(), C.Options.begin(), C.Options.end());
        SCOPED_TRACE(C.Options.back());
        const RunResult R = Taskview(Args);
        EXPECT_EQ(R.Status, 1) << R.Err;
        const json Out = json::parse(R.Out);
        EXPECT_EQ(Out["object_check"]["passed"], false);
        EXPECT_EQ(Out["object_check"]["failures"], json(C.Failures));
    }
    const RunResult Text = Taskview({Dir.string(), "--check", "--objects"});
    EXPECT_EQ(Text.Status, 1);
    EXPECT_NE(Text.Out.find("Object check: FAILED\n  queue FullQ is full"), std::string::npos) << Text.Out;
}

} // namespace

namespace {

// A built kernel with four taken mutexes in its queue registry, saved where taskview loads it:
// "ReadyMtx" held by a ready task, the recursive "SuspMtx" by a suspended one, "DoomedMtx" by a
// task awaiting deletion, "LostMtx" by a TCB that no list of the kernel holds. Returns the saved
// directory; *Lost is the TCB in no list. The kernel counts KernelTasks tasks (uxCurrentNumberOfTasks).
fs::path SaveKernelWithHeldMutexes(uint32_t KernelTasks, uint32_t* Lost) {
    refhost::KernelConfig Config;
    Config.RamSize = 0x10000;
    refhost::KernelBuilder K(Config);
    auto Task = [&](const char* Name, refhost::TaskList List) {
        refhost::TaskSpec Spec;
        Spec.Name = Name;
        Spec.List = List;
        return K.AddTask(Spec);
    };
    const uint32_t Main = Task("Main", refhost::TaskList::Ready),
                   Owner = Task("Owner", refhost::TaskList::Ready),
                   Sleeper = Task("Sleeper", refhost::TaskList::Suspended),
                   Doomed = Task("Doomed", refhost::TaskList::Termination);
    *Lost = Task("Lost", refhost::TaskList::None);
    K.SetRunning(Main);
    refhost::TargetModel M = K.Build();
    M.Write32(M.Variables.at("uxCurrentNumberOfTasks").Addr, KernelTasks);
    refhost::AddObjectTypes(&M);
    constexpr uint32_t Objects = 0x30000000;
    M.AddRegion(Objects, std::vector<uint8_t>(0x1000, 0));
    struct Held {
        const char* Name;
        uint32_t Holder;
        uint8_t Type; // ucQueueType: 1 mutex, 4 recursive mutex
        uint32_t Count;
    } Mutexes[] = {{"ReadyMtx", Owner, 1, 0},
                   {"SuspMtx", Sleeper, 4, 2},
                   {"DoomedMtx", Doomed, 1, 0},
                   {"LostMtx", *Lost, 1, 0}};
    const uint32_t Registry = Objects, Names = Objects + 0x40;
    M.AddVariable("xQueueRegistry", Registry, 8 * 4);
    for (uint32_t I = 0; I < 4; ++I) {
        const Held& H = Mutexes[I];
        const uint32_t Q = Objects + 0x100 + 0x80 * I; // Queue_t of a taken mutex: no storage
        M.Write32(Q + 8, H.Holder);                    // u.xSemaphore.xMutexHolder
        M.Write32(Q + 12, H.Count);                    // u.xSemaphore.uxRecursiveCallCount
        EXPECT_TRUE(refhost::WriteList(&M, Q + 16, {}));
        EXPECT_TRUE(refhost::WriteList(&M, Q + 36, {}));
        M.Write32(Q + 60, 1); // uxLength; uxMessagesWaiting 0: taken
        M.Write8(Q + 80, H.Type);
        M.Write(Names + 16 * I, H.Name, uint32_t(std::strlen(H.Name) + 1));
        M.Write32(Registry + 8 * I, Names + 16 * I);
        M.Write32(Registry + 8 * I + 4, Q);
    }
    const fs::path Dir = fs::temp_directory_path() / ("objects-mutexes-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    std::string Error;
    EXPECT_TRUE(refhost::SaveTarget(M, Dir.string(), &Error)) << Error;
    return Dir;
}

} // namespace

// --check fails on a mutex whose holder is suspended, awaiting deletion or in no list of the
// kernel, and not on one a ready task holds. When the kernel counts a task that taskview did not
// find, a holder it did not find may be that one: the count's warning says so, and the mutex is no
// failure of its own.
TEST(TaskviewObjects, CheckFailsOnMutexesHeldByDeletedOrSuspendedTasks) {
    struct Case {
        const char* What;
        uint32_t KernelTasks;
        bool LostFails;
        const char* Warning;
    } Cases[] = {
        // Tasks awaiting deletion still count; a TCB in no list does not.
        {"the kernel's count agrees with its lists", 4, true, ""},
        {"the kernel counts a task taskview did not find", 5, false,
         "taskview: warning: the kernel counts 5 tasks (uxCurrentNumberOfTasks) but its lists hold 4"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        uint32_t Lost = 0;
        const fs::path Dir = SaveKernelWithHeldMutexes(C.KernelTasks, &Lost);
        char LostTcb[16];
        std::snprintf(LostTcb, sizeof LostTcb, "0x%08X", Lost);
        std::vector<std::string> Failures = {"recursive mutex SuspMtx is held by Sleeper, which is suspended",
                                             "mutex DoomedMtx is held by Doomed, which is deleted (awaiting "
                                             "clean-up in xTasksWaitingTermination)"};
        if (C.LostFails)
            Failures.push_back("mutex LostMtx is held by " + std::string(LostTcb) +
                               ", which is in none of the kernel's task lists");

        const RunResult Json = Taskview({Dir.string(), "--check", "--json"});
        EXPECT_EQ(Json.Status, 1) << Json.Err;
        if (*C.Warning == '\0') {
            EXPECT_EQ(Json.Err, "") << "the kernel's own lists and counts agree";
        } else {
            EXPECT_NE(Json.Err.find(C.Warning), std::string::npos) << Json.Err;
        }
        const json Out = json::parse(Json.Out);
        EXPECT_EQ(Out["object_check"]["passed"], false);
        EXPECT_EQ(Out["object_check"]["failures"], json(Failures));

        const RunResult Text = Taskview({Dir.string(), "--check"});
        EXPECT_EQ(Text.Status, 1) << Text.Err;
        std::string Listed = "Object check: FAILED\n";
        for (const std::string& F : Failures)
            Listed += "  " + F + "\n";
        EXPECT_NE(Text.Out.find(Listed), std::string::npos) << Text.Out;
        EXPECT_EQ(Text.Out.find("ReadyMtx is held"), std::string::npos) << "a ready holder is no failure";
        fs::remove_all(Dir);
    }
}
