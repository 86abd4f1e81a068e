// The host's text helpers: numbers with the 0x rule, hexadecimal, upper case, whole files with a
// cap.
#include "Host/Text/Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using refhost::HexCase;

// Max is inclusive, and failure is an empty optional, so a refused text can't be mistaken for a
// parsed 0.
TEST(Text, NumbersAreDecimalOrHexadecimalAfter0x) {
    struct Case {
        const char* Text;
        uint64_t Max;
        std::optional<uint64_t> Value;
    } Cases[] = {
        {"0", UINT32_MAX, 0},
        {"4096", UINT32_MAX, 4096},
        {"0x1000", UINT32_MAX, 0x1000},
        {"0XfFfF", UINT32_MAX, 0xFFFF},
        {"4294967295", UINT32_MAX, 0xFFFFFFFF},
        {"4294967296", UINT32_MAX, std::nullopt}, // one past the cap
        {"0x100000000", UINT32_MAX, std::nullopt},
        {"0x00000000000000000000001", UINT32_MAX, 1}, // leading zeros are no overflow
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt}, // past 64 bits: no wrap-around
        {"65536", 65535, std::nullopt},
        {"7", 0, std::nullopt},
        {"", UINT32_MAX, std::nullopt},
        {"0x", UINT32_MAX, std::nullopt},
        {"1000h", UINT32_MAX, std::nullopt},
        {"ff", UINT32_MAX, std::nullopt}, // hexadecimal needs its 0x
        {"-1", UINT32_MAX, std::nullopt},
        {"+1", UINT32_MAX, std::nullopt},
        {" 1", UINT32_MAX, std::nullopt},
        {"1 ", UINT32_MAX, std::nullopt},
        {"0x-1", UINT32_MAX, std::nullopt},
        {"1.5", UINT32_MAX, std::nullopt},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(refhost::ParseNumber(C.Text, C.Max), C.Value) << '"' << C.Text << '"';
    EXPECT_EQ(refhost::ParseDigits("ff", 16), 0xFFu);
    EXPECT_EQ(refhost::ParseDigits("19", 8), std::nullopt); // 9 is no octal digit
    // ParseDigits gets its base from the caller and takes no prefix, so the x counts as a bad
    // digit.
    EXPECT_EQ(refhost::ParseDigits("0x10", 16), std::nullopt);
}

TEST(Text, HexAndUpper) {
    EXPECT_EQ(refhost::Hex(0), "0x0");
    EXPECT_EQ(refhost::Hex(0x2A), "0x2A");
    EXPECT_EQ(refhost::Hex(0x2A, 8), "0x0000002A");
    // The width is a minimum: ten digits stay ten when eight are asked for.
    EXPECT_EQ(refhost::Hex(0xABCDEF0123, 8), "0xABCDEF0123");
    EXPECT_EQ(refhost::Hex(0xBEEF, 1, HexCase::Lower), "0xbeef");
    EXPECT_EQ(refhost::Hex(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
    EXPECT_EQ(refhost::Hex32(0xA5), "0x000000A5");
    // Only the ASCII letters change; digits, punctuation and the ä come back as they were.
    EXPECT_EQ(refhost::Upper("xpsr_d16-ä"), "XPSR_D16-ä");
}

TEST(Text, WholeFilesUpToTheirCap) {
    // The random number keeps test runs on one machine out of each other's directory.
    const std::filesystem::path Dir =
        std::filesystem::temp_directory_path() / ("fr_text_test_" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(Dir);
    const std::string Path = (Dir / "data.bin").string();
    // 70000 + 1 + 3 = 70004 bytes. The zero byte before the end shows that reading goes by length
    // and doesn't stop at a terminator.
    const std::string Bytes = std::string(70000, 'x') + std::string(1, '\0') + "end";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(Path, std::ios::binary) << Bytes;
    std::string Error;

    // A cap equal to the file's size is still enough.
    std::optional<std::vector<uint8_t>> Whole = refhost::ReadWholeFile(Path, Bytes.size(), &Error);
    ASSERT_TRUE(Whole) << Error;
    EXPECT_EQ(std::string(Whole->begin(), Whole->end()), Bytes);
    std::optional<std::string> Text = refhost::ReadWholeText(Path, 1 << 20, &Error);
    ASSERT_TRUE(Text) << Error;
    EXPECT_EQ(*Text, Bytes);

    // One byte less refuses the whole file instead of cutting it short, and the message names the
    // cap, 70003, not the size.
    EXPECT_FALSE(refhost::ReadWholeFile(Path, Bytes.size() - 1, &Error));
    EXPECT_EQ(Error, Path + ": larger than " + std::to_string(Bytes.size() - 1) + " bytes");
    EXPECT_FALSE(refhost::ReadWholeText(Path, 1 << 10, &Error));
    EXPECT_EQ(Error, Path + ": larger than 1024 bytes");
    EXPECT_FALSE(refhost::ReadWholeFile((Dir / "none").string(), 1 << 20, &Error));
    // The last part is the system's own text for a missing file, so this check depends on the
    // platform's wording.
    EXPECT_EQ(Error, (Dir / "none").string() + ": cannot open: No such file or directory");

    const std::string Empty = (Dir / "empty").string();
    std::ofstream(Empty, std::ios::binary).flush();
    // Even a cap of 0 admits an empty file. The result holds an empty vector, which differs from
    // the empty optional of a failure.
    Whole = refhost::ReadWholeFile(Empty, 0, &Error);
    ASSERT_TRUE(Whole) << Error;
    EXPECT_TRUE(Whole->empty());
    std::filesystem::remove_all(Dir);
}

} // namespace
