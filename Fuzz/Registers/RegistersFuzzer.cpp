// Fuzzes the register read: random saved contexts of every layout (the core names select them;
// the stack image decides the refinements: FPU, TrustZone, PAC, secure stacking), register lists,
// counts and host read answers (short, failed, overlong, negative), against a one-task snapshot.
//
// Input layout (missing bytes read as 0):
//   byte 0      flags: bit 0 width 8, bit 1 unknown task id, bit 2 null values, bit 3 null list,
//               bits 4-5 how read k answers (see FuzzRead), bits 6-7 which read does so
//   bytes 1-2   slot count (at most 600)
//   byte 3      core name: below 0xC0 one of CoreNames, or past them one of HandlerCases (with
//               byte 4 as a suffix length of raw bytes), else a raw core name of (byte 3 & 0x3F)
//               bytes
//   then        the core name's raw bytes, a list length (2 bytes, at most 800) and its bytes,
//               the saved top of stack's offset into the stack image (1 byte, in words)
//   the rest    the stack image, at most 1024 bytes, at StackBase
// A HandlerCase gives the program a PendSV handler whose code is the stack image's first bytes,
// served again at HandlerBase; every input is a program of its own (a new symbol generation).
// Checked after every request: the result is 0 or -1; every validity byte is 0 or 0xFF; a slot
// without a value keeps the caller's bytes; a failed request sets no value; at most two reads of
// the context, and at most two of the handler's code (none without a handler or on other cores).
#include "FreeRtosPlugin.h"
#include "HostLink/HostLink.h"
#include "Kernel/Kernel.h"
#include "Registers/Registers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t StackBase = 0x20000000;
constexpr uint32_t TaskId = 7;
constexpr uint8_t CallerByte = 0xA7;

// New names go at the end, so that the corpus keeps what it meant.
const char* const CoreNames[] = {
    "Cortex-M0",      "Cortex-M0+",  "Cortex-M1",  "Cortex-M3",           "Cortex-M4",
    "Cortex-M4F",     "Cortex-A5",   "Cortex-A53", "Cortex-A7",           "Cortex-A8",
    "Cortex-A9",      "ARM7TDMI",    "ARM8",       "ARM926EJ-S",          "ARM10",
    "Cortex-M7",      "ARM11",       "cortex-m3",  "Cortex-M3 Cortex-M4", "Cortex-M33",
    "Cortex-M23",     "Cortex-M35P", "Cortex-M55", "Cortex-M85",          "Cortex-M52",
    "ARM Cortex-M33F"};
constexpr size_t CoreNameCount = sizeof(CoreNames) / sizeof(CoreNames[0]);

// A core and the name of the program's PendSV handler.
struct HandlerCase {
    const char* Core;
    const char* Symbol;
};
const HandlerCase HandlerCases[] = {{"Cortex-M3", "xPortPendSVHandler"},
                                    {"Cortex-M3", "PendSV_Handler"},
                                    {"Cortex-M0", "xPortPendSVHandler"}};
constexpr size_t HandlerCaseCount = sizeof(HandlerCases) / sizeof(HandlerCases[0]);
constexpr uint32_t HandlerBase = 0x00001000;

struct Input {
    const uint8_t* Data;
    size_t Size, Pos = 0;
    uint8_t Byte() { return Pos < Size ? Data[Pos++] : 0; }
    uint16_t Half() { return uint16_t(Byte() | Byte() << 8); }
    std::string Bytes(size_t N) {
        std::string S;
        while (N-- > 0 && Pos < Size) {
            char C = char(Data[Pos++]);
            S += C == '\0' ? ',' : C; // a C string ends at its zero
        }
        return S;
    }
};

std::vector<uint8_t> StackImage;
const char* HandlerSymbol = nullptr; // null: the program has no PendSV handler
int ReadsMade = 0;
int HandlerReads = 0;
int OddRead = 0;   // which read (1-based) answers oddly; 0: none
int OddAnswer = 0; // 0 fail, 1 short by one, 2 more than asked, 3 negative

