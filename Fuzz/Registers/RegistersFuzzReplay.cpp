// Runs the register fuzzer's harness over every file of the given directories (or files), once
// each: the corpus as a regression test, with any compiler.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

int main(int Argc, char** Argv) {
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
            std::ifstream In(File, std::ios::binary);
            std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(Data.data(), Data.size());
            Inputs++;
        }
    }
    printf("replayed %d inputs\n", Inputs);
    return Inputs > 0 ? 0 : 1;
}
