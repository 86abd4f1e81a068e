// QEMU for the live tests: qemu-system-arm running a fixture's firmware, halted at reset, with its
// GDB stub on a loopback port; always under `timeout` and stopped by its process id.
#pragma once

#include "PortSupport.h"

#include "Host/Target/Target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gdbtest {

// The most a QEMU of a test may live, whatever happens to the test.
constexpr int QemuLifetimeSeconds = 120;

inline bool HaveProgram(const std::string& Name) {
    const char* Path = std::getenv("PATH");
    std::stringstream Dirs(Path ? Path : "");
    std::string Dir;
    while (std::getline(Dirs, Dir, ':'))
        if (!Dir.empty() && access((Dir + "/" + Name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// "NAME is not installed" for the first of Programs that is not, else empty.
inline std::string MissingProgram(std::initializer_list<const char*> Programs) {
    for (const char* Program : Programs)
        if (!HaveProgram(Program))
            return std::string(Program) + " is not installed";
    return {};
}

// What a test with QEMU and GDB on a fixture's firmware lacks: a program, or Fixture's firmware.elf
// (then Dir is the fixture's directory); empty when nothing is missing.
inline std::string MissingForQemuGdb(const std::string& Fixture, std::string* Dir) {
    std::string Why = MissingProgram({"qemu-system-arm", "gdb-multiarch", "timeout"});
    *Dir = refhost::FixturePath(Fixture);
    if (Why.empty() && access((*Dir + "/firmware.elf").c_str(), R_OK) != 0)
        Why = "no fixture " + *Dir;
    return Why;
}

// The QEMU board a fixture's notes name (mps2-an385 when they name none of the known ones).
inline std::string FixtureBoard(const std::string& Notes) {
    for (const char* Board : {"mps2-an521", "mps2-an505", "versatilepb", "mps2-an386", "mps2-an385"})
        if (Notes.find(Board) != std::string::npos)
            return Board;
    return "mps2-an385";
}

// What a board runs with beyond the firmware. The two CPUs of mps2-an521 run by the instruction
// count, in turns: with a host thread per CPU a loaded host can let core 0 reach its breakpoint while
// core 1's tasks are still short of where the firmware means them to be, and plain single-threaded
// TCG gives core 1 too few turns the same way every time.
inline std::vector<std::string> BoardOptions(const std::string& Board) {
    if (Board == "mps2-an521")
        return {"-icount", "shift=3"};
    return {};
}

// qemu-system-arm halted at reset (-S) with its GDB stub on 127.0.0.1:Port, under `timeout`, and,
// when Qmp names a path, its machine protocol on that Unix socket (QemuStatus asks it).
class Qemu {
  public:
    Qemu(const std::string& Board, const std::string& Elf, uint16_t Port, const std::string& Log,
         const std::string& Qmp = "")
        : Board(Board), Elf(Elf), Port(Port) {
        std::vector<std::string> Args = {"timeout",
                                         "-k",
                                         "5",
                                         std::to_string(QemuLifetimeSeconds),
                                         "qemu-system-arm",
                                         "-M",
                                         Board,
                                         "-kernel",
                                         Elf,
                                         "-nographic",
                                         "-semihosting",
                                         "-S",
                                         "-gdb",
                                         "tcp:127.0.0.1:" + std::to_string(Port)};
        for (const std::string& Option : BoardOptions(Board))
            Args.push_back(Option);
        if (!Qmp.empty()) {
            Args.push_back("-qmp");
            Args.push_back("unix:" + Qmp + ",server=on,wait=off");
        }
        std::vector<char*> Argv;
        for (std::string& A : Args)
            Argv.push_back(A.data());
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Files;
        posix_spawn_file_actions_init(&Files);
        posix_spawn_file_actions_addopen(&Files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Files, 1, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&Files, 1, 2);
        if (posix_spawnp(&Pid, "timeout", &Files, nullptr, Argv.data(), environ) != 0)
            Pid = -1;
        posix_spawn_file_actions_destroy(&Files);
    }
    ~Qemu() {
        if (Pid <= 0)
            return;
        kill(Pid, SIGTERM); // `timeout` passes it on to QEMU
        for (int I = 0; I < 200; ++I) {
            if (waitpid(Pid, nullptr, WNOHANG) == Pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
    bool Started() const { return Pid > 0; }
    bool Exited() { return waitpid(Pid, nullptr, WNOHANG) == Pid ? (Pid = -1, true) : false; }
    uint16_t StubPort() const { return Port; }
    std::string StubAddress() const { return "127.0.0.1:" + std::to_string(Port); }
    // "mps2-an385 running firmware.elf with its GDB stub on 127.0.0.1:PORT", for messages.
    std::string Describe() const {
        const size_t Slash = Elf.find_last_of('/');
        return Board + " running " + (Slash == std::string::npos ? Elf : Elf.substr(Slash + 1)) +
               " with its GDB stub on " + StubAddress();
    }

  private:
    std::string Board, Elf;
    uint16_t Port = 0;
    pid_t Pid = -1;
};

// The most a test waits for a QEMU it started to take a GDB connection: QEMU opens its stub within
// moments, but a loaded machine may take long.
constexpr int StubWithinSeconds = 30;

// Whether something takes a TCP connection on 127.0.0.1:Port (closed again at once).
inline bool TakesConnection(uint16_t Port) {
    int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (S < 0)
        return false;
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Addr.sin_port = htons(Port);
    const bool Taken = connect(S, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0;
    close(S);
    return Taken;
}

// Waits until Machine's GDB stub answers, for at most StubWithinSeconds: until Answers() holds (a
// test that keeps the connection it made), else until the stub takes a connection. Empty when it
// answered; else what was waited for and how the wait ended, for the test's failure message.
inline std::string AwaitStub(Qemu& Machine, const std::function<bool()>& Answers = {}) {
    if (!Machine.Started())
        return "QEMU did not start (" + Machine.Describe() + ")";
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(StubWithinSeconds);
    for (;;) {
        if (Answers ? Answers() : TakesConnection(Machine.StubPort()))
            return {};
        if (Machine.Exited())
            return "QEMU exited before its GDB stub answered (" + Machine.Describe() + ")";
        if (std::chrono::steady_clock::now() >= Deadline)
            return "no answer within " + std::to_string(StubWithinSeconds) + " s from QEMU's GDB stub (" +
                   Machine.Describe() + ")";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace gdbtest
