/*
 * Opens, accepts and drives TCP connections with one body of class code over a thin layer of
 * helpers that is written twice, for Winsock and for POSIX. Connect and Listen start the socket
 * library, resolve the name and walk the address list until one address works, keeping the latest
 * failure for the message. Blocking is replaced by a pattern shared by connecting, sending,
 * receiving and accepting: fix a deadline, try or wait, and recompute the time left before waiting
 * again. A handle of -1 marks an object that owns nothing, which moving and closing rely on.
 */
#include "Host/Gdb/Socket.h"

#include "Host/Text/Text.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace refhost {

namespace {

// Turns a deadline into a timeout for WaitFor. The clamp matters because poll() takes a negative
// timeout as "wait forever": with a deadline of 5000, a clock at 4800 gives 200, and a clock at
// 5200 gives 0, which merely polls.
int Remaining(int64_t Deadline) {
    return static_cast<int>(std::max<int64_t>(0, Deadline - NowMs()));
}

#if defined(_WIN32)

using Native = SOCKET;
constexpr int ErrRefused = WSAECONNREFUSED, ErrTimedOut = WSAETIMEDOUT, ErrInUse = WSAEADDRINUSE;

Native ToNative(intptr_t H) {
    return static_cast<Native>(H);
}

// Winsock needs starting once per process; it stays up until the process ends.
bool StartSockets(std::string* Error) {
    // A function-local static runs its initializer once, even when threads race here, and keeps
    // the result, so a failed start is reported again on later calls.
    static const int Status = [] {
        WSADATA Data;
        return WSAStartup(MAKEWORD(2, 2), &Data);
    }();
    if (Status != 0)
        *Error = "cannot start Winsock (error " + std::to_string(Status) + ")";
    return Status == 0;
}

int LastError() {
    return WSAGetLastError();
}

// A non-blocking connect() under way reports WSAEWOULDBLOCK here, where POSIX says EINPROGRESS;
// both helpers fold the two cases together so that callers need no platform test.
bool WouldBlock(int Code) {
    return Code == WSAEWOULDBLOCK || Code == WSAEINPROGRESS;
}

// The retry branches for interrupted calls are thus dead on Windows, while the shared code keeps
// the same shape.
bool Interrupted(int) {
    return false;
}

std::string Describe(int Code) {
    char Text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(Code), 0, Text, sizeof Text, nullptr);
    std::string Out = Text;
    // System messages end in a period and a line break; both are cut so that the text can stand
    // inside a longer message.
    while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r' || Out.back() == '.'))
        Out.pop_back();
    return Out.empty() ? "Winsock error " + std::to_string(Code) : Out;
}

// Winsock's getaddrinfo() returns ordinary Winsock codes, so the same lookup serves. POSIX has a
// separate set of resolver codes and needs gai_strerror().
std::string DescribeResolver(int Code) {
    return Describe(Code);
}

void CloseNative(intptr_t H) {
    closesocket(ToNative(H));
}

void SetNonBlocking(Native S) {
    u_long One = 1;
    ioctlsocket(S, FIONBIO, &One);
}

