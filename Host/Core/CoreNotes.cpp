// The threads of a core: their registers by the plug-in's names from the notes, and the notes and
// the whole file written back.
#include "Host/Core/CoreFile.h"

#include "Host/Text/Text.h"

#include <algorithm>

namespace refhost {

namespace {

constexpr uint32_t StatusSlot = 16;   // pr_reg's status word
constexpr uint32_t StatusRegNum = 25; // GDB's number of cpsr/xpsr on ARM

// ARM7 to ARM10 call their status register CPSR, every other core the plug-in knows XPSR.
std::string StatusName(const std::string& Core) {
    std::optional<CoreFamily> Family = FamilyOfCore(Core);
    return Family && *Family == CoreFamily::Arm ? "CPSR" : "XPSR";
}

// pr_reg slot I's name: the description's register of GDB's number, else ARM's order.
std::string SlotName(uint32_t Slot, const TargetDescription* Description, const std::string& Core) {
    static const char* const Names[16] = {"R0", "R1", "R2",  "R3",  "R4",  "R5", "R6", "R7",
                                          "R8", "R9", "R10", "R11", "R12", "SP", "LR", "PC"};
    if (Slot == StatusSlot)
        return StatusName(Core);
    if (Description) {
        const TargetRegister* R = Description->FindNumber(Slot);
        if (R == nullptr || R->BitSize != 32)
            return "";
        return Upper(R->Name);
    }
    return Names[Slot];
}

uint32_t Word(const uint8_t* P) {
    return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

void Put(std::vector<uint8_t>* Out, size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I)
        (*Out)[At + size_t(I)] = uint8_t(V >> (8 * I));
}

// The d registers the VFP note holds for this description: d0-d15, the ones described.
bool HasDouble(const TargetDescription* Description, int D) {
    return Description == nullptr || Description->Find("d" + std::to_string(D)) != nullptr;
}

bool HasFpscr(const TargetDescription* Description) {
    return Description == nullptr || Description->Find("fpscr") != nullptr;
}

} // namespace

std::map<std::string, uint32_t>
CoreThreadRegisters(const CoreThread& Thread, const TargetDescription* Description, const std::string& Core) {
    std::map<std::string, uint32_t> Registers;
    // No CPU stops with every register 0 (SP and PC among them): a writer that did not know a
    // thread's registers wrote it so.
    bool Zero = true;
    for (uint32_t Slot = 0; Slot <= StatusSlot; ++Slot)
        Zero = Zero && Thread.General[Slot] == 0;
    if (Zero)
        return Registers;
    for (uint32_t Slot = 0; Slot <= StatusSlot; ++Slot) {
        // The description must hold the status word for it to count, under either name.
        if (Slot == StatusSlot && Description && Description->FindNumber(StatusRegNum) == nullptr)
            continue;
        std::string Name = SlotName(Slot, Description, Core);
        if (!Name.empty())
            Registers[Name] = Thread.General[Slot];
    }
    if (!Thread.Vfp)
        return Registers;
    const uint8_t* Vfp = Thread.Vfp->data();
    // S2n and S2n+1 are the low and high words of Dn; the plug-in names S0-S31 only.
    for (int D = 0; D < 16; ++D)
        if (HasDouble(Description, D)) {
            Registers["S" + std::to_string(2 * D)] = Word(Vfp + 8 * D);
            Registers["S" + std::to_string(2 * D + 1)] = Word(Vfp + 8 * D + 4);
        }
    if (HasFpscr(Description))
        Registers["FPSCR"] = Word(Vfp + 32 * 8);
    return Registers;
}

namespace {

constexpr uint32_t NotePrStatus = 1, NoteArmVfp = 0x400, NoteGdbTdesc = 0xff000000u;
constexpr size_t PrStatusBytes = 148, PidOffset = 24, RegOffset = 72, CursigOffset = 12;
constexpr uint16_t SigTrap = 5;

void AppendNote(std::vector<uint8_t>* Out, const char* Owner, uint32_t Type,
                const std::vector<uint8_t>& Desc) {
    const size_t NameSize = std::char_traits<char>::length(Owner) + 1;
    const size_t At = Out->size();
    Out->resize(At + 12 + ((NameSize + 3) & ~size_t(3)) + ((Desc.size() + 3) & ~size_t(3)), 0);
    Put(Out, At, uint32_t(NameSize));
    Put(Out, At + 4, uint32_t(Desc.size()));
    Put(Out, At + 8, Type);
    std::copy(Owner, Owner + NameSize, Out->begin() + long(At + 12));
    std::copy(Desc.begin(), Desc.end(), Out->begin() + long(At + 12 + ((NameSize + 3) & ~size_t(3))));
}

std::vector<uint8_t> PrStatus(const CoreThreadImage& Thread, const TargetDescription& Description) {
    std::vector<uint8_t> Desc(PrStatusBytes, 0);
    if (Thread.Signalled)
        Desc[CursigOffset] = SigTrap;
    Put(&Desc, PidOffset, Thread.Pid);
    for (uint32_t Slot = 0; Slot <= StatusSlot; ++Slot) {
        std::string Name = Slot == StatusSlot ? "" : SlotName(Slot, &Description, "");
        uint32_t Value = 0;
        if (Slot == StatusSlot) {
            auto X = Thread.Registers.find("XPSR"), C = Thread.Registers.find("CPSR");
            Value = X != Thread.Registers.end() ? X->second : C != Thread.Registers.end() ? C->second : 0;
        } else if (auto It = Thread.Registers.find(Name); It != Thread.Registers.end()) {
            Value = It->second;
        }
        Put(&Desc, RegOffset + 4 * Slot, Value);
    }
    return Desc;
}

bool HasSingles(const CoreThreadImage& Thread) {
    for (int S = 0; S < 32; ++S)
        if (Thread.Registers.count("S" + std::to_string(S)))
            return true;
    return false;
}

std::vector<uint8_t> Vfp(const CoreThreadImage& Thread) {
    std::vector<uint8_t> Desc(CoreVfpBytes, 0);
    auto Value = [&](const std::string& Name) {
        auto It = Thread.Registers.find(Name);
        return It == Thread.Registers.end() ? 0u : It->second;
    };
    for (int S = 0; S < 32; ++S)
        Put(&Desc, size_t(4 * S), Value("S" + std::to_string(S)));
    Put(&Desc, 32 * 8, Value("FPSCR"));
    return Desc;
}

void Append(std::vector<uint8_t>* Out, const std::vector<uint8_t>& Bytes) {
    Out->insert(Out->end(), Bytes.begin(), Bytes.end());
}

// Regions in address order, those that touch made one: a segment each.
std::vector<Region> Joined(const std::vector<Region>& Memory) {
    std::vector<Region> Sorted = Memory;
    std::sort(Sorted.begin(), Sorted.end(), [](const Region& A, const Region& B) { return A.Addr < B.Addr; });
    std::vector<Region> Out;
    for (Region& R : Sorted) {
        if (R.Bytes.empty())
            continue;
        if (!Out.empty() && uint64_t(Out.back().Addr) + Out.back().Bytes.size() == R.Addr)
            Append(&Out.back().Bytes, R.Bytes);
        else
            Out.push_back(std::move(R));
    }
    return Out;
}

} // namespace

std::optional<std::vector<uint8_t>> BuildCore(const std::vector<Region>& Regions,
                                              const std::vector<CoreThreadImage>& Threads,
                                              const TargetDescription& Description,
                                              const std::string& DescriptionXml, std::string* Error) {
    const std::vector<Region> Memory = Joined(Regions);
    uint64_t Total = 0;
    for (const Region& R : Memory)
        Total += R.Bytes.size();
    // A core without memory would be refused by every reader, this one's too.
    if (Total == 0) {
        *Error = "no memory to write: a core holds at least one region with bytes";
        return std::nullopt;
    }
    // e_phnum is 16 bits and the offsets 32.
    if (Memory.size() + 1 >= 0xFFFF || Total > 0xF0000000u) {
        *Error = "too much memory for a core: " + std::to_string(Memory.size()) + " regions, " +
                 std::to_string(Total) + " bytes";
        return std::nullopt;
    }
    const bool Vfp16 = Description.Find("d0") != nullptr;
    std::vector<uint8_t> Notes;
    for (const CoreThreadImage& Thread : Threads) {
        AppendNote(&Notes, "CORE", NotePrStatus, PrStatus(Thread, Description));
        if (Vfp16 && HasSingles(Thread))
            AppendNote(&Notes, "LINUX", NoteArmVfp, Vfp(Thread));
    }
    std::vector<uint8_t> Text(DescriptionXml.begin(), DescriptionXml.end());
    Text.push_back(0); // gcore writes the description with its terminating zero
    AppendNote(&Notes, "GDB", NoteGdbTdesc, Text);

    // The ELF header, the program headers (the notes first, as gcore has them), the notes, the memory.
    const size_t Headers = 1 + Memory.size();
    const size_t NotesAt = 52 + 32 * Headers;
    std::vector<uint8_t> Out(NotesAt, 0);
    static const uint8_t Ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0x61}; // ELFCLASS32, LSB, ELFOSABI_ARM
    std::copy(Ident, Ident + 16, Out.begin());
    Out[16] = 4;  // ET_CORE
    Out[18] = 40; // EM_ARM
    Put(&Out, 20, 1);
    Put(&Out, 28, 52); // e_phoff
    Out[40] = 52;      // e_ehsize
    Out[42] = 32;      // e_phentsize
    Out[44] = uint8_t(Headers);
    Out[45] = uint8_t(Headers >> 8);
    auto Header = [&](size_t Index, uint32_t Type, uint32_t Offset, uint32_t Addr, uint32_t Size,
                      uint32_t Flags) {
        const size_t At = 52 + 32 * Index;
        Put(&Out, At, Type);
        Put(&Out, At + 4, Offset);
        Put(&Out, At + 8, Addr);
        Put(&Out, At + 16, Size);
        Put(&Out, At + 20, Type == 1 ? Size : 0);
        Put(&Out, At + 24, Flags);
        Put(&Out, At + 28, 1);
    };
    Header(0, 4, uint32_t(NotesAt), 0, uint32_t(Notes.size()), 4);
    Append(&Out, Notes);
    for (size_t I = 0; I < Memory.size(); ++I) {
        Header(1 + I, 1, uint32_t(Out.size()), Memory[I].Addr, uint32_t(Memory[I].Bytes.size()),
               6); // PF_R|PF_W
        Append(&Out, Memory[I].Bytes);
    }
    return Out;
}

} // namespace refhost
