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

// Where a register named as the plug-in names it lies in a description: the register, and for a
// single-precision half of a double register which half (0 low, 1 high; -1 for a whole register).
// Null when the description does not hold it.
const TargetRegister* LocateRegister(const TargetDescription& Description, const std::string& Name,
                                     int* Half);

} // namespace refhost
