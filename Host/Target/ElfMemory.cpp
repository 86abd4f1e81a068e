// Memory dump files placed at target addresses, for targets taken from an ELF file.
#include "Host/Target/ElfTarget.h"
#include "Host/Text/Text.h"

#include <filesystem>

namespace refhost {

namespace {

namespace fs = std::filesystem;

// Places raw memory dumps into a target model from ADDR:FILE arguments. ParseMemoryImage only
// splits and checks the text; AddMemoryImages later opens the files, checks size, range and
// overlap, and adds each one as a region. Failures put their text in Error, when it is given, and
// come back as the result passed to Fail. Images placed before a failing one stay in the target,
// and LoadElfTarget drops the whole model in that case.
template <typename T> T Fail(std::string* Error, const std::string& Text, T Result) {
    if (Error)
        *Error = Text;
    return Result;
}

// A 32-bit address: 0x followed by hex digits, or 0. Dump addresses are written in hexadecimal
// everywhere else (map files, debugger output), so digits without 0x are refused rather than
// silently read as decimal; the error says what each reading would give.
bool ParseAddress(const std::string& Text, uint32_t* Out, std::string* Problem) {
    std::optional<uint64_t> Address = Text == "0"          ? 0
                                      : HasHexPrefix(Text) ? ParseDigits(Text.substr(2), 16)
                                                           : std::nullopt;
    if (Address) {
        *Out = uint32_t(*Address);
        return true;
    }
    // Past this test, the text is bare hex digits such as 20000000, which gets the more specific
    // hint below.
    if (HasHexPrefix(Text) || !ParseDigits(Text, 16)) {
        *Problem = "address must be 0x-prefixed hexadecimal, below 2^32";
        return false;
    }
    *Problem = "an address needs its 0x: write 0x" + Text;
    // Digits that also read as decimal get both readings: for 20000000 the hint offers 0x20000000
    // and says that the decimal value would be 0x1312D00. Text such as 2000F000 has no decimal
    // reading and gets the short hint.
    if (std::optional<uint64_t> AsDecimal = ParseDigits(Text, 10))
        *Problem += " for hexadecimal (decimal " + Text + " would be " + Hex(*AsDecimal) + ")";
    return false;
}

// Bounds are 64-bit because a range that ends at the top of the address space has End = 2^32,
// which 32 bits cannot hold.
struct PlacedImage {
    std::string Name;
    uint64_t Begin = 0, End = 0; // [Begin, End)
};

} // namespace

std::optional<MemoryImage> ParseMemoryImage(const std::string& Text, std::string* Error) {
    // Splitting at the first colon leaves later ones in the file name: 0x20000000:C:/ram.bin gives
    // the file C:/ram.bin.
    size_t Colon = Text.find(':');
    if (Colon == std::string::npos)
        return Fail<std::optional<MemoryImage>>(Error, "--memory " + Text + ": expected ADDR:FILE",
                                                std::nullopt);
    MemoryImage Image;
    std::string Problem;
    if (!ParseAddress(Text.substr(0, Colon), &Image.Addr, &Problem))
        return Fail<std::optional<MemoryImage>>(Error, "--memory " + Text + ": " + Problem, std::nullopt);
    Image.File = Text.substr(Colon + 1);
    if (Image.File.empty())
        return Fail<std::optional<MemoryImage>>(Error, "--memory " + Text + ": no file name after ':'",
                                                std::nullopt);
    return Image;
}

bool AddMemoryImages(TargetModel* Target, const std::vector<MemoryImage>& Images, std::string* Error) {
    // Starts with the regions already in the target, so an image can collide with those as well as
    // with earlier images.
    std::vector<PlacedImage> Placed;
    for (const Region& R : Target->Regions)
        Placed.push_back({"the region at " + Hex(R.Addr, 8), R.Addr, R.Addr + uint64_t(R.Bytes.size())});

    for (const MemoryImage& Image : Images) {
        std::error_code Ec;
        // The error_code overloads report failures through Ec instead of throwing.
        fs::file_status Status = fs::status(Image.File, Ec);
        if (Ec || !fs::exists(Status))
            return Fail(Error, Image.File + ": no such file", false);
        if (!fs::is_regular_file(Status))
            return Fail(Error, Image.File + ": not a regular file", false);
        uintmax_t Size = fs::file_size(Image.File, Ec);
        if (Ec)
            return Fail(Error, Image.File + ": cannot read: " + Ec.message(), false);
        // The messages below print End - 1 as the last address, which needs at least one byte.
        if (Size == 0)
            return Fail(Error, Image.File + ": memory file is empty", false);
        const uint64_t Space = uint64_t(1) << 32;
        // Compares with the room left above the address: at 0xFFFFF000 that is 4096 bytes, so a
        // file of 4096 fits and one of 4097 is refused.
        if (Size > Space - Image.Addr)
            return Fail(Error,
                        Image.File + ": memory file of " + std::to_string(Size) + " bytes at " +
                            Hex(Image.Addr, 8) + " reaches past the 32-bit address space",
                        false);
        PlacedImage This{Image.File, Image.Addr, Image.Addr + uint64_t(Size)};
        // Ranges are half-open, so neighbours may touch: 0x1000..0x1FFF and 0x2000..0x2FFF do not
        // overlap.
        for (const PlacedImage& Other : Placed)
            if (This.Begin < Other.End && Other.Begin < This.End)
                return Fail(Error,
                            Image.File + ": memory at " + Hex(This.Begin, 8) + ".." + Hex(This.End - 1, 8) +
                                " overlaps " + Other.Name + " (" + Hex(Other.Begin, 8) + ".." +
                                Hex(Other.End - 1, 8) + ")",
                            false);

        std::string Unread;
        // Contents are read only after the size and placement checks pass, so a refused dump is
        // not loaded first.
        std::optional<std::vector<uint8_t>> Bytes = ReadWholeFile(Image.File, Space, &Unread);
        if (!Bytes)
            return Fail(Error, Unread, false);
        // The range and overlap checks relied on Size; a different length would make their result
        // meaningless.
        if (Bytes->size() != Size)
            return Fail(Error, Image.File + ": changed size while being read", false);
        if (!Target->AddRegion(Image.Addr, std::move(*Bytes)))
            return Fail(Error, Image.File + ": cannot place the memory file at " + Hex(Image.Addr, 8), false);
        // Recorded for the images that follow, so giving the same file twice at one address is
        // reported as an overlap.
        Placed.push_back(std::move(This));
    }
    return true;
}

} // namespace refhost
