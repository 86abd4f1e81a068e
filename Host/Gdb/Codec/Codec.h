// The GDB remote protocol's encodings, as both of its ends speak them: packets cut out of a byte
// stream and framed with their checksum, hex numbers and hex bytes, binary data with its escapes,
// run-length encoding, and qXfer's reading of an object in pieces. The client (GdbRemote) and
// taskview's server use these and nothing else of each other; there are no sockets here.
//
// A packet travels as "$" body "#" and two hex digits of the body's byte sum modulo 256 ("%" for
// a notification). In binary data '#', '$', '}' and '*' go as '}' and the byte XOR 0x20; in a
// reply '*' and a count byte (29 + repeats) repeat the byte before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace refhost {

// The value of one hexadecimal digit of the protocol (either case), or -1.
inline int HexDigitValue(int C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

// Whether every character is a hex digit (true for an empty text).
bool IsHexText(std::string_view Text);
// Lower-case, no leading zeros ("0" for zero), as addresses and lengths travel.
std::string HexNumber(uint64_t Value);
// Up to 16 hex digits, nothing else; false for an empty or longer text.
bool ParseHexNumber(std::string_view Text, uint64_t* Value);
// Two lower-case hex digits a byte.
std::string HexBytes(std::string_view Bytes);
// The reverse; false for an odd length or a character that is no hex digit.
bool ParseHexBytes(std::string_view Text, std::string* Bytes);

// "$" Body "#" checksum. Body goes out as it is: binary data is escaped by the caller.
std::string FramePacket(std::string_view Body);
// Binary data with '#', '$', '}' and '*' escaped.
std::string EscapeBinary(std::string_view Data);
// The reverse; false for an escape at the very end.
bool UnescapeBinary(std::string_view Data, std::string* Out);
// Expands run-length encoding ("0* " is "0000"); false when it is malformed (nothing to repeat,
// no count, a count below 29 + 3).
bool ExpandRunLength(std::string_view Body, std::string* Out);

// Splits "A,B" or "A,B:DATA" style arguments at the first Separator.
bool SplitAt(std::string_view Text, char Separator, std::string_view* Left, std::string_view* Right);

// Cuts one packet at a time out of a byte stream, one byte per Feed. Bytes outside a packet are
// the caller's ('+', '-', 0x03, noise). A '$' inside a body starts the packet again: the one
// before was cut short. The body kept is bounded by MaxBody; a longer one is read to its end and
// reported as Oversized.
class PacketFramer {
  public:
    enum Step {
        Outside,     // the byte is outside any packet: the caller's to judge
        Inside,      // the byte belongs to the packet being read
        Overflow,    // the body has just grown past MaxBody (reported once per packet)
        Whole,       // the packet ended with a good checksum: Body() holds it
        BadChecksum, // the packet ended with a checksum that does not match (or is no hex)
        Oversized,   // the packet ended, its body longer than MaxBody (and dropped)
    };
    // With Notifications, '%' starts a packet as '$' does (Notification() then tells it).
    explicit PacketFramer(size_t MaxBody, bool Notifications = false);
    Step Feed(unsigned char C);
    bool InPacket() const { return At != State::Outside; }
    bool InChecksum() const { return At == State::Sum1 || At == State::Sum2; }
    bool Notification() const { return IsNotification; }
    std::string& Body() { return Text; }

  private:
    enum class State { Outside, Body, Sum1, Sum2 };
    void Start(bool Notify);
    size_t MaxBody;
    bool Notifications;
    State At = State::Outside;
    std::string Text;
    unsigned Sum = 0;
    int SumHigh = 0;
    bool TooLong = false, IsNotification = false;
};

// What a server makes of the byte stream from GDB.
struct PacketEvent {
    enum Kind {
        Packet,      // a whole packet with a good checksum: Body holds it
        BadChecksum, // a whole packet whose checksum does not match: ask for it again
        Oversized,   // a packet longer than the reader's bound (its body is dropped)
        Interrupt,   // the byte 0x03 outside a packet: GDB asks to halt the target
        Ack,         // '+'
        Nak,         // '-': GDB asks for the last reply again
    };
    Kind What = Packet;
    std::string Body;
};

// Cuts GDB's byte stream into events. Bytes outside packets other than '+', '-' and 0x03 are
// passed over, as a serial link's noise would be. Memory held is bounded by MaxBody and the
// events not yet taken.
class PacketReader {
  public:
    explicit PacketReader(size_t MaxBody) : Framer(MaxBody) {}
    void Feed(const char* Bytes, size_t Count);
    // The next complete event, in order; nullopt when the bytes fed so far complete none.
    std::optional<PacketEvent> Next();

  private:
    PacketFramer Framer;
    std::vector<PacketEvent> Ready;
    size_t ReadyPos = 0;
};

// qXfer, reading an object ("features", "threads", ...) in pieces.
// The request for Length bytes from Offset: "qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH".
std::string XferReadRequest(std::string_view Object, std::string_view Annex, uint64_t Offset,
                            uint64_t Length);
// Adds one reply's piece ('m' more follows, 'l' the last) to Document. False for any other reply
// or a malformed escape; *Last tells an 'l'.
bool AppendXferPiece(std::string_view Reply, std::string* Document, bool* Last);
// The server's answer for Range ("OFFSET,LENGTH") of Document: 'm' and the escaped bytes while
// more follow, 'l' with the last ones, "E01" for a malformed range. A piece holds at most
// MaxPiece bytes before escaping (so that its escaped form, up to twice as long, fits a packet).
std::string XferPiece(std::string_view Document, std::string_view Range, size_t MaxPiece);

} // namespace refhost
