// The one entry point of the desktop module (libquellon_desktop.so).
#include "shell/desktop_module.hpp"

// Checks run in order: build match first, then display, and only then is a shell made.
extern "C" __attribute__((visibility("default"))) int quellon_desktop_create_shell(int abi, std::size_t options_size,
                                                                                shell::GtkShellOptions* options,
                                                                                shell::Shell** made) {
  using shell::DesktopModuleStatus;
  // The size check catches a caller whose GtkShellOptions layout differs under the same ABI
  // number. It answers before `options` is touched.
  if (abi != shell::desktop_module_abi || options_size != sizeof(shell::GtkShellOptions))
    return static_cast<int>(DesktopModuleStatus::wrong_abi);
  // `*made` stays untouched here.
  if (!shell::gtk_display_available()) return static_cast<int>(DesktopModuleStatus::no_display);
  *made = new shell::GtkShell(std::move(*options));
  return static_cast<int>(DesktopModuleStatus::created);
}
