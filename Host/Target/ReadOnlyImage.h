// The program's loadable read-only sections (allocated, not writable, with contents in the file):
// its code and constant data, which the target's flash holds as the file does. A target whose
// memory holds no image there (RAM dumps, a saved target, a core file) has such reads answered
// from the file; a live target may answer them without asking the target.
#pragma once

#include "Host/Target/TargetModel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

struct ElfFile;

class ReadOnlyImage {
  public:
    // The read-only sections of the file; sections that overlap an earlier one are left out.
    explicit ReadOnlyImage(const ElfFile& File);
    ReadOnlyImage() = default;

    // Whether [Addr, Addr + Count) lies inside one section (Count 0: never).
    bool Covers(uint32_t Addr, uint32_t Count) const;
    // All-or-nothing within one section: Count or 0.
    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) const;
    // From Addr up to the end of the section holding it, at most Count and never at or past Limit;
    // 0 when no section holds Addr.
    uint32_t ReadUpTo(uint32_t Addr, uint32_t Count, uint64_t Limit, uint8_t* Buffer) const;
    const std::vector<Region>& Sections() const { return List; }
    bool Empty() const { return List.empty(); }

  private:
    const Region* Holding(uint32_t Addr) const;
    std::vector<Region> List; // sorted by address, disjoint
};

// The read-only image of the ELF file at Path; null with the reason when it cannot be read as one.
std::shared_ptr<const ReadOnlyImage> LoadReadOnlyImage(const std::string& Path, std::string* Error);

// The program's allocated writable sections (.data, .bss, a stack section: with or without contents
// in the file) of the ELF file at Path, as ranges [first, second): the RAM the program lays out
// itself. Empty when the file cannot be read as one.
std::vector<std::pair<uint32_t, uint64_t>> LoadWritableSections(const std::string& Path);

// The ELF file a saved target directory holds beside target.json, when it holds exactly one.
std::string ElfBesideSavedTarget(const std::string& Dir);

// Answers every read that lies inside one of the program's read-only sections from the file, and
// all others from Backing: a live target's code and constants without a round trip.
class ReadOnlyFirst : public MemorySource {
  public:
    ReadOnlyFirst(MemorySource& Backing, std::shared_ptr<const ReadOnlyImage> Image)
        : Backing(Backing), Image(std::move(Image)) {}
    uint32_t Read(uint32_t Addr, uint32_t Count, uint8_t* Buffer) override;

  private:
    MemorySource& Backing;
    std::shared_ptr<const ReadOnlyImage> Image;
};

} // namespace refhost
