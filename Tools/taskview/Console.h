// What taskview's main needs of the platform: where its executable is, whether standard output is
// a terminal that takes colour, and byte-for-byte standard streams. Kept out of Main.cpp so that
// the Windows API's declarations (GetCurrentThreadId among them) never meet the plug-in's.
#pragma once

#include <filesystem>

namespace taskview {

// The directory of the running executable; empty when it cannot be told.
std::filesystem::path ExecutableDir();
// Whether standard output is a terminal that shows ANSI colour (on Windows, a console switched to
// take it).
bool ColourTerminal();
// Standard output and error written as given: "\n" line ends, no translation (Windows).
void BinaryStandardStreams();

} // namespace taskview
