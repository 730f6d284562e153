#pragma once
// What an idle `quellon` may map: the shared libraries an idle program that
// only serves the bridge holds today. Audio, X, TLS, HTTP, Unicode and
// regular-expression libraries are loaded on first use (base/loaded_library)
// and no audio file library is linked, so none of them is here; a library
// that comes to be linked at start, or loaded by something idle, shows up as
// one this list does not name, whatever it is.
#include <algorithm>
#include <array>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace app::testing {

// Each by its name up to ".so", so that the same library of a newer version
// (another suffix after it) passes.
inline constexpr std::array<std::string_view, 15> kIdleLibraries = {
    // The C and C++ runtimes and the dynamic loader.
    "ld-linux-x86-64.so", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so",
    // The diagnostic log.
    "libfmt.so", "libspdlog.so",
    // sd-bus (the login manager's sleep announcements and inhibitors, the
    // desktop notifications), linked, and what libsystemd itself links.
    "libsystemd.so", "libcap.so", "libgcrypt.so", "libgpg-error.so", "liblz4.so", "liblzma.so", "libzstd.so",
    // The iCloud library, which the application's iCloud client loads at start.
    "libquellon_cloudkit.so"};

// The file names of the shared libraries that a /proc/<pid>/maps text lists
// and kIdleLibraries does not allow, sorted, each once. Mappings of other
// files (the program, locale data, anonymous memory) are not judged.
inline std::vector<std::string> unexpected_idle_libraries(std::string_view maps) {
  static const std::regex library(R"((.+\.so)(\.[0-9]+)*)");
  std::vector<std::string> unexpected;
  std::istringstream lines{std::string(maps)};
  for (std::string line; std::getline(lines, line);) {
    const auto path = line.find('/');
    if (path == std::string::npos) continue;
    std::string file = line.substr(path);
    constexpr std::string_view kDeleted = " (deleted)";
    if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
    file = file.substr(file.rfind('/') + 1);
    std::smatch m;
    if (!std::regex_match(file, m, library)) continue;
    if (std::find(kIdleLibraries.begin(), kIdleLibraries.end(), m[1].str()) == kIdleLibraries.end())
      unexpected.push_back(file);
  }
  std::sort(unexpected.begin(), unexpected.end());
  unexpected.erase(std::unique(unexpected.begin(), unexpected.end()), unexpected.end());
  return unexpected;
}

}  // namespace app::testing
