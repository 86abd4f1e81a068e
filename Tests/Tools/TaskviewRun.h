// taskview run as a user runs it, for the tests that check its output: the program is given by
// TASKVIEW_EXE, its output and exit status are captured whole.
#pragma once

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

namespace tvtest {

struct RunResult {
    int Status = -1;
    std::string Out, Err;
};

// One argument for the shell, quoted so that no character in it means anything there.
inline std::string Quote(const std::string& Arg) {
    std::string Q = "'";
    for (char C : Arg)
        Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Q + "'";
}

inline std::string ReadAll(const std::filesystem::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Runs taskview with the arguments; a signal gives status 128 + its number.
inline RunResult Taskview(const std::vector<std::string>& Args) {
    static int Counter = 0;
    const std::filesystem::path Base =
        std::filesystem::temp_directory_path() /
        ("taskview-run-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    std::string Command = Quote(TASKVIEW_EXE);
    for (const std::string& A : Args)
        Command += " " + Quote(A);
    Command += " >" + Quote(Base.string() + ".out") + " 2>" + Quote(Base.string() + ".err");
    const int Raw = std::system(Command.c_str());
    RunResult R;
    R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + (WIFSIGNALED(Raw) ? WTERMSIG(Raw) : 0);
    R.Out = ReadAll(Base.string() + ".out");
    R.Err = ReadAll(Base.string() + ".err");
    std::filesystem::remove(Base.string() + ".out");
    std::filesystem::remove(Base.string() + ".err");
    return R;
}

// The arguments that load a fixture from its ELF file and memory images instead of target.json.
inline std::vector<std::string> ElfArguments(const std::filesystem::path& Dir) {
    const nlohmann::json Target = nlohmann::json::parse(ReadAll(Dir / "target.json"));
    std::vector<std::string> Args = {(Dir / "firmware.elf").string()};
    for (const nlohmann::json& Image : Target["memory"]) {
        char Addr[16];
        std::snprintf(Addr, sizeof Addr, "0x%X", Image["addr"].get<unsigned>());
        Args.push_back("--memory=" + std::string(Addr) + ":" +
                       (Dir / Image["file"].get<std::string>()).string());
    }
    return Args;
}

} // namespace tvtest
