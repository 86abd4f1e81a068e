// Runs a fuzzer's harness once over every file of the given directories (or files): the corpus
// as a regression test, with any compiler and any sanitizer build. Each file's name is printed
// before it runs, so that a crash names its input.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
#if FR_FUZZ_HAS_INITIALIZE
extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv);
#endif

int main(int Argc, char** Argv) {
#if FR_FUZZ_HAS_INITIALIZE
    LLVMFuzzerInitialize(&Argc, &Argv);
#endif
    int Inputs = 0;
    for (int I = 1; I < Argc; I++) {
        std::vector<std::filesystem::path> Files;
        if (std::filesystem::is_directory(Argv[I])) {
            for (const auto& Entry : std::filesystem::directory_iterator(Argv[I]))
                if (Entry.is_regular_file())
                    Files.push_back(Entry.path());
        } else {
            Files.emplace_back(Argv[I]);
        }
        for (const auto& File : Files) {
            std::fprintf(stderr, "%s\n", File.filename().string().c_str());
            std::ifstream In(File, std::ios::binary);
            std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(Data.data(), Data.size());
            Inputs++;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", Inputs);
    return Inputs > 0 ? 0 : 1;
}
