// The GDB remote protocol as a server speaks it: packets from GDB cut out of a byte stream, replies
// framed and escaped, and the small encodings the packets use (hex numbers, hex bytes, binary data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskview {

// The largest packet body taskview takes from GDB, announced in qSupported. GDB never sends more;
// a longer one is read to its end without being kept and answered with an error.
constexpr size_t ServePacketSize = 0x4000;

struct PacketEvent {
    enum Kind {
        Packet,      // a whole packet with a good checksum: Body holds it
        BadChecksum, // a whole packet whose checksum does not match: ask for it again
        Oversized,   // a packet longer than ServePacketSize (its body is dropped)
        Interrupt,   // the byte 0x03 outside a packet: GDB asks to halt the target
        Ack,         // '+'
        Nak,         // '-': GDB asks for the last reply again
    };
    Kind What = Packet;
    std::string Body;
};

// Cuts GDB's byte stream into events. Bytes outside packets other than '+', '-' and 0x03 are
// passed over, as a serial link's noise would be. Memory held is bounded by ServePacketSize.
class PacketReader {
  public:
    void Feed(const char* Bytes, size_t Count);
    // The next complete event, in order; nullopt when the bytes fed so far complete none.
    std::optional<PacketEvent> Next();

  private:
    enum class State { Outside, Body, Sum1, Sum2 };
    State At = State::Outside;
    std::string Body;
    unsigned Sum = 0;
    int SumHigh = 0;
    bool TooLong = false;
    std::vector<PacketEvent> Ready;
    size_t ReadyPos = 0;
};

// "$" Body "#" checksum: Body goes out as it is (callers escape binary data themselves).
std::string FrameReply(std::string_view Body);
// Binary data with '#', '$', '}' and '*' escaped ("}" then the byte xor 0x20).
std::string EscapeBinary(std::string_view Data);
// The reverse; false for an escape at the very end.
bool UnescapeBinary(std::string_view Data, std::string* Out);

std::string HexBytes(std::string_view Bytes);
bool ParseHexBytes(std::string_view Text, std::string* Bytes);
// Up to 16 hex digits, nothing else; false for an empty or longer text.
bool ParseHexNumber(std::string_view Text, uint64_t* Value);
std::string HexNumber(uint64_t Value); // lower-case, no leading zeros

// Splits "A,B" or "A,B:DATA" style arguments at the first Separator.
bool SplitAt(std::string_view Text, char Separator, std::string_view* Left, std::string_view* Right);

} // namespace taskview
