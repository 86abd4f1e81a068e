/*
 * Rewrites a string byte by byte, keeping printable ASCII and turning other bytes into
 * four-character escapes, as 0x1B into \x1B.
 */
#include "Text.h"

#include <cstdio>

namespace taskview {

std::string Printable(const std::string& Text) {
    std::string Out;
    for (unsigned char C : Text) {
        if (C >= 0x20 && C < 0x7F) {
            Out += char(C);
        } else {
            char Escape[8];
            std::snprintf(Escape, sizeof Escape, "\\x%02X", C);
            Out += Escape;
        }
    }
    return Out;
}

} // namespace taskview
