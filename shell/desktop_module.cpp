/*
 * Finds the desktop module and asks its entry point to make the GTK shell. The build's program
 * folder is passed as one place to look. The ABI number and options size let a module of another
 * build refuse. Each answer becomes a shell, a null shell (no display) or an error.
 */
#include "shell/desktop_module.hpp"

#include <string>

#include "base/loaded_library.hpp"

#ifndef QUELLON_BUILD_BIN_DIR
#error "QUELLON_BUILD_BIN_DIR must name the build's program folder"
#endif

namespace shell {

namespace fs = std::filesystem;

std::optional<fs::path> desktop_module_path() {
  return base::loaded_library::find_beside_program(desktop_module_file, QUELLON_BUILD_BIN_DIR);
}

base::Result<std::unique_ptr<Shell>> load_desktop_shell(GtkShellOptions options) {
  // Kept loaded for the life of the process: GTK cannot be unloaded.
  auto entry = base::loaded_library::module_entry("desktop module", desktop_module_file, desktop_module_entry,
                                                  QUELLON_BUILD_BIN_DIR);
  if (!entry) return base::err(entry.error());
  Shell* made = nullptr;
  const auto create = reinterpret_cast<DesktopModuleEntry>(*entry);
  // The options go by address, and the entry point moves out of them; `made` is filled only on
  // `created`.
  switch (static_cast<DesktopModuleStatus>(create(desktop_module_abi, sizeof(GtkShellOptions), &options, &made))) {
    case DesktopModuleStatus::created:
      return std::unique_ptr<Shell>(made);
    case DesktopModuleStatus::no_display:
      // An empty pointer, not an error: the caller can go on without windows.
      return std::unique_ptr<Shell>();
    case DesktopModuleStatus::wrong_abi:
      break;
  }
  // Reached only on `wrong_abi`.
  return base::err(std::string("the desktop module ") + desktop_module_file + " belongs to another build");
}

}  // namespace shell
