/*
 * Turns the byte stream from GDB into packet events and builds the replies, with the hex, binary
 * and number conversions both directions use. PacketReader is a state machine: Feed takes bytes in
 * pieces of any size and queues events, and Next hands them out in order of arrival. The parsing
 * functions report bad input by returning false, so callers have to check before they use the
 * output.
 */
#include "ServeProtocol.h"

#include "Host/Gdb/Gdb.h"

#include <cstdio>

namespace taskview {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

} // namespace

// State, sum and body live in the object, so a packet split over several calls is put together as
// if it had come at once.
void PacketReader::Feed(const char* Bytes, size_t Count) {
    for (size_t I = 0; I < Count; ++I) {
        unsigned char C = static_cast<unsigned char>(Bytes[I]);
        switch (At) {
        case State::Outside:
            if (C == '$') {
                At = State::Body;
                Body.clear();
                Sum = 0;
                TooLong = false;
            } else if (C == 0x03) {
                // Ctrl-C arrives as a bare byte between packets. Inside a body the same value is
                // ordinary data, as in an escaped '#'.
                Ready.push_back({PacketEvent::Interrupt, {}});
            } else if (C == '+') {
                Ready.push_back({PacketEvent::Ack, {}});
            } else if (C == '-') {
                Ready.push_back({PacketEvent::Nak, {}});
            }
            break;
        case State::Body:
            if (C == '#') {
                At = State::Sum1;
            } else if (C == '$') {
                // A packet cut short by a new one: start again with the new one.
                Body.clear();
                Sum = 0;
                TooLong = false;
            } else {
                // The sum runs over the bytes as sent, escapes included, and goes on after the
                // body is full, so that the packet is still followed to its end.
                Sum += C;
                if (Body.size() < ServePacketSize)
                    Body += static_cast<char>(C);
                else
                    TooLong = true;
            }
            break;
        case State::Sum1:
            SumHigh = refhost::HexDigitValue(C);
            At = State::Sum2;
            break;
        case State::Sum2: {
            int Low = refhost::HexDigitValue(C);
            // For "$OK#9a" the body adds up to 0x4F + 0x4B = 0x9A, and the digits give 9 * 16 +
            // 10, the same value. Longer bodies are compared modulo 256. A character that is not a
            // hex digit makes the checksum bad.
            bool Good = SumHigh >= 0 && Low >= 0 && static_cast<unsigned>(SumHigh * 16 + Low) == (Sum & 0xFF);
            // Length is judged first, since the kept body is incomplete whatever the checksum
            // says.
            if (TooLong)
                Ready.push_back({PacketEvent::Oversized, {}});
            else if (!Good)
                Ready.push_back({PacketEvent::BadChecksum, {}});
            else
                Ready.push_back({PacketEvent::Packet, std::move(Body)});
            Body.clear();
            At = State::Outside;
            break;
        }
        }
    }
}

std::optional<PacketEvent> PacketReader::Next() {
    // Events are taken by index and the vector is emptied only when all are out, which avoids
    // shifting the rest on each call.
    if (ReadyPos >= Ready.size()) {
        Ready.clear();
        ReadyPos = 0;
        return std::nullopt;
    }
    return std::move(Ready[ReadyPos++]);
}

// The body must already be escaped where it holds binary data, because a raw '#' would end the
// packet early. An empty body gives "$#00", the protocol's answer for an unsupported request.
std::string FrameReply(std::string_view Body) {
    unsigned Sum = 0;
    for (unsigned char C : Body)
        Sum += C;
    std::string Out;
    Out.reserve(Body.size() + 4);
    Out += '$';
    Out += Body;
    Out += '#';
    Out += HexDigits[(Sum >> 4) & 0xF];
    Out += HexDigits[Sum & 0xF];
    return Out;
}

std::string EscapeBinary(std::string_view Data) {
    std::string Out;
    Out.reserve(Data.size());
    for (char C : Data) {
        // '*' is escaped too because it marks run-length encoding in replies. '#' (0x23) becomes
        // '}' followed by 0x03.
        if (C == '#' || C == '$' || C == '}' || C == '*') {
            Out += '}';
            Out += static_cast<char>(C ^ 0x20);
        } else {
            Out += C;
        }
    }
    return Out;
}

bool UnescapeBinary(std::string_view Data, std::string* Out) {
    Out->clear();
    for (size_t I = 0; I < Data.size(); ++I) {
        if (Data[I] != '}') {
            *Out += Data[I];
            continue;
        }
        // An escape as the last byte has nothing to apply to. Out then holds the part decoded so
        // far.
        if (++I >= Data.size())
            return false;
        *Out += static_cast<char>(Data[I] ^ 0x20);
    }
    return true;
}

std::string HexBytes(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size() * 2);
    for (unsigned char C : Bytes) {
        Out += HexDigits[C >> 4];
        Out += HexDigits[C & 0xF];
    }
    return Out;
}

bool ParseHexBytes(std::string_view Text, std::string* Bytes) {
    if (Text.size() % 2 != 0)
        return false;
    Bytes->clear();
    Bytes->reserve(Text.size() / 2);
    for (size_t I = 0; I < Text.size(); I += 2) {
        int High = refhost::HexDigitValue(Text[I]), Low = refhost::HexDigitValue(Text[I + 1]);
        if (High < 0 || Low < 0)
            return false;
        *Bytes += static_cast<char>(High * 16 + Low);
    }
    return true;
}

bool ParseHexNumber(std::string_view Text, uint64_t* Value) {
    // Sixteen digits fill 64 bits exactly, so the shift below loses nothing. Value is written only
    // on success.
    if (Text.empty() || Text.size() > 16)
        return false;
    uint64_t V = 0;
    for (char C : Text) {
        int D = refhost::HexDigitValue(C);
        if (D < 0)
            return false;
        V = V << 4 | static_cast<uint64_t>(D);
    }
    *Value = V;
    return true;
}

std::string HexNumber(uint64_t Value) {
    char Text[24];
    // No prefix and no leading zeros, as the protocol writes numbers: 4096 becomes "1000" and zero
    // "0".
    std::snprintf(Text, sizeof Text, "%llx", static_cast<unsigned long long>(Value));
    return Text;
}

bool SplitAt(std::string_view Text, char Separator, std::string_view* Left, std::string_view* Right) {
    // Splits at the first separator only: "20000000,4" at ',' gives "20000000" and "4". Both
    // results are views into the caller's text and last no longer than it does.
    size_t At = Text.find(Separator);
    if (At == std::string_view::npos)
        return false;
    *Left = Text.substr(0, At);
    *Right = Text.substr(At + 1);
    return true;
}

} // namespace taskview
