#pragma once
// How the application tells an installed application from a development run,
// and where the user's home is (the MCP server uses only the latter: it reads
// the home folder's data whatever tree it was built from).
#include <filesystem>
#include <string>
#include <vector>

namespace base::app_location {

// True for an installed application: the executable sits inside a macOS-style
// bundle (".app/Contents/MacOS/") or in our Linux install layout, a folder
// holding the programs next to the marker file `installed_marker`.
bool is_bundled_app();
bool is_bundled_app(const std::filesystem::path& executable);
inline constexpr const char* installed_marker = ".quellon-installed";

// Where a file of ours that ships beside the programs (a helper, a module, a
// library) may be, in the order to try: installed, beside the running
// program; in a development run, beside it when it runs from the build's
// program folder `build_bin_dir`, then in `$QUELLON_BIN_DIR`.
std::vector<std::filesystem::path> beside_program(const std::string& file, const std::string& build_bin_dir);

// `$HOME`, else `$USERPROFILE`, else "/tmp".
std::filesystem::path home_dir();

// The root of a development run: `$QUELLON_DEV_ROOT` when set, else the source
// tree the programs were built from. Never the current folder: a folder
// someone else prepared must not supply the files and programs we use.
std::filesystem::path development_root();

}  // namespace base::app_location