// The flag keeps child processes from inheriting the socket, which would hold the connection or
// port open after this process closes it. SOCK_CLOEXEC does the same on POSIX.
Native NewSocket(int Family, int Type, int Protocol) {
    Native S = WSASocketW(Family, Type, Protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return S;
}

// select() rather than WSAPoll, which does not report a failed connect on every Windows.
// Returns > 0 ready, 0 timeout, < 0 error.
int WaitFor(Native S, bool Write, int TimeoutMs) {
    fd_set Ready, Failed;
    FD_ZERO(&Ready);
    FD_ZERO(&Failed);
    // The socket goes into both sets because Winsock reports a failed connect through the
    // exception set, not the write set. Either one makes the count positive, and ConnectOne then
    // asks for the real outcome.
    FD_SET(S, &Ready);
    FD_SET(S, &Failed);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval Limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    int Count = select(0, Write ? nullptr : &Ready, Write ? &Ready : nullptr, &Failed, &Limit);
    return Count;
}

int SendFlags() {
    return 0;
}

#else

using Native = int;
constexpr int ErrRefused = ECONNREFUSED, ErrTimedOut = ETIMEDOUT, ErrInUse = EADDRINUSE;

Native ToNative(intptr_t H) {
    return static_cast<Native>(H);
}

bool StartSockets(std::string*) {
    return true;
}

int LastError() {
    return errno;
}

bool WouldBlock(int Code) {
    return Code == EINPROGRESS || Code == EAGAIN || Code == EWOULDBLOCK;
}

// A signal can end a system call early without anything being wrong with the socket, so the
// callers repeat the call.
bool Interrupted(int Code) {
    return Code == EINTR;
}

std::string Describe(int Code) {
    return std::strerror(Code);
}

std::string DescribeResolver(int Code) {
    return gai_strerror(Code);
}

void CloseNative(intptr_t H) {
    close(ToNative(H));
}

void SetNonBlocking(Native S) {
    fcntl(S, F_SETFL, fcntl(S, F_GETFL) | O_NONBLOCK);
}

Native NewSocket(int Family, int Type, int Protocol) {
    return socket(Family, Type | SOCK_CLOEXEC, Protocol);
}

// A positive result also covers POLLERR and POLLHUP, which poll() reports unasked. The caller's
// next socket call brings out the actual error or close.
int WaitFor(Native S, bool Write, int TimeoutMs) {
    pollfd P{S, static_cast<short>(Write ? POLLOUT : POLLIN), 0};
    return poll(&P, 1, TimeoutMs);
}

int SendFlags() {
    return MSG_NOSIGNAL; // a closed peer is an error result, not SIGPIPE
}

#endif

// Equals -1 on POSIX and INVALID_SOCKET on Windows, and becomes TcpSocket::InvalidHandle when
// widened to a handle.
constexpr Native NoSocket = static_cast<Native>(-1);

// Owns the resolver's list, so the early returns in Connect and Listen free it too.
struct AddressList {
    addrinfo* First = nullptr;
    ~AddressList() {
        if (First)
            freeaddrinfo(First);
    }
};

// Resolves Host:Port into List; for a listener (Passive) an empty Host is every local address.
bool Resolve(const std::string& Host, uint16_t Port, bool Passive, AddressList* List, std::string* Error) {
    addrinfo Hints{};
    // Both IPv4 and IPv6 results are wanted; the callers try them in the order the resolver gives.
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    if (Passive)
        Hints.ai_flags = AI_PASSIVE;
    std::string Service = std::to_string(Port);
    int Status = getaddrinfo(Host.empty() ? nullptr : Host.c_str(), Service.c_str(), &Hints, &List->First);
    if (Status != 0) {
        *Error = "cannot resolve " + Host + ":" + Service + ": " + DescribeResolver(Status);
        return false;
    }
    return true;
}

// Connects S to the address within the deadline; 0 or the error code.
int ConnectOne(Native S, const addrinfo* A, int64_t Deadline) {
    // S must already be non-blocking, or this call could block past the deadline.
    if (connect(S, A->ai_addr, static_cast<int>(A->ai_addrlen)) == 0)
        return 0;
    int Code = LastError();
    if (!WouldBlock(Code))
        return Code;
    int Ready = WaitFor(S, true, Remaining(Deadline));
    if (Ready <= 0)
        return ErrTimedOut;
    // A writable socket means that the attempt is over, not that it succeeded. SO_ERROR holds the
    // outcome, 0 for a connection.
    int Status = 0;
    socklen_t Len = sizeof Status;
    if (getsockopt(S, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Status), &Len) != 0)
        return LastError();
    return Status;
}

} // namespace

TcpSocket::~TcpSocket() {
    Close();
}

// The source gives up its handle, so its destructor closes nothing and the handle has one owner.
TcpSocket::TcpSocket(TcpSocket&& Other) noexcept : Handle(Other.Handle) {
    Other.Handle = InvalidHandle;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& Other) noexcept {
    // Without this test a self-move would close the handle and then keep the invalid one.
    if (this != &Other) {
        Close();
        Handle = Other.Handle;
        Other.Handle = InvalidHandle;
    }
    return *this;
}

// Resetting the handle makes a second call harmless, as happens when the destructor follows an
// explicit Close.
void TcpSocket::Close() {
    if (Handle != InvalidHandle)
        CloseNative(Handle);
    Handle = InvalidHandle;
}

