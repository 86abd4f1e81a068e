// Programs the --serve tests start: each under `timeout`, with its output in scratch files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gdbtest {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

inline fs::path Scratch(const std::string& Name) {
    return fs::temp_directory_path() / ("fr-serve-" + std::to_string(getpid()) + "-" + Name);
}

// A program started under `timeout` with its output in files, its standard input from Input
// (empty: /dev/null).
class Process {
  public:
    Process(std::vector<std::string> Args, int LimitSeconds, const std::string& Name,
            const std::string& Input = "")
        : Out(Scratch(Name + ".out")), Err(Scratch(Name + ".err")) {
        Args.insert(Args.begin(), {"timeout", "-k", "5", std::to_string(LimitSeconds)});
        std::vector<char*> Argv;
        for (std::string& A : Args)
            Argv.push_back(A.data());
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Files;
        posix_spawn_file_actions_init(&Files);
        posix_spawn_file_actions_addopen(&Files, 0, Input.empty() ? "/dev/null" : Input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Files, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&Files, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&Pid, "timeout", &Files, nullptr, Argv.data(), environ) != 0)
            Pid = -1;
        posix_spawn_file_actions_destroy(&Files);
    }
    ~Process() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        std::error_code Ec;
        fs::remove(Out, Ec);
        fs::remove(Err, Ec);
    }
    // The exit status (124 when `timeout` had to end it).
    int Wait() {
        int Status = 0;
        if (Pid <= 0 || waitpid(Pid, &Status, 0) != Pid)
            return -1;
        Pid = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    std::string Output() const { return ReadText(Out); }
    std::string Errors() const { return ReadText(Err); }

  private:
    pid_t Pid = -1;
    fs::path Out, Err;
};

// The address a `taskview --serve 0` listens on, from its first line; empty when it does not say
// within 10 s.
inline std::string ServedAddress(const Process& Server) {
    for (int I = 0; I < 200; ++I) {
        std::string Err = Server.Errors();
        size_t At = Err.find("target remote ");
        size_t End = Err.find('\n', At);
        if (At != std::string::npos && End != std::string::npos)
            return Err.substr(At + 14, End - At - 14);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

} // namespace gdbtest
