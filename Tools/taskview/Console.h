// What taskview asks of the system it runs on: where its program lies, whether standard output is
// a terminal that takes colour, and standard streams that pass bytes unchanged. Kept apart from
// the rest, which must not see the Windows API (its names clash with the plug-in's).
#pragma once

#include <filesystem>

namespace taskview {

// The directory of the running program; empty when the system does not say.
std::filesystem::path ExecutableDir();

// Colour on standard output: a terminal (on Windows one that takes escape sequences), and no
// non-empty NO_COLOR.
bool UseColour();

// Standard output and error write "\n" as it is (Windows translates it otherwise).
void BinaryStandardStreams();

} // namespace taskview
