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

std::filesystem::path home_dir() {
  if (auto home = fs::env("HOME")) return *home;
  if (auto profile = fs::env("USERPROFILE")) return *profile;
  return "/tmp";
}

std::filesystem::path development_root() {
  if (auto dev = fs::env("QUELLON_DEV_ROOT"); dev && !dev->empty()) return *dev;
  return QUELLON_SOURCE_DIR;
}

}  // namespace base::app_location
