#include "Serve.h"

#include "ServeProtocol.h"
#include "ServeSession.h"
#include "Targets.h"

#include "Host/Loader/Loader.h"

#if defined(FR_HAVE_GDB)
#include "ServeLive.h"

#include "Host/Gdb/Gdb.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#if defined(_WIN32)
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#else
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace taskview {

#if defined(FR_HAVE_GDB)

namespace {

std::atomic<bool> Stopping{false};

void OnSignal(int) {
    Stopping = true;
}

// How long one wait lasts before taskview looks again at GDB, the target and Ctrl-C.
constexpr int SliceMs = 50;
// A GDB that takes no bytes for this long is taken to be gone.
constexpr int SendWithinMs = 5000;

// GDB's side of one connection: a TCP socket, or standard input and output.
class Channel {
  public:
    virtual ~Channel() = default;
    virtual bool SendAll(const std::string& Bytes) = 0;
    // Bytes from GDB: > 0 received, 0 none within TimeoutMs, -1 GDB is gone.
    virtual long Receive(char* Buffer, size_t Size, int TimeoutMs) = 0;
};

class SocketChannel : public Channel {
  public:
    explicit SocketChannel(refhost::TcpSocket S) : Socket(std::move(S)) {}
    bool SendAll(const std::string& Bytes) override {
        std::string Error;
        return Socket.Send(Bytes.data(), Bytes.size(), SendWithinMs, &Error) == refhost::SocketStatus::Done;
    }
    long Receive(char* Buffer, size_t Size, int TimeoutMs) override {
        size_t Got = 0;
        std::string Error;
        switch (Socket.Receive(Buffer, Size, &Got, TimeoutMs, &Error)) {
        case refhost::SocketStatus::Done:
            return static_cast<long>(Got);
        case refhost::SocketStatus::TimedOut:
            return 0;
        default:
            return -1;
        }
    }

  private:
    refhost::TcpSocket Socket;
};

class StdioChannel : public Channel {
#if defined(_WIN32)
    struct Input {
        std::mutex Lock;
        std::condition_variable Ready;
        std::string Bytes;
        bool Started = false, Ended = false;
    };
    std::shared_ptr<Input> Shared = std::make_shared<Input>();
#endif

  public:
    bool SendAll(const std::string& Bytes) override {
        size_t Done = 0;
        while (Done < Bytes.size()) {
#if defined(_WIN32)
            int N = _write(1, Bytes.data() + Done, static_cast<unsigned>(Bytes.size() - Done));
#else
            ssize_t N = write(1, Bytes.data() + Done, Bytes.size() - Done);
            if (N < 0 && errno == EINTR)
                continue;
#endif
            if (N <= 0)
                return false;
            Done += static_cast<size_t>(N);
        }
        return true;
    }
    long Receive(char* Buffer, size_t Size, int TimeoutMs) override {
#if defined(_WIN32)
        // Standard input may be a pipe, a file or a console: a thread of its own reads it with
        // blocking reads, and this waits for what it has read.
        std::unique_lock<std::mutex> Guard(Shared->Lock);
        if (!Shared->Started) {
            Shared->Started = true;
            std::thread([State = Shared] {
                char Chunk[4096];
                for (;;) {
                    int N = _read(0, Chunk, sizeof Chunk);
                    std::lock_guard<std::mutex> G(State->Lock);
                    if (N <= 0) {
                        State->Ended = true;
                        State->Ready.notify_all();
                        return;
                    }
                    State->Bytes.append(Chunk, static_cast<size_t>(N));
                    State->Ready.notify_all();
                }
            }).detach(); // a blocking read cannot be called off; the process ends it
        }
        Shared->Ready.wait_for(Guard, std::chrono::milliseconds(TimeoutMs),
                               [&] { return !Shared->Bytes.empty() || Shared->Ended; });
        if (Shared->Bytes.empty())
            return Shared->Ended ? -1 : 0;
        size_t Take = std::min(Size, Shared->Bytes.size());
        std::memcpy(Buffer, Shared->Bytes.data(), Take);
        Shared->Bytes.erase(0, Take);
        return static_cast<long>(Take);
#else
        pollfd P{0, POLLIN, 0};
        int Ready = poll(&P, 1, TimeoutMs);
        if (Ready < 0)
            return errno == EINTR ? 0 : -1;
        if (Ready == 0)
            return 0;
        ssize_t N = read(0, Buffer, Size);
        if (N < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;
        return N <= 0 ? -1 : static_cast<long>(N);
#endif
    }
};

enum class Ending { Closed, Left, Detached, Lost, Stopped };

// A GDB that connects while another is attached is told so and let go: the target has one
// debugger at a time. Its first request gets the reason as an error reply ("E." and the text).
void TurnAway(refhost::TcpListener* Listener) {
    if (Listener == nullptr)
        return;
    std::string Error;
    refhost::TcpSocket Late = Listener->Accept(0, &Error);
    if (!Late.Valid())
        return;
    const std::string Why = "taskview: another GDB is attached to this target; one at a time";
    std::fprintf(stderr, "taskview: a second GDB connected while one is attached; it was turned away\n");
    std::fflush(stderr);
    // GDB reads a reply only to a request of its own: wait for its first one (a moment at most).
    std::string In;
    for (int Slice = 0; Slice < 20 && In.find('#') == std::string::npos && In.size() < 4096; ++Slice) {
        char Buffer[1024];
        size_t Got = 0;
        refhost::SocketStatus Status = Late.Receive(Buffer, sizeof Buffer, &Got, SliceMs, &Error);
        if (Status == refhost::SocketStatus::Done)
            In.append(Buffer, Got);
        else if (Status != refhost::SocketStatus::TimedOut)
            return;
    }
    const std::string Reply = "+" + FramePacket("E." + Why);
    Late.Send(Reply.data(), Reply.size(), SendWithinMs, &Error);
    // Its acknowledgement, so that the reply is read before the connection closes.
    char Ack[16];
    size_t Got = 0;
    Late.Receive(Ack, sizeof Ack, &Got, 10 * SliceMs, &Error);
}

// One GDB connection, from its first packet to its end; others that connect meanwhile are turned
// away through Listener (null: GDB's pipe).
Ending ServeConnection(Channel& C, ServeSession& Session, ServeTarget& Target,
                       refhost::TcpListener* Listener) {
    PacketReader Reader(ServePacketSize);
    bool NoAck = false, Running = false;
    std::string LastFrame;
    char Buffer[4096];
    auto Send = [&](const std::string& Body) {
        LastFrame = FramePacket(Body);
        return C.SendAll(LastFrame);
    };
    auto Lose = [&](bool GdbWaitsForStop) {
        std::string Message = "taskview: lost the GDB server: " + Target.Failure() + "\n";
        // While the target runs GDB shows console output; otherwise only the closed connection.
        if (GdbWaitsForStop)
            Send("O" + HexBytes(Message));
        return Ending::Lost;
    };
    while (!Stopping.load()) {
        TurnAway(Listener);
        if (Running) {
            long N = C.Receive(Buffer, sizeof Buffer, 0);
            if (N < 0)
                return Ending::Closed;
            Reader.Feed(Buffer, static_cast<size_t>(N));
            std::optional<std::string> Stop;
            while (std::optional<PacketEvent> E = Reader.Next())
                if (E->What == PacketEvent::Interrupt && !Stop) {
                    Stop = Target.Interrupt();
                    if (!Stop)
                        return Lose(true);
                }
            if (!Stop)
                Stop = Target.WaitForStop(SliceMs);
            if (Stop) {
                Running = false;
                if (!Send(Session.OnStop(*Stop)))
                    return Ending::Closed;
            } else if (Target.Broken()) {
                return Lose(true);
            }
            continue;
        }
        std::optional<PacketEvent> E = Reader.Next();
        if (!E) {
            long N = C.Receive(Buffer, sizeof Buffer, SliceMs);
            if (N < 0)
                return Ending::Closed;
            Reader.Feed(Buffer, static_cast<size_t>(N));
            continue;
        }
        bool Sent = true;
        switch (E->What) {
        case PacketEvent::Ack:
        case PacketEvent::Interrupt: // the target is halted already
            break;
        case PacketEvent::Nak:
            Sent = LastFrame.empty() || C.SendAll(LastFrame);
            break;
        case PacketEvent::BadChecksum:
            Sent = NoAck ? Send("E01") : C.SendAll("-");
            break;
        case PacketEvent::Oversized:
            Sent = (NoAck || C.SendAll("+")) && Send("E01");
            break;
        case PacketEvent::Packet: {
            if (!NoAck && !C.SendAll("+"))
                return Ending::Closed;
            ServeReply R = Session.Handle(E->Body);
            if (R.Next == ServeReply::Lost)
                return Lose(false);
            for (const std::string& Body : R.Packets)
                if (Sent)
                    Sent = Send(Body);
            if (R.StartNoAck)
                NoAck = true;
            if (R.Next == ServeReply::Leave)
                return R.Detach ? Ending::Detached : Ending::Left;
            if (R.Next == ServeReply::Resumed)
                Running = true;
            break;
        }
        }
        if (!Sent)
            return Ending::Closed;
    }
    return Ending::Stopped;
}

bool IsLoopback(const std::string& Host) {
    return Host == "127.0.0.1" || Host == "localhost" || Host == "::1" || Host.rfind("127.", 0) == 0;
}

} // namespace

int RunServe(const Options& O, const LiveOptions& Live, const ServeOptions& Serve,
             const std::string& PluginPath) {
    const bool IsLive = !Live.Address.empty();
    const std::string& Host = Serve.Host;
    std::string Message;
    const bool Stdio = Serve.Endpoint == "-";

    Options Symbols = O;
    Symbols.LiveMemory = IsLive;
    Failure Problem;
    std::optional<refhost::TargetModel> Target = BuildTarget(Symbols, &Problem);
    if (!Target)
        return Report(Problem);
    // The program's model, read once and shared read-only by every connection's session.
    const std::shared_ptr<const refhost::TargetModel> Model =
        std::make_shared<const refhost::TargetModel>(std::move(*Target));
    std::unique_ptr<refhost::LoadedPlugin> Plugin = refhost::LoadedPlugin::Load(PluginPath, &Message);
    if (!Plugin)
        return Report({Message, ExitTargetError});

    refhost::GdbSessionOptions SessionOptions;
    SessionOptions.KeepHalted = Live.KeepHalted;
    SessionOptions.Cores = ProgramCores(*Model);
    std::unique_ptr<ServeTarget> Behind;
    auto OpenBehind = [&]() -> bool {
        if (!IsLive) {
            // The CPU's registers where the saved target recorded them (a dump taken live).
            Behind = std::make_unique<SavedServeTarget>(*Model, Model->CpuRegisters);
            return true;
        }
        ProgramMemory Program = ReadProgramMemory(O.TargetPath, Model->ReadOnly);
        Program.CodeFromFile = Serve.CodeFromElf;
        Behind =
            LiveServeTarget::Open(Live.Address, SessionOptions, Model->Core, std::move(Program), &Message);
        return Behind != nullptr;
    };
    if (!OpenBehind())
        return Report({Message, ExitTargetError});

#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN); // a GDB that goes away is seen as a failed write
#else
    // The remote protocol's bytes go through standard output unchanged.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Started by GDB ("target remote | taskview --serve - ..."), taskview shares GDB's terminal:
    // Ctrl-C there reaches GDB, which sends it on as the interrupt byte; it must not end taskview.
    std::signal(SIGINT, Stdio ? SIG_IGN : OnSignal);
    std::signal(SIGTERM, OnSignal);

    refhost::TcpListener Listener;
    std::string Where;
    if (!Stdio) {
        Listener = refhost::TcpListener::Listen(Host, Serve.Port, &Message);
        if (!Listener.Valid())
            return Report({Message, ExitTargetError});
        Where = (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" +
                std::to_string(Listener.Port());
        std::fprintf(stderr, "taskview: serving %s on %s; in GDB: target remote %s\n",
                     IsLive ? Live.Address.c_str() : Model->Name.c_str(), Where.c_str(), Where.c_str());
        if (!IsLoopback(Host))
            std::fprintf(stderr, "taskview: whoever connects to %s can read and write the target's memory\n",
                         Where.c_str());
        std::fflush(stderr);
    }

    int Status = ExitOk;
    while (!Stopping.load()) {
        std::unique_ptr<Channel> C;
        if (Stdio) {
            C = std::make_unique<StdioChannel>();
        } else {
            Message.clear();
            refhost::TcpSocket Peer = Listener.Accept(250, &Message);
            if (!Peer.Valid()) {
                if (Message.empty())
                    continue; // nobody yet: look at Ctrl-C again
                Status = Report({Message, ExitTargetError});
                break;
            }
            C = std::make_unique<SocketChannel>(std::move(Peer));
        }
        if (!Behind && !OpenBehind()) {
            Status = Report({Message, ExitTargetError});
            break;
        }
        ServeSession Session(Plugin->Exports(), PluginPath, Model, *Behind);
        Ending End = ServeConnection(*C, Session, *Behind, Stdio ? nullptr : &Listener);
        if (End == Ending::Lost) {
            Report({"lost the GDB server: " + Behind->Failure(), ExitTargetError});
            Status = ExitTargetError;
        } else if (!Behind->Leave(End == Ending::Detached, Session.LeftoverRemovals(), &Message)) {
            Report({Message, ExitTargetError});
            Status = ExitTargetError;
        }
        C.reset();
        Behind.reset();
        if (Stdio || Serve.Once || Status != ExitOk)
            break;
    }
    if (Behind && !Behind->Leave(false, {}, &Message))
        Status = Report({Message, ExitTargetError});
    return Status;
}

#else

int RunServe(const Options&, const LiveOptions&, const ServeOptions&, const std::string&) {
    return Report({"--serve is not available in this build (no GDB remote client)", ExitUsageError});
}

#endif

} // namespace taskview
