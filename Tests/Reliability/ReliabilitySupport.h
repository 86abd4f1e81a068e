// Helpers of the reliability checks: a kernel whose tasks change between refreshes, the
// allocator's own figure of memory in use, and the summary lines that docs/RELIABILITY.md quotes.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Host/Target/Target.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FR_HAVE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FR_HAVE_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef FR_HAVE_SANITIZER_ALLOCATOR
// The sanitizer runtime's own count of bytes in use (its allocator replaces glibc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace reliability {

// Bytes the allocator reports in use: the sanitizer's allocator when one runs, glibc's
// mallinfo2 otherwise. False when this platform's allocator gives no such figure.
inline bool HeapInUse(size_t* Bytes) {
#if defined(FR_HAVE_SANITIZER_ALLOCATOR)
    *Bytes = __sanitizer_get_current_allocated_bytes();
    return true;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    *Bytes = mallinfo2().uordblks;
    return true;
#else
    (void)Bytes;
    return false;
#endif
}

// A number from the environment, or the fallback.
inline long EnvNumber(const char* Name, long Fallback) {
    const char* Text = std::getenv(Name);
    if (Text == nullptr || *Text == '\0')
        return Fallback;
    return std::strtol(Text, nullptr, 10);
}

// Which build ran a check: platform, word size, sanitizer.
inline std::string BuildName() {
#if defined(_WIN32)
    std::string Name = "Windows";
#else
    std::string Name = "Linux";
#endif
    Name += sizeof(void*) == 4 ? " 32-bit" : " 64-bit";
#if defined(__SANITIZE_THREAD__)
    Name += ", TSan";
#elif defined(__SANITIZE_ADDRESS__)
    Name += ", ASan";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    Name += ", TSan";
#elif __has_feature(address_sanitizer)
    Name += ", ASan";
#endif
#endif
    return Name;
}

// Prints "RELIABILITY <check> [<build>]: <figures>" and, when FR_RELIABILITY_REPORT names a
// file, appends the same line there; Tests/Reliability/update-reliability-doc.sh gathers these
// into the doc.
inline void Report(const std::string& Check, const std::string& Figures) {
    std::string Line = "RELIABILITY " + Check + " [" + BuildName() + "]: " + Figures;
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
    if (const char* Path = std::getenv("FR_RELIABILITY_REPORT")) {
        if (FILE* File = std::fopen(Path, "a")) {
            std::fprintf(File, "%s\n", Line.c_str());
            std::fclose(File);
        }
    }
}

// The lists a task can be in, as the plug-in reads them.
enum class Place { Ready, Delayed, Overflow, Suspended, Gone };

// A kernel of a fixed pool of tasks that the test moves between the kernel's lists, deletes and
// re-creates between refreshes by rewriting the lists in target memory, as the kernel would.
class ChangingKernel {
  public:
    struct Slot {
        uint32_t Tcb = 0, Seed = 0; // Seed: the task number the saved frame was built from
        Place Where = Place::Gone;
        uint32_t Priority = 0;
        std::string Name;
        uint32_t Number = 0;
    };

    explicit ChangingKernel(int Tasks, std::string Core = "Cortex-M3") {
        refhost::KernelConfig Config;
        Config.Core = std::move(Core);
        Config.MaxPriorities = 5;
        Builder = std::make_unique<refhost::KernelBuilder>(Config);
        for (int I = 0; I < Tasks; I++) {
            refhost::TaskSpec Spec;
            Spec.Name = "pool" + std::to_string(I);
            Spec.List = refhost::TaskList::None;
            Builder->AddTask(Spec);
        }
        Initial = Builder->Build();
        for (const refhost::BuiltTask& Built : Builder->Tasks())
            Slots.push_back(Slot{Built.Tcb, Built.TcbNumber, Place::Gone, 0, "", Built.TcbNumber});
    }

    // The built kernel; hand a copy to the host, then Attach the host's own model.
    const refhost::TargetModel& Built() const { return Initial; }
    void Attach(refhost::TargetModel& Target) { Model = &Target; }
    const refhost::KernelBuilder& Kernel() const { return *Builder; }

