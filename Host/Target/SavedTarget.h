// Saved targets: a directory with target.json and raw memory images.
#pragma once

#include "Host/Target/TargetModel.h"

#include <optional>
#include <string>
#include <vector>

namespace refhost {

// Loads a saved target directory (target.json + *.bin).
std::optional<TargetModel> LoadSavedTarget(const std::string& Dir, std::string* Error);
// Writes target.json and one region<N>.bin per region; creates Dir if needed.
bool SaveTarget(const TargetModel& Target, const std::string& Dir, std::string* Error);
// The directories that hold the tests' saved targets, one directory per target: the roots CMake's
// FR_FIXTURE_ROOTS lists, or only the one the environment variable FR_FIXTURES_DIR names.
std::vector<std::string> FixtureRoots();
// The saved target Name: in the first root that has it, else where the first root would keep it.
std::string FixturePath(const std::string& Name);

} // namespace refhost
