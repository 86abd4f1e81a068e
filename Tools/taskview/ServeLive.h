// What stands behind taskview --serve for a live target: the real GDB server, through one session
// of the remote-protocol client, with the block cache that the plug-in's refresh and GDB's reads
// share within one stop.
#pragma once

#include "ServeSession.h"

#include "Host/Gdb/Gdb.h"

#include <memory>
#include <string>

namespace taskview {

class LiveServeTarget : public ServeTarget {
  public:
    // Connects (halting the target), reads the server's target description (the built-in one for
    // Core when the server has none). Null with a one-line message.
    static std::unique_ptr<LiveServeTarget> Open(const std::string& Address,
                                                 const refhost::GdbSessionOptions& Options,
                                                 const std::string& Core, std::string* Error);

    bool Live() const override { return true; }
    const RegisterLayout& Layout() const override { return Registers; }
    refhost::MemorySource* RefreshMemory() override { return &Session->Memory(); }
    uint32_t ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;
    bool WriteMemory(uint32_t Addr, const std::string& Bytes) override;
    std::optional<std::string> Forward(const std::string& Packet, std::vector<std::string>* Output) override;
    RegisterValues CpuRegisters() const override { return {}; }
    std::string StopReason() override;
    bool Resume(bool Step) override;
    std::optional<std::string> WaitForStop(int TimeoutMs) override;
    std::optional<std::string> Interrupt() override;
    void DropCache() override { Session->BeginRefresh(); }
    bool Leave(bool Detach, const std::vector<std::string>& Removals, std::string* Error) override;
    bool Broken() const override;
    std::string Failure() const override;

    refhost::GdbSession& Gdb() { return *Session; }

  private:
    std::unique_ptr<refhost::GdbSession> Session;
    RegisterLayout Registers;
    bool Left = false;
};

} // namespace taskview
