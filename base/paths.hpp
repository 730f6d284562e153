#pragma once
// Where everything the application keeps lives: the project root, the data
// folder inside it, and the output folder inside that. Nothing is cached; each
// call resolves the location again and re-creates the folders it names.
#include <filesystem>
#include <string>

#include "base/app_location.hpp"
#include "base/result.hpp"

namespace base::paths {

namespace fs = std::filesystem;

// Installed application or development run, and the home folder.
using base::app_location::home_dir;
using base::app_location::installed_marker;
using base::app_location::is_bundled_app;

// The project root: `<home>/.quellon` when installed (performing the one-time
// legacy move), else the development tree's root.
fs::path project_root();

// `$QUELLON_DATA_DIR` when set, else `<project root>/data`, absolute (a
// relative one is taken from the folder the program started in); created.
fs::path data_dir();

// The output folder's name inside the data folder.
inline constexpr const char* output_folder_name = "output";

// `data_dir()/output`; created.
fs::path output_dir();
// `data_dir()/output` as the program spells it, not made: what a path sent
// from the UI is compared with before the folder is opened for its use.
fs::path output_dir_spelled();

// The answer of a command that needs the output folder when the data folder's
// `output` is a link that leads nowhere (the folder it was moved to is gone,
// or on a disk that is not attached): the cause, rather than whatever the
// step that first stumbled over it would say.
inline constexpr const char* output_folder_missing_text = "出力フォルダが見つかりません。";

// True when the data folder's `output` is a symbolic link whose target does
// not exist.
bool output_folder_missing();

// Recursive copy used by the legacy move: links are followed by the file copy,
// an existing target file is replaced, the first error stops the walk.
base::Status<> copy_dir_recursive(const fs::path& source, const fs::path& destination);

// Recursive copy that resolves symbolic links: a link to a regular file is
// copied as that file, any other or dangling link is skipped.
base::Status<> copy_dir_recursive_simple(const fs::path& source, const fs::path& destination);

// The commands behind `get_data_dir` and `get_output_dir`.
std::string get_data_dir();
base::Result<std::string> get_output_dir();

}  // namespace base::paths
