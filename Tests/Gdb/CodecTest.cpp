// The GDB remote protocol's codec that the client and taskview's server share: packets cut from a
// byte stream, numbers and bytes in hex, and objects read with qXfer in pieces; and the one
// register-name mapping, asked from both of its ends.
#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace refhost;

namespace {

TEST(GdbCodec, TheFramerCutsPacketsByteByByte) {
    struct Row {
        const char* What;
        std::string Bytes;
        bool Notifications;
        std::vector<PacketFramer::Step> Steps; // every step but Inside, in order
        std::string LastBody;
    };
    const Row Rows[] = {
        {"a packet", "+" + FramePacket("qC"), false, {PacketFramer::Outside, PacketFramer::Whole}, "qC"},
        {"a wrong sum", "$qC#00", false, {PacketFramer::BadChecksum}, "qC"},
        {"a sum that is no hex", "$qC#g4", false, {PacketFramer::BadChecksum}, "qC"},
        {"cut short by a new packet", "$qAt" + FramePacket("qC"), false, {PacketFramer::Whole}, "qC"},
        {"too long: one overflow, then its end",
         FramePacket("abcdefghij"),
         false,
         {PacketFramer::Overflow, PacketFramer::Oversized},
         ""},
        {"a notification when asked for",
         "%" + FramePacket("Stop:T05").substr(1),
         true,
         {PacketFramer::Whole},
         "Stop:T05"},
        {"a notification is noise otherwise",
         "%ab",
         false,
         {PacketFramer::Outside, PacketFramer::Outside, PacketFramer::Outside},
         ""},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.What);
        PacketFramer Framer(8, R.Notifications);
        std::vector<PacketFramer::Step> Steps;
        for (char C : R.Bytes) {
            PacketFramer::Step S = Framer.Feed(static_cast<unsigned char>(C));
            if (S != PacketFramer::Inside)
                Steps.push_back(S);
        }
        EXPECT_EQ(Steps, R.Steps);
        EXPECT_EQ(Framer.Body(), R.LastBody);
        EXPECT_FALSE(Framer.InPacket());
    }
    // A packet that stops in its checksum is told from one that stops in its body.
    PacketFramer Framer(64);
    for (char C : std::string("$ab#6"))
        Framer.Feed(static_cast<unsigned char>(C));
    EXPECT_TRUE(Framer.InChecksum());
}

TEST(GdbCodec, HexNumbersAndBytes) {
    EXPECT_EQ(HexNumber(0), "0");
    EXPECT_EQ(HexNumber(0xDEADBEEF), "deadbeef");
    EXPECT_EQ(HexNumber(UINT64_MAX), "ffffffffffffffff");
    struct Row {
        const char* Text;
        bool Good;
        uint64_t Value;
    } Rows[] = {
        {"0", true, 0},
        {"DeadBeef", true, 0xDEADBEEF},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"", false, 0},
        {"1ffffffffffffffff", false, 0},
        {"12g", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
    };
    for (const Row& R : Rows) {
        uint64_t V = 7;
        EXPECT_EQ(ParseHexNumber(R.Text, &V), R.Good) << R.Text;
        if (R.Good) {
            EXPECT_EQ(V, R.Value) << R.Text;
        }
    }
    const std::string Bytes("\x00\x7f\x80\xff", 4);
    std::string Back;
    EXPECT_EQ(HexBytes(Bytes), "007f80ff");
    ASSERT_TRUE(ParseHexBytes("007F80fF", &Back));
    EXPECT_EQ(Back, Bytes);
    for (const char* Bad : {"0", "0g", "xx"}) {
        EXPECT_FALSE(ParseHexBytes(Bad, &Back)) << Bad;
    }
}

