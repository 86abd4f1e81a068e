// Registers of tasks that real kernels saved, checked against what was captured on the target.
#include "RegisterTestSupport.h"
#include "Tests/FixtureScan.h"

#include "Host/Target/Target.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

// The scan looks only for directories holding truth.json, so a returned fixture may still have no
// task with registers. The caller therefore checks both that the list is not empty and that some
// task was compared.
std::vector<std::string> FixturesWithRegisters(const std::string& Root) {
    std::vector<std::string> Dirs;
    for (const fs::path& Dir : fixtures::ScanFixtures({"truth.json"}, {Root}))
        Dirs.push_back(Dir.string());
    return Dirs;
}

// The names asked of a task: what its truth records (the status word by both names on ARM, the
// ARMv8-M special words, the floating-point registers of a floating-point context).
std::vector<std::string> RequestedNames(const nlohmann::json& Regs) {
    // The order here is the order of the answer: the request lists the names in it, and
    // ExpectTaskRegisters pairs Names[I] with Values[I] and Validity[I].
    std::vector<std::string> Names;
    for (int R = 0; R <= 12; ++R)
        Names.push_back("R" + std::to_string(R));
    Names.insert(Names.end(), {"LR", "PC", "SP", "R13", "XPSR"});
    // Asked only when recorded, because ExpectTaskRegisters demands validity 0 of each name asked,
    // and a register that the core's context lacks could not give that.
    for (const char* Special : {"CPSR", "PSPLIM", "EXC_RETURN"})
        if (Regs.contains(Special))
            Names.push_back(Special);
    // A truth without fpu_frame counts as one without floating-point registers. With it, 33 names
    // join the 18 above: S0 to S31 and FPSCR.
    if (Regs.value("fpu_frame", false)) {
        for (int S = 0; S <= 31; ++S)
            Names.push_back("S" + std::to_string(S));
        Names.push_back("FPSCR");
    }
    return Names;
}

// The order of the branches matters: the names that need a special comparison come first, and the
// rest are looked up in the truth under their own name. A name with no truth entry is checked for
// validity only.
void ExpectTaskRegisters(const nlohmann::json& Regs, const std::vector<std::string>& Names,
                         const RegAnswer& A) {
    for (size_t I = 0; I < Names.size(); ++I) {
        const std::string& N = Names[I];
        // A failed ASSERT returns from this helper only, so the caller goes on with the next task.
        ASSERT_EQ(A.Validity[I], 0) << N;
        uint32_t V = uint32_t(A.Values[I]);
        // Some captures give a range for the program counter in place of one value; both ends
        // belong to it.
        if (N == "PC" && !Regs.contains("PC")) {
            EXPECT_GE(V, Regs["PC_range"][0].get<uint32_t>());
            EXPECT_LE(V, Regs["PC_range"][1].get<uint32_t>());
        } else if (N == "R13") {
            // R13 is the stack pointer under its other name, so it must equal the truth's SP.
            EXPECT_EQ(V, Regs["SP"].get<uint32_t>());
        } else if (N == "XPSR" && Regs.contains("CPSR")) {
            EXPECT_EQ(V, Regs["CPSR"].get<uint32_t>()) << "the status word by its other name";
            // Bit 5 of an ARM status word is the Thumb bit: 0x3F has it set, 0x1F does not.
            EXPECT_EQ((V >> 5) & 1, Regs["Thumb"].get<bool>() ? 1u : 0u) << "Thumb state";
        } else if (N == "XPSR") {
            // On Cortex-M the Thumb bit is bit 24 of the xPSR, and it is the one bit compared
            // here.
            if (Regs.contains("XPSR_thumb")) {
                EXPECT_EQ((V >> 24) & 1, Regs["XPSR_thumb"].get<bool>() ? 1u : 0u);
            }
        } else if (Regs.contains(N)) {
            EXPECT_EQ(V, Regs[N].get<uint32_t>()) << N;
        }
    }
}

// The reads of a request that are not of the program's code at Handler.
size_t ContextReads(const refhost::ReferenceHost& Host, uint32_t Handler) {
    // Reads are told apart by their start address alone. Handler is 0 when the program has no such
    // symbol, and then a read at any other address counts as a context read.
    size_t Count = 0;
    for (const refhost::HostCall& Call : Host.Calls())
        Count += Call.Slot == refhost::SlotReadMemory && Call.Addr != Handler;
    return Count;
}

TEST(FixtureRegs, SavedRegistersMatchTheTarget) {
    for (const std::string& Root : fixtures::RootsWithMulticore()) {
        SCOPED_TRACE(Root);
        std::vector<std::string> Dirs = FixturesWithRegisters(Root);
        ASSERT_FALSE(Dirs.empty()) << "no fixtures in " << Root;
        int Checked = 0;
        for (const std::string& Dir : Dirs) {
            SCOPED_TRACE(Dir);
            std::string Error;
            std::optional<refhost::TargetModel> Model = refhost::LoadSavedTarget(Dir, &Error);
            ASSERT_TRUE(Model) << Error;
            // The core text and the handler's address are taken now, because the model is moved
            // into Target below.
            const std::string Core = Model->Core;
            nlohmann::json Truth = nlohmann::json::parse(std::ifstream(Dir + "/truth.json"));
            const auto Found = Model->Functions.find("xPortPendSVHandler");
            // The symbol carries the Thumb bit, but the code is read from the even address: 0x1001
            // becomes 0x1000.
            const uint32_t Handler = Found != Model->Functions.end() ? Found->second & ~1u : 0;
            SnapshotTarget Target(std::move(*Model));
            // A Cortex-M3 program's PendSV handler is read once, its 64 bytes (and 32 when those
            // fail), to tell the port's saved context.
            size_t HandlerReads = 0;

            for (const nlohmann::json& Task : Truth["tasks"]) {
                // A running task of a multicore kernel has its core's registers, not these.
                if (!Task.contains("registers") || Task["registers"].contains("live_on_core"))
                    continue;
                const nlohmann::json& Regs = Task["registers"];
                const std::string Name = Task["name"];
                SCOPED_TRACE(Name);
                bool Fpu = Regs.value("fpu_frame", false);
                std::vector<std::string> Names = RequestedNames(Regs);
                std::string List;
                for (const std::string& N : Names)
                    List += N + ",";

                // Forgets the calls of building the snapshot and of the previous task, so that the
                // counts below belong to this request.
                Target.Host().ClearCalls();
                // List ends in a comma, which adds no name, so the count passed is that of Names.
                RegAnswer A = Request(Target.Id(Name), Core.c_str(), List.c_str(), uint32_t(Names.size()));
                ASSERT_EQ(A.Result, 0);
                // A floating-point context takes a second read for the part beyond the basic one.
                EXPECT_EQ(ContextReads(Target.Host(), Handler), Fpu ? 2u : 1u);
                HandlerReads +=
                    Target.Host().CountCalls(refhost::SlotReadMemory) - ContextReads(Target.Host(), Handler);
                ExpectTaskRegisters(Regs, Names, A);
                ++Checked;
            }
            // The sum runs over all tasks of the fixture, so reading the handler again for each
            // task would soon pass the limit. It is an upper bound because a program without the
            // symbol needs no read at all.
            EXPECT_LE(HandlerReads, Core == "Cortex-M3" ? 2u : 0u);
        }
        // Without this, a root whose tasks were all skipped would pass with nothing compared.
        EXPECT_GT(Checked, 0) << "no fixture task with captured registers in " << Root;
    }
}

} // namespace
