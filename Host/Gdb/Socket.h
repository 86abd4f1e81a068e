// TCP sockets for the GDB remote protocol, on POSIX and on Windows (Winsock), with every wait
// bounded.
//
//   TcpSocket S = TcpSocket::Connect("127.0.0.1", 1234, 3000, &Error);     // client
//   TcpListener L = TcpListener::Listen("127.0.0.1", 3333, &Error);          // server
//   TcpSocket Peer = L.Accept(500, &Error);   // invalid on timeout (Error empty) or failure
//
// Sockets are non-blocking underneath; Send and Receive wait at most the time they are given.
// Objects own their handle and close it when destroyed; they can be moved, not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace refhost {

// What one Receive or Send came to.
enum class SocketStatus {
    Done,     // bytes moved (Receive: at least one)
    TimedOut, // nothing within the time given; the socket is still usable
    Closed,   // the peer closed the connection (Receive only)
    Failed,   // an error; Error says which
};

class TcpSocket {
  public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& Other) noexcept;
    TcpSocket& operator=(TcpSocket&& Other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to Host:Port (a name or an IPv4/IPv6 address) within TimeoutMs, trying each
    // address the name resolves to. Invalid with a message ("connection refused", "no answer
    // within 3000 ms", the resolver's reason) otherwise; Peer in the message is "Host:Port".
    static TcpSocket Connect(const std::string& Host, uint16_t Port, int TimeoutMs, std::string* Error);

    bool Valid() const { return Handle != InvalidHandle; }
    // Sends all Count bytes, waiting at most TimeoutMs for room in the send buffer.
    SocketStatus Send(const void* Bytes, size_t Count, int TimeoutMs, std::string* Error);
    // Waits at most TimeoutMs for bytes and receives what has come, up to Size; *Got says how many.
    SocketStatus Receive(void* Buffer, size_t Size, size_t* Got, int TimeoutMs, std::string* Error);
    // Whether bytes (or the peer's close) are waiting, within TimeoutMs.
    bool WaitReadable(int TimeoutMs);
    // Tells the peer that nothing more will be sent (it reads the end of the stream); receiving
    // goes on.
    void ShutdownSend();
    void Close();

  private:
    friend class TcpListener;
    using NativeHandle = intptr_t; // an int on POSIX, a SOCKET on Windows
    static constexpr NativeHandle InvalidHandle = -1;
    explicit TcpSocket(NativeHandle H) : Handle(H) {}
    NativeHandle Handle = InvalidHandle;
};

class TcpListener {
  public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(TcpListener&& Other) noexcept;
    TcpListener& operator=(TcpListener&& Other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on Host:Port (Port 0: a free port the system picks; see Port()). Host is an address
    // ("127.0.0.1", "::1", "0.0.0.0") or a name; callers pass the loopback address unless the user
    // asked for another. Invalid with a message ("address in use", ...) otherwise.
    static TcpListener Listen(const std::string& Host, uint16_t Port, std::string* Error);

    bool Valid() const { return Handle != TcpSocket::InvalidHandle; }
    uint16_t Port() const { return BoundPort; }
    // The next connection within TimeoutMs. Invalid on timeout (Error left empty) or on failure
    // (Error set).
    TcpSocket Accept(int TimeoutMs, std::string* Error);
    void Close();

  private:
    TcpSocket::NativeHandle Handle = TcpSocket::InvalidHandle;
    uint16_t BoundPort = 0;
};

} // namespace refhost