    // Creates the task of a slot anew: a fresh name and number, in the given list.
    void Create(size_t Index, Place Where, uint32_t Priority, uint32_t Generation) {
        Slot& S = Slots[Index];
        S.Where = Where;
        S.Priority = Priority % Builder->Config().MaxPriorities;
        S.Name = "t" + std::to_string(Index) + "g" + std::to_string(Generation % 1000);
        S.Number = 1000 + Generation * 64 + uint32_t(Index);
        WriteMember(S.Tcb, "pcTaskName", S.Name);
        WriteNumber(S.Tcb, "uxTCBNumber", S.Number);
        WriteNumber(S.Tcb, "uxPriority", S.Priority);
    }
    void Move(size_t Index, Place Where) { Slots[Index].Where = Where; }
    void Delete(size_t Index) { Slots[Index].Where = Place::Gone; }
    void SetRunning(size_t Index) { Running = Slots[Index].Tcb; }

    // Writes every list as the slots say, in slot order within each list.
    void Relink() {
        const uint32_t Priorities = Builder->Config().MaxPriorities;
        for (uint32_t P = 0; P < Priorities; P++)
            LinkList(Builder->ReadyListAddr(P), Place::Ready, int(P));
        LinkList(Builder->DelayedListAddr(), Place::Delayed, -1);
        LinkList(Builder->OverflowListAddr(), Place::Overflow, -1);
        LinkList(Builder->SuspendedListAddr(), Place::Suspended, -1);
        Model->Write32(Model->Variables.at("pxCurrentTCB").Addr, Running);
    }

    // The slots in the plug-in's snapshot order: ready lists from priority 0, delayed, overflow,
    // suspended.
    std::vector<const Slot*> SnapshotOrder() const {
        std::vector<const Slot*> Order;
        for (uint32_t P = 0; P < Builder->Config().MaxPriorities; P++)
            for (const Slot& S : Slots)
                if (S.Where == Place::Ready && S.Priority == P)
                    Order.push_back(&S);
        for (Place Where : {Place::Delayed, Place::Overflow, Place::Suspended})
            for (const Slot& S : Slots)
                if (S.Where == Where)
                    Order.push_back(&S);
        return Order;
    }

    std::vector<Slot> Slots;
    uint32_t Running = 0;

  private:
    uint32_t TcbOffset(const char* Member) const { return Builder->TcbType().Members.at(Member).Offset; }
    void WriteNumber(uint32_t Tcb, const char* Member, uint32_t Value) {
        Model->Write32(Tcb + TcbOffset(Member), Value);
    }
    void WriteMember(uint32_t Tcb, const char* Member, const std::string& Text) {
        const refhost::MemberInfo& M = Builder->TcbType().Members.at(Member);
        std::vector<uint8_t> Bytes(M.Size, 0);
        for (size_t I = 0; I < Text.size() && I + 1 < M.Size; I++)
            Bytes[I] = uint8_t(Text[I]);
        Model->Write(Tcb + M.Offset, Bytes.data(), M.Size);
    }

    void LinkList(uint32_t List, Place Where, int Priority) {
        const refhost::TypeInfo& L = Builder->ListType();
        const refhost::TypeInfo& Item = Builder->ListItemType();
        const refhost::TypeInfo& Mini = Builder->MiniListItemType();
        const uint32_t End = List + L.Members.at("xListEnd").Offset;
        const uint32_t StateItem = Builder->TcbType().Members.at("xStateListItem").Offset;
        std::vector<uint32_t> Tcbs;
        for (const Slot& S : Slots)
            if (S.Where == Where && (Priority < 0 || S.Priority == uint32_t(Priority)))
                Tcbs.push_back(S.Tcb);
        Model->Write32(List + L.Members.at("uxNumberOfItems").Offset, uint32_t(Tcbs.size()));
        uint32_t Previous = End;
        for (size_t I = 0; I < Tcbs.size(); I++) {
            uint32_t ItemAddr = Tcbs[I] + StateItem;
            uint32_t Next = I + 1 < Tcbs.size() ? Tcbs[I + 1] + StateItem : End;
            Model->Write32(ItemAddr + Item.Members.at("pxNext").Offset, Next);
            Model->Write32(ItemAddr + Item.Members.at("pxPrevious").Offset, Previous);
            Model->Write32(ItemAddr + Item.Members.at("pvOwner").Offset, Tcbs[I]);
            Model->Write32(ItemAddr + Item.Members.at("pvContainer").Offset, List);
            Previous = ItemAddr;
        }
        Model->Write32(End + Mini.Members.at("pxNext").Offset, Tcbs.empty() ? End : Tcbs.front() + StateItem);
        Model->Write32(End + Mini.Members.at("pxPrevious").Offset, Previous);
    }

    std::unique_ptr<refhost::KernelBuilder> Builder;
    refhost::TargetModel Initial;
    refhost::TargetModel* Model = &Initial;
};

} // namespace reliability
