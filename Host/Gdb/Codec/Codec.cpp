/*
 * Turns values and binary data into the text of the GDB remote protocol and back, and cuts
 * incoming bytes into packets. Received bytes pass from PacketReader::Feed through the framer, one
 * at a time, and finished packets or single control bytes queue up as events for Next. Both
 * classes keep their state between calls, so a packet may arrive split at any point. They deliver
 * a body as it travelled: run lengths and escapes are undone by separate functions. When sending,
 * escaping must come before FramePacket, because the checksum covers the escaped bytes.
 */
#include "Host/Gdb/Codec/Codec.h"

#include <algorithm>

namespace refhost {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

bool NeedsEscape(char C) {
    return C == '#' || C == '$' || C == '}' || C == '*';
}

} // namespace

bool IsHexText(std::string_view Text) {
    return std::all_of(Text.begin(), Text.end(), [](char C) { return HexDigitValue(C) >= 0; });
}

// Digits come out lowest first and are reversed at the end: 0x1a3 is stored as "3a1". Sixteen
// places hold any 64-bit value, and the do-while form gives zero its one digit.
std::string HexNumber(uint64_t Value) {
    char Text[16];
    size_t Length = 0;
    do {
        Text[Length++] = HexDigits[Value & 0xF];
        Value >>= 4;
    } while (Value != 0);
    std::reverse(Text, Text + Length);
    return std::string(Text, Length);
}

// The limit of 16 digits means the shift never loses a bit. Value is written only on success, so a
// caller's default survives a bad text.
bool ParseHexNumber(std::string_view Text, uint64_t* Value) {
    if (Text.empty() || Text.size() > 16)
        return false;
    uint64_t V = 0;
    for (char C : Text) {
        int D = HexDigitValue(C);
        if (D < 0)
            return false;
        V = V << 4 | static_cast<uint64_t>(D);
    }
    *Value = V;
    return true;
}

std::string HexBytes(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size() * 2);
    // The unsigned type matters: a plain char above 0x7F may be negative, and its shifted value
    // would index before the table.
    for (unsigned char C : Bytes) {
        Out += HexDigits[C >> 4];
        Out += HexDigits[C & 0xF];
    }
    return Out;
}

bool ParseHexBytes(std::string_view Text, std::string* Bytes) {
    if (Text.size() % 2 != 0)
        return false;
    // An odd length leaves Bytes alone, but a bad digit further on leaves the bytes decoded up to
    // there.
    Bytes->clear();
    Bytes->reserve(Text.size() / 2);
    for (size_t I = 0; I < Text.size(); I += 2) {
        int High = HexDigitValue(Text[I]), Low = HexDigitValue(Text[I + 1]);
        if (High < 0 || Low < 0)
            return false;
        *Bytes += static_cast<char>(High * 16 + Low);
    }
    return true;
}

// For "OK" the sum is 0x4F + 0x4B = 0x9A, giving "$OK#9a". Only the low byte of the sum is sent,
// so longer bodies need no other treatment.
std::string FramePacket(std::string_view Body) {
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
        if (NeedsEscape(C)) {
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
        // The byte after the escape is taken whatever it is: '}' followed by ']' (0x5D) gives
        // 0x7D, a literal '}'.
        if (++I >= Data.size())
            return false;
        *Out += static_cast<char>(Data[I] ^ 0x20);
    }
    return true;
}

bool ExpandRunLength(std::string_view Body, std::string* Out) {
    Out->clear();
    for (size_t I = 0; I < Body.size(); ++I) {
        if (Body[I] != '*') {
            *Out += Body[I];
            continue;
        }
        // "x*n": n - 29 more copies of x, n printable (at least ' ', i.e. 3 copies)
        if (Out->empty() || I + 1 >= Body.size())
            return false;
        // Read as unsigned, a byte above '~' gives a count over 97 and is refused instead of
        // turning negative.
        int Repeat = static_cast<unsigned char>(Body[I + 1]) - 29;
        if (Repeat < 3 || Repeat > 126 - 29)
            return false;
        Out->append(static_cast<size_t>(Repeat), Out->back());
        // Steps over the count byte, which may itself be '*': as a count that means 13 more
        // copies, not a new run.
        ++I;
    }
    return true;
}

// The separator is dropped and later ones stay in Right: "A,B,C" gives "A" and "B,C". Without a
// separator both outputs stay untouched.
bool SplitAt(std::string_view Text, char Separator, std::string_view* Left, std::string_view* Right) {
    size_t At = Text.find(Separator);
    if (At == std::string_view::npos)
        return false;
    *Left = Text.substr(0, At);
    *Right = Text.substr(At + 1);
    return true;
}

PacketFramer::PacketFramer(size_t Max, bool Notify) : MaxBody(Max), Notifications(Notify) {}

// SumHigh needs no reset, since the first checksum digit sets it before it is used.
void PacketFramer::Start(bool Notify) {
    At = State::Body;
    Text.clear();
    Sum = 0;
    TooLong = false;
    IsNotification = Notify;
}

