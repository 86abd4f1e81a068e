// The one scan of the saved real targets (fixtures) for every test: the directories under the
// roots (refhost::FixtureRoots, listed in the top CMakeLists.txt as FR_FIXTURE_ROOTS) that hold a
// target.json and the other files a test needs.
#pragma once

#include "Host/Target/Target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace fixtures {

// The roots, for messages.
inline std::string RootsText() {
    std::string Text;
    for (const std::string& Root : refhost::FixtureRoots())
        Text += (Text.empty() ? "" : ", ") + Root;
    return Text;
}

// The fixture directories of one root with target.json and all of Files, sorted by name.
inline std::vector<std::filesystem::path> ListFixturesIn(const std::string& Root,
                                                         std::initializer_list<const char*> Files) {
    namespace fs = std::filesystem;
    std::vector<fs::path> Dirs;
    std::error_code Ec;
    for (const fs::directory_entry& Entry : fs::directory_iterator(Root, Ec)) {
        bool Complete = fs::exists(Entry.path() / "target.json");
        for (const char* File : Files)
            Complete = Complete && fs::exists(Entry.path() / File);
        if (Complete)
            Dirs.push_back(Entry.path());
    }
    std::sort(Dirs.begin(), Dirs.end());
    return Dirs;
}

// Those of every root in Roots, root by root.
inline std::vector<std::filesystem::path>
ListFixtures(std::initializer_list<const char*> Files = {},
             const std::vector<std::string>& Roots = refhost::FixtureRoots()) {
    std::vector<std::filesystem::path> Dirs;
    for (const std::string& Root : Roots) {
        std::vector<std::filesystem::path> InRoot = ListFixturesIn(Root, Files);
        Dirs.insert(Dirs.end(), InRoot.begin(), InRoot.end());
    }
    return Dirs;
}

// The same for a test over the fixtures, which fails here for every root without one: it would
// check nothing there.
inline std::vector<std::filesystem::path>
ScanFixtures(std::initializer_list<const char*> Files = {},
             const std::vector<std::string>& Roots = refhost::FixtureRoots()) {
    std::vector<std::filesystem::path> Dirs;
    for (const std::string& Root : Roots) {
        std::vector<std::filesystem::path> InRoot = ListFixturesIn(Root, Files);
        if (InRoot.empty()) {
            std::string Wanted = "target.json";
            for (const char* File : Files)
                Wanted += std::string(", ") + File;
            ADD_FAILURE() << "no fixture with " << Wanted << " under " << Root;
        }
        Dirs.insert(Dirs.end(), InRoot.begin(), InRoot.end());
    }
    return Dirs;
}

// The roots of the saved multicore targets, for a test built with fr_multicore_fixtures.
inline std::vector<std::string> MulticoreRoots() {
    std::vector<std::string> Roots;
#ifdef FR_MULTICORE_FIXTURE_ROOTS
    const std::string List = FR_MULTICORE_FIXTURE_ROOTS;
    for (size_t Start = 0; Start <= List.size();) {
        size_t End = std::min(List.find('|', Start), List.size());
        if (End > Start)
            Roots.push_back(List.substr(Start, End - Start));
        Start = End + 1;
    }
#endif
    return Roots;
}

// Every root with the multicore ones after it, for the tests of saved targets.
inline std::vector<std::string> RootsWithMulticore() {
    std::vector<std::string> Roots = refhost::FixtureRoots();
    for (const std::string& Root : MulticoreRoots())
        Roots.push_back(Root);
    return Roots;
}

// Only the first root, whose Cortex-M3 fixtures the tests name.
inline std::vector<std::string> FirstRoot() {
    return {refhost::FixtureRoots().front()};
}

} // namespace fixtures
