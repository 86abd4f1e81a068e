// Saved contexts as the FreeRTOS GCC ports push them, and a snapshot of tasks holding them.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "Kernel/Kernel.h"
#include "Plugin/Plugin.h"
#include "Registers/Registers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
using refhost::Cm3NestingFrame;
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

    // With Program, the built model is handed to it before the plug-in sees it (to add the
    // program's code and symbols).
    SnapshotTarget(const std::string& Core, const std::vector<Task>& Tasks,
                   const std::function<void(refhost::TargetModel&)>& Program = {}) {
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
        refhost::TargetModel Model = Builder.Build();
        if (Program)
            Program(Model);
        HostPtr = std::make_unique<refhost::ReferenceHost>(std::move(Model));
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

// Every register a frame holds, and SP, requested together in one list: each has its value, and
// the request made ExpectedReads reads of target memory.
inline void ExpectEveryRegister(SnapshotTarget& Target, const std::string& Task, const char* Core,
                                const PortFrame& Frame, size_t ExpectedReads) {
    std::string List;
    std::vector<uint32_t> Expected;
    for (const auto& [Name, Value] : Frame.Regs) {
        List += Name + ",";
        Expected.push_back(Value);
    }
    List += "SP,R13";
    uint32_t Sp = Target.TopOfStack(Task) + Frame.SpOffset;
    Expected.push_back(Sp);
    Expected.push_back(Sp);
    ASSERT_LT(List.size(), 499u);

    Target.Host().ClearCalls();
    RegAnswer A = Request(Target.Id(Task), Core, List.c_str(), uint32_t(Expected.size()));
    ASSERT_EQ(A.Result, 0) << Task;
    for (size_t I = 0; I < Expected.size(); ++I) {
        EXPECT_EQ(A.Validity[I], 0) << Task << " slot " << I << " of " << List;
        EXPECT_EQ(A.Values[I], Expected[I]) << Task << " slot " << I << " of " << List;
    }
    EXPECT_EQ(Target.Host().CountCalls(refhost::SlotReadMemory), ExpectedReads) << Task;
}

// The value bytes of an untouched slot.
inline uint64_t UntouchedSlot(int Width) {
    return Width == 8 ? 0xCCCCCCCCCCCCCCCCull : 0xCCCCCCCCull;
}

} // namespace regtest
