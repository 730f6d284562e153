/*
 * Locates the program and its files: tells whether the executable runs as an installed bundle,
 * lists where a file beside it may be, and takes home and development roots from environment
 * variables with fixed fallbacks.
 */
#include "base/app_location.hpp"

#include "base/fs.hpp"

#ifndef QUELLON_SOURCE_DIR
#error "QUELLON_SOURCE_DIR must name the source tree"
#endif

namespace base::app_location {

bool is_bundled_app(const std::filesystem::path& executable) {
  if (executable.empty()) return false;
  if (fs::lossy(executable).find(".app/Contents/MacOS/") != std::string::npos) return true;
  return fs::exists_no_follow(executable.parent_path() / installed_marker);
}

bool is_bundled_app() { return is_bundled_app(fs::executable_path()); }

std::vector<std::filesystem::path> beside_program(const std::string& file, const std::string& build_bin_dir) {
  const std::filesystem::path exe = fs::executable_path();
  std::vector<std::filesystem::path> candidates;
  if (is_bundled_app(exe)) {
    candidates.push_back(exe.parent_path() / file);
    return candidates;
  }
  std::error_code ec;
  // If the comparison fails, ec is set and the directory counts as different.
  if (!build_bin_dir.empty() && !exe.empty() && std::filesystem::equivalent(exe.parent_path(), build_bin_dir, ec))
    candidates.push_back(exe.parent_path() / file);
  if (auto dir = fs::env("QUELLON_BIN_DIR"); dir && !dir->empty())
    candidates.push_back(std::filesystem::path(*dir) / file);
  return candidates;
}

std::filesystem::path home_dir() {
  if (auto home = fs::env("HOME")) return *home;
  if (auto profile = fs::env("USERPROFILE")) return *profile;
  return "/tmp";
}

std::filesystem::path development_root() {
  // An empty variable counts as unset, falling back to the source tree.
  if (auto dev = fs::env("QUELLON_DEV_ROOT"); dev && !dev->empty()) return fs::absolute_setting(*dev);
  return QUELLON_SOURCE_DIR;
}

}  // namespace base::app_location
