#pragma once
// The outside programs a processing child runs with (the interpreter of the
// scripts, the processing program `quellon-cli`, ffmpeg and ffprobe), the
// model cache the children use, and the environment every processing child
// gets.
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace processing {

namespace fs = std::filesystem;

// `<project root>/venv/bin/python3` in a development run when it exists,
// else "/usr/bin/false" (a script started through it fails at once).
fs::path python_path();

// `quellon-cli` beside the executable or in the bundle's resources (installed
// application only), else `<project root>/scripts/dist/quellon-cli/quellon-cli`;
// the first that exists.
std::optional<fs::path> cli_binary_path();

// The installed copy of `name` beside the executable, else the first of
// /opt/homebrew/bin, /usr/local/bin and /usr/bin that has it, else the bare
// name (left to the program search).
std::string bundled_or_system_tool(const std::string& name);

// Whether `folder` holds a usable diarisation model.
bool hf_cache_is_complete(const fs::path& folder);
// The model cache installed beside `quellon-cli` (installed application only).
std::optional<fs::path> bundled_hf_cache_dir();
// The model cache children are to use: `<data root>/pyannote_cache`, seeded
// once from the installed copy; none when no complete cache exists.
std::optional<fs::path> hf_cache_dir();

// Adds the processing environment to a child about to be started: the web
// backend and application token, the Slack webhook from the settings, the
// search path, the tool paths, and the offline model cache.
void inject_env_from_settings(base::SpawnOptions& command);

}  // namespace processing
