// The CPU's registers through the fake server: the target description read in pieces with its
// includes, the g reply mapped by it, p for what g leaves out, S registers from D halves, and
// registers the server cannot give left out.
#include "FakeGdbServer.h"

#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

using namespace refhost;
using gdbtest::FakeBehaviour;
using gdbtest::FakeGdbServer;

namespace {

std::string CoreFeature() {
    std::string Text = "<?xml version=\"1.0\"?>\n<!-- r0-r15: #$*} are escaped on the way -->\n"
                       "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int I = 0; I <= 12; ++I)
        Text += "<reg name=\"r" + std::to_string(I) + "\" bitsize=\"32\"/>\n";
    return Text + "<reg name=\"sp\" bitsize=\"32\"/><reg name=\"lr\" bitsize=\"32\"/><reg name=\"pc\" "
                  "bitsize=\"32\"/>"
                  "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/></feature>\n";
}

// The core in the g reply; d0-d15 and fpscr only through p, as QEMU serves a Cortex-M4F.
FakeBehaviour FpuServer() {
    FakeBehaviour B;
    B.PacketSize = 0x100; // the documents come in several pieces
    std::string Vfp = "<feature name=\"org.gnu.gdb.arm.vfp\">";
    for (int I = 0; I < 16; ++I)
        Vfp += "<reg name=\"d" + std::to_string(I) + "\" bitsize=\"64\" type=\"ieee_double\"" +
               (I == 0 ? " regnum=\"26\"" : "") + "/>";
    Vfp += "<reg name=\"fpscr\" bitsize=\"32\"/></feature>";
    B.Description = {{"target.xml", "<target><architecture>arm</architecture><xi:include href=\"core.xml\"/>"
                                    "<xi:include href=\"vfp.xml\"/></target>"},
                     {"core.xml", CoreFeature()},
                     {"vfp.xml", Vfp}};
    // d1 = 0x4000000000000000 (s3:s2), d2 unavailable, d0 = s1:s0; fpscr 0x03000000.
    B.PReplies = {
        {26, "7856341221436587"}, {27, "0000000000000040"}, {28, "xxxxxxxxxxxxxxxx"}, {42, "00000003"}};
    return B;
}

GdbOptions Fast() {
    GdbOptions Options;
    Options.TimeoutMs = 2000;
    Options.ConnectTimeoutMs = 2000;
    return Options;
}

} // namespace

TEST(GdbRegisters, DescriptionAndRegistersOfACoreWithFpu) {
    FakeGdbServer Server(TargetModel(), FpuServer());
    std::string Error;
    auto Remote = GdbRemote::Connect("127.0.0.1", Server.Port(), Fast(), &Error);
    ASSERT_TRUE(Remote) << Error;
    ASSERT_TRUE(Remote->Offers("qXfer:features:read+"));
    std::optional<std::string> Core = Remote->ReadFeatureDocument("core.xml");
    ASSERT_TRUE(Core) << Remote->LastError();
    EXPECT_EQ(*Core, CoreFeature());
    EXPECT_GT(Server.CountPackets('q'), 3u); // in pieces

    std::optional<RegisterLayout> Layout = Remote->ReadTargetDescription();
    ASSERT_TRUE(Layout) << Remote->LastError();
    // The documents come back as they were read, for a server to pass on.
    EXPECT_EQ(Layout->Documents.at("core.xml"), CoreFeature());
    EXPECT_EQ(Layout->Documents.count("target.xml"), 1u);
    const TargetDescription* D = &Layout->Description;
    ASSERT_NE(D->Find("fpscr"), nullptr);
    EXPECT_EQ(D->Find("fpscr")->RegNum, 42u);

    std::vector<std::string> Names = {"R0", "R12", "SP", "PC",  "XPSR",  "S0",   "S1",
                                      "S3", "S4",  "S5", "S31", "FPSCR", "CPSR", "Q0"};
    size_t Before = Server.Packets().size();
    auto Values = ReadCpuRegisters(*Remote, *D, Names, &Error);
    ASSERT_TRUE(Values) << Error;
    std::map<std::string, uint32_t> Want = {
        {"R0", 0x1000},     {"R12", 0x100C},       {"SP", 0x100D},
        {"PC", 0x100F},     {"XPSR", 0x1010},      {"CPSR", 0x1010}, // the status register under either name
        {"S0", 0x12345678}, {"S1", 0x87654321},                      // the halves of d0
        {"S3", 0x40000000}, {"FPSCR", 0x03000000},
    }; // S4/S5: d2 unavailable; S31: d15 an error reply; Q0: not described
    EXPECT_EQ(*Values, Want);
    // One g, and one p per double register and for fpscr: d0, d1, d2, d15, fpscr.
    std::vector<std::string> Sent = Server.Packets();
    Sent.erase(Sent.begin(), Sent.begin() + static_cast<long>(Before));
    EXPECT_EQ(Sent, (std::vector<std::string>{"g", "p1a", "p1b", "p1c", "p29", "p2a"}));
}

TEST(GdbRegisters, ServerFaultsAreClear) {
    struct Case {
        const char* What;
        std::map<std::string, std::string> Description;
        const char* Error;
    } Cases[] = {
        {"no description", {}, "describes no registers"},
        {"missing include",
         {{"target.xml", "<target><xi:include href=\"gone.xml\"/></target>"}},
         "cannot read the included gone.xml"},
        {"malformed", {{"target.xml", "<target><reg name=\"r0\"/></target>"}}, "r0 has no usable bitsize"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        FakeBehaviour B;
        B.Description = C.Description;
        FakeGdbServer Server(TargetModel(), B);
        std::string Error;
        auto Remote = GdbRemote::Connect("127.0.0.1", Server.Port(), Fast(), &Error);
        ASSERT_TRUE(Remote) << Error;
        EXPECT_FALSE(Remote->ReadTargetDescription());
        EXPECT_NE(Remote->LastError().find(C.Error), std::string::npos) << Remote->LastError();
        EXPECT_FALSE(Remote->Broken()); // a refused description leaves the connection usable
    }

    // A g reply that is no register data.
    FakeBehaviour B;
    B.GWords.clear();
    FakeGdbServer Server(TargetModel(), B);
    std::string Error;
    auto Remote = GdbRemote::Connect("127.0.0.1", Server.Port(), Fast(), &Error);
    ASSERT_TRUE(Remote) << Error;
    EXPECT_FALSE(ReadCpuRegisters(*Remote, BuiltinDescription(CoreFamily::MProfile), {"R0"}, &Error));
    EXPECT_NE(Error.find("answered \"g\""), std::string::npos) << Error;
}
