// Saved contexts as the FreeRTOS GCC ports push them, and a snapshot of tasks holding them.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/KernelBuilder.h"
#include "Host/ReferenceHost.h"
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

// A saved context: its words from pxTopOfStack upward, the value of every register it holds,
// and the task's stack pointer before the context was pushed, relative to pxTopOfStack.
struct PortFrame {
    std::vector<uint32_t> Words;
    std::map<std::string, uint32_t> Regs;
    uint32_t SpOffset = 0;
};

// A value per register and task that no other register of any frame here has.
inline uint32_t RegValue(uint32_t Seed, int Index) {
    return 0xC0000000u | (Seed & 0xFF) << 16 | uint32_t(Index) << 4 | 0x5;
}

class FrameWriter {
  public:
    explicit FrameWriter(uint32_t Seed) : Seed(Seed) {}
    // A register word with a distinct value.
    void Reg(const std::string& Name) { Put(Name, RegValue(Seed, Next++)); }
    // A register word with a given value.
    void Put(const std::string& Name, uint32_t Value) {
        Frame.Words.push_back(Value);
        Frame.Regs[Name] = Value;
    }
    // A word that answers no register request.
    void Word(uint32_t Value) { Frame.Words.push_back(Value); }
    void Regs(int From, int To, char Prefix = 'R') {
        for (int R = From; R <= To; ++R)
            Reg(std::string(1, Prefix) + std::to_string(R));
    }
    PortFrame Done(uint32_t ExtraSp = 0) {
        Frame.SpOffset = uint32_t(4 * Frame.Words.size()) + ExtraSp;
        return Frame;
    }

  private:
    uint32_t Seed;
    int Next = 0;
    PortFrame Frame;
};

// The core's exception frame of ARMv6-M and ARMv7-M: R0-R3, R12, LR, PC, xPSR.
inline void CoreFrame(FrameWriter& W, uint32_t Xpsr) {
    W.Regs(0, 3);
    W.Reg("R12");
    W.Reg("LR");
    W.Reg("PC");
    W.Put("XPSR", Xpsr);
}

// xPSR of a Thumb task preempted in thread mode; with the alignment word, bit 9 is set.
inline uint32_t ThumbXpsr(bool Aligned) {
    return 0x21000000u | (Aligned ? 0x200u : 0u);
}

// ARM_CM3, and ARM_CM0 before V11.2: R4-R11, then the core's frame.
inline PortFrame Cm3Frame(uint32_t Seed, bool AlignWord = false) {
    FrameWriter W(Seed);
    W.Regs(4, 11);
    CoreFrame(W, ThumbXpsr(AlignWord));
    return W.Done(AlignWord ? 4 : 0);
}

// ARM_CM0 from V11.2: EXC_RETURN, R4-R7, R8-R11, then the core's frame.
inline PortFrame Cm0ExcReturnFrame(uint32_t Seed, uint32_t ExcReturn = 0xFFFFFFFD, bool AlignWord = false) {
    FrameWriter W(Seed);
    W.Word(ExcReturn);
    W.Regs(4, 11);
    CoreFrame(W, ThumbXpsr(AlignWord));
    return W.Done(AlignWord ? 4 : 0);
}

// ARM_CM4F: R4-R11, EXC_RETURN, [S16-S31,] the core's frame [, S0-S15, FPSCR, reserved].
inline PortFrame Cm4fFrame(uint32_t Seed, uint32_t ExcReturn, bool AlignWord = false) {
    bool Fpu = (ExcReturn & 0x10) == 0;
    FrameWriter W(Seed);
    W.Regs(4, 11);
    W.Word(ExcReturn);
    if (Fpu)
        W.Regs(16, 31, 'S');
    CoreFrame(W, ThumbXpsr(AlignWord));
    if (Fpu) {
        W.Regs(0, 15, 'S');
        W.Reg("FPSCR");
        W.Reg("RESERVED");
    }
    return W.Done(AlignWord ? 4 : 0);
}

// ARM_CA9: ulPortTaskHasFPUContext, [FPSCR, D16-D31, D0-D15,] ulCriticalNesting, R0-R12, LR,
// then the PC and SPSR that SRS stacked.
inline PortFrame Ca9Frame(uint32_t Seed, bool Fpu, uint32_t Spsr = 0x6000001F) {
    FrameWriter W(Seed);
    W.Word(Fpu ? 1 : 0);
    if (Fpu) {
        W.Reg("FPSCR");
        for (int D = 16; D <= 31; ++D) {
            W.Word(RegValue(Seed, 100 + 2 * D));
            W.Word(RegValue(Seed, 101 + 2 * D));
        }
        W.Regs(0, 31, 'S');
    }
    W.Word(2); // critical nesting
    W.Regs(0, 12);
    W.Reg("LR");
    W.Reg("PC");
    W.Put("XPSR", Spsr);
    return W.Done();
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
