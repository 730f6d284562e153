#pragma once
// Where the processing programs and scripts are found.
#include <filesystem>

namespace processing {

namespace fs = std::filesystem;

// The folder of the processing scripts: inside the installed application
// `<executable folder>/../Resources/_up_/_up_/scripts` when that exists, else
// `<project root>/scripts` (not checked).
fs::path scripts_dir();
// The same for a given executable path.
fs::path scripts_dir(const fs::path& executable);

}  // namespace processing
