// Helpers of the tests that run a program to its end (taskview, gdb-multiarch), interrupting it
// on a condition, and ask QEMU how it is. Every program runs with a time limit.
#pragma once

#include "ProcessSupport.h"
#include "QemuSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gdbtest {

struct ToolRun {
    int Status = -1; // exit status; -1 when it had to be killed
    std::string Out, Err;
    long long Ms = 0;
};

// Runs Args (Args[0] a path, or a name looked up in PATH) with NO_COLOR set and standard input
// from /dev/null, killing it after LimitMs. Sends it SIGINT (Ctrl-C) once InterruptWhen, asked
// while it runs with the output so far, says so.
inline ToolRun RunProgram(std::vector<std::string> Args, int LimitMs = 20000,
                          const std::function<bool(const std::string& Out)>& InterruptWhen = {}) {
    namespace fs = std::filesystem;
    static int Serial = 0;
    fs::path Base = fs::temp_directory_path() /
                    ("fr-gdb-run-" + std::to_string(getpid()) + "-" + std::to_string(++Serial));
    std::string OutPath = Base.string() + ".out", ErrPath = Base.string() + ".err";
    std::vector<char*> Argv;
    for (std::string& A : Args)
        Argv.push_back(A.data());
    Argv.push_back(nullptr);
    std::vector<std::string> Env = {"NO_COLOR=1"};
    for (char** E = environ; *E; ++E)
        if (std::string(*E).rfind("NO_COLOR=", 0) != 0)
            Env.push_back(*E);
    std::vector<char*> Envp;
    for (std::string& E : Env)
        Envp.push_back(E.data());
    Envp.push_back(nullptr);

    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Files, 1, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&Files, 2, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ToolRun Run;
    pid_t Pid = -1;
    auto Start = std::chrono::steady_clock::now();
    if (posix_spawnp(&Pid, Argv[0], &Files, nullptr, Argv.data(), Envp.data()) == 0) {
        int Status = 0;
        bool Interrupted = false;
        for (;;) {
            if (InterruptWhen && !Interrupted && InterruptWhen(ReadText(OutPath))) {
                kill(Pid, SIGINT);
                Interrupted = true;
            }
            if (waitpid(Pid, &Status, WNOHANG) == Pid) {
                Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() - Start > std::chrono::milliseconds(LimitMs)) {
                kill(Pid, SIGKILL);
                waitpid(Pid, &Status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    posix_spawn_file_actions_destroy(&Files);
    Run.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
                 .count();
    Run.Out = ReadText(OutPath);
    Run.Err = ReadText(ErrPath);
    fs::remove(OutPath);
    fs::remove(ErrPath);
    return Run;
}

// Asks QEMU over its machine protocol whether the VM runs: "running", "paused", ... or "" when
// QEMU does not answer within a few seconds.
inline std::string QemuStatus(const std::string& Qmp) {
    int S = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    if (S < 0 || Qmp.size() >= sizeof Addr.sun_path)
        return "";
    std::snprintf(Addr.sun_path, sizeof Addr.sun_path, "%s", Qmp.c_str());
    std::string Status;
    timeval Limit{3, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    if (connect(S, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0) {
        const std::string Ask = "{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"query-status\"}\n";
        send(S, Ask.data(), Ask.size(), MSG_NOSIGNAL);
        std::string In;
        char Chunk[1024];
        const std::string Key = "\"status\": \"";
        while (In.find(Key) == std::string::npos ||
               In.find('"', In.find(Key) + Key.size()) == std::string::npos) {
            ssize_t Got = recv(S, Chunk, sizeof Chunk, 0);
            if (Got <= 0 || In.size() > 65536)
                break;
            In.append(Chunk, static_cast<size_t>(Got));
        }
        size_t At = In.find(Key);
        if (At != std::string::npos) {
            size_t End = In.find('"', At + Key.size());
            if (End != std::string::npos)
                Status = In.substr(At + Key.size(), End - At - Key.size());
        }
    }
    close(S);
    return Status;
}

} // namespace gdbtest
