// Registers toward GDB: each task's registers from the plug-in laid out on the target
// description's register numbers and sizes.
//
// GDB numbers registers by the target description (a live target's from its GDB server, a saved
// target's built in per core family). A 'g' reply holds every described register in number order;
// a 'p' reply one of them. The plug-in names registers ("R0", "SP", "XPSR", "S0"); a described
// register is matched by name, ignoring case. A register the plug-in does not give goes out as
// unavailable ("xx" per byte). GDB holds the floating-point registers of these cores as D registers:
// Dn is assembled from S(2n) (low word) and S(2n+1).
#pragma once

#include "Host/Gdb/Gdb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct RegisterLayout {
    refhost::TargetDescription Description;
    // The description's documents by annex name ("target.xml" and what it includes), served to
    // GDB as they are.
    std::map<std::string, std::string> Documents;
    // The bytes of the real server's 'g' reply, which GDB takes as the size of every later one
    // (QEMU's holds the core registers alone; the rest go by 'p'). 0: every described register.
    uint32_t GReplyBytes = 0;
};

// The built-in description for a core name; empty for a core of no known family.
RegisterLayout BuiltInLayout(const std::string& Core);

// A server's description: target.xml and its includes read through Fetch (annex name -> document).
// Nullopt with a reason when the server has none or it cannot be parsed.
std::optional<RegisterLayout>
ReadLayout(const std::function<std::optional<std::string>(const std::string&)>& Fetch, std::string* Error);

// The names asked of the plug-in for any task.
std::vector<std::string> PluginRegisterNames();

// A task's registers by the plug-in's names (upper case), only those it gave a value.
using RegisterValues = std::map<std::string, uint32_t>;

// The hex text of one register (little-endian), "xx" per byte where the value is not known.
std::string EncodeRegister(const refhost::TargetRegister& Register, const RegisterValues& Values);
// The 'g' reply: the registers in number order, as many as the real server's reply holds.
std::string EncodeAllRegisters(const RegisterLayout& Layout, const RegisterValues& Values);

} // namespace taskview
