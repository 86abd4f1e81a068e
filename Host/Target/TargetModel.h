// A stopped target as a debugger sees it: memory, symbols and types.
#pragma once

#include "Host/Target/SourceMap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace refhost {

class ReadOnlyImage;

struct MemberInfo {
    uint32_t Offset = 0, Size = 0;
};

struct TypeInfo {
    uint32_t Size = 0;
    std::map<std::string, MemberInfo> Members;
};

// Describes types on demand: a program's debug information, read when a type is first wanted.
class TypeSource {
  public:
    virtual ~TypeSource() = default;
    // The type recorded under Key (see TypeTable::AddLater); safe to call from any thread.
    virtual TypeInfo Describe(uint64_t Key) const = 0;
};

// The types of a target by name (struct tags and typedef names), used as a std::map of TypeInfo.
// Names added with AddLater are described by the table's source the first time they are looked
// up, or when the table is walked, so that loading a program reads only the names of its types.
// Lookups and walks of a table that is not being changed may run on several threads at once.
class TypeTable {
  public:
    using Map = std::map<std::string, TypeInfo>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    TypeTable() = default;
    TypeTable(const TypeTable& Other);
    TypeTable(TypeTable&& Other) noexcept;
    TypeTable& operator=(const TypeTable& Other);
    TypeTable& operator=(TypeTable&& Other) noexcept;

    iterator find(const std::string& Name);
    const_iterator find(const std::string& Name) const;
    size_t count(const std::string& Name) const;
    TypeInfo& at(const std::string& Name); // throws std::out_of_range for a name not there
    const TypeInfo& at(const std::string& Name) const;
    TypeInfo& operator[](const std::string& Name);
    std::pair<iterator, bool> emplace(const std::string& Name, TypeInfo Type);
    size_t erase(const std::string& Name);
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Walking the table describes every type first.
    iterator begin();
    const_iterator begin() const;
    iterator end() { return Described.end(); }
    const_iterator end() const { return Described.end(); }

    // Names described by Source when first wanted; a name already there is kept as it is.
    void SetSource(std::shared_ptr<const TypeSource> Source);
    void AddLater(const std::string& Name, uint64_t Key);

  private:
    void Describe(const std::string& Name) const; // with Lock held
    void DescribeAll() const;

    mutable Map Described;
    mutable std::unordered_map<std::string, uint64_t> Pending;
    std::shared_ptr<const TypeSource> Source;
    mutable std::unique_ptr<std::mutex> Lock = std::make_unique<std::mutex>();
};

// Where a variable lies in target memory.
struct VariableInfo {
    uint32_t Addr = 0;
    uint32_t Size = 0;
    bool operator==(const VariableInfo&) const = default;
};

struct Region {
    uint32_t Addr = 0;
    std::vector<uint8_t> Bytes;
};

// Where reads of target memory are answered. The default answers from the model's regions;
// a live source (GDB remote) or a cache can stand in.
class MemorySource {
  public:
    virtual ~MemorySource() = default;
    // Delivers up to Count bytes at Addr into Buffer; returns the count delivered (a short count = failed
    // read).
    virtual uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) = 0;
};

// What a debugger knows of a stopped target: memory regions (little-endian), variables,
// functions, types (under every name: struct tag and typedef), the core name.
class TargetModel {
  public:
    std::string Name, Kernel, Core; // as in target.json

    // Regions may not overlap (AddRegion returns false), nor reach past the 32-bit address space.
    // Regions are kept sorted by address. Writes outside regions fail; reads outside them are
    // answered from the program's read-only image when the model has one (ReadOnly), else fail.
    bool AddRegion(uint32_t Addr, std::vector<uint8_t> Bytes);
    // All-or-nothing within ONE region (or one read-only section where no region holds the
    // block): returns Count or 0. A Count of 0 returns 0.
    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const;
    // From Addr as far as the one image holding Addr reaches, at most Count: the region holding
    // it, else the read-only section holding it up to the next region. 0 when neither holds Addr.
    uint32_t ReadSpan(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const;
    bool Write(uint32_t Addr, const void* Bytes, uint32_t Count);
    bool Write32(uint32_t Addr, uint32_t Value);
    bool Write16(uint32_t Addr, uint16_t Value);
    bool Write8(uint32_t Addr, uint8_t Value);
    bool Write64(uint32_t Addr, uint64_t Value);
    uint32_t Read32(uint32_t Addr) const; // 0 when unmapped
    uint16_t Read16(uint32_t Addr) const; // 0 when unmapped
    uint8_t Read8(uint32_t Addr) const;   // 0 when unmapped
    // The region holding [Addr, Addr + Count), or null.
    const Region* FindRegion(uint32_t Addr, uint32_t Count) const;
    // Whether some region holds a byte of [Addr, Addr + Count).
    bool TouchesRegion(uint32_t Addr, uint32_t Count) const;

    void AddVariable(const std::string& Name, uint32_t Addr, uint32_t Size);
    void AddFunction(const std::string& Name, uint32_t Addr);
    void AddType(const std::string& Name, TypeInfo Type); // call once per name (tag, typedef)

    std::map<std::string, VariableInfo> Variables;
    // What each variable's type comes to, where the debug information tells: the struct, union or
    // base type under its typedefs, qualifiers and arrays, with a '*' for each pointer on the way
    // ("QueueDefinition*" for a QueueHandle_t, "xSTATIC_QUEUE" for a StaticQueue_t).
    std::map<std::string, std::string> VariableTypes;
    std::map<std::string, uint32_t> Functions;
    TypeTable Types;
    std::vector<Region> Regions; // sorted by Addr, disjoint
    // The CPU's registers at the stop (upper-case names: "R0", "SP", "PC", "XPSR", "S0", "FPSCR"),
    // when they are known: a live target, or a saved one that recorded them. Empty otherwise.
    std::map<std::string, uint32_t> CpuRegisters;
    // A multicore target's registers, one set per core by core number (the same names), where
    // they are known; an empty set: that core's are not. Empty for a single-core target. Core 0's
    // set is CpuRegisters: SetCoreRegisters keeps the two in step.
    std::vector<std::map<std::string, uint32_t>> CoreRegisters;
    void SetCoreRegisters(std::vector<std::map<std::string, uint32_t>> Cores);
    // The registers of one core: CoreRegisters[Core], and for core 0 of a single-core target
    // CpuRegisters. Empty when not known.
    const std::map<std::string, uint32_t>& RegistersOfCore(size_t Core) const;
    // The cores whose registers the model holds a set for (1 for a single-core target with CPU
    // registers, 0 without any).
    size_t CoresWithRegisters() const;
    // Top-level entries of a saved target that the model does not interpret (e.g. the test
    // firmware's own labels), kept as JSON text so that a save writes them back.
    std::map<std::string, std::string> ExtraJson;
    // The program's code and constant data, when the target came with its ELF file: what the
    // target's flash holds, for the reads that no region answers.
    std::shared_ptr<const ReadOnlyImage> ReadOnly;
    // Where the code is, when the target came from a program with its debug information.
    std::shared_ptr<const SourceMap> Source;
};

} // namespace refhost