int32_t FuzzRead(uint32_t Addr, uint32_t Count, void* Buffer) {
    ++ReadsMade;
    if (ReadsMade == OddRead) {
        switch (OddAnswer) {
        case 0:
            return 0;
        case 1:
            return Count > 0 ? int32_t(Count - 1) : 0;
        case 2:
            return int32_t(Count + 4);
        default:
            return -1;
        }
    }
    // Delivers the part of the request that lies in the image, from its start.
    if (Addr == HandlerBase) {
        ++HandlerReads;
        Addr = StackBase;
    }
    uint64_t End = uint64_t(StackBase) + StackImage.size();
    if (Addr < StackBase || Addr >= End)
        return 0;
    uint32_t Available = uint32_t(End - Addr);
    uint32_t Delivered = Count < Available ? Count : Available;
    memcpy(Buffer, StackImage.data() + (Addr - StackBase), Delivered);
    return int32_t(Delivered);
}

int FuzzSymbol(const char* Name, const char*, uint32_t* Value, uint32_t* Size) {
    if (HandlerSymbol == nullptr || Name == nullptr || std::strcmp(Name, HandlerSymbol) != 0)
        return -1;
    if (Value != nullptr)
        *Value = HandlerBase | 1; // Thumb code
    if (Size != nullptr)
        *Size = 2;
    return 0;
}

void Check(bool Condition) {
    if (!Condition)
        abort();
}

void InstallSnapshot(uint32_t TopOfStack) {
    static TaskRecord* Record = static_cast<TaskRecord*>(calloc(1, sizeof(TaskRecord)));
    static bool Installed = false;
    if (!Installed) {
        HostApi Api{};
        Api.Count = HOST_API_SLOT_COUNT;
        Api.ReadMemory = FuzzRead;
        Api.GetSymbolInfo = FuzzSymbol;
        PLUGIN_SetAPI(&Api);
        Installed = true;
    }
    Record->Id = TaskId;
    Record->TopOfStack = TopOfStack;
    ReadySet[0] = Record;
    NumReady = 1;
    NumDelayed = 0;
    NumSuspended = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    Input In{Data, Size};
    uint8_t Flags = In.Byte();
    const int Width = (Flags & 1) ? 8 : 4;
    const uint32_t Id = (Flags & 2) ? TaskId + 1 : TaskId;
    OddAnswer = (Flags >> 4) & 3;
    OddRead = (Flags >> 6) & 3;
    uint32_t Count = In.Half() % 601;

    std::string Core;
    uint8_t CoreChoice = In.Byte();
    HandlerSymbol = nullptr;
    if (CoreChoice < 0xC0) {
        size_t Choice = CoreChoice % (CoreNameCount + HandlerCaseCount);
        if (Choice < CoreNameCount) {
            Core = CoreNames[Choice];
        } else {
            Core = HandlerCases[Choice - CoreNameCount].Core;
            HandlerSymbol = HandlerCases[Choice - CoreNameCount].Symbol;
        }
        Core += In.Bytes(In.Byte() & 7);
    } else {
        Core = In.Bytes(CoreChoice & 0x3F);
    }
    std::string List = In.Bytes(In.Half() % 801);
    uint32_t TopWord = In.Byte();
    StackImage.assign(Data + In.Pos, Data + (Size - In.Pos > 1024 ? In.Pos + 1024 : Size));
    InstallSnapshot(StackBase + 4 * TopWord);
    SymbolGeneration.fetch_add(1);
    ReadsMade = 0;
    HandlerReads = 0;

    std::vector<uint8_t> Values(size_t(Count) * Width, CallerByte);
    std::vector<uint8_t> Validity(Count, 0x5A);
    int Result =
        ReadThreadRegs(Id, Core.c_str(), (Flags & 4) ? nullptr : Values.data(),
                       Count ? Validity.data() : nullptr, (Flags & 8) ? nullptr : List.c_str(), Count, Width);
    Check(Result == 0 || Result == -1);
    Check(ReadsMade - HandlerReads <= 2);
    Check(HandlerReads <= 2);
    Check(HandlerReads == 0 ||
          (HandlerSymbol != nullptr && std::strstr(Core.c_str(), "Cortex-M3") != nullptr));
    for (uint32_t I = 0; I < Count; ++I) {
        Check(Validity[I] == 0 || Validity[I] == 0xFF);
        Check(Result == 0 || Validity[I] == 0xFF);
        if (Validity[I] == 0xFF)
            for (int K = 0; K < Width; ++K)
                Check(Values[size_t(I) * Width + K] == CallerByte);
    }
    if (Result == -1)
        for (uint8_t B : Values)
            Check(B == CallerByte);
    return 0;
}
