/*
 * Asks the operating system about the running process and its standard output, through the Windows
 * API or POSIX calls as chosen at compile time.
 */
#include "Console.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace taskview {

std::filesystem::path ExecutableDir() {
#if defined(_WIN32)
    char Path[MAX_PATH] = {};
    DWORD N = GetModuleFileNameA(nullptr, Path, MAX_PATH);
    // GetModuleFileNameA returns the buffer size when it cuts a path short, so N == MAX_PATH is a
    // failure just as 0 is.
    if (N == 0 || N >= MAX_PATH)
        return {};
    return std::filesystem::path(Path).parent_path();
#else
    std::error_code Ec;
    // On failure read_symlink sets Ec instead of throwing and gives an empty path, whose parent is
    // empty too.
    return std::filesystem::read_symlink("/proc/self/exe", Ec).parent_path();
#endif
}

bool UseColour() {
    // https://no-color.org: only a non-empty NO_COLOR turns colour off.
    const char* NoColour = std::getenv("NO_COLOR");
    if (NoColour != nullptr && *NoColour != '\0')
        return false;
#if defined(_WIN32)
    if (!_isatty(_fileno(stdout)))
        return false;
    HANDLE Out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD Mode = 0;
    return GetConsoleMode(Out, &Mode) && SetConsoleMode(Out, Mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

void BinaryStandardStreams() {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

} // namespace taskview
