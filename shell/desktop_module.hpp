#pragma once
// The desktop back end lives in a module of its own (libquellon_desktop.so),
// loaded only when there is a display: GTK and WebKitGTK cost tens of
// milliseconds and tens of megabytes before main() even runs, which a run
// without windows never needs. The module exports one C entry point that
// makes the GTK shell; everything else it uses (the shell interface, base,
// the asset scope) comes from the program that loads it.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "shell/gtk_shell.hpp"

namespace shell {

inline constexpr const char* desktop_module_file = "libquellon_desktop.so";
inline constexpr const char* desktop_module_entry = "quellon_desktop_create_shell";
// Raised whenever GtkShellOptions, the shell interface the module's shell
// derives from, or the entry point change, so a module of another build is
// refused instead of misread.
inline constexpr int desktop_module_abi = 3;

// What the entry point answers.
enum class DesktopModuleStatus : int { created = 0, no_display = 1, wrong_abi = 2 };

// int quellon_desktop_create_shell(int abi, std::size_t options_size,
//                                  GtkShellOptions* options, Shell** shell):
// opens the display (gtk_init_check) and makes the GTK shell on the calling
// thread, which then runs the loop.
using DesktopModuleEntry = int (*)(int abi, std::size_t options_size, GtkShellOptions* options, Shell** shell);

// The module: beside the running executable in an installed application; in
// a development run the build's program folder when the executable runs from
// it, then `$QUELLON_BIN_DIR`. Nothing when none exists.
std::optional<std::filesystem::path> desktop_module_path();

// Loads the module (once per process; it is never unloaded) and makes the
// desktop shell. A null shell when the display cannot be opened; an error
// text naming the module when it is missing or does not load.
base::Result<std::unique_ptr<Shell>> load_desktop_shell(GtkShellOptions options);

}  // namespace shell
