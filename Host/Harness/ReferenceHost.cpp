/*
 * Lets a test watch and disturb the traffic that the plain host serves, through the HostObserver
 * interface. The log, the faults, the symbol overrides and the read hook live in one HarnessState
 * under one mutex. Tests change them through ReferenceHost, and the plain host consults them as
 * calls come in. It may hold its own lock at that moment, so nothing here calls back into it while
 * holding Lock.
 */
#include "Host/Harness/ReferenceHost.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace refhost {

// The call log and the faults, told of every call by the plain host.
struct HarnessState final : HostObserver {
    // Everything below is guarded by Lock.
    mutable std::mutex Lock;
    bool Logging = true;
    std::vector<HostCall> Log;
    size_t Reads = 0;
    std::vector<size_t> FailAt, ShortAt;
    std::vector<std::pair<uint32_t, uint32_t>> FailRanges;
    std::map<std::pair<std::string, std::string>, SymbolOverride> Overrides;
    // Shared so that a reader can hold the hook while it runs without the lock.
    std::shared_ptr<std::function<void(uint32_t, uint32_t)>> ReadHook;

    std::optional<SymbolOverride> OverrideFor(const std::string& Name, const std::string& Member) override {
        std::lock_guard<std::mutex> Guard(Lock);
        auto Found = Overrides.find({Name, Member});
        if (Found == Overrides.end())
            return std::nullopt;
        return Found->second;
    }

    ReadFault BeforeRead(uint32_t Addr, uint32_t Count) override {
        ReadFault Fault = ReadFault::None;
        std::shared_ptr<std::function<void(uint32_t, uint32_t)>> Hook;
        {
            std::lock_guard<std::mutex> Guard(Lock);
            // Counting before the lookup numbers the first read 1. Entries stay in the lists after
            // they match, so FailRead(3) hits the third read again after ClearCalls restarts the
            // count.
            const size_t K = ++Reads;
            if (Contains(FailAt, K))
                Fault = ReadFault::Fail;
            else if (Contains(ShortAt, K))
                Fault = ReadFault::Short;
            // Checked last, so a range turns a short read into a failed one.
            for (const auto& [Lo, Hi] : FailRanges)
                if (Touches(Addr, Count, Lo, Hi))
                    Fault = ReadFault::Fail;
            Hook = ReadHook;
        }
        // The hook may block until another thread moves on: it runs without the lock.
        if (Hook)
            (*Hook)(Addr, Count);
        // The fault was settled before the hook ran, so faults changed while the hook blocks apply
        // only to later reads.
        return Fault;
    }

    bool WantsCalls() override {
        std::lock_guard<std::mutex> Guard(Lock);
        return Logging;
    }

    void Called(HostCall Call) override {
        std::lock_guard<std::mutex> Guard(Lock);
        // Tested again because logging may have been switched off since WantsCalls released the
        // lock.
        if (Logging)
            Log.push_back(std::move(Call));
    }

  private:
    static bool Contains(const std::vector<size_t>& V, size_t K) {
        return std::find(V.begin(), V.end(), K) != V.end();
    }

    static bool Touches(uint32_t Addr, uint32_t Count, uint32_t Lo, uint32_t Hi) {
        // The end is computed in 64 bits so that it cannot wrap: 8 bytes at 0xFFFFFFFC end at
        // 0x100000004. An empty read counts as one byte. With Lo at 0x100, 4 bytes at 0xFC end at
        // 0x100 and miss the range; from 0xFD they touch it.
        uint64_t End = uint64_t(Addr) + (Count ? Count : 1);
        return uint64_t(Addr) < Hi && End > Lo;
    }
};

ReferenceHost::ReferenceHost(TargetModel Target)
    : PlainHost(std::move(Target)), Harness(std::make_unique<HarnessState>()) {
    SetObserver(Harness.get());
}

ReferenceHost::~ReferenceHost() {
    // Harness is destroyed before the PlainHost base, so the base must drop its pointer first.
    SetObserver(nullptr);
}

std::vector<HostCall> ReferenceHost::Calls() const {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    return Harness->Log;
}

void ReferenceHost::ClearCalls() {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->Log.clear();
    Harness->Reads = 0;
}

size_t ReferenceHost::CountCalls(int Slot) const {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    return size_t(std::count_if(Harness->Log.begin(), Harness->Log.end(),
                                [Slot](const HostCall& C) { return C.Slot == Slot; }));
}

void ReferenceHost::SetLogging(bool On) {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->Logging = On;
}

size_t ReferenceHost::ReadCount() const {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    return Harness->Reads;
}

void ReferenceHost::FailRead(size_t K) {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->FailAt.push_back(K);
}

void ReferenceHost::ShortRead(size_t K) {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->ShortAt.push_back(K);
}

void ReferenceHost::FailReadsIn(uint32_t Lo, uint32_t Hi) {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->FailRanges.emplace_back(Lo, Hi);
}

// Drops the symbol overrides too, but leaves the read count and the hook as they are.
void ReferenceHost::ClearFaults() {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->FailAt.clear();
    Harness->ShortAt.clear();
    Harness->FailRanges.clear();
    Harness->Overrides.clear();
}

void ReferenceHost::OverrideSymbol(const std::string& Name, const std::string& Member, int Status,
                                   uint32_t Value, uint32_t Size) {
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->Overrides[{Name, Member}] = SymbolOverride{Status, Value, Size};
}

void ReferenceHost::SetReadHook(std::function<void(uint32_t Addr, uint32_t Count)> Hook) {
    // An empty function becomes a null pointer, which removes the hook. A read that has already
    // copied the old hook still runs it, even after this method returns.
    auto Shared = Hook ? std::make_shared<std::function<void(uint32_t, uint32_t)>>(std::move(Hook)) : nullptr;
    std::lock_guard<std::mutex> Guard(Harness->Lock);
    Harness->ReadHook = std::move(Shared);
}

} // namespace refhost
