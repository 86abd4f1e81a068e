// The one scan of the saved real targets (fixtures) for every test: the directories under the
// roots (refhost::FixtureRoots, listed in the top CMakeLists.txt as FR_FIXTURE_ROOTS) that hold a
// target.json and the other files a test needs.
#pragma once

#include "Host/SavedTarget.h"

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

// Every fixture directory with target.json and all of Files, sorted by path.
inline std::vector<std::filesystem::path> ListFixtures(std::initializer_list<const char*> Files = {}) {
    namespace fs = std::filesystem;
    std::vector<fs::path> Dirs;
    for (const std::string& Root : refhost::FixtureRoots()) {
        std::error_code Ec;
        for (const fs::directory_entry& Entry : fs::directory_iterator(Root, Ec)) {
            bool Complete = fs::exists(Entry.path() / "target.json");
            for (const char* File : Files)
                Complete = Complete && fs::exists(Entry.path() / File);
            if (Complete)
                Dirs.push_back(Entry.path());
        }
    }
    std::sort(Dirs.begin(), Dirs.end());
    return Dirs;
}

// The same for a test over the fixtures, which fails here when there is none: it would check
// nothing.
inline std::vector<std::filesystem::path> ScanFixtures(std::initializer_list<const char*> Files = {}) {
    std::vector<std::filesystem::path> Dirs = ListFixtures(Files);
    if (Dirs.empty()) {
        std::string Wanted = "target.json";
        for (const char* File : Files)
            Wanted += std::string(", ") + File;
        ADD_FAILURE() << "no fixture with " << Wanted << " under " << RootsText();
    }
    return Dirs;
}

} // namespace fixtures
