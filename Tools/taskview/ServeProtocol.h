// The GDB remote protocol as taskview's server speaks it: the codec of the client's room (framing,
// hex, binary data, qXfer pieces) and the server's own bound on a packet.
#pragma once

#include "Host/Gdb/Codec/Codec.h"

#include <cstddef>

namespace taskview {

// The largest packet body taskview takes from GDB, announced in qSupported. GDB never sends more;
// a longer one is read to its end without being kept and answered with an error.
constexpr size_t ServePacketSize = 0x4000;

using refhost::EscapeBinary;
using refhost::FramePacket;
using refhost::HexBytes;
using refhost::HexNumber;
using refhost::PacketEvent;
using refhost::PacketReader;
using refhost::ParseHexBytes;
using refhost::ParseHexNumber;
using refhost::SplitAt;
using refhost::UnescapeBinary;

} // namespace taskview
