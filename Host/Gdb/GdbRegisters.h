// The CPU's registers of a target behind a GDB server, by the names the plug-in uses.
//
// The server's target description says where each register lies: a g reply holds them in number
// order as far as the server sends it; the rest is read one by one with p. Names map as the
// plug-in's register requests name them: R0-R12, SP, LR, PC, XPSR (or CPSR: either is the status
// register the core has), FPSCR, and S0-S31, which a description that holds D registers gives as
// halves of D0-D15 (S2n the low word of Dn, S2n+1 the high one).
#pragma once

#include "Host/Gdb/GdbRemote.h"
#include "Host/Gdb/TargetDescription.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace refhost {

// Reads the registers named in Names (any case; kept in upper case as keys) with one g packet and
// a p packet for each register the g reply does not hold. A register the description lacks or
// the server cannot read ("xx") is left out. Nullopt with a message when the connection fails or
// the g reply is malformed.
std::optional<std::map<std::string, uint32_t>> ReadCpuRegisters(GdbRemote& Remote,
                                                                const TargetDescription& Description,
                                                                const std::vector<std::string>& Names,
                                                                std::string* Error);

// The one mapping between a description's registers and the plug-in's register names, used in
// both directions: toward GDB (a task's registers laid out on the description) and from a server
// (the CPU's registers by the plug-in's names).
//
// The words of a described register as the plug-in names them, lowest first: a 32-bit register
// is the plug-in's register of its name in upper case, the status register also by its other
// name ("XPSR" or "CPSR"); a 64-bit D0-D15 is the pair S(2n) (low word) and S(2n+1). Any other
// register has no word the plug-in gives.
struct PluginWord {
    std::string Name;  // "R0", "S6"
    std::string Alias; // the other name of the status register, else empty
};
std::vector<PluginWord> PluginWordsOf(const TargetRegister& Register);

// The reverse, for one description (which must outlive it): where each word the plug-in names
// lies. A register's own name comes before an alias and before the half of a double register,
// and the lower register number before the higher.
class RegisterMap {
  public:
    struct Place {
        const TargetRegister* Register = nullptr;
        uint32_t Offset = 0; // of the word within the register, in bytes
    };
    explicit RegisterMap(const TargetDescription& Description);
    // Null when the description holds no such word (Name in any case).
    const Place* Find(std::string_view Name) const;

  private:
    std::map<std::string, Place, std::less<>> Places;
};

} // namespace refhost
