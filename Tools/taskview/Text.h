// Small text helpers shared by taskview's renderers.
#pragma once

#include <cstdint>
#include <string>

namespace taskview {

// "0x" and eight upper-case hexadecimal digits.
std::string Hex32(uint32_t V);

// Target memory may hold any bytes in a name: control and non-ASCII bytes show as \xNN so that
// they can neither drive the terminal nor break the alignment.
std::string Printable(const std::string& Text);

} // namespace taskview
