/*
 * Holds a stopped target's memory, symbols, types and registers. Memory is a vector of regions
 * sorted by address and disjoint, which lets each lookup be one binary search; reads that no
 * region touches go to the read-only image when there is one. The type table splits its names
 * between Pending, which has only a key for the source, and Described, which has the full type. A
 * lookup moves a name from the first to the second under the table's mutex, even through a const
 * table.
 */
#include "Host/Target/TargetModel.h"

#include "Host/Target/ReadOnlyImage.h"

#include <stdexcept>

#include <algorithm>
#include <cstring>

namespace refhost {

namespace {

// One past the last address of [Addr, Addr + Count), in 64 bits so that it cannot wrap.
uint64_t EndOf(uint32_t Addr, uint64_t Count) {
    // 0xFFFFFFF0 plus 0x10 gives 0x100000000 here; in 32 bits it would be 0 and pass the range
    // checks.
    return uint64_t(Addr) + Count;
}

} // namespace

// Bytes may end exactly at 4 GiB but not beyond. On false the model is unchanged.
bool TargetModel::AddRegion(uint32_t Addr, std::vector<uint8_t> Bytes) {
    uint64_t End = EndOf(Addr, Bytes.size());
    if (Bytes.empty() || End > (uint64_t(1) << 32))
        return false;
    // The first region at or above Addr. As regions are sorted and disjoint, only this one and the
    // one before it can overlap the new bytes.
    auto At = std::lower_bound(Regions.begin(), Regions.end(), Addr,
                               [](const Region& R, uint32_t A) { return R.Addr < A; });
    if (At != Regions.end() && At->Addr < End)
        return false;
    if (At != Regions.begin()) {
        const Region& Before = *(At - 1);
        if (EndOf(Before.Addr, Before.Bytes.size()) > Addr)
            return false;
    }
    // Inserting at this position keeps the order the binary searches need. It can move other
    // regions, so pointers from FindRegion do not outlast it.
    Regions.insert(At, Region{Addr, std::move(Bytes)});
    return true;
}

const Region* TargetModel::FindRegion(uint32_t Addr, uint32_t Count) const {
    // The last region starting at or below Addr is the only one that can hold Addr.
    auto After = std::upper_bound(Regions.begin(), Regions.end(), Addr,
                                  [](uint32_t A, const Region& R) { return A < R.Addr; });
    if (After == Regions.begin())
        return nullptr;
    const Region& R = *(After - 1);
    // For 0x100 bytes at 0x1000, four bytes at 0x10FE end at 0x1102, past 0x1100, and give null.
    // An Addr in the gap behind the region fails the same test.
    if (EndOf(Addr, Count) > EndOf(R.Addr, R.Bytes.size()))
        return nullptr;
    return &R;
}

uint32_t TargetModel::Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const {
    if (Count == 0 || Buffer == nullptr)
        return 0;
    const Region* R = FindRegion(Addr, Count);
    // The image answers only when no region holds any byte of the block. A block that straddles a
    // region's edge returns 0 instead of showing file bytes where memory may differ.
    if (R == nullptr)
        return ReadOnly && !TouchesRegion(Addr, Count) ? ReadOnly->Read(Addr, Count, Buffer) : 0;
    std::memcpy(Buffer, R->Bytes.data() + (Addr - R->Addr), Count);
    return Count;
}

bool TargetModel::TouchesRegion(uint32_t Addr, uint32_t Count) const {
    auto After = std::upper_bound(Regions.begin(), Regions.end(), Addr,
                                  [](uint32_t A, const Region& R) { return A < R.Addr; });
    // A region starting at or below Addr touches the range if it reaches beyond Addr; otherwise
    // only the next region can, by starting before the range ends.
    if (After != Regions.begin() && EndOf((After - 1)->Addr, (After - 1)->Bytes.size()) > Addr)
        return true;
    return After != Regions.end() && After->Addr < EndOf(Addr, Count);
}

uint32_t TargetModel::ReadSpan(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const {
    if (Count == 0 || Buffer == nullptr)
        return 0;
    auto After = std::upper_bound(Regions.begin(), Regions.end(), Addr,
                                  [](uint32_t A, const Region& R) { return A < R.Addr; });
    if (After != Regions.begin()) {
        const Region& R = *(After - 1);
        if (Addr < EndOf(R.Addr, R.Bytes.size())) {
            // With 0x100 bytes at 0x1000, a request for 0x40 at 0x10F0 takes 0x10. The minimum is
            // formed in 64 bits and never exceeds Count, so the cast loses nothing.
            uint32_t Take = uint32_t(std::min<uint64_t>(Count, EndOf(R.Addr, R.Bytes.size()) - Addr));
            std::memcpy(Buffer, R.Bytes.data() + (Addr - R.Addr), Take);
            return Take;
        }
    }
    // What the target's memory holds wins over the file: the section's bytes stop at the next region.
    const uint64_t Limit = After == Regions.end() ? EndOf(0xFFFFFFFFu, 1) : After->Addr;
    // Limit is the start of the next region, or 4 GiB when none follows.
    return ReadOnly ? ReadOnly->ReadUpTo(Addr, Count, Limit, Buffer) : 0;
}

// Writes reach regions only, never the read-only image, and a block must fit in one region. A
// Count of 0 succeeds whatever the address or pointer.
bool TargetModel::Write(uint32_t Addr, const void* Bytes, uint32_t Count) {
    if (Count == 0)
        return true;
    const Region* R = FindRegion(Addr, Count);
    if (R == nullptr || Bytes == nullptr)
        return false;
    // Casting const away is sound because this method is not const and R points into its own
    // Regions.
    Region& Writable = const_cast<Region&>(*R);
    std::memcpy(Writable.Bytes.data() + (Addr - R->Addr), Bytes, Count);
    return true;
}

// Bytes are laid out by shifting, so the order is little-endian on any host: 0x12345678 is stored
// as 78 56 34 12.
bool TargetModel::Write32(uint32_t Addr, uint32_t Value) {
    uint8_t B[4] = {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)};
    return Write(Addr, B, 4);
}

bool TargetModel::Write16(uint32_t Addr, uint16_t Value) {
    uint8_t B[2] = {uint8_t(Value), uint8_t(Value >> 8)};
    return Write(Addr, B, 2);
}

bool TargetModel::Write8(uint32_t Addr, uint8_t Value) {
    return Write(Addr, &Value, 1);
}

bool TargetModel::Write64(uint32_t Addr, uint64_t Value) {
    uint8_t B[8];
    for (int I = 0; I < 8; ++I)
        B[I] = uint8_t(Value >> (8 * I));
    return Write(Addr, B, 8);
}

// A stored zero and a failed read look alike here; a caller that must tell them apart uses Read
// and checks the count.
uint32_t TargetModel::Read32(uint32_t Addr) const {
    uint8_t B[4];
    if (Read(Addr, 4, B) != 4)
        return 0;
    return uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24;
}

uint16_t TargetModel::Read16(uint32_t Addr) const {
    uint8_t B[2];
    if (Read(Addr, 2, B) != 2)
        return 0;
    return uint16_t(B[0] | B[1] << 8);
}

uint8_t TargetModel::Read8(uint32_t Addr) const {
    uint8_t B = 0;
    return Read(Addr, 1, &B) == 1 ? B : 0;
}

// A name added again replaces the earlier entry.
void TargetModel::AddVariable(const std::string& Name, uint32_t Addr, uint32_t Size) {
    Variables[Name] = {Addr, Size};
}

void TargetModel::AddFunction(const std::string& Name, uint32_t Addr) {
    Functions[Name] = Addr;
}

// Other is locked because a const lookup on another thread may be moving names between its maps.
// The new table gets its own mutex and shares the source.
TypeTable::TypeTable(const TypeTable& Other) {
    std::lock_guard<std::mutex> Hold(*Other.Lock);
    Described = Other.Described;
    Pending = Other.Pending;
    Source = Other.Source;
}

// The mutex stays behind, so both tables still have one. Nothing is locked, so no other thread may
// be using Other.
TypeTable::TypeTable(TypeTable&& Other) noexcept
    : Described(std::move(Other.Described)), Pending(std::move(Other.Pending)),
      Source(std::move(Other.Source)) {}

TypeTable& TypeTable::operator=(const TypeTable& Other) {
    if (this != &Other) {
        // Other is locked only while it is copied, and a copy that throws leaves this table as it
        // was.
        TypeTable Copy(Other);
        *this = std::move(Copy);
    }
    return *this;
}

TypeTable& TypeTable::operator=(TypeTable&& Other) noexcept {
    Described = std::move(Other.Described);
    Pending = std::move(Other.Pending);
    Source = std::move(Other.Source);
    return *this;
}

// The name leaves Pending only after its description is stored, so a source that throws leaves it
// to be tried again. Without a source the type becomes an empty TypeInfo. The source runs with
// Lock held and must not call back into this table.
void TypeTable::Describe(const std::string& Name) const {
    auto It = Pending.find(Name);
    if (It == Pending.end())
        return;
    Described.emplace(Name, Source ? Source->Describe(It->second) : TypeInfo());
    Pending.erase(It);
}

void TypeTable::DescribeAll() const {
    // Takes Lock itself, and the mutex is not recursive, so it must not be called with Lock held.
    std::lock_guard<std::mutex> Hold(*Lock);
    for (const auto& [Name, Key] : Pending)
        Described.emplace(Name, Source ? Source->Describe(Key) : TypeInfo());
    Pending.clear();
}

TypeTable::iterator TypeTable::find(const std::string& Name) {
    std::lock_guard<std::mutex> Hold(*Lock);
    Describe(Name);
    // The iterator stays valid after the lock is released: describing other names only inserts
    // into the map.
    return Described.find(Name);
}

TypeTable::const_iterator TypeTable::find(const std::string& Name) const {
    std::lock_guard<std::mutex> Hold(*Lock);
    Describe(Name);
    return Described.find(Name);
}

size_t TypeTable::count(const std::string& Name) const {
    std::lock_guard<std::mutex> Hold(*Lock);
    // A name is in at most one of the two maps, so the sum is 0 or 1. Nothing gets described.
    return Described.count(Name) + Pending.count(Name);
}

TypeInfo& TypeTable::at(const std::string& Name) {
    auto It = find(Name);
    if (It == end())
        throw std::out_of_range("no type " + Name);
    return It->second;
}

const TypeInfo& TypeTable::at(const std::string& Name) const {
    auto It = find(Name);
    if (It == end())
        throw std::out_of_range("no type " + Name);
    return It->second;
}

TypeInfo& TypeTable::operator[](const std::string& Name) {
    // Moves a pending name over first; otherwise an empty entry would be created beside it and
    // count() would give 2. The insertion below runs without Lock, so the table must not be shared
    // at that time.
    find(Name);
    return Described[Name];
}

std::pair<TypeTable::iterator, bool> TypeTable::emplace(const std::string& Name, TypeInfo Type) {
    // A pending name is described first and then blocks the new type, as an entry in a plain map
    // would.
    find(Name);
    return Described.emplace(Name, std::move(Type));
}

size_t TypeTable::erase(const std::string& Name) {
    std::lock_guard<std::mutex> Hold(*Lock);
    return Described.erase(Name) + Pending.erase(Name);
}

size_t TypeTable::size() const {
    std::lock_guard<std::mutex> Hold(*Lock);
    return Described.size() + Pending.size();
}

TypeTable::iterator TypeTable::begin() {
    // end() describes nothing, so a walk has to start from begin() to see every type.
    DescribeAll();
    return Described.begin();
}

TypeTable::const_iterator TypeTable::begin() const {
    DescribeAll();
    return Described.begin();
}

// Keys are resolved by the source in place when a name is first wanted, so pending keys must
// belong to the source set here.
void TypeTable::SetSource(std::shared_ptr<const TypeSource> From) {
    Source = std::move(From);
}

void TypeTable::AddLater(const std::string& Name, uint64_t Key) {
    std::lock_guard<std::mutex> Hold(*Lock);
    // A described type wins over a later name, and among pending ones the first key stays.
    if (!Described.count(Name))
        Pending.emplace(Name, Key);
}

void TargetModel::AddType(const std::string& Name, TypeInfo Type) {
    // Unlike AddLater this overwrites; a pending name is described first and then replaced.
    Types[Name] = std::move(Type);
}

void TargetModel::SetCoreRegisters(std::vector<std::map<std::string, uint32_t>> Cores) {
    CoreRegisters = std::move(Cores);
    // An empty list clears CpuRegisters as well.
    CpuRegisters = CoreRegisters.empty() ? std::map<std::string, uint32_t>() : CoreRegisters.front();
}

const std::map<std::string, uint32_t>& TargetModel::RegistersOfCore(size_t Core) const {
    // A static empty map, so that the returned reference stays valid when a core has no set.
    static const std::map<std::string, uint32_t> None;
    if (Core < CoreRegisters.size())
        return CoreRegisters[Core];
    // CpuRegisters answers only for core 0 of a model without per-core sets; any other core gets
    // the empty map.
    return Core == 0 && CoreRegisters.empty() ? CpuRegisters : None;
}

size_t TargetModel::CoresWithRegisters() const {
    // Empty sets count too: two cores with only the first one known give 2.
    if (!CoreRegisters.empty())
        return CoreRegisters.size();
    return CpuRegisters.empty() ? 0 : 1;
}

} // namespace refhost