TcpSocket TcpSocket::Connect(const std::string& Host, uint16_t Port, int TimeoutMs, std::string* Error) {
    // An IPv6 address has colons of its own, so it is bracketed to set the port apart: "::1" and
    // 3333 give "[::1]:3333".
    const std::string Peer = Host.find(':') != std::string::npos ? "[" + Host + "]:" + std::to_string(Port)
                                                                 : Host + ":" + std::to_string(Port);
    AddressList List;
    if (!StartSockets(Error))
        return TcpSocket();
    if (!Resolve(Host, Port, false, &List, Error))
        return TcpSocket();
    // One deadline covers all the addresses. If the first uses up the time, the later ones are
    // still tried, but with a wait of 0 ms.
    int64_t Deadline = NowMs() + TimeoutMs;
    std::string Why = "no address";
    for (const addrinfo* A = List.First; A; A = A->ai_next) {
        Native S = NewSocket(A->ai_family, A->ai_socktype, A->ai_protocol);
        if (S == NoSocket) {
            Why = Describe(LastError());
            continue;
        }
        SetNonBlocking(S);
        int Code = ConnectOne(S, A, Deadline);
        if (Code == 0) {
            int One = 1;
            // Turns off Nagle's algorithm, so that short packets go out at once instead of waiting
            // for earlier data to be acknowledged.
            setsockopt(S, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&One), sizeof One);
            return TcpSocket(static_cast<NativeHandle>(S));
        }
        // Overwritten for each address, so the final message gives the reason for the last one
        // tried.
        Why = Code == ErrRefused    ? "connection refused (is a GDB server listening there?)"
              : Code == ErrTimedOut ? "no answer within " + std::to_string(TimeoutMs) + " ms"
                                    : Describe(Code);
        CloseNative(static_cast<NativeHandle>(S));
    }
    *Error = "cannot connect to " + Peer + ": " + Why;
    return TcpSocket();
}

SocketStatus TcpSocket::Send(const void* Bytes, size_t Count, int TimeoutMs, std::string* Error) {
    if (!Valid()) {
        *Error = "the connection is closed";
        return SocketStatus::Failed;
    }
    const char* Next = static_cast<const char*>(Bytes);
    int64_t Deadline = NowMs() + TimeoutMs;
    while (Count > 0) {
        // Winsock's send() takes an int length, so the size is capped at 1 MiB before the cast.
        // 3000000 bytes are offered as 1048576, 1048576 and 902848 when each send() takes all it
        // is given.
        int Chunk = static_cast<int>(std::min<size_t>(Count, 1 << 20));
        auto Sent = send(ToNative(Handle), Next, Chunk, SendFlags());
        if (Sent > 0) {
            // send() may accept fewer bytes than offered; the loop goes on from the first unsent
            // one.
            Next += Sent;
            Count -= static_cast<size_t>(Sent);
            continue;
        }
        int Code = LastError();
        if (Sent < 0 && Interrupted(Code))
            continue;
        if (Sent < 0 && WouldBlock(Code)) {
            // The send buffer is full. Waiting happens only here, so data that fits is sent
            // without a WaitFor call.
            if (WaitFor(ToNative(Handle), true, Remaining(Deadline)) > 0)
                continue;
            return SocketStatus::TimedOut;
        }
        *Error = Describe(Code);
        return SocketStatus::Failed;
    }
    return SocketStatus::Done;
}

SocketStatus TcpSocket::Receive(void* Buffer, size_t Size, size_t* Got, int TimeoutMs, std::string* Error) {
    *Got = 0;
    if (!Valid()) {
        *Error = "the connection is closed";
        return SocketStatus::Failed;
    }
    int64_t Deadline = NowMs() + TimeoutMs;
    for (;;) {
        // The time left is computed afresh on each turn, so interruptions and false wake-ups do
        // not stretch the total wait.
        int Ready = WaitFor(ToNative(Handle), false, Remaining(Deadline));
        if (Ready < 0) {
            int Code = LastError();
            if (Interrupted(Code))
                continue;
            *Error = Describe(Code);
            return SocketStatus::Failed;
        }
        if (Ready == 0)
            return SocketStatus::TimedOut;
        int Chunk = static_cast<int>(std::min<size_t>(Size, 1 << 20));
        auto Count = recv(ToNative(Handle), static_cast<char*>(Buffer), Chunk, 0);
        if (Count > 0) {
            *Got = static_cast<size_t>(Count);
            return SocketStatus::Done;
        }
        // Zero bytes from a stream is the peer's orderly end, not an error. Size must therefore be
        // above 0, since a zero-byte read would give the same result.
        if (Count == 0)
            return SocketStatus::Closed;
        int Code = LastError();
        if (Interrupted(Code) || WouldBlock(Code)) {
            // Readiness can prove false by the time recv() runs. This test ends the loop at the
            // deadline even if that keeps happening.
            if (Remaining(Deadline) == 0)
                return SocketStatus::TimedOut;
            continue;
        }
        *Error = Describe(Code);
        return SocketStatus::Failed;
    }
}

bool TcpSocket::WaitReadable(int TimeoutMs) {
    return Valid() && WaitFor(ToNative(Handle), false, TimeoutMs) > 0;
}

