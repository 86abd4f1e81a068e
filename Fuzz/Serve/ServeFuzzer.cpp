// Fuzzes taskview --serve's packet handling over a saved target: GDB's byte stream, as it comes,
// cut into packets and answered by one session over a built kernel (three tasks, one of them with
// a floating-point context, on a Cortex-M4). A stream that begins with '!' (noise before the
// first packet) is answered over a kernel of more tasks than the plug-in keeps, the running one
// among those past its bound.
//
// The input is the byte stream from GDB, and also read as the memory map of a live target's server. Checked
// for every reply: it frames into a packet that reads back as exactly that packet (no '$', '#' or run-length
// '*' left unescaped in it).
#include "ServeProtocol.h"
#include "ServeSession.h"
#if defined(FR_HAVE_GDB)
#include "ServeLive.h"
#endif

#include "Host/Harness/Harness.h"
#include "Host/Loader/Loader.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace taskview;

const refhost::TargetModel& Target() {
    static const refhost::TargetModel Model = [] {
        refhost::KernelBuilder Builder;
        refhost::TaskSpec Fpu, Plain, Running;
        Fpu.Name = "Fpu";
        Fpu.Frame = refhost::FrameKind::CortexM4Fpu;
        Plain.Name = "Plain <&>";
        Plain.List = refhost::TaskList::Suspended;
        Running.Name = "Run";
        Builder.AddTask(Fpu);
        Builder.AddTask(Plain);
        Builder.SetRunning(Builder.AddTask(Running));
        refhost::TargetModel M = Builder.Build();
        M.Core = "Cortex-M4";
        return M;
    }();
    return Model;
}

// IDLE, 101 tasks in one ready list (one past the plug-in's bound), the 50th of them running, and
// a suspended task.
const refhost::TargetModel& ManyTasksTarget() {
    static const refhost::TargetModel Model = [] {
        refhost::KernelConfig Config;
        Config.RamSize = 0x80000;
        refhost::KernelBuilder Builder(Config);
        refhost::TaskSpec Task;
        Task.StackBytes = 128;
        Task.Name = "IDLE";
        Task.Priority = 0;
        Builder.AddTask(Task);
        Task.Priority = 1;
        for (int I = 0; I < 101; ++I) {
            Task.Name = "Busy" + std::to_string(I);
            const uint32_t Tcb = Builder.AddTask(Task);
            if (I == 50)
                Builder.SetRunning(Tcb);
        }
        Task.Name = "Held";
        Task.List = refhost::TaskList::Suspended;
        Builder.AddTask(Task);
        refhost::TargetModel M = Builder.Build();
        M.Core = "Cortex-M4";
        M.CpuRegisters = {{"PC", 0x1000}, {"SP", 0x20070000}};
        return M;
    }();
    return Model;
}

void CheckReply(const std::string& Body) {
    for (size_t I = 0; I < Body.size(); ++I) {
        char C = Body[I];
        if (C == '$' || C == '#' || (C == '*' && (I == 0 || Body[I - 1] != '}')))
            std::abort();
    }
    PacketReader Back(ServePacketSize);
    std::string Framed = FramePacket(Body);
    Back.Feed(Framed.data(), Framed.size());
    std::optional<PacketEvent> E = Back.Next();
    if (!E || E->What != PacketEvent::Packet || E->Body != Body || Back.Next())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
#if defined(FR_HAVE_GDB)
    // The same bytes as the memory map a real server sends: every RAM range found lies within the
    // 32-bit address space and is not empty.
    for (const auto& [Start, End] : ParseMemoryMapRam(std::string(reinterpret_cast<const char*>(Data), Size)))
        if (End <= Start || End > 0x100000000ull)
            std::abort();
#endif
    const refhost::TargetModel& Served = Size > 0 && Data[0] == '!' ? ManyTasksTarget() : Target();
    SavedServeTarget Behind(Served, Served.CpuRegisters);
    ServeSession Session(refhost::LinkedPluginExports(), "linked", Served, Behind);
    PacketReader Reader(ServePacketSize);
    Reader.Feed(reinterpret_cast<const char*>(Data), Size);
    // Bounded by the input: each packet is answered once.
    while (std::optional<PacketEvent> E = Reader.Next()) {
        if (E->What != PacketEvent::Packet)
            continue;
        ServeReply R = Session.Handle(E->Body);
        for (const std::string& Body : R.Packets)
            CheckReply(Body);
        if (R.Next == ServeReply::Leave)
            break;
    }
    return 0;
}