// The server's pieces read back by the client's requests give the whole document, whatever the
// piece size, with every byte value (escapes among them) intact.
TEST(GdbCodec, XferPiecesReassembleTheDocument) {
    std::string Document;
    for (int Round = 0; Round < 3; ++Round)
        for (int B = 0; B < 256; ++B)
            Document += static_cast<char>(B);
    for (size_t Piece : {size_t{1}, size_t{7}, size_t{255}, size_t{4096}}) {
        SCOPED_TRACE(Piece);
        std::string Read;
        bool Last = false;
        size_t Requests = 0;
        while (!Last && Requests <= Document.size()) {
            std::string Request = XferReadRequest("features", "target.xml", Read.size(), 0xfff);
            ++Requests;
            const std::string Prefix = "qXfer:features:read:target.xml:";
            ASSERT_EQ(Request.rfind(Prefix, 0), 0u) << Request;
            std::string Reply = XferPiece(Document, std::string_view(Request).substr(Prefix.size()), Piece);
            EXPECT_EQ(Reply.find_first_of("#$*"), std::string::npos);
            ASSERT_TRUE(AppendXferPiece(Reply, &Read, &Last));
        }
        EXPECT_EQ(Read, Document);
        EXPECT_EQ(Requests, (Document.size() + Piece - 1) / Piece);
    }
    EXPECT_EQ(XferPiece("abc", "3,10", 64), "l");
    EXPECT_EQ(XferPiece("abc", "1,1", 64), "mb");
    for (const char* Range : {"", "1", "1,", ",1", "x,1", "1,1,1"}) {
        EXPECT_EQ(XferPiece("abc", Range, 64), "E01") << Range;
    }
    std::string Read;
    bool Last = false;
    for (const char* Reply : {"", "E01", "OK", "m}", "lab}"}) {
        EXPECT_FALSE(AppendXferPiece(Reply, &Read, &Last)) << Reply;
    }
}

// Each register of a description is made of the plug-in's words, and each of those words leads
// back to its register: the two directions of the one mapping agree.
TEST(GdbCodec, RegisterNamesMapTheSameWayBothWays) {
    for (CoreFamily Family :
         {CoreFamily::MProfile, CoreFamily::MProfileFpu, CoreFamily::AProfile, CoreFamily::Arm}) {
        const TargetDescription& D = BuiltinDescription(Family);
        const RegisterMap Map(D);
        for (const TargetRegister& Register : D.Registers)
            for (size_t I = 0; I < PluginWordsOf(Register).size(); ++I) {
                const RegisterMap::Place* At = Map.Find(PluginWordsOf(Register)[I].Name);
                ASSERT_NE(At, nullptr) << Register.Name;
                EXPECT_EQ(At->Register, &Register) << Register.Name;
                EXPECT_EQ(At->Offset, 4 * I) << Register.Name;
            }
    }
    const TargetDescription& Fpu = BuiltinDescription(CoreFamily::MProfileFpu);
    const RegisterMap Map(Fpu);
    struct Row {
        const char* Name;
        const char* Register; // null: not held
        uint32_t Offset;
    } Rows[] = {
        {"S0", "d0", 0},     {"s1", "d0", 4},    {"S31", "d15", 4},     {"CPSR", "xpsr", 0},
        {"XPSR", "xpsr", 0}, {"sp", "sp", 0},    {"FPSCR", "fpscr", 0}, {"S32", nullptr, 0},
        {"S01", nullptr, 0}, {"D0", nullptr, 0}, {"", nullptr, 0},
    };
    for (const Row& R : Rows) {
        const RegisterMap::Place* At = Map.Find(R.Name);
        ASSERT_EQ(At != nullptr, R.Register != nullptr) << R.Name;
        if (At) {
            EXPECT_EQ(At->Register->Name, R.Register) << R.Name;
            EXPECT_EQ(At->Offset, R.Offset) << R.Name;
        }
    }
    // A register of the name itself comes before a half of a double and before the alias.
    std::string Error;
    auto Both = ParseTargetDescription("<target><feature name=\"x\"><reg name=\"d0\" bitsize=\"64\"/>"
                                       "<reg name=\"s0\" bitsize=\"32\"/><reg name=\"xpsr\" bitsize=\"32\"/>"
                                       "<reg name=\"cpsr\" bitsize=\"32\"/></feature></target>",
                                       nullptr, &Error);
    ASSERT_TRUE(Both) << Error;
    const RegisterMap Own(*Both);
    EXPECT_EQ(Own.Find("S0")->Register->Name, "s0");
    EXPECT_EQ(Own.Find("S1")->Register->Name, "d0");
    EXPECT_EQ(Own.Find("CPSR")->Register->Name, "cpsr");
    EXPECT_EQ(Own.Find("XPSR")->Register->Name, "xpsr");
}

} // namespace
