// Every build (x86-64, i686 with -m32, i686 Windows) must print exactly the same texts. The cases
// are generated with a fixed seed; the digest of all texts and results is pinned here, as the
// x86-64 build prints them. On a mismatch, set FR_FORMAT_GOLDEN_DUMP to a file name and compare the
// dumps of two builds.
#include "FormatTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* const FloatFormats[] = {
    "%e",       "%.0e",  "%.3e",  "%.10e",  "%.16e",  "%.17e",  "%.20e",  "%E",      "%#.0e",  "%f",
    "%.0f",     "%.2f",  "%.10f", "%.17f",  "%.30f",  "%F",     "%g",     "%.1g",    "%.3g",   "%.10g",
    "%.17g",    "%#g",   "%#.3g", "%G",     "%^e",    "%^.3e",  "%^.0e",  "%^g",     "%^.10g", "%+012.4e",
    "%-15.6g|", "% .3f", "%'f",   "%#.20g", "%08.2f", "%.400e", "%.340f", "%25.14e",
};

const char* const IntegerFormats[] = {
    "%d",  "%i",  "%+.5d", "% 8d",   "%-8d|",   "%08d",   "%'d",   "%u",  "%'u",  "%x",
    "%#X", "%#o", "%.0d",  "%hd",    "%hhd",    "%hu",    "%hhx",  "%ld", "%lu",  "%lx",
    "%zu", "%zd", "%td",   "%#.12o", "%-#10x|", "%'015d", "%5.3u", "%c|", "%3c|", "%-3c|",
};

const char* const LongLongFormats[] = {"%lld", "%llu", "%'lld",      "%#llx",
                                       "%llo", "%jd",  "%+25.22lld", "%'llu"};

uint64_t Digest(uint64_t Hash, const Outcome& O) {
    for (unsigned char C : O.Text)
        Hash = (Hash ^ C) * 0x100000001B3ull;
    for (int Shift = 0; Shift < 32; Shift += 8)
        Hash = (Hash ^ ((static_cast<uint32_t>(O.Result) >> Shift) & 0xFF)) * 0x100000001B3ull;
    return Hash;
}

struct GoldenRun {
    uint64_t Hash = 0xCBF29CE484222325ull;
    FILE* Dump = nullptr;
    void Add(const char* Format, const Outcome& O) {
        Hash = Digest(Hash, O);
        if (Dump != nullptr)
            fprintf(Dump, "%s\t%s\t%d\n", Format, O.Text.c_str(), O.Result);
    }
};

GoldenRun RunGoldenCases() {
    GoldenRun G;
    if (const char* Path = getenv("FR_FORMAT_GOLDEN_DUMP"))
        G.Dump = fopen(Path, "w");
    Rng R{20240611};
    for (int I = 0; I < 6000; I++) {
        double V = RandomDouble(R);
        for (const char* F : FloatFormats)
            G.Add(F, RunFormat(512, F, V));
        // A capacity that cuts the text somewhere.
        G.Add("%.12e cut", RunFormat(static_cast<int>(R.Below(20)), "%.12e", V));
    }
    for (int I = 0; I < 6000; I++) {
        uint64_t Bits = R.Next() >> R.Below(64);
        // long, size_t and ptrdiff_t carry the same 32-bit value on every build.
        int32_t Value = static_cast<int32_t>(Bits);
        for (const char* F : IntegerFormats) {
            char Length = F[strcspn(F, "lzt")];
            if (Length == 'l')
                G.Add(F, RunFormat(64, F, static_cast<long>(Value)));
            else if (Length == 'z')
                G.Add(F, RunFormat(64, F, static_cast<size_t>(static_cast<uint32_t>(Value))));
            else if (Length == 't')
                G.Add(F, RunFormat(64, F, static_cast<ptrdiff_t>(Value)));
            else
                G.Add(F, RunFormat(64, F, Value));
        }
        for (const char* F : LongLongFormats)
            G.Add(F, RunFormat(64, F, static_cast<long long>(Bits)));
    }
    if (G.Dump != nullptr)
        fclose(G.Dump);
    return G;
}

TEST(FormatGolden, SameTextsOnEveryBuild) {
    GoldenRun G = RunGoldenCases();
    EXPECT_EQ(G.Hash, 0x349fe495ec764fb2ull) << "digest 0x" << std::hex << G.Hash;
}

} // namespace
