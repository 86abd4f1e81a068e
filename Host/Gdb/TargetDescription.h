// GDB target descriptions: which registers a target has, their numbers and sizes.
//
// A GDB server describes its registers in an XML document (qXfer:features:read:target.xml) that
// may pull in further documents with <xi:include href="..."/>. Each <reg> has a name, a bit size
// and a number: the one given, else one more than the register before it (across features and
// included documents, in document order; the first is 0). The numbers are those of the p/P
// packets; a g reply holds the registers in number order, each in its own size, as far as the
// server sends it (QEMU leaves out everything past the core feature).
//
// For post-mortem targets, with no server to ask, there is a built-in description per core family,
// written with the feature and register names stock GDB knows for ARM, so that it can be served to
// GDB as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace refhost {

struct TargetRegister {
    std::string Name;    // as the description spells it ("r0", "sp", "xpsr", "d0")
    uint32_t RegNum = 0; // the number of p/P packets
    uint32_t BitSize = 0;
    std::string Type;    // "int" unless given ("uint32", "code_ptr", "data_ptr", "ieee_double", ...)
    std::string Group;   // "general", "float", "vector", "system" or empty
    std::string Feature; // the feature it belongs to ("org.gnu.gdb.arm.m-profile")
    uint32_t Offset = 0; // its first byte in a g reply
};

struct TargetDescription {
    std::string Architecture;              // <architecture> ("arm"), may be empty
    std::vector<std::string> Features;     // feature names, in document order
    std::vector<TargetRegister> Registers; // sorted by RegNum, numbers unique

    // The register of this name (compared without case), or null.
    const TargetRegister* Find(std::string_view Name) const;
    // The register of this number, or null.
    const TargetRegister* FindNumber(uint32_t RegNum) const;
    bool HasFeature(std::string_view Name) const;
    // Bytes of a g reply that holds every register.
    uint32_t RegisterBytes() const;
};

// Reads the document an <xi:include href="NAME"/> names (for a server: qXfer:features:read:NAME).
// Nullopt when it cannot be had; Error then says why.
using DescriptionReader =
    std::function<std::optional<std::string>(const std::string& Name, std::string* Error)>;

// Bounds on what a description may make the parser do: a server's answer is outside input.
constexpr size_t MaxDescriptionBytes = 1 << 20; // one document
constexpr int MaxIncludeDepth = 8;
constexpr int MaxIncludedDocuments = 64;
constexpr size_t MaxDescriptionRegisters = 1024;
constexpr uint32_t MaxRegisterBits = 4096;

// Parses a description whose root is <target> (or a lone <feature>), reading includes through
// Read (null: an include is an error). Fails with a one-line reason on malformed XML, a register
// without name or with a bad or repeated number or size, an include that cannot be read, or a
// bound above.
std::optional<TargetDescription> ParseTargetDescription(const std::string& Xml, const DescriptionReader& Read,
                                                        std::string* Error);

// A target's registers as described, with the documents that describe them by annex name
// ("target.xml" and what it includes), so that a server can pass them on as they came.
struct RegisterLayout {
    TargetDescription Description;
    std::map<std::string, std::string> Documents;
    // The bytes of a server's 'g' reply, which GDB takes as the size of every later one (QEMU's
    // holds the core registers alone; the rest go by 'p'). 0: every described register.
    uint32_t GReplyBytes = 0;
};

// Reads target.xml through Read, then the documents it includes, and parses them (the one
// reading of a description, for the client and for taskview's server alike). Nullopt with a
// one-line reason when target.xml cannot be had or the description is refused as above.
std::optional<RegisterLayout> ReadRegisterLayout(const DescriptionReader& Read, std::string* Error);

// The core families with a built-in description.
enum class CoreFamily {
    MProfile,    // Cortex-M without FPU: r0-r12, sp, lr, pc (0-15), xpsr (25)
    MProfileFpu, // Cortex-M with FPU: as MProfile, d0-d15 (26-41), fpscr (42)
    AProfile,    // Cortex-A: r0-r12, sp, lr, pc (0-15), cpsr (25), d0-d31 (26-57), fpscr (58)
    Arm,         // ARM7 to ARM10: r0-r12, sp, lr, pc (0-15), cpsr (25)
};

// The family of a core name as the plug-in's core table gives it ("Cortex-M3", "Cortex-M4F",
// "ARM7TDMI"). Nullopt for a name of no known family.
std::optional<CoreFamily> FamilyOfCore(std::string_view Core);
// A family's description as one self-contained target.xml (features inline, no includes).
const std::string& BuiltinDescriptionXml(CoreFamily Family);
// The same, parsed.
const TargetDescription& BuiltinDescription(CoreFamily Family);
// The built-in layout of a core name's family; empty (no register, no document) for a core of
// no known family.
RegisterLayout BuiltinLayout(std::string_view Core);

// The names of the two single-precision halves (low, high) of a double register that has them:
// "d3" gives "s6" and "s7"; d0-d15 only, any case. False for every other name.
bool SinglesOfDouble(std::string_view DoubleName, std::string* Low, std::string* High);

} // namespace refhost
