// Registers toward GDB: the target description's register numbers and sizes, and each task's
// registers from the plug-in laid out on them.
//
// GDB numbers registers by the target description (a live target's from its GDB server, a saved
// target's built in per core family). A 'g' reply holds every described register in number order;
// a 'p' reply one of them. The plug-in names registers ("R0", "SP", "XPSR", "S0"); a described
// register is matched by name, ignoring case. A register the plug-in does not give goes out as
// unavailable ("xx" per byte). GDB holds the floating-point registers of these cores as D registers:
// Dn is assembled from Sn*2 (low word) and Sn*2+1.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taskview {

struct RegisterSlot {
    std::string Name; // as the description spells it ("r0", "xpsr", "d3")
    uint32_t Number = 0;
    uint32_t Bits = 32;
};

struct RegisterLayout {
    std::vector<RegisterSlot> Slots; // in number order
    // The description's documents by annex name ("target.xml" first), as GDB reads them.
    std::map<std::string, std::string> Documents;
};

// The built-in description for a core name: M-profile with a floating-point unit for Cortex-M4,
// without one for Cortex-M0/M1/M3, A-profile with VFP for Cortex-A, the ARM core registers for
// ARM7-10. Empty for a core of no known family.
RegisterLayout BuiltInLayout(const std::string& Core);

// Reads a description's registers in document order, following xi:include through Fetch (annex
// name -> document, nullopt when the server has none). Numbers continue from one register to the
// next unless a regnum attribute sets them. Nullopt when target.xml cannot be fetched; includes
// nest at most 4 deep and at most 512 registers are taken.
std::optional<RegisterLayout>
ParseTargetDescription(const std::function<std::optional<std::string>(const std::string&)>& Fetch);

// The names asked of the plug-in for any task.
std::vector<std::string> PluginRegisterNames();

// A task's registers by the plug-in's names (upper case), only those it gave a value.
using RegisterValues = std::map<std::string, uint32_t>;

// The hex text of one slot (little-endian), "xx" per byte where the value is not known.
std::string EncodeRegister(const RegisterSlot& Slot, const RegisterValues& Values);
// The 'g' reply: every slot in order.
std::string EncodeAllRegisters(const RegisterLayout& Layout, const RegisterValues& Values);
const RegisterSlot* FindSlot(const RegisterLayout& Layout, uint32_t Number);

} // namespace taskview
