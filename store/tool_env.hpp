#pragma once
// Where the processing programs and scripts are found.
#include <filesystem>

namespace store {

namespace fs = std::filesystem;

// The folder of the processing scripts: `<project root>/scripts` (not
// checked).
fs::path scripts_dir();

}  // namespace store
