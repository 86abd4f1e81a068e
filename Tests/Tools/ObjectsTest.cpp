// taskview over a target rich in kernel objects, as a user runs it: through the saved target
// (with its program beside it) and through the program with its memory dump, what lies in flash
// read from the program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct RunResult {
    int Status = -1;
    std::string Out, Err;
};

std::string Quote(const std::string& Arg) {
    std::string Q = "'";
    for (char C : Arg)
        Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Q + "'";
}

std::string ReadAll(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

RunResult Taskview(const std::vector<std::string>& Args) {
    static int Counter = 0;
    const fs::path Base = fs::temp_directory_path() /
                          ("taskview-objects-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    std::string Command = Quote(TASKVIEW_EXE);
    for (const std::string& A : Args)
        Command += " " + Quote(A);
    Command += " >" + Quote(Base.string() + ".out") + " 2>" + Quote(Base.string() + ".err");
    const int Raw = std::system(Command.c_str());
    RunResult R;
    R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + (WIFSIGNALED(Raw) ? WTERMSIG(Raw) : 0);
    R.Out = ReadAll(Base.string() + ".out");
    R.Err = ReadAll(Base.string() + ".err");
    fs::remove(Base.string() + ".out");
    fs::remove(Base.string() + ".err");
    return R;
}

// The kernel-object fixture; absent, the test fails under CI and is skipped elsewhere.
fs::path ObjectsFixture() {
    return fs::path(OBJECT_FIXTURES) / "cm4f-v11-objects";
}

#define REQUIRE_FIXTURE(Dir)                                                                       \
    do {                                                                                           \
        if (!fs::exists((Dir) / "truth.json")) {                                                   \
            if (std::getenv("CI") != nullptr)                                                      \
                FAIL() << "no fixture at " << (Dir);                                               \
            GTEST_SKIP() << "no fixture at " << (Dir);                                             \
        }                                                                                          \
    } while (0)

// The two ways to give taskview the fixture: the saved target, and the program with its dump.
std::vector<std::vector<std::string>> TargetForms(const fs::path& Dir) {
    const json Target = json::parse(ReadAll(Dir / "target.json"));
    std::vector<std::string> Elf = {(Dir / "firmware.elf").string()};
    for (const json& Image : Target["memory"]) {
        char Addr[16];
        std::snprintf(Addr, sizeof Addr, "0x%X", Image["addr"].get<unsigned>());
        Elf.push_back("--memory=" + std::string(Addr) + ":" + (Dir / Image["file"].get<std::string>()).string());
    }
    return {{Dir.string()}, Elf};
}

// Registry names that lie in flash come from the program's read-only data.
TEST(TaskviewObjects, WaitsForNamesObjectsWhoseNamesLieInFlash) {
    const fs::path Dir = ObjectsFixture();
    REQUIRE_FIXTURE(Dir);
    for (const std::vector<std::string>& Form : TargetForms(Dir)) {
        SCOPED_TRACE(Form.front());
        const RunResult R = Taskview(Form);
        ASSERT_EQ(R.Status, 0) << R.Err;
        for (const char* Expected : {"queue FullQ (send)", "mutex Mutex (take)", "binary semaphore BinSem (take)",
                                     "queue set QSet (receive)", "queue EmptyQ (receive)", "queue TmrQ (receive)"})
            EXPECT_NE(R.Out.find(Expected), std::string::npos) << Expected << "\n" << R.Out;
    }
}

} // namespace