PacketFramer::Step PacketFramer::Feed(unsigned char C) {
    switch (At) {
    case State::Outside:
        if (C == '$' || (C == '%' && Notifications)) {
            Start(C == '%');
            return Inside;
        }
        return Outside;
    case State::Body:
        if (C == '#') {
            At = State::Sum1;
        } else if (C == '$') {
            Start(false); // the packet before was cut short by a new one
        } else {
            // Bytes beyond MaxBody are still consumed so that the '#' is found and the stream
            // stays in step; only the first of them reports Overflow.
            Sum += C;
            if (Text.size() < MaxBody) {
                Text += static_cast<char>(C);
            } else if (!TooLong) {
                TooLong = true;
                return Overflow;
            }
        }
        return Inside;
    case State::Sum1:
        // A character that is no hex digit is kept as -1 and judged after the second one, so both
        // checksum bytes are consumed either way.
        SumHigh = HexDigitValue(C);
        At = State::Sum2;
        return Inside;
    case State::Sum2:
        break;
    }
    int Low = HexDigitValue(C);
    // Set before any result is returned, so the next byte is judged as outside a packet.
    At = State::Outside;
    if (TooLong) {
        Text.clear();
        return Oversized;
    }
    bool Good = SumHigh >= 0 && Low >= 0 && static_cast<unsigned>(SumHigh * 16 + Low) == (Sum & 0xFF);
    return Good ? Whole : BadChecksum;
}

void PacketReader::Feed(const char* Bytes, size_t Count) {
    for (size_t I = 0; I < Count; ++I) {
        unsigned char C = static_cast<unsigned char>(Bytes[I]);
        switch (Framer.Feed(C)) {
        case PacketFramer::Outside:
            // Tested only outside a packet; within a body 0x03 is ordinary data, and so are '+'
            // and '-'.
            if (C == 0x03)
                Ready.push_back({PacketEvent::Interrupt, {}});
            else if (C == '+')
                Ready.push_back({PacketEvent::Ack, {}});
            else if (C == '-')
                Ready.push_back({PacketEvent::Nak, {}});
            break;
        case PacketFramer::Whole:
            Ready.push_back({PacketEvent::Packet, std::move(Framer.Body())});
            // A moved-from string has unspecified contents, so it is cleared to a known state.
            Framer.Body().clear();
            break;
        case PacketFramer::BadChecksum:
            Ready.push_back({PacketEvent::BadChecksum, {}});
            break;
        case PacketFramer::Oversized:
            Ready.push_back({PacketEvent::Oversized, {}});
            break;
        case PacketFramer::Inside:
        case PacketFramer::Overflow:
            break;
        }
    }
}

std::optional<PacketEvent> PacketReader::Next() {
    // Taken events stay in the vector until all are read, so that none has to be shifted. The
    // space is reused only once Next has returned nullopt, so callers should drain it after
    // feeding.
    if (ReadyPos >= Ready.size()) {
        Ready.clear();
        ReadyPos = 0;
        return std::nullopt;
    }
    return std::move(Ready[ReadyPos++]);
}

std::string XferReadRequest(std::string_view Object, std::string_view Annex, uint64_t Offset,
                            uint64_t Length) {
    std::string Out = "qXfer:";
    Out += Object;
    Out += ":read:";
    Out += Annex;
    Out += ':';
    return Out + HexNumber(Offset) + "," + HexNumber(Length);
}

bool AppendXferPiece(std::string_view Reply, std::string* Document, bool* Last) {
    if (Reply.empty() || (Reply[0] != 'm' && Reply[0] != 'l'))
        return false;
    // Decoding into a separate string keeps a malformed reply from adding half a piece to
    // Document. A bare "l" is valid: it adds nothing and ends the object.
    std::string Piece;
    if (!UnescapeBinary(Reply.substr(1), &Piece))
        return false;
    *Document += Piece;
    *Last = Reply[0] == 'l';
    return true;
}

std::string XferPiece(std::string_view Document, std::string_view Range, size_t MaxPiece) {
    std::string_view OffsetText, LengthText;
    uint64_t Offset = 0, Length = 0;
    if (!SplitAt(Range, ',', &OffsetText, &LengthText) || !ParseHexNumber(OffsetText, &Offset) ||
        !ParseHexNumber(LengthText, &Length))
        return "E01";
    // An offset at or past the end, which includes any offset into an empty document, is a normal
    // end and not an error. It also keeps the subtraction below from wrapping.
    if (Offset >= Document.size())
        return "l";
    // With 10 bytes and the range "8,4", Length becomes 2 if MaxPiece allows it, and 8 + 2 reaches
    // the end, so the reply starts with 'l'. MaxPiece counts bytes before escaping.
    Length = std::min<uint64_t>({Length, MaxPiece, Document.size() - Offset});
    std::string_view Part = Document.substr(static_cast<size_t>(Offset), static_cast<size_t>(Length));
    bool Last = Offset + Length >= Document.size();
    return (Last ? "l" : "m") + EscapeBinary(Part);
}

} // namespace refhost
