// Registers toward GDB: each task's registers from the plug-in laid out on the target
// description's register numbers and sizes.
//
// GDB numbers registers by the target description (a live target's from its GDB server, a saved
// target's built in per core family). A 'g' reply holds every described register in number order;
// a 'p' reply one of them. The plug-in names registers ("R0", "SP", "XPSR", "S0"); a described
// register is made of the plug-in's registers as refhost::PluginWordsOf says (by name, ignoring
// case; Dn from S(2n) and S(2n+1)). A register the plug-in does not give goes out as unavailable
// ("xx" per byte).
#pragma once

#include "Host/Gdb/Gdb.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

// The description's registers with the documents served to GDB as they are.
using refhost::RegisterLayout;

// The names asked of the plug-in for any task.
std::vector<std::string> PluginRegisterNames();

// A task's registers by the plug-in's names (upper case), only those it gave a value.
using RegisterValues = std::map<std::string, uint32_t>;
// 64-bit registers a task gave whole (D16-D31 of Cortex-A), by upper-case name.
using DoubleValues = std::map<std::string, uint64_t>;

// The hex text of one register (little-endian), "xx" per byte where the value is not known.
std::string EncodeRegister(const refhost::TargetRegister& Register, const RegisterValues& Values,
                           const DoubleValues& Doubles = {});
// The 'g' reply: the registers in number order, as many as the real server's reply holds.
std::string EncodeAllRegisters(const RegisterLayout& Layout, const RegisterValues& Values,
                               const DoubleValues& Doubles = {});

} // namespace taskview
