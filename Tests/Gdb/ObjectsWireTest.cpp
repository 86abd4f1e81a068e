// The kernel's objects and heap of a large built kernel (300 tasks, 500 objects, 1000 heap blocks)
// read over the GDB remote protocol as taskview reads a live target: the fake server serves the
// built memory, and the reads go through the client's block read cache. Each 256-byte line is
// fetched once, in no more requests than lines: one round trip per line of object memory at most.
#include "FakeGdbServer.h"
#include "Heap.h"
#include "Insight.h"
#include "LineSupport.h"
#include "Objects.h"

#include "Host/Gdb/Gdb.h"
#include "Host/Harness/Harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace gdbtest;
using refhost::ObjectsKernel;

TEST(ObjectsWire, EveryObjectOfALargeKernelInOneRoundTripPerLine) {
    struct Case {
        const char* What;
        bool ReadAhead; // plain RAM fetched ahead in the largest reads the server takes
    } Cases[] = {{"no RAM known plain: the lines each read touches", false},
                 {"taskview --gdb and --serve: plain RAM read ahead", true}};
    const ObjectsKernel K = refhost::BuildObjectsKernel();
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        FakeGdbServer Server(K.Target);
        std::string Error;
        std::unique_ptr<refhost::GdbSession> Session =
            refhost::GdbSession::Open(Server.Address(), {}, &Error);
        ASSERT_TRUE(Session) << Error;
        if (C.ReadAhead) {
            std::vector<std::pair<uint32_t, uint64_t>> Ram;
            for (const refhost::Region& R : K.Target.Regions)
                Ram.push_back({R.Addr, uint64_t(R.Addr) + R.Bytes.size()});
            Session->Cache()->SetPlainRam(Ram, Session->Remote().MaxReadBytes());
        }
        const size_t Before = Server.Packets().size();
        const taskview::ReadMemoryFn Read = [&](uint32_t Addr, uint32_t Count, uint8_t* Buffer) {
            return Session->Memory().Read(Addr, Count, Buffer);
        };
        const taskview::HeapView Heap = taskview::ReadHeap(K.Target, Read);
        const taskview::ObjectsView O = taskview::ReadObjects(K.Target, Read, taskview::InsightView{}, Heap);
        EXPECT_EQ(O.Queues.size(), size_t(ObjectsKernel::Queues));
        EXPECT_EQ(O.Timers.size(), size_t(ObjectsKernel::Timers));
        EXPECT_EQ(O.EventGroups.size(), size_t(ObjectsKernel::Groups));
        EXPECT_EQ(O.StreamBuffers.size(), size_t(ObjectsKernel::Streams));
        EXPECT_EQ(Heap.Blocks.size(), size_t(ObjectsKernel::HeapBlocks));
        EXPECT_TRUE(O.Warnings.empty()) << O.Warnings.front();
        EXPECT_TRUE(Heap.Warnings.empty()) << Heap.Warnings.front();

        const std::vector<std::string> All = Server.Packets();
        const auto Reads = MemoryReads(std::vector<std::string>(All.begin() + long(Before), All.end()));
        const LineUse Use = LinesOf(Reads);
        EXPECT_TRUE(Use.Again.empty()) << Use.Again.size() << " lines fetched again";
        EXPECT_LE(Reads.size(), Use.Lines.size());
        EXPECT_EQ(Session->Cache()->LineCount(), Use.Lines.size()) << "every line fetched is held";
        std::printf("%s: %zu round trips for %zu lines\n", C.What, Reads.size(), Use.Lines.size());
    }
}

} // namespace
