// What stands behind taskview --serve for a live target: the real GDB server, through one session
// of the remote-protocol client, with the block cache that the plug-in's refresh and GDB's reads
// share within one stop.
//
// GDB's reads cost what the data needs, not what GDB's unwinder asks for:
// - a read inside the program's loadable read-only sections (code, constants, the vector table)
//   is answered from the ELF file, once the target's flash has been found to hold the file's
//   bytes (checked once per GDB connection, when GDB first asks why the target stopped: the
//   server's qCRC where it answers it, else by reading the sections and comparing). A target
//   running other firmware is warned of, once, and read for everything; so is a section that
//   GDB wrote into;
// - a read inside plain RAM (the ELF's writable sections, the regions the server's memory map
//   calls RAM, the task stacks of the last snapshot) is served from 256-byte lines, fetched with
//   their missing neighbours in one request up to the server's packet size, held until the
//   target runs; GDB's writes go to the target and into the lines;
// - anything else (device registers) is read as asked.
#pragma once

#include "ServeSession.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Target/Target.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace taskview {

// What the program's ELF file tells of the target's memory before it is asked.
struct ProgramMemory {
    std::string Path;                                   // for messages
    std::shared_ptr<const refhost::ReadOnlyImage> Code; // the loadable read-only sections
    AddressRanges Ram;        // the allocated writable sections (.data, .bss, a stack section)
    bool CodeFromFile = true; // off: every read goes to the target
};

// The writable sections of the 32-bit ELF file at Path (none when it cannot be read as one), with
// Code, its read-only image.
ProgramMemory ReadProgramMemory(const std::string& Path, std::shared_ptr<const refhost::ReadOnlyImage> Code);

// The RAM regions of a GDB memory map (qXfer:memory-map:read): <memory type="ram" start= length=>.
AddressRanges ParseMemoryMapRam(const std::string& Xml);

// The target's plain RAM: the program's writable sections and the regions the server's memory map
// calls RAM, where the server offers one.
AddressRanges PlainRam(refhost::GdbRemote& Remote, const AddressRanges& ProgramRam);

// The CRC of the qCRC packet (CRC-32, polynomial 0x04C11DB7, most significant bit first, from
// 0xFFFFFFFF, not inverted at the end), continued from Crc.
uint32_t RemoteCrc(const uint8_t* Bytes, size_t Count, uint32_t Crc = 0xFFFFFFFFu);

class LiveServeTarget : public ServeTarget {
  public:
    // Connects (halting the target; with Options.Cores above 1 attaching every core where the
    // server shows each as a process), reads the server's target description of core 0 (the
    // built-in one for Core when the server has none) and its memory map where it offers one. Null
    // with a one-line message.
    static std::unique_ptr<LiveServeTarget> Open(const std::string& Address,
                                                 const refhost::GdbSessionOptions& Options,
                                                 const std::string& Core, ProgramMemory Program,
                                                 std::string* Error);

    bool Live() const override { return true; }
    const RegisterLayout& Layout() const override { return Registers; }
    refhost::MemorySource* RefreshMemory() override { return &Refresh; }
    uint32_t ReadMemory(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;
    uint32_t ReadExact(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;
    void KnownRam(const AddressRanges& Stacks) override;
    std::string TakeNotice() override;
    void CheckCode() override;
    bool WriteMemory(uint32_t Addr, const std::string& Bytes) override;
    std::optional<std::string> Forward(const std::string& Packet, std::vector<std::string>* Output) override;
    RegisterValues CpuRegisters() const override { return {}; }
    std::string StopReason() override;
    bool Resume(bool Step) override;
    uint32_t Cores() const override;
    std::optional<std::string> ForwardToCore(uint32_t Core, const std::string& Packet,
                                             std::vector<std::string>* Output) override;
    bool StepCore(uint32_t Core) override;
    uint32_t StopCore(const std::string& RealStop) override;
    std::optional<std::string> WaitForStop(int TimeoutMs) override;
    std::optional<std::string> Interrupt() override;
    void DropCache() override;
    bool Leave(bool Detach, const std::vector<std::string>& Removals, std::string* Error) override;
    bool Broken() const override;
    std::string Failure() const override;

    refhost::GdbSession& Gdb() { return *Session; }

    // Whether reads of the program's code are answered from the file (the flash matched it).
    bool CodeFromFile() const { return CodeTrusted; }

  private:
    // Compares the target's flash with the program's code; false with the first difference.
    bool FlashMatches(std::string* Difference);
    // Whether the read is answered from the program's code image (and then answers it).
    bool ReadCode(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const;
    void SetRam(const AddressRanges& Extra);

    // The plug-in's reads: the program's code from the file where it is trusted, the rest through
    // the cache.
    class RefreshSource : public refhost::MemorySource {
      public:
        explicit RefreshSource(LiveServeTarget& T) : Target(T) {}
        uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;

      private:
        LiveServeTarget& Target;
    };

    std::unique_ptr<refhost::GdbSession> Session;
    RefreshSource Refresh{*this};
    RegisterLayout Registers;
    ProgramMemory Program;
    AddressRanges BaseRam; // the ELF's writable sections and the memory map's RAM
    bool CodeTrusted = false, CodeChecked = false;
    std::string Notice;                             // for GDB's console, once
    std::set<std::pair<uint32_t, uint32_t>> Failed; // reads (address, count) that failed this stop
    bool Left = false;
};

} // namespace taskview
