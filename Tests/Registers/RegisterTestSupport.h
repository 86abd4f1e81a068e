// Saved contexts as the FreeRTOS GCC ports push them, and a snapshot of tasks holding them.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace regtest {

// The port frames of the reference host's kernel builder.
using refhost::Arm7Frame;
using refhost::Ca9Doubles;
using refhost::Ca9Frame;
using refhost::Cm0ExcReturnFrame;
using refhost::Cm3Frame;
using refhost::Cm4fFrame;
using refhost::PortFrame;
using refhost::ThumbXpsr;
using refhost::V8mFrame;
using refhost::V8mFrameSpec;

inline uint32_t RegValue(uint32_t Seed, int Index) {
    return refhost::PortRegValue(Seed, Index);
}

// A kernel whose tasks hold the given saved contexts, loaded into a reference host whose table
// the plug-in has taken, with the snapshot built.
class SnapshotTarget {
  public:
    struct Task {
        std::string Name;
        std::vector<uint32_t> Context;
    };

    SnapshotTarget(const std::string& Core, const std::vector<Task>& Tasks) {
        refhost::KernelConfig Config;
        Config.Core = Core;
        refhost::KernelBuilder Builder(Config);
        for (const Task& T : Tasks) {
            refhost::TaskSpec Spec;
            Spec.Name = T.Name;
            Spec.SavedContext = T.Context;
            Spec.StackBytes = 1024;
            Builder.AddTask(Spec);
        }
        for (size_t I = 0; I < Tasks.size(); ++I)
            TopOfStacks[Tasks[I].Name] = Builder.Tasks()[I].TopOfStack;
        HostPtr = std::make_unique<refhost::ReferenceHost>(Builder.Build());
        Attach();
    }
    explicit SnapshotTarget(refhost::TargetModel Target) {
        HostPtr = std::make_unique<refhost::ReferenceHost>(std::move(Target));
        Attach();
    }
    ~SnapshotTarget() { FreeSnapshot(); }

    refhost::ReferenceHost& Host() { return *HostPtr; }
    uint32_t TopOfStack(const std::string& Name) const { return TopOfStacks.at(Name); }
    // The task's Id as the snapshot reports it; fails the test when the snapshot lacks the task.
    uint32_t Id(const std::string& Name) const {
        for (int32_t I = 0; I < GetNumThreads(); ++I) {
            ThreadInfo Info{};
            if (GetThreadInfo(I, &Info) == 0 && Name == Info.Name)
                return Info.Id;
        }
        ADD_FAILURE() << "no task " << Name << " in the snapshot";
        return 0xDEADDEAD;
    }

  private:
    void Attach() {
        PLUGIN_SetAPI(HostPtr->Api());
        // As the debugger starts a session: the layout of an earlier target is forgotten.
        EXPECT_EQ(Reset(), 0);
        EXPECT_EQ(LoadSymbols(), 0);
        EXPECT_EQ(BuildSnapshot(), 0);
        HostPtr->ClearCalls();
    }

    std::unique_ptr<refhost::ReferenceHost> HostPtr;
    std::map<std::string, uint32_t> TopOfStacks;
};

// The answer to one request, slot by slot.
struct RegAnswer {
    int Result = 0;
    std::vector<uint64_t> Values;
    std::vector<uint8_t> Validity;
};

constexpr uint8_t CallerByte = 0xCC;

// One request through the 4-byte or 8-byte entry, slots prefilled with CallerByte.
inline RegAnswer Request(uint32_t Id, const char* Core, const char* List, uint32_t Count, int Width = 4) {
    std::vector<uint8_t> Bytes(size_t(Count) * Width, CallerByte);
    RegAnswer A;
    A.Validity.assign(Count, 0x11);
    A.Result = (Width == 8 ? GetThreadRegs64 : GetThreadRegs)(Id, Core, Bytes.data(), A.Validity.data(), List,
                                                              Count);
    for (uint32_t I = 0; I < Count; ++I) {
        uint64_t V = 0;
        for (int K = 0; K < Width; ++K)
            V |= uint64_t(Bytes[I * Width + K]) << (8 * K);
        A.Values.push_back(V);
    }
    return A;
}

// The value bytes of an untouched slot.
inline uint64_t UntouchedSlot(int Width) {
    return Width == 8 ? 0xCCCCCCCCCCCCCCCCull : 0xCCCCCCCCull;
}

} // namespace regtest
