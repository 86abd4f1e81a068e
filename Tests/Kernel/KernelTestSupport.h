// Helpers of the kernel tests: a reference host over a built kernel, handed to the linked core,
// with the layout discovered and the snapshot released at the end.
#pragma once

#include "FreeRtosPlugin.h"
#include "Host/Harness/Harness.h"
#include "HostLink/HostLink.h"
#include "Kernel/Kernel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kerneltest {

// Starts every test from the state after loading, as far as the kernel subsystem goes.
inline void ResetKernelState() {
    FreeSnapshot();
    ClearKernelLayout();
    CurrentTcb = 0;
    RunningTcbs = {};
    AbortRequested.store(0);
}

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetKernelState(); }
    void TearDown() override {
        FreeSnapshot();
        AbortRequested.store(0);
    }

    // Serves Model and runs LoadSymbols on it; the call log starts empty afterwards.
    refhost::ReferenceHost& Serve(refhost::TargetModel Model) {
        Host = std::make_unique<refhost::ReferenceHost>(std::move(Model));
        PLUGIN_SetAPI(Host->Api());
        ClearKernelLayout();
        LoadSymbols();
        Host->ClearCalls();
        return *Host;
    }

    // The records of the snapshot in index order.
    static std::vector<const TaskRecord*> Records() {
        std::vector<const TaskRecord*> Result;
        for (int32_t Index = 0; Index < GetNumThreads(); Index++)
            Result.push_back(GetTaskByIndex(Index));
        return Result;
    }
    static std::vector<std::string> Names() {
        std::vector<std::string> Result;
        for (const TaskRecord* Record : Records())
            Result.push_back(Record ? Record->Name : "<null>");
        return Result;
    }

    std::unique_ptr<refhost::ReferenceHost> Host;
};

// Offsets of the built kernel's types, for tests that change target memory by hand.
inline uint32_t Offset(const refhost::TypeInfo& Type, const std::string& Member) {
    return Type.Members.at(Member).Offset;
}

// The state list item of a task built by Kernel, inside its TCB.
inline uint32_t StateItem(const refhost::KernelBuilder& Kernel, uint32_t Tcb) {
    const char* Name = Kernel.Config().GenericListItem ? "xGenericListItem" : "xStateListItem";
    return Tcb + Offset(Kernel.TcbType(), Name);
}

inline std::vector<std::string> Numbered(const std::string& Prefix, int From, int Count) {
    std::vector<std::string> Result;
    for (int I = From; I < From + Count; I++)
        Result.push_back(Prefix + std::to_string(I));
    return Result;
}

// Small stacks, so that a few hundred tasks fit into the builder's RAM.
inline refhost::TaskSpec Task(const std::string& Name, refhost::TaskList List, uint32_t Priority = 1) {
    refhost::TaskSpec Spec;
    Spec.Name = Name;
    Spec.List = List;
    Spec.Priority = Priority;
    Spec.StackBytes = 128;
    return Spec;
}

} // namespace kerneltest
