// The fake GDB server as a program, for scripts that compare taskview builds on a live target:
//   fr_fake_gdb_server SAVED_TARGET_DIR PORT_FILE [SECONDS]
// serves the saved target's memory on 127.0.0.1 (a free port, written to PORT_FILE once it
// listens) until SIGTERM or SIGINT, or for at most SECONDS (default 120).
#include "FakeGdbServer.h"

#include "Host/Target/Target.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

std::atomic<bool> Stop{false};

void OnSignal(int) {
    Stop = true;
}

} // namespace

int main(int Argc, char** Argv) {
    if (Argc < 3 || Argc > 4) {
        std::fprintf(stderr, "usage: fr_fake_gdb_server SAVED_TARGET_DIR PORT_FILE [SECONDS]\n");
        return 2;
    }
    std::string Error;
    std::optional<refhost::TargetModel> Target = refhost::LoadSavedTarget(Argv[1], &Error);
    if (!Target) {
        std::fprintf(stderr, "fr_fake_gdb_server: %s\n", Error.c_str());
        return 1;
    }
    int Seconds = Argc == 4 ? std::atoi(Argv[3]) : 120;
    if (Seconds <= 0 || Seconds > 3600)
        Seconds = 120;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    gdbtest::FakeGdbServer Server(*Target);
    if (Server.Port() == 0) {
        std::fprintf(stderr, "fr_fake_gdb_server: cannot listen on 127.0.0.1\n");
        return 1;
    }
    {
        // Written whole under another name, then renamed, so that a reader never sees half of it.
        std::string Partial = std::string(Argv[2]) + ".partial";
        std::ofstream(Partial) << Server.Port() << "\n";
        std::rename(Partial.c_str(), Argv[2]);
    }
    auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Stop && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
