#pragma once
// The outside programs a processing child runs with (the interpreter of the
// scripts, the processing program `quellon-cli`, ffmpeg and ffprobe), the
// model cache the children use, and the environment every processing child
// gets.
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace store {

namespace fs = std::filesystem;

// `<project root>/venv/bin/python3` in a development run when it exists,
// else "/usr/bin/false" (a script started through it fails at once).
fs::path python_path();

// The processing program `quellon-cli`, the first that exists of:
//   beside the running executable (where the installed layout puts it, and
//   the build's `bin/` in a development run);
//   either: `<project root>/scripts/dist/quellon-cli/quellon-cli`.
// Tests only: `$QUELLON_TEST_CLI_BINARY`, when set and not empty, decides
// alone (the path when it exists, else none), so a test can pick a stand-in
// program or take the program away. It changes no default.
std::optional<fs::path> cli_binary_path();
// The same for a given running executable (the test override still applies).
std::optional<fs::path> cli_binary_path(const fs::path& executable);

// The product's download page, named in the message of an incomplete install.
inline constexpr const char* download_site = "https://quellon.app/download";
// What an installed application without `quellon-cli` answers, wherever it
// needs the program: the first line names the missing program, the second
// asks for a reinstall from `download_site`.
std::string incomplete_install_message();

// The installed copy of `name` beside the executable, else the first of the
// system folders /usr/local/bin and /usr/bin that has it, else the bare name
// (left to the program search). No folder a user can write to comes first,
// but the test switch QUELLON_TEST_MEDIA_TOOLS in test builds.
std::string bundled_or_system_tool(const std::string& name);
std::string bundled_or_system_tool(const std::string& name, const fs::path& executable);

// The folders put in front of a processing child's inherited PATH.
std::string child_path_prefix(const fs::path& executable);

// Whether `folder` holds a usable diarisation model.
bool hf_cache_is_complete(const fs::path& folder);
// The model cache installed beside `quellon-cli` (installed application only).
std::optional<fs::path> bundled_hf_cache_dir();
// The model cache children are to use: `<data root>/pyannote_cache`, seeded
// once from the installed copy; none when no complete cache exists.
std::optional<fs::path> hf_cache_dir();
// The same with the data folder and the installed copy given.
std::optional<fs::path> hf_cache_dir(const fs::path& data_dir, const std::optional<fs::path>& bundled);

// Adds the processing environment to a child about to be started: the web
// backend and application token, the Slack webhook from the settings, the
// search path, the tool paths, and the offline model cache. A processing
// child calls the backend, so it also inherits this process's secrets.
void inject_env_from_settings(base::SpawnOptions& command);

}  // namespace store
