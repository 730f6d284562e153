#include "shell/desktop_module.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "base/app_location.hpp"
#include "base/fs.hpp"
#include "base/loaded_library.hpp"

#ifndef QUELLON_BUILD_BIN_DIR
#error "QUELLON_BUILD_BIN_DIR must name the build's program folder"
#endif

namespace shell {

namespace fs = std::filesystem;

std::optional<fs::path> desktop_module_path() {
  for (const auto& candidate : base::app_location::beside_program(desktop_module_file, QUELLON_BUILD_BIN_DIR)) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The entry point of the loaded module (base/loaded_library, which keeps it
// for the life of the process: GTK cannot be unloaded), or why there is none.
base::Result<DesktopModuleEntry> module_entry() {
  static std::mutex mutex;
  static std::optional<base::Result<DesktopModuleEntry>> loaded;
  std::lock_guard lock(mutex);
  if (loaded) return *loaded;
  auto load = []() -> base::Result<DesktopModuleEntry> {
    auto path = desktop_module_path();
    if (!path)
      return base::err(std::string("the desktop module ") + desktop_module_file + " was not found beside " +
                       base::fs::lossy(base::fs::executable_path()));
    auto handle = base::loaded_library::open(path->string());
    if (!handle) return base::err(handle.error());
    void* entry = base::loaded_library::symbol(*handle, desktop_module_entry);
    if (!entry)
      return base::err("the desktop module " + base::fs::lossy(*path) + " has no entry point " +
                       desktop_module_entry);
    return reinterpret_cast<DesktopModuleEntry>(entry);
  };
  loaded = load();
  return *loaded;
}

}  // namespace

base::Result<std::unique_ptr<Shell>> load_desktop_shell(GtkShellOptions options) {
  auto entry = module_entry();
  if (!entry) return base::err(entry.error());
  Shell* made = nullptr;
  switch (static_cast<DesktopModuleStatus>((*entry)(desktop_module_abi, sizeof(GtkShellOptions), &options, &made))) {
    case DesktopModuleStatus::created:
      return std::unique_ptr<Shell>(made);
    case DesktopModuleStatus::no_display:
      return std::unique_ptr<Shell>();
    case DesktopModuleStatus::wrong_abi:
      break;
  }
  return base::err(std::string("the desktop module ") + desktop_module_file + " belongs to another build");
}

}  // namespace shell
