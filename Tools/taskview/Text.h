// Small text helpers shared by taskview's renderers; the host's own (numbers, hexadecimal) with
// them.
#pragma once

#include "Host/Text/Text.h"

#include <string>

namespace taskview {

using refhost::Hex32;

// Target memory may hold any bytes in a name: control and non-ASCII bytes show as \xNN so that
// they can neither drive the terminal nor break the alignment.
std::string Printable(const std::string& Text);

} // namespace taskview
