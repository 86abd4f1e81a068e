// The counting proxy of the wire measurements: what it counts is what crossed it, its markers
// never reach the server, and it passes every byte on unchanged, however the stream is split.
#include "CountingProxy.h"
#include "FakeGdbServer.h"

#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace gdbtest;

namespace {

struct Item {
    FrameScanner::Kind Kind;
    std::string Body;
    bool operator==(const Item& O) const { return Kind == O.Kind && Body == O.Body; }
};

// Feeds the stream to one scanner in steps of Piece bytes, the last step being shorter when the
// length does not divide evenly. The end offset is dropped, as it depends on the split while kind
// and body must not.
std::vector<Item> Scan(const std::string& Stream, size_t Piece) {
    FrameScanner Scanner;
    std::vector<Item> Items;
    for (size_t At = 0; At < Stream.size(); At += Piece)
        Scanner.Feed(Stream.data() + At, std::min(Piece, Stream.size() - At),
                     [&](FrameScanner::Kind K, const std::string& Body, size_t) {
                         Items.push_back({K, Body});
                     });
    return Items;
}

std::string Hex(const std::string& Text) {
    std::string Out;
    char Digits[3];
    // The unsigned type matters: a negative char would be widened to an int that prints as more
    // than two digits.
    for (unsigned char C : Text) {
        std::snprintf(Digits, sizeof Digits, "%02x", C);
        Out += Digits;
    }
    return Out;
}

} // namespace

TEST(FrameScanner, FindsTheSameItemsHoweverTheStreamIsSplit) {
    // Acknowledgements, an interrupt, a packet, a notification, stray bytes and a packet whose
    // checksum is still to come at the end.
    const std::string Stream = "+$qSupported:xmlRegisters=arm#4c-\x03junk%Stop:T05#aa+$m0,4#fd$OK#9";
    // "junk" lies between items and leaves no trace. The closing "$OK#9" lacks its second checksum
    // digit, so it must not be reported.
    const std::vector<Item> Want = {{FrameScanner::Ack, ""},
                                    {FrameScanner::Packet, "qSupported:xmlRegisters=arm"},
                                    {FrameScanner::Nack, ""},
                                    {FrameScanner::Interrupt, ""},
                                    {FrameScanner::Notification, "Stop:T05"},
                                    {FrameScanner::Ack, ""},
                                    {FrameScanner::Packet, "m0,4"}};
    for (size_t Piece : {size_t(1), size_t(2), size_t(3), size_t(7), Stream.size()})
        EXPECT_EQ(Scan(Stream, Piece), Want) << "in pieces of " << Piece;
}

TEST(FrameScanner, MemoryReadsAreToldByTheirAddress) {
    // The refused bodies cover a write, a missing address, an address of 17 digits, which is more
    // than 64 bits hold, and characters that are no hex digits.
    struct Case {
        const char* Body;
        bool Read;
        uint64_t Addr, Length;
    } Cases[] = {{"m20000000,100", true, 0x20000000, 0x100},
                 {"m0,2", true, 0, 2},
                 {"M20000000,1:00", false, 0, 0},
                 {"m,4", false, 0, 0},
                 {"m12345678901234567,4", false, 0, 0},
                 {"mzz,4", false, 0, 0}};
    for (const Case& C : Cases) {
        uint64_t Addr = 0, Length = 0;
        EXPECT_EQ(ParseMemoryRead(C.Body, &Addr, &Length), C.Read) << C.Body;
        if (C.Read) {
            EXPECT_EQ(Addr, C.Addr) << C.Body;
            EXPECT_EQ(Length, C.Length) << C.Body;
        }
    }
}

TEST(CountingProxy, CountsWhatCrossesItAndKeepsItsMarkersToItself) {
    refhost::TargetModel Memory;
    std::vector<uint8_t> Code(0x400), Ram(0x400);
    // Each RAM byte is the complement of the code byte at the same offset, so a reply from the
    // wrong region shows up: offset 5 holds 5 in one and 0xfa in the other.
    for (size_t I = 0; I < Code.size(); ++I) {
        Code[I] = static_cast<uint8_t>(I);
        Ram[I] = static_cast<uint8_t>(~I);
    }
    Memory.AddRegion(0x1000, Code);
    Memory.AddRegion(0x20000000, Ram);
    // Runs both ways of sending to the client, the buffer as a whole and the delayed slices; the
    // counts must come out the same.
    for (int Latency : {0, 2}) {
        // Declared before the proxy, so it is destroyed after it and outlives the upstream
        // connection.
        FakeGdbServer Real(Memory);
        CountingProxy Proxy("127.0.0.1", Real.Port(), Latency);
        ASSERT_TRUE(Proxy.Listening());
        std::string Host, Error;
        uint16_t Port = 0;
        ASSERT_TRUE(refhost::ParseHostPort(Proxy.Address(), &Host, &Port, &Error));
        std::unique_ptr<refhost::GdbRemote> Client = refhost::GdbRemote::Connect(Host, Port, {}, &Error);
        ASSERT_TRUE(Client) << Error;
        // Taken before the first marker, which is itself a round trip for the client but is not
        // counted by the proxy.
        size_t Handshake = Client->RoundTrips();
        EXPECT_EQ(Client->Request("qRcmd," + Hex("mark reads")), "OK");
        uint8_t Buffer[0x400];
        ASSERT_EQ(Client->ReadMemory(0x1000, 0x10, Buffer), 0x10u);
        EXPECT_EQ(Buffer[5], 5);
        ASSERT_EQ(Client->ReadMemory(0x20000000, 0x20, Buffer), 0x20u);
        EXPECT_EQ(Buffer[5], static_cast<uint8_t>(~5));
        // Closes the phase "reads", so that nothing sent while disconnecting is counted in it.
        EXPECT_EQ(Client->Request("qRcmd," + Hex("mark end")), "OK");
        Client->Disconnect();

        std::map<std::string, WireCounts> Phases = Proxy.Phases();
        EXPECT_EQ(Phases["connect"].Requests, Handshake);
        const WireCounts& Reads = Phases["reads"];
        EXPECT_EQ(Reads.Requests, 2u);
        EXPECT_EQ(Reads.MemoryReads, 2u);
        // Only 0x1000 is below the default split address; 0x20000000 is equal to it and so does
        // not count as low.
        EXPECT_EQ(Reads.LowReads, 1u);
        EXPECT_EQ(Reads.MemoryBytes, 0x30u);
        EXPECT_EQ(Reads.Answers, 2u);
        // "$m1000,10#xx" and "$m20000000,20#xx"; the replies carry two hex digits a byte.
        EXPECT_EQ(Reads.BytesToServer, 12u + 16u);
        // Each reply has 4 bytes of framing: '$', '#' and two checksum digits. Neither this sum
        // nor the one above has room for a '+', so both rely on the handshake having switched
        // acknowledgements off.
        EXPECT_EQ(Reads.BytesFromServer, (4u + 0x20u) + (4u + 0x40u));
        for (const std::string& P : Real.Packets())
            EXPECT_EQ(P.find("qRcmd"), std::string::npos) << P;
    }
}
