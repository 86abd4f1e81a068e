// The socket layer: listen, accept, connect, bounded sends and receives, and the errors a user
// sees when nobody listens or a port is taken.
#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace refhost;

namespace {

// Uses the steady clock, so a change of the system time during a test cannot distort the result.
// The cast drops fractions: 49.9 ms counts as 49.
long long ElapsedMs(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
        .count();
}

} // namespace

TEST(Socket, ConnectAcceptAndExchangeBytesBothWays) {
    std::string Error;
    // Port 0 lets the system choose a free port, so the number has to be asked of the listener
    // afterwards and test runs do not fight over a fixed one.
    TcpListener Listener = TcpListener::Listen("127.0.0.1", 0, &Error);
    ASSERT_TRUE(Listener.Valid()) << Error;
    ASSERT_NE(Listener.Port(), 0);

    // Nobody has connected yet: Accept waits its time and reports no error.
    auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Listener.Accept(50, &Error).Valid());
    EXPECT_TRUE(Error.empty()) << Error;
    // Ten milliseconds of slack below the 50 asked for, since timers and the truncation in
    // ElapsedMs can make a full wait look slightly short.
    EXPECT_GE(ElapsedMs(Start), 40);

    // Connect can finish before Accept is called because the system queues the connection on the
    // listening socket, so one thread can play both ends here.
    TcpSocket Client = TcpSocket::Connect("127.0.0.1", Listener.Port(), 2000, &Error);
    ASSERT_TRUE(Client.Valid()) << Error;
    TcpSocket Server = Listener.Accept(2000, &Error);
    ASSERT_TRUE(Server.Valid()) << Error;

    // More than one socket buffer's worth, so that sends have to wait for the reader.
    std::string Big(1 << 22, 'x');
    // Puts a varying letter at every 4099th byte: 'a' at 0, 'r' at 4099 (4099 % 26 is 17), 'i' at
    // 8198. A lost or swapped chunk then shows in the final comparison, which a run of equal bytes
    // would hide.
    for (size_t I = 0; I < Big.size(); I += 4099)
        Big[I] = static_cast<char>('a' + I % 26);
    // The send needs its own thread, since it cannot finish until this one reads. It also has its
    // own error string, because the receive loop uses Error at the same time.
    std::thread Writer([&] {
        std::string WriteError;
        EXPECT_EQ(Client.Send(Big.data(), Big.size(), 5000, &WriteError), SocketStatus::Done) << WriteError;
    });
    std::string Got;
    char Buffer[65536];
    // One receive may return any part of the stream, so the loop counts bytes, not calls.
    while (Got.size() < Big.size()) {
        size_t Count = 0;
        ASSERT_EQ(Server.Receive(Buffer, sizeof Buffer, &Count, 5000, &Error), SocketStatus::Done) << Error;
        Got.append(Buffer, Count);
    }
    Writer.join();
    EXPECT_EQ(Got, Big);

    // Nothing more to read: a bounded wait, then the peer's close.
    size_t Count = 0;
    EXPECT_FALSE(Server.WaitReadable(20));
    EXPECT_EQ(Server.Receive(Buffer, sizeof Buffer, &Count, 30, &Error), SocketStatus::TimedOut);
    ASSERT_EQ(Server.Send("ok", 2, 1000, &Error), SocketStatus::Done);
    ASSERT_EQ(Client.Receive(Buffer, sizeof Buffer, &Count, 1000, &Error), SocketStatus::Done);
    EXPECT_EQ(std::string(Buffer, Count), "ok");
    Client.Close();
    // The peer's close also makes the socket readable; the receive that follows then reports
    // Closed instead of timing out.
    EXPECT_TRUE(Server.WaitReadable(1000));
    EXPECT_EQ(Server.Receive(Buffer, sizeof Buffer, &Count, 1000, &Error), SocketStatus::Closed);
    // A closed socket refuses at once.
    EXPECT_EQ(Client.Send("x", 1, 1000, &Error), SocketStatus::Failed);
    EXPECT_EQ(Client.Receive(Buffer, 1, &Count, 1000, &Error), SocketStatus::Failed);

    // Moving hands the connection over.
    TcpSocket Moved = std::move(Server);
    EXPECT_FALSE(Server.Valid());
    EXPECT_TRUE(Moved.Valid());
}

TEST(Socket, ErrorsSayWhatWentWrong) {
    std::string Error;
    TcpListener Taken = TcpListener::Listen("127.0.0.1", 0, &Error);
    ASSERT_TRUE(Taken.Valid()) << Error;
    TcpListener Second = TcpListener::Listen("127.0.0.1", Taken.Port(), &Error);
    EXPECT_FALSE(Second.Valid());
    EXPECT_NE(Error.find("address in use"), std::string::npos) << Error;

    // The number is saved while the listener is open; once it is closed, nobody listens on that
    // port and the connection is refused.
    uint16_t Port = Taken.Port();
    Taken.Close();
    auto Start = std::chrono::steady_clock::now();
    TcpSocket Refused = TcpSocket::Connect("127.0.0.1", Port, 2000, &Error);
    EXPECT_FALSE(Refused.Valid());
    EXPECT_EQ(Error, "cannot connect to 127.0.0.1:" + std::to_string(Port) +
                         ": connection refused (is a GDB server listening there?)");
    // Well below the 2000 ms limit, so a refusal that was only noticed by running out of time
    // would fail here.
    EXPECT_LT(ElapsedMs(Start), 1500);

    EXPECT_FALSE(TcpSocket::Connect("no-such-host.invalid", 1234, 2000, &Error).Valid());
    // The name uses the reserved .invalid domain, which never resolves. Only the start of the
    // message is compared, as the rest is the resolver's own wording.
    EXPECT_EQ(Error.rfind("cannot resolve no-such-host.invalid:1234: ", 0), 0u) << Error;

    EXPECT_FALSE(TcpListener::Listen("no-such-host.invalid", 0, &Error).Valid());
    EXPECT_NE(Error.find("no-such-host.invalid"), std::string::npos) << Error;
}

TEST(Socket, ListensOnIpv6LoopbackToo) {
    std::string Error;
    TcpListener Listener = TcpListener::Listen("::1", 0, &Error);
    if (!Listener.Valid())
        GTEST_SKIP() << "no IPv6 loopback here: " << Error;
    TcpSocket Client = TcpSocket::Connect("::1", Listener.Port(), 2000, &Error);
    ASSERT_TRUE(Client.Valid()) << Error;
    EXPECT_TRUE(Listener.Accept(2000, &Error).Valid()) << Error;
}
