// Saved targets: a directory with target.json and raw memory images.
#pragma once

#include "Host/TargetModel.h"

#include <optional>
#include <string>

namespace refhost {

// Loads a saved target directory (target.json + *.bin).
std::optional<TargetModel> LoadSavedTarget(const std::string& Dir, std::string* Error);
// Writes target.json and one region<N>.bin per region; creates Dir if needed.
bool SaveTarget(const TargetModel& Target, const std::string& Dir, std::string* Error);
// The shared fixtures directory (compile definition FR_FIXTURES_DIR), overridden by the environment
// variable FR_FIXTURES_DIR.
std::string FixturesDir();

} // namespace refhost