// Leaves the handle open, so Valid() stays true and Close is still needed.
void TcpSocket::ShutdownSend() {
#if defined(_WIN32)
    if (Valid())
        shutdown(ToNative(Handle), SD_SEND);
#else
    if (Valid())
        shutdown(ToNative(Handle), SHUT_WR);
#endif
}

TcpListener::~TcpListener() {
    Close();
}

TcpListener::TcpListener(TcpListener&& Other) noexcept : Handle(Other.Handle), BoundPort(Other.BoundPort) {
    Other.Handle = TcpSocket::InvalidHandle;
}

TcpListener& TcpListener::operator=(TcpListener&& Other) noexcept {
    if (this != &Other) {
        Close();
        Handle = Other.Handle;
        BoundPort = Other.BoundPort;
        Other.Handle = TcpSocket::InvalidHandle;
    }
    return *this;
}

void TcpListener::Close() {
    if (Handle != TcpSocket::InvalidHandle)
        CloseNative(Handle);
    Handle = TcpSocket::InvalidHandle;
}

TcpListener TcpListener::Listen(const std::string& Host, uint16_t Port, std::string* Error) {
    const std::string Where = Host + ":" + std::to_string(Port);
    AddressList List;
    TcpListener Listener;
    if (!StartSockets(Error) || !Resolve(Host, Port, true, &List, Error))
        return Listener;
    std::string Why = "no address";
    // Stops at the first address that can be bound and listened on, so a name with several
    // addresses gets one listening socket.
    for (const addrinfo* A = List.First; A; A = A->ai_next) {
        Native S = NewSocket(A->ai_family, A->ai_socktype, A->ai_protocol);
        if (S == NoSocket) {
            Why = Describe(LastError());
            continue;
        }
        int One = 1;
#if defined(_WIN32)
        // No other program may bind the port while we listen (Windows' SO_REUSEADDR would let it);
        // a restarted server still takes it again at once.
        setsockopt(S, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&One), sizeof One);
#else
        // Lets a restarted server take its port again at once.
        setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
#endif
        // Accept counts on this: if a waiting connection vanishes before accept() runs, the call
        // returns instead of blocking past its timeout.
        SetNonBlocking(S);
        if (bind(S, A->ai_addr, static_cast<int>(A->ai_addrlen)) != 0 || listen(S, 4) != 0) {
            // Read before CloseNative, which may overwrite the error code.
            int Code = LastError();
            Why = Code == ErrInUse ? "address in use (is another server listening there?)" : Describe(Code);
            CloseNative(static_cast<intptr_t>(S));
            continue;
        }
        sockaddr_storage Bound{};
        socklen_t Len = sizeof Bound;
        // Asks the system for the bound address, since with Port 0 the number is chosen in bind().
        // The port lies in network byte order in a place that depends on the family.
        getsockname(S, reinterpret_cast<sockaddr*>(&Bound), &Len);
        Listener.BoundPort =
            ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&Bound)->sin6_port
                                              : reinterpret_cast<const sockaddr_in*>(&Bound)->sin_port);
        Listener.Handle = static_cast<intptr_t>(S);
        return Listener;
    }
    *Error = "cannot listen on " + Where + ": " + Why;
    return Listener;
}

TcpSocket TcpListener::Accept(int TimeoutMs, std::string* Error) {
    // Cleared first because an empty Error with an invalid socket is how the caller recognizes a
    // timeout.
    Error->clear();
    if (!Valid()) {
        *Error = "not listening";
        return TcpSocket();
    }
    int64_t Deadline = NowMs() + TimeoutMs;
    for (;;) {
        int Ready = WaitFor(ToNative(Handle), false, Remaining(Deadline));
        if (Ready < 0 && Interrupted(LastError()))
            continue;
        if (Ready <= 0)
            return TcpSocket();
        Native S = accept(ToNative(Handle), nullptr, nullptr);
        if (S == NoSocket) {
            int Code = LastError();
            if (Interrupted(Code) || WouldBlock(Code)) {
                if (Remaining(Deadline) == 0)
                    return TcpSocket();
                continue; // the peer gave up between the wake-up and accept()
            }
            *Error = "cannot accept a connection: " + Describe(Code);
            return TcpSocket();
        }
#if !defined(_WIN32)
        // accept() does not pass on the listener's close-on-exec flag, so it is set again here;
        // non-blocking mode and TCP_NODELAY follow for the same reason as in Connect.
        fcntl(S, F_SETFD, FD_CLOEXEC);
#endif
        SetNonBlocking(S);
        int One = 1;
        setsockopt(S, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&One), sizeof One);
        return TcpSocket(static_cast<TcpSocket::NativeHandle>(S));
    }
}

} // namespace refhost
