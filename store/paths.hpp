#pragma once
// Where everything the application keeps lives: the project root, the data
// folder inside it, and the output folder inside that. Nothing is cached; each
// call resolves the location again and re-creates the folders it names.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace store {

namespace fs = std::filesystem;

// True for an installed application: the executable sits inside a macOS-style
// bundle (".app/Contents/MacOS/") or in our Linux install layout, a folder
// holding the programs next to the marker file `installed_marker`.
bool is_bundled_app();
bool is_bundled_app(const fs::path& executable);
inline constexpr const char* installed_marker = ".quellon-installed";

// `$HOME`, else `$USERPROFILE`, else "/tmp".
fs::path home_dir();

// The project root: `<home>/.quellon` when installed (performing the one-time
// legacy move), else the development tree's root.
fs::path project_root();

// `$QUELLON_DATA_DIR` when set, else `<project root>/data`; created.
fs::path data_dir();

// `data_dir()/output`; created.
fs::path output_dir();

// Recursive copy used by the legacy move: links are followed by the file copy,
// an existing target file is replaced, the first error stops the walk.
base::Status<> copy_dir_recursive(const fs::path& source, const fs::path& destination);

// Recursive copy that resolves symbolic links: a link to a regular file is
// copied as that file, any other or dangling link is skipped.
base::Status<> copy_dir_recursive_simple(const fs::path& source, const fs::path& destination);

// The commands behind `get_data_dir` and `get_output_dir`.
std::string get_data_dir();
base::Result<std::string> get_output_dir();

}  // namespace store
